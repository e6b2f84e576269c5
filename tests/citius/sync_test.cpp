/*
 * Checks the parts of citius::sync that need no portal. It reads SyncOptions from JSON in object
 * or array form, with the reader's exact error messages, and gives the JSON text of each SyncEvent
 * alternative. It also checks that emit delivers under the citius-sync name and survives a failing
 * emitter, and it builds and matches the unread index by case number.
 */
#include "citius/sync.h"

#include <gtest/gtest.h>

namespace {

using citius::sync::SyncEvent;
using citius::sync::SyncOptions;
using nlohmann::ordered_json;

// Reads through the options record, then writes the result back with fixed key order, so extra
// input keys and input key order do not show. A failure becomes "error: " followed by the reader's
// message.
std::string read_options(const std::string& json_text) {
    auto r = shell::json::read_value(citius::sync::sync_options_record(), ordered_json::parse(json_text));
    if (!r) return "error: " + r.error().message;
    ordered_json out;
    out["fetchUnread"] = r->fetchUnread;
    out["cases"] = ordered_json::array();
    for (const auto& c : r->cases) {
        out["cases"].push_back({{"caseId", c.caseId}, {"courtCaseNumber", c.courtCaseNumber}, {"knownReferences", c.knownReferences}});
    }
    return out.dump();
}

TEST(SyncOptions, Reading) {
    struct Case {
        const char* input;
        const char* expected;  // the read value, or "error: " and the reader's message
    };
    // The array form is positional: fetchUnread, then cases, and inside cases caseId,
    // courtCaseNumber, knownReferences. Both forms may mix within cases. Values such as an empty
    // caseId or a padded number are kept as given. Extra keys are ignored, but extra array
    // elements are an error.
    const Case cases[] = {
        {R"({"fetchUnread":false,"cases":[]})", R"({"fetchUnread":false,"cases":[]})"},
        {R"([false,[]])", R"({"fetchUnread":false,"cases":[]})"},
        {R"({"cases":[],"fetchUnread":true,"extra":{"a":[1]}})", R"({"fetchUnread":true,"cases":[]})"},
        {R"({"fetchUnread":true,"cases":[["c1","123/20.0T8LSB",[]],{"knownReferences":["1","2"],"courtCaseNumber":" x ","caseId":""}]})",
         R"({"fetchUnread":true,"cases":[{"caseId":"c1","courtCaseNumber":"123/20.0T8LSB","knownReferences":[]},{"caseId":"","courtCaseNumber":" x ","knownReferences":["1","2"]}]})"},
        {R"({"cases":[]})", "error: missing field `fetchUnread`"},
        {R"({})", "error: missing field `fetchUnread`"},
        {R"([true])", "error: invalid length 1, expected struct SyncOptions with 2 elements"},
        {R"([true,[],1])", "error: invalid length 3, expected fewer elements in array"},
        {R"({"fetchUnread":"true","cases":[]})", "error: invalid type: string \"true\", expected a boolean"},
        {R"(null)", "error: invalid type: null, expected struct SyncOptions"},
        {R"({"fetchUnread":true,"cases":{}})", "error: invalid type: map, expected a sequence"},
        {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n"}]})", "error: missing field `knownReferences`"},
        {R"({"fetchUnread":true,"cases":[{"caseId":1,"courtCaseNumber":"n","knownReferences":[]}]})",
         "error: invalid type: integer `1`, expected a string"},
        {R"({"fetchUnread":true,"cases":[["a","n"]]})", "error: invalid length 2, expected struct SyncCaseOptions with 3 elements"},
        {R"({"fetchUnread":true,"cases":[7]})", "error: invalid type: integer `7`, expected struct SyncCaseOptions"},
        // Keys are examined in ascending byte order: "cases" fails before "fetchUnread".
        {R"({"fetchUnread":1,"cases":1})", "error: invalid type: integer `1`, expected a sequence"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_options(c.input), c.expected) << c.input;
    }
}

TEST(SyncEvent, JsonForms) {
    // Fills every field with a distinct letter, so the JSON case below shows which key each field
    // is written under.
    citius::notifications::NotificationRow row{"o", "d", "a", "t", "u", "p", "e", "r"};
    struct Case {
        SyncEvent event;
        const char* json;
    };
    // Empty optional fields are left out of the text, while Party always writes contacts, even
    // when it is empty. Keys follow a fixed order per event type.
    const Case cases[] = {
        {{SyncEvent::Started{}}, R"({"type":"started"})"},
        {{SyncEvent::UnreadNotifications{}}, R"({"type":"unreadNotifications","notifications":[]})"},
        {{SyncEvent::UnreadNotifications{{row}}},
         R"({"type":"unreadNotifications","notifications":[{"origem":"o","dataElaboracao":"d","acto":"a","tribunal":"t","unOrg":"u","processo":"p","especie":"e","referencia":"r"}]})"},
        {{SyncEvent::CaseStarted{"c", "1/20"}}, R"({"type":"caseStarted","caseId":"c","courtCaseNumber":"1/20"})"},
        {{SyncEvent::CaseSkipped{"c", "why"}}, R"({"type":"caseSkipped","caseId":"c","reason":"why"})"},
        {{SyncEvent::CaseMovementsPlanned{"c", 0}}, R"({"type":"caseMovementsPlanned","caseId":"c","total":0})"},
        {{SyncEvent::CaseHeader{"c", {}, {}, {}, {}, {}}}, R"({"type":"caseHeader","caseId":"c"})"},
        {{SyncEvent::CaseHeader{"c", "T", "S", "E", "1.5", "2024-03-05T00:00:00.000Z"}},
         R"({"type":"caseHeader","caseId":"c","court":"T","courtSection":"S","species":"E","actionValue":"1.5","filedAt":"2024-03-05T00:00:00.000Z"})"},
        {{SyncEvent::Party{"c", "Autor", "Ana", std::nullopt, "7", std::nullopt, {}, std::nullopt}},
         R"({"type":"party","caseId":"c","role":"Autor","name":"Ana","citiusIntervenienteId":"7","contacts":[]})"},
        {{SyncEvent::Party{"c", "Mandatário", "B", "123", "8", "7", {}, "b@x.pt"}},
         R"({"type":"party","caseId":"c","role":"Mandatário","name":"B","taxId":"123","citiusIntervenienteId":"8","parentCitiusIntervenienteId":"7","contacts":[],"email":"b@x.pt"})"},
        {{SyncEvent::Movement{"c", "42", std::nullopt, "Despacho", {}, {}, {}, false, false}},
         R"({"type":"movement","caseId":"c","reference":"42","name":"Despacho","isUnread":false,"willFetchAttachments":false})"},
        {{SyncEvent::Movement{"c", "42", "2024-01-02T00:00:00.000Z", "N", "D", "Q", "P", true, true}},
         R"({"type":"movement","caseId":"c","reference":"42","occurredAt":"2024-01-02T00:00:00.000Z","name":"N","destination":"D","quality":"Q","partyName":"P","isUnread":true,"willFetchAttachments":true})"},
        {{SyncEvent::Attachment{"c", "42", 1, "n.pdf", "/x/y.pdf"}},
         R"({"type":"attachment","caseId":"c","reference":"42","ordinal":1,"name":"n.pdf","path":"/x/y.pdf"})"},
        {{SyncEvent::Warning{std::nullopt, "m"}}, R"({"type":"warning","message":"m"})"},
        {{SyncEvent::Warning{"c", "m"}}, R"({"type":"warning","caseId":"c","message":"m"})"},
        {{SyncEvent::Error{std::nullopt, "m"}}, R"({"type":"error","message":"m"})"},
        {{SyncEvent::CaseFinished{"c"}}, R"({"type":"caseFinished","caseId":"c"})"},
        {{SyncEvent::Done{1, 2, 3}}, R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":3})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.to_json_text(), c.json);
    }
}

TEST(SyncEvent, EmitDeliversUnderTheEventNameAndSurvivesAFailure) {
    std::vector<std::pair<std::string, std::string>> sent;
    citius::sync::Emitter ok = [&](std::string_view name, const ordered_json& payload) -> std::optional<std::string> {
        sent.emplace_back(name, payload.dump());
        return std::nullopt;
    };
    // Delivered under citius-sync, with the payload exactly the event's JSON text.
    citius::sync::emit(ok, {SyncEvent::Started{}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "citius-sync");
    EXPECT_EQ(sent[0].second, R"({"type":"started"})");
    // An emitter that returns a text has failed; emit must still return normally.
    citius::sync::Emitter broken = [](std::string_view, const ordered_json&) -> std::optional<std::string> {
        return "no listener";
    };
    citius::sync::emit(broken, {SyncEvent::Done{}});  // logged, nothing thrown
}

// Builds a row with only processo and referencia set; every other field stays empty.
citius::notifications::NotificationRow note(std::string processo, std::string referencia) {
    citius::notifications::NotificationRow r;
    r.processo = std::move(processo);
    r.referencia = std::move(referencia);
    return r;
}

TEST(UnreadIndex, Building) {
    // Numbers are trimmed, rows with a blank number or an empty reference are dropped, and repeats
    // merge into one reference set. Numbers differing only in letter case stay separate entries in
    // first-seen order, which gives two entries here.
    const auto index = citius::sync::index_unread({
        note(" 123/20.0T8LSB ", "1"),
        note("123/20.0T8LSB", "2"),
        note("123/20.0t8lsb", "3"),
        note("   ", "4"),
        note("999/21", ""),
        note("123/20.0T8LSB", "2"),
    });
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].number, "123/20.0T8LSB");
    EXPECT_EQ(index[0].references, (citius::sync::RefSet{"1", "2"}));
    EXPECT_EQ(index[1].number, "123/20.0t8lsb");
    EXPECT_EQ(index[1].references, (citius::sync::RefSet{"3"}));
}

TEST(UnreadIndex, Matching) {
    // A case number with no suffix matches every suffixed entry of that number. A number with a
    // suffix matches entries with no suffix or the same suffix: -A finds a and b, -C only a.
    // 200/21 with suffix Z finds d, which has none.
    const auto index = citius::sync::index_unread({
        note("100/20.0T8LSB", "a"),
        note("100/20.0T8LSB-A", "b"),
        note("100/20.0T8LSB - B", "c"),
        note("200/21", "d"),
        note("Ç1", "e"),
        note("400/23\u00A0-\u3000B", "f"),
    });
    using citius::sync::RefSet;
    struct Case {
        const char* number;
        RefSet expected;
    };
    const Case cases[] = {
        {" 100/20.0t8lsb ", {"a", "b", "c"}},
        // Unicode blanks count as blanks: around the number, and before a hyphen on either side.
        {"\u3000100/20.0t8lsb\u00A0", {"a", "b", "c"}},
        {"400/23", {"f"}},
        {"200/21\u3000-\u00A0Z", {"d"}},
        {"100/20.0T8LSB-A", {"a", "b"}},
        {"100/20.0T8LSB-C", {"a"}},
        {"200/21", {"d"}},
        {"300/22", {}},
        {"ç1", {}},  // only ASCII letters are compared without case
        {"Ç1", {"e"}},
    };
    // Lookup ignores ASCII letter case, so " 100/20.0t8lsb " finds all three references listed in
    // upper case.
    for (const auto& c : cases) {
        EXPECT_EQ(citius::sync::unread_refs_for_case(index, c.number), c.expected) << c.number;
    }
    // An empty index gives an empty set for any number.
    EXPECT_TRUE(citius::sync::unread_refs_for_case({}, "100/20.0T8LSB").empty());
}

}  // namespace
