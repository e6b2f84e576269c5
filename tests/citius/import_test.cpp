// The import run: its event payloads, and whole runs against the fake portal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "citius/import.h"

namespace {

using citius::import::ImportEvent;

TEST(ImportEventJson, EveryVariant) {
    struct Case {
        ImportEvent event;
        const char* json;
    };
    const Case cases[] = {
        {{ImportEvent::Started{}}, R"({"type":"started"})"},
        {{ImportEvent::Process{"1/20.0T8LSB", "1/20.0T8LSB - Acção", {"a@x.pt", "b@x.pt"}}},
         R"({"type":"process","courtCaseNumber":"1/20.0T8LSB","label":"1/20.0T8LSB - Acção","lawyerEmails":["a@x.pt","b@x.pt"]})"},
        {{ImportEvent::Process{"1", "1", {}}}, R"({"type":"process","courtCaseNumber":"1","label":"1","lawyerEmails":[]})"},
        {{ImportEvent::Warning{std::nullopt, "m \"q\""}}, R"({"type":"warning","message":"m \"q\""})"},
        {{ImportEvent::Warning{"1/20", "m"}}, R"({"type":"warning","courtCaseNumber":"1/20","message":"m"})"},
        {{ImportEvent::Error{std::nullopt, "e"}}, R"({"type":"error","message":"e"})"},
        {{ImportEvent::Error{"n", "e"}}, R"({"type":"error","courtCaseNumber":"n","message":"e"})"},
        {{ImportEvent::Done{0}}, R"({"type":"done","processesEmitted":0})"},
        {{ImportEvent::Done{4294967295u}}, R"({"type":"done","processesEmitted":4294967295})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.event.to_json_text(), c.json);
}

}  // namespace
