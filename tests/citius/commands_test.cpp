/*
 * Checks the citius command replies at two levels: first the JSON shape of the status and
 * test-connection records, then each command invoked headless through the shell exactly as
 * start-up configures it. The road tests share the CommandRoad fixture, which points the secrets
 * module at a key-store service name unique to this process and wipes that store around every
 * test. Each test builds the application against a fake portal with start(), drives commands with
 * invoke or invoke_async, and calls stop_app() before its portal is destroyed. Gates on the fake
 * portal's pages stall a command mid-request so tests can observe how other commands queue behind
 * the client.
 */
#include "citius/commands.h"

#include <gtest/gtest.h>

namespace {

using citius::CitiusErrorCode;
using citius::commands::CitiusStatus;
using citius::commands::CitiusTestResult;
using nlohmann::ordered_json;

// Keys must come out in declaration order, and an absent username is written as null rather than
// left out; whitespace in the name is kept as given.
TEST(ReplyRecords, StatusJsonKeepsKeyOrderAndWritesNullUsername) {
    struct Case {
        CitiusStatus status;
        const char* json;
    };
    // The third case shows the escaping: quote, backslash and newline are escaped, while the
    // two-byte UTF-8 sequence passes through unescaped.
    const Case cases[] = {
        {{false, std::nullopt, false}, R"({"configured":false,"username":null,"fetchUnread":false})"},
        {{true, "  jose silva ", true}, R"({"configured":true,"username":"  jose silva ","fetchUnread":true})"},
        {{true, "a\"b\\c\n\xC3\xA7", false}, R"({"configured":true,"username":"a\"b\\c\nç","fetchUnread":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ordered_json(c.status).dump(), c.json);
}

TEST(ReplyRecords, TestResultLeavesOutAbsentFields) {
    // An empty result means success, and then only "ok" is written, with no code or message keys.
    EXPECT_EQ(ordered_json(CitiusTestResult::from({})).dump(), R"({"ok":true})");
    // The error code serialises to its snake_case name ("captcha_required"), and the message is
    // copied verbatim.
    const citius::Result<void> failed =
        citius::CitiusError::create(CitiusErrorCode::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible");
    EXPECT_EQ(ordered_json(CitiusTestResult::from(failed)).dump(),
              R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})");
    // A failure whose message is empty still carries the key.
    EXPECT_EQ(ordered_json(CitiusTestResult::from(citius::fail(CitiusErrorCode::Network, ""))).dump(),
              R"({"ok":false,"code":"network","message":""})");
}

}  // namespace

// ---- The commands through the shell's road (headless), against the real key store and a fake
// portal. The key-store entries live under a service name of this process only.

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "citius/secrets.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/fake_portal.h"
#include "router.h"
#include "shell/testing.h"

namespace {

namespace secrets = citius::secrets;
using citius::commands::CitiusState;
using fake_portal::FakePortal;
using fake_portal::app_pages::Gate;
using fake_portal::app_pages::Login;
using fake_portal::app_pages::serve_login;
using shell::Json;
using shell::testing::Harness;

// The process id in the service name keeps concurrent test runs from sharing or wiping each
// other's key-store entries.
const std::string kService = "pt.orvanta.test.commands-" + std::to_string(getpid());

// A fatal assertion here returns only from this helper, not from the calling test. The preferences
// entry is opened and removed directly, and its result is discarded, so an absent entry is not an
// error.
void wipe_store() {
    ASSERT_TRUE(secrets::clear());
    auto prefs = secrets::KeyStoreEntry::open(kService, secrets::kPreferencesUser);
    if (auto* entry = std::get_if<secrets::KeyStoreEntry>(&prefs)) (void)entry->remove();
}

// Writes text straight into an entry, bypassing the commands' checks, so tests can plant malformed
// stored data; store() is expected to return a false value on success.
void store_raw(const char* user, std::string_view text) {
    auto entry = secrets::KeyStoreEntry::open(kService, user);
    ASSERT_TRUE(std::holds_alternative<secrets::KeyStoreEntry>(entry));
    ASSERT_FALSE(std::get<secrets::KeyStoreEntry>(entry).store(text));
}

// SetUpTestSuite redirects the secrets module before any test runs; SetUp and TearDown wipe the
// store so each test starts empty and leaves nothing behind.
class CommandRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { secrets::set_service_name_for_tests(kService); }
    void SetUp() override { wipe_store(); }
    void TearDown() override { wipe_store(); }

    // The application as start-up configures it, with a client pointed at `settings`.
    Harness& start(citius::client::ClientSettings settings) {
        // The client is moved into the shared CitiusState, which configure receives and
        // wait_waiting reads, so both see the same client and its mutex queue.
        auto client = citius::client::CitiusClient::create_for_testing(std::move(settings));
        EXPECT_TRUE(client);
        state_ = std::make_shared<CitiusState>(std::move(*client));
        shell::Builder builder;
        // Registers the citius commands and the system plugins on the builder, the same way
        // start-up does.
        orvanta::configure(builder, state_);
        harness_ = std::make_unique<Harness>(std::move(builder));
        return *harness_;
    }
    Harness& start(const FakePortal& portal) { return start(portal.settings()); }

    // Drops the application and its client before the test's portal goes: the client's kept-alive
    // connections would hold up the portal's stop for seconds.
    void stop_app() {
        // The harness is dropped before the fixture's own state reference, so the client goes once
        // neither holder is left.
        harness_.reset();
        state_.reset();
    }

    // Waits until `count` commands are queued on the client's mutex.
    bool wait_waiting(std::size_t count) {
        // Polls every 10 ms, up to 3000 times, giving roughly 30 seconds before reporting failure.
        for (int i = 0; i < 3000; ++i) {
            if (state_->client.waiting() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<CitiusState> state_;
    std::unique_ptr<Harness> harness_;
};

std::string dump(const shell::testing::Reply& r) { return r.value.dump(); }

TEST_F(CommandRoad, StatusCredentialsAndPreferenceRoundTrip) {
    FakePortal portal;
    auto& app = start(portal);
    auto r = app.invoke("citius_get_status");
    ASSERT_TRUE(r.ok) << dump(r);
    EXPECT_EQ(dump(r), R"({"configured":false,"username":null,"fetchUnread":false})");

    // Arguments the command does not read change nothing.
    r = app.invoke("citius_get_status", {{"username", "x"}, {"fetchUnread", true}});
    EXPECT_EQ(dump(r), R"({"configured":false,"username":null,"fetchUnread":false})");

    // The username's surrounding spaces are stored untouched, and a password of one space is
    // accepted.
    r = app.invoke("citius_save_credentials", {{"username", "  ana.s "}, {"password", " "}});
    ASSERT_TRUE(r.ok) << dump(r);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":true,"username":"  ana.s ","fetchUnread":false})");

    r = app.invoke("citius_save_preferences", {{"fetchUnread", true}});
    ASSERT_TRUE(r.ok) << dump(r);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":true,"username":"  ana.s ","fetchUnread":true})");

    // Clearing credentials leaves the preference alone, as the later status shows fetchUnread
    // still true.
    for (int i = 0; i < 2; ++i) {  // clearing twice: nothing stored is success too
        r = app.invoke("citius_clear_credentials");
        ASSERT_TRUE(r.ok) << dump(r);
        EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":false,"username":null,"fetchUnread":true})");
    // Status, save, preference and clear work only with the key store; none of them contacts the
    // portal.
    EXPECT_TRUE(portal.requests().empty());
}

TEST_F(CommandRoad, StoreFailuresRejectWithTheirMessage) {
    FakePortal portal;
    auto& app = start(portal);
    // A username made only of space, tab and no-break space counts as missing, just like an empty
    // password, and both get the same message.
    for (const Json& args : {Json{{"username", " \t\u00a0"}, {"password", "pw"}}, Json{{"username", "ana"}, {"password", ""}}}) {
        const auto r = app.invoke("citius_save_credentials", args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "username and password are required") << args.dump();
    }
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":false,"username":null,"fetchUnread":false})");

    // Credentials without a password make status fail, and the parse message names the missing
    // field.
    store_raw(secrets::kCredentialsUser, R"({"username":"ana"})");
    auto r = app.invoke("citius_get_status");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error().rfind("failed to parse stored credentials: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("password"), std::string::npos) << r.error();

    // The credentials entry is still malformed here, yet the reply names the preferences, so that
    // failure is the one reported when both entries are bad.
    store_raw(secrets::kPreferencesUser, R"({"fetchUnread":"true"})");
    r = app.invoke("citius_get_status");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error().rfind("failed to parse stored preferences: ", 0), 0u) << r.error();
}

TEST_F(CommandRoad, ArgumentErrorsRejectBeforeTheBodyRuns) {
    FakePortal portal;
    auto& app = start(portal);
    struct Case {
        const char* command;
        Json args;
        std::optional<std::string> bytes;
        std::string error;
    };
    // Each error names the offending argument and the command. An array in place of an object
    // reads as a missing key, and a bytes payload is refused for a keyed argument.
    const Case cases[] = {
        {"citius_save_credentials", {{"username", "ana"}}, std::nullopt,
         "invalid args `password` for command `citius_save_credentials`: command citius_save_credentials missing "
         "required key password"},
        {"citius_save_credentials", {{"password", "pw"}}, std::nullopt,
         "invalid args `username` for command `citius_save_credentials`: command citius_save_credentials missing "
         "required key username"},
        {"citius_save_credentials", {{"username", "ana"}, {"password", 1234}}, std::nullopt,
         "invalid args `password` for command `citius_save_credentials`: type must be string, but is number"},
        {"citius_save_preferences", {{"fetchUnread", "true"}}, std::nullopt,
         "invalid args `fetchUnread` for command `citius_save_preferences`: type must be boolean, but is string"},
        {"citius_save_preferences", {{"fetchUnread", nullptr}}, std::nullopt,
         "invalid args `fetchUnread` for command `citius_save_preferences`: type must be boolean, but is null"},
        {"citius_save_preferences", Json::array({true}), std::nullopt,
         "invalid args `fetchUnread` for command `citius_save_preferences`: command citius_save_preferences missing "
         "required key fetchUnread"},
        {"citius_save_preferences", Json::object(), std::string("\x01\x02"),
         "invalid args `fetchUnread` for command `citius_save_preferences`: command citius_save_preferences expected a "
         "value for key fetchUnread but the IPC call used a bytes payload"},
        {"citius_sync", Json::object(), std::nullopt,
         "invalid args `options` for command `citius_sync`: command citius_sync missing required key options"},
        {"citius_sync", {{"options", "x"}}, std::nullopt,
         "invalid args `options` for command `citius_sync`: invalid type: string \"x\", expected struct SyncOptions"},
        {"citius_sync", {{"options", {{"fetchUnread", false}}}}, std::nullopt,
         "invalid args `options` for command `citius_sync`: missing field `cases`"},
    };
    for (const auto& c : cases) {
        shell::testing::InvokeOptions options;
        // Setting bytes makes the call carry a raw bytes payload instead of the JSON arguments.
        options.bytes = c.bytes;
        const auto r = app.invoke(c.command, c.args, options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args.dump();
    }
    // Nothing reached the key store or the portal.
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":false,"username":null,"fetchUnread":false})");
    EXPECT_TRUE(portal.requests().empty());
}

// Command lookup is exact. Case, a trailing space, an extra character, a bare prefix and the empty
// name all fail with "Command <name> not found".
TEST_F(CommandRoad, NamesCompareByteForByte) {
    FakePortal portal;
    auto& app = start(portal);
    for (const char* name : {"citius_Sync", "citius_syncs", "citius_sync ", "citius_", "CITIUS_GET_STATUS", ""}) {
        const auto r = app.invoke(name, {{"options", Json::object()}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
    }
    EXPECT_TRUE(portal.requests().empty());
}

// Each case gets a fresh store, portal and application. With no login, the origin points at a
// closed port so the connection itself fails.
TEST_F(CommandRoad, TestConnectionReportsEachOutcomeInItsReply) {
    struct Case {
        const char* what;
        std::optional<Login> login;  // none: nothing listens at the portal's address
        bool credentials;
        std::string reply_prefix;
    };
    const Case cases[] = {
        {"working portal", Login::Works, true, R"({"ok":true})"},
        {"nothing stored", Login::Works, false,
         R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})"},
        {"captcha", Login::Captcha, true,
         R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})"},
        {"network down", std::nullopt, true, R"({"ok":false,"code":"network","message":"network error: )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wipe_store();
        FakePortal portal;
        citius::client::ClientSettings settings = portal.settings();
        if (c.login) serve_login(portal, *c.login);
        else settings.origin = "http://127.0.0.1:" + std::to_string(fake_portal::closed_port());
        auto& app = start(settings);
        if (c.credentials) {
            ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", "ana"}, {"password", "pw"}}).ok);
        }
        const auto r = app.invoke("citius_test_connection");
        // Every outcome is a successful reply; failures are reported inside the value, not by
        // rejecting the command.
        ASSERT_TRUE(r.ok) << dump(r);
        // The network message continues with connection details, so only its prefix is compared.
        // The success reply is matched whole.
        EXPECT_EQ(dump(r).rfind(c.reply_prefix, 0), 0u) << dump(r);
        if (c.reply_prefix == R"({"ok":true})") {
            EXPECT_EQ(dump(r), c.reply_prefix);
        }
        // Runs before the loop's portal is destroyed at the end of the iteration.
        stop_app();
    }
}

// The gate stalls the start page after login, so the first test holds the client while a
// credential save arrives.
TEST_F(CommandRoad, CredentialChangeDuringAPortalCommandIsStoredAtOnceAndAnswersAfterIt) {
    FakePortal portal;
    Gate entrada;
    serve_login(portal, Login::Works, {.entrada = &entrada});
    auto& app = start(portal);
    ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", "first"}, {"password", "pw1"}}).ok);

    auto test = app.invoke_async("citius_test_connection");
    ASSERT_TRUE(entrada.wait_arrivals(1));  // the test holds the client, stalled at the start page
    auto save = app.invoke_async("citius_save_credentials", {{"username", "second"}, {"password", "pw2"}});
    // One queued waiter means the save has already written the new credentials and is now blocked
    // on the client's mutex.
    ASSERT_TRUE(wait_waiting(1));  // stored; now waiting for the client to reset it
    auto stored = secrets::load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->username, "second");
    // Neither the preference nor the status waits for the client.
    EXPECT_TRUE(app.invoke("citius_save_preferences", {{"fetchUnread", true}}).ok);
    EXPECT_EQ(dump(app.invoke("citius_get_status")), R"({"configured":true,"username":"second","fetchUnread":true})");
    // A zero-length wait still timing out shows the save has not answered while the test holds the
    // client.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    entrada.open();
    // The stalled test finishes with the session it started, so it succeeds.
    EXPECT_EQ(dump(test.get()), R"({"ok":true})");
    const auto saved = save.get();
    EXPECT_TRUE(saved.ok && saved.value.is_null()) << dump(saved);

    // The reset took the session: the next test logs in afresh with the new user name.
    portal.clear_requests();
    EXPECT_EQ(dump(app.invoke("citius_test_connection")), R"({"ok":true})");
    const auto requests = portal.requests();
    // The four requests show a fresh login: the form GET, the credential POST, the redirect, then
    // the start page. The POST carries the new user name.
    ASSERT_EQ(requests.size(), 4u);  // login GET, POST, its redirect to the start page, start page
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].field("txtUserName"), "second");
    stop_app();
}

// With Numbered, each login fails with "attempt N", N counting logins, so reply order reveals the
// order in which the client was granted.
TEST_F(CommandRoad, CommandsWaitingForTheClientGetItInTheOrderTheyAsked) {
    FakePortal portal;
    Gate login;
    serve_login(portal, Login::Numbered, {.login = &login});
    auto& app = start(portal);
    ASSERT_TRUE(app.invoke("citius_save_credentials", {{"username", "ana"}, {"password", "pw"}}).ok);

    std::vector<std::future<shell::testing::Reply>> calls;
    calls.push_back(app.invoke_async("citius_test_connection"));
    // The first call holds the client at the gated login; each later call is sent only once the
    // queue has grown to i, fixing their order.
    ASSERT_TRUE(login.wait_arrivals(1));
    for (std::size_t i = 1; i <= 10; ++i) {
        calls.push_back(app.invoke_async("citius_test_connection"));
        ASSERT_TRUE(wait_waiting(i));
    }
    login.open();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto r = calls[i].get();
        // Call i gets attempt i+1: the eleven calls are served first-come, first-served.
        EXPECT_EQ(dump(r), R"({"ok":false,"code":"invalid_credentials","message":"attempt )" + std::to_string(i + 1) + R"("})");
    }
    stop_app();
}

}  // namespace

namespace {

// Start-up's plugins answer their own commands: a call with bad arguments is refused by the
// plugin, not reported as an unknown command; os answers outright.
TEST_F(CommandRoad, StartupRegistersTheSystemPlugins) {
    // Each plugin call below carries missing or malformed arguments; it must be answered by its
    // plugin, not rejected as unknown.
    FakePortal portal;
    auto& app = start(portal);
    const std::pair<const char*, Json> calls[] = {
        {"plugin:process|exit", {{"code", "not a number"}}},
        {"plugin:updater|install", Json::object()},  // nothing downloaded: refused without a request
        {"plugin:opener|open_url", Json::object()},
        {"plugin:fs|exists", Json::object()},
        {"plugin:upload|download", Json::object()},
        {"plugin:store|get", Json::object()},
        {"plugin:resources|close", Json::object()},
    };
    for (const auto& [command, args] : calls) {
        const auto r = app.invoke(command, args);
        EXPECT_TRUE(r.answered) << command;
        EXPECT_NE(r.error(), "Command " + std::string(command) + " not found") << command;
    }
    // The os plugin answers without any arguments.
    const auto os = app.invoke("plugin:os|platform");
    EXPECT_TRUE(os.ok);
    EXPECT_EQ(os.value, "linux");
    // The refused process exit call must not have set an exit code.
    EXPECT_FALSE(app.exit_code());
}

}  // namespace
