/*
 * Tests the error value of the citius client: its one-line debug form, how messages are quoted
 * inside it, the name and JSON text of each code, and the Result type that holds either a value or
 * a CitiusError. The tests also show that create and fail keep their own copy of the message text.
 * They show that Result<bool> and Result<void> keep an error apart from a false or empty success.
 */
#include "citius/error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using citius::CitiusError;
using citius::CitiusErrorCode;

// Pins the code enum to one byte, so widening its underlying type breaks the build rather than a
// test.
static_assert(sizeof(CitiusErrorCode) == 1);

TEST(CitiusErrorDebugForm, WholeLine) {
    const CitiusError e = CitiusError::create(CitiusErrorCode::Network, "network error: timed out");
    // The code is shown by its enumerator name and the message in its quoted form, all on one
    // line.
    EXPECT_EQ(e.fmt(), R"(CitiusError { code: Network, message: "network error: timed out" })");
}

TEST(CitiusErrorDebugForm, MessageQuoting) {
    // Each case pairs a raw message with the exact quoted text expected for it.
    struct Case {
        std::string message;
        std::string quoted;
    };
    // The NUL case is built with an explicit length of 7, since constructing from the literal
    // alone would stop at the embedded NUL byte.
    const std::vector<Case> cases = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"one\ntwo", R"("one\ntwo")"},
        {"a\tb\rc", R"("a\tb\rc")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"it's", R"("it's")"},
        // letters of any script are printable
        {"falhou a ligação à área", R"("falhou a ligação à área")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // combining marks are escaped even though they print
        {"e\xCC\x81", R"("e\u{301}")"},
        // controls and separators other than the ASCII blank
        {"bell\x07", R"("bell\u{7}")"},
        {"del\x7F", R"("del\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {"a\xC2\xA0" "b", R"("a\u{a0}b")"},
        {"\xE2\x80\xA8", R"("\u{2028}")"},
        {"\xE2\x80\xA9", R"("\u{2029}")"},
        {"\xE3\x80\x80", R"("\u{3000}")"},
        // format, private use and unassigned characters
        {"\xE2\x80\x8B", R"("\u{200b}")"},
        {"\xEE\x80\x80", R"("\u{e000}")"},
        {"\xCD\xB8", R"("\u{378}")"},
        // bytes that are not UTF-8 show as U+FFFD, one per maximal invalid subpart
        {"x\xFFy\xE2\x82", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""},
    };
    // SCOPED_TRACE prints the raw message with any failure, so the failing case can be told apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // debug_quote is checked alone and again through fmt, so the quoted text and the debug
        // form cannot drift apart.
        EXPECT_EQ(citius::error::debug_quote(c.message), c.quoted);
        // Brace construction is used here instead of create, covering the other way of building
        // the value.
        const CitiusError e{CitiusErrorCode::UnexpectedResponse, c.message};
        EXPECT_EQ(e.fmt(), "CitiusError { code: UnexpectedResponse, message: " + c.quoted + " }");
    }
}

TEST(CitiusErrorCodes, NamesAndJsonTexts) {
    // Each case fixes the numeric value, the debug name and the snake_case JSON string of one
    // code, so reordering or renaming an enumerator fails here.
    struct Case {
        CitiusErrorCode code;
        int value;
        std::string name;
        std::string json;
    };
    const std::vector<Case> cases = {
        {CitiusErrorCode::NotConfigured, 0, "NotConfigured", R"("not_configured")"},
        {CitiusErrorCode::CaptchaRequired, 1, "CaptchaRequired", R"("captcha_required")"},
        {CitiusErrorCode::InvalidCredentials, 2, "InvalidCredentials", R"("invalid_credentials")"},
        {CitiusErrorCode::Network, 3, "Network", R"("network")"},
        {CitiusErrorCode::UnexpectedResponse, 4, "UnexpectedResponse", R"("unexpected_response")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        EXPECT_EQ(citius::error::fmt(c.code), c.name);
        EXPECT_EQ(nlohmann::ordered_json(c.code).dump(), c.json);
        // Used as a value inside an object, the code serialises to the same JSON string;
        // ordered_json keeps "ok" before "code", so the dump can be compared as text.
        const nlohmann::ordered_json reply = {{"ok", false}, {"code", c.code}};
        EXPECT_EQ(reply.dump(), R"({"ok":false,"code":)" + c.json + "}");
    }
}

TEST(CitiusErrorValue, CreateCopiesTheText) {
    std::string text = "CITIUS credentials are not configured";
    const CitiusError e = CitiusError::create(CitiusErrorCode::NotConfigured, text);
    // The source string is reassigned after create; the error still holding the old text shows the
    // message was copied, not referenced.
    text.assign("changed");
    EXPECT_EQ(e.code, CitiusErrorCode::NotConfigured);
    EXPECT_EQ(e.message, "CITIUS credentials are not configured");

    // fail accepts a temporary built by concatenation and yields a CitiusError with that code and
    // text.
    const CitiusError assembled = citius::fail(CitiusErrorCode::Network, "network error: " + text);
    EXPECT_EQ(assembled.code, CitiusErrorCode::Network);
    EXPECT_EQ(assembled.message, "network error: changed");
}

TEST(CitiusResult, HoldsValueOrError) {
    // Result supports bool conversion, * and -> for the value, and error() for the failure.
    citius::Result<std::string> ok = std::string("page");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "page");
    EXPECT_EQ(ok->size(), 4u);

    citius::Result<std::string> bad = citius::fail(CitiusErrorCode::Network, "network error: x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, CitiusErrorCode::Network);
    // error() on an rvalue Result still gives the stored message.
    EXPECT_EQ(std::move(bad).error().message, "network error: x");

    // A bool result must not turn an error into `false`.
    citius::Result<bool> flag = CitiusError::create(CitiusErrorCode::NotConfigured, "none");
    EXPECT_FALSE(flag.has_value());
    citius::Result<bool> no = false;
    ASSERT_TRUE(no.has_value());
    EXPECT_FALSE(*no);

    // A default-constructed Result<void> is a success.
    citius::Result<void> done;
    EXPECT_TRUE(done);
    citius::Result<void> failed = CitiusError::create(CitiusErrorCode::CaptchaRequired, "captcha");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "captcha");
}

}  // namespace
