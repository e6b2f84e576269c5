#include "citius/commands.h"

#include <gtest/gtest.h>

namespace {

using citius::CitiusErrorCode;
using citius::commands::CitiusStatus;
using citius::commands::CitiusTestResult;
using nlohmann::ordered_json;

TEST(ReplyRecords, StatusJsonKeepsKeyOrderAndWritesNullUsername) {
    struct Case {
        CitiusStatus status;
        const char* json;
    };
    const Case cases[] = {
        {{false, std::nullopt, false}, R"({"configured":false,"username":null,"fetchUnread":false})"},
        {{true, "  jose silva ", true}, R"({"configured":true,"username":"  jose silva ","fetchUnread":true})"},
        {{true, "a\"b\\c\n\xC3\xA7", false}, R"({"configured":true,"username":"a\"b\\c\nç","fetchUnread":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ordered_json(c.status).dump(), c.json);
}

TEST(ReplyRecords, TestResultLeavesOutAbsentFields) {
    EXPECT_EQ(ordered_json(CitiusTestResult::from({})).dump(), R"({"ok":true})");
    const citius::Result<void> failed =
        citius::CitiusError::create(CitiusErrorCode::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible");
    EXPECT_EQ(ordered_json(CitiusTestResult::from(failed)).dump(),
              R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})");
    // A failure whose message is empty still carries the key.
    EXPECT_EQ(ordered_json(CitiusTestResult::from(citius::fail(CitiusErrorCode::Network, ""))).dump(),
              R"({"ok":false,"code":"network","message":""})");
}

}  // namespace
