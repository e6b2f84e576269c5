// The application end to end: the test executable's real window under Xvfb, a page on loopback
// that drives the commands through the page bridge, the fake portal behind the client, and the
// kernel key store under a service name of this process only.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "citius/secrets.h"
#include "e2e/page_driver.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/fake_portal.h"

namespace {

namespace secrets = citius::secrets;
using e2e::AppProcess;
using e2e::Outcome;
using e2e::PageDriver;
using fake_portal::FakePortal;
using fake_portal::app_pages::Gate;
using fake_portal::app_pages::Login;
using fake_portal::app_pages::serve_login;
using nlohmann::ordered_json;

// The process id in the service name keeps each run's key store entries apart from every other
// run; the same name goes to the child through --keystore-service, so the test and the child read
// and write the same entries.
const std::string kService = "pt.orvanta.test.e2e-" + std::to_string(getpid());

// Clears the stored credentials and then deletes the preferences entry; both results are
// discarded, so an empty store does not fail a test.
void wipe_store() {
    (void)secrets::clear();
    auto prefs = secrets::KeyStoreEntry::open(kService, secrets::kPreferencesUser);
    // open yields a variant, and only when it holds an entry is anything removed; any other
    // alternative is skipped.
    if (auto* entry = std::get_if<secrets::KeyStoreEntry>(&prefs)) (void)entry->remove();
}

// Per-user folders of the child in a temporary place, so the web view's data stays out of home.
class Folders : public ::testing::Environment {
public:
    // Runs once before any test. The four XDG variables are set in this process so that every
    // child started later inherits them, and the secrets calls made here use kService as the child
    // does.
    void SetUp() override {
        char tmpl[] = "/tmp/orvanta-e2e-XXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            setenv(v, (root_ + "/" + v).c_str(), 1);
        secrets::set_service_name_for_tests(kService);
    }
    // Empties the key store before the temporary folders go, so no entry from this run outlives
    // it.
    void TearDown() override {
        wipe_store();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    std::string root_;
};
// Registering at static initialisation puts the environment in place before the first test; gtest
// owns the object from here on.
const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new Folders);

std::vector<std::string> app_args(const PageDriver& page, const std::string& portal_origin) {
    return {"--frontend-url", page.url(), "--portal-origin", portal_origin, "--keystore-service", kService};
}

std::string dump(const Outcome& o) { return o.value.dump(); }

// Gives the message only for a rejected call whose value is a string; anything else yields "", so
// a resolved call never matches an expected error text.
std::string rejection(const Outcome& o) { return !o.resolved && o.value.is_string() ? o.value.get<std::string>() : ""; }

// One window for the tests that can share it.
class Window : public ::testing::Test {
protected:
    // One portal, page and child serve the whole suite. The page and the portal exist before the
    // child because their URL and origin are its arguments. A failed ASSERT here leaves app_ set,
    // but SetUp then stops each test.
    static void SetUpTestSuite() {
        portal_ = new FakePortal;
        serve_login(*portal_, Login::Works);
        page_ = new PageDriver;
        app_ = new AppProcess(app_args(*page_, portal_->origin()));
        const auto ready = page_->wait_ready(std::chrono::seconds(90));
        ASSERT_TRUE(ready) << "the page did not load; stderr:\n" << app_->stderr_text();
        ASSERT_EQ((*ready)["bridge"], true) << "the page found no bridge";
    }
    // The child goes first, before the page and portal it talks to; the pointers are reset so a
    // later suite setup starts from null.
    static void TearDownTestSuite() {
        delete app_;
        delete page_;
        delete portal_;
        app_ = nullptr;
        page_ = nullptr;
        portal_ = nullptr;
    }
    // Each test starts with an empty store, a working login and no recorded portal requests, so
    // the requests() checks see only that test's traffic.
    void SetUp() override {
        ASSERT_NE(app_, nullptr);
        wipe_store();
        serve_login(*portal_, Login::Works);
        portal_->clear_requests();
    }

    // EXPECT rather than ASSERT: the caller still gets the outcome and can report on it.
    static Outcome call(const std::string& command, ordered_json args = ordered_json::object()) {
        const Outcome o = page_->call(command, std::move(args));
        EXPECT_TRUE(o.answered) << command << " got no answer; stderr:\n" << app_->stderr_text();
        return o;
    }

    static FakePortal* portal_;
    static PageDriver* page_;
    static AppProcess* app_;
};
FakePortal* Window::portal_ = nullptr;
PageDriver* Window::page_ = nullptr;
AppProcess* Window::app_ = nullptr;

TEST_F(Window, StatusSaveClearRoundTrip) {
    Outcome o = call("citius_get_status");
    EXPECT_TRUE(o.resolved);
    EXPECT_EQ(dump(o), R"({"configured":false,"username":null,"fetchUnread":false})");

    // The username goes through with its spaces, and the status and the store give it back
    // unchanged; only the emptiness check trims, as the "   " case in the next test shows.
    o = call("citius_save_credentials", {{"username", " ana.s "}, {"password", "p\u00e1ss"}});
    EXPECT_TRUE(o.resolved && o.value.is_null()) << dump(o);
    o = call("citius_save_preferences", {{"fetchUnread", true}});
    EXPECT_TRUE(o.resolved && o.value.is_null()) << dump(o);
    EXPECT_EQ(dump(call("citius_get_status")), R"({"configured":true,"username":" ana.s ","fetchUnread":true})");

    // What the page stored is what the key store holds.
    auto stored = secrets::load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->username, " ana.s ");
    EXPECT_EQ((*stored)->password, "p\u00e1ss");

    o = call("citius_clear_credentials");
    EXPECT_TRUE(o.resolved && o.value.is_null()) << dump(o);
    // fetchUnread stays true after the credentials are cleared: preferences are kept apart from
    // the credentials.
    EXPECT_EQ(dump(call("citius_get_status")), R"({"configured":false,"username":null,"fetchUnread":true})");
    EXPECT_TRUE(portal_->requests().empty());
}

// Covers empty input after trimming, a missing key, a wrong type, and command names that differ
// from a real one only in case, a suffix, a trailing space, or a bare prefix; each must be
// rejected with this exact text.
TEST_F(Window, RejectionsOfTheRoadAndOfTheStore) {
    struct Case {
        const char* command;
        ordered_json args;
        std::string error;
    };
    const Case cases[] = {
        {"citius_save_credentials", {{"username", "   "}, {"password", "pw"}}, "username and password are required"},
        {"citius_save_credentials", {{"username", "ana"}, {"password", ""}}, "username and password are required"},
        {"citius_save_credentials", {{"username", "ana"}},
         "invalid args `password` for command `citius_save_credentials`: command citius_save_credentials missing "
         "required key password"},
        {"citius_save_preferences", {{"fetchUnread", "true"}},
         "invalid args `fetchUnread` for command `citius_save_preferences`: type must be boolean, but is string"},
        {"citius_Sync", {{"options", ordered_json::object()}}, "Command citius_Sync not found"},
        {"citius_syncs", {{"options", ordered_json::object()}}, "Command citius_syncs not found"},
        {"citius_sync ", {{"options", ordered_json::object()}}, "Command citius_sync  not found"},
        {"citius_", {}, "Command citius_ not found"},
    };
    for (const auto& c : cases) {
        const Outcome o = call(c.command, c.args);
        EXPECT_FALSE(o.resolved) << c.command;
        EXPECT_EQ(rejection(o), c.error) << c.command << " " << c.args.dump() << " -> " << dump(o);
    }
    // Nothing was stored and the portal was never asked.
    EXPECT_EQ(dump(call("citius_get_status")), R"({"configured":false,"username":null,"fetchUnread":false})");
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(Window, TestConnectionAgainstThePortal) {
    Outcome o = call("citius_test_connection");
    EXPECT_EQ(dump(o), R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
    EXPECT_TRUE(portal_->requests().empty());

    ASSERT_TRUE(call("citius_save_credentials", {{"username", "ana"}, {"password", "pw"}}).resolved);
    o = call("citius_test_connection");
    EXPECT_TRUE(o.resolved);
    EXPECT_EQ(dump(o), R"({"ok":true})");
    const auto requests = portal_->requests();
    // The login fields are in the second request; at least one request comes before it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].field("txtUserName"), "ana");
    EXPECT_EQ(requests[1].field("txtUserPass"), "pw");

    serve_login(*portal_, Login::Captcha);
    ASSERT_TRUE(call("citius_save_credentials", {{"username", "ana"}, {"password", "pw"}}).resolved);  // resets
    o = call("citius_test_connection");
    EXPECT_EQ(dump(o),
              R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})");
}

TEST_F(Window, CredentialChangeWaitsForARunningTestButIsStoredAtOnce) {
    Gate entrada;
    serve_login(*portal_, Login::Works, {.entrada = &entrada});
    ASSERT_TRUE(call("citius_save_credentials", {{"username", "first"}, {"password", "pw1"}}).resolved);

    // start returns an id at once, without waiting for an answer; the gate keeps the portal's
    // reply to the test connection held, so the client stays busy.
    const int test = page_->start("citius_test_connection");
    ASSERT_TRUE(entrada.wait_arrivals(1));  // the test holds the client
    const int save = page_->start("citius_save_credentials", ordered_json{{"username", "second"}, {"password", "pw2"}});
    bool stored = false;
    // Polls for at most 500 × 20 ms = 10 s for the new username to show up in the key store.
    for (int i = 0; i < 500 && !stored; ++i) {
        auto c = secrets::load();
        stored = c && *c && (*c)->username == "second";
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(stored) << "the new credentials were not stored while the test ran";
    // The status does not wait for the client either.
    EXPECT_EQ(dump(call("citius_get_status")), R"({"configured":true,"username":"second","fetchUnread":false})");
    // Neither call has answered yet: the save has already stored its data, but its answer waits
    // for the client that the held test connection is using.
    EXPECT_FALSE(page_->answered(save));
    EXPECT_FALSE(page_->answered(test));

    // Opening the gate lets the test connection finish, and after it the save that was waiting on
    // the client.
    entrada.open();
    EXPECT_EQ(dump(page_->wait(test)), R"({"ok":true})");
    const Outcome saved = page_->wait(save);
    EXPECT_TRUE(saved.resolved && saved.value.is_null()) << dump(saved);
}

// ---- Separate processes ------------------------------------------------------------------

TEST(OwnWindow, TestConnectionWithThePortalUnreachable) {
    // This test gets its own page and child, and no fixture SetUp runs, so it empties the store
    // itself at both ends. closed_port gives a port that nothing answers on.
    wipe_store();
    PageDriver page;
    AppProcess app(app_args(page, "http://127.0.0.1:" + std::to_string(fake_portal::closed_port())));
    ASSERT_TRUE(page.wait_ready(std::chrono::seconds(90))) << app.stderr_text();
    ASSERT_TRUE(page.call("citius_save_credentials", ordered_json{{"username", "ana"}, {"password", "pw"}}).resolved);
    const Outcome o = page.call("citius_test_connection");
    ASSERT_TRUE(o.resolved) << dump(o);
    EXPECT_EQ(o.value["ok"], false);
    EXPECT_EQ(o.value["code"], "network");
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
    EXPECT_EQ(o.value["message"].get<std::string>().rfind("network error: ", 0), 0u) << dump(o);
    wipe_store();
}

TEST(StartupFailure, EachExitsWithStatus101AndItsLine) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool display;
        std::string last_line;
    };
    const Case cases[] = {
        {"client", {"--portal-origin", "not-a-url"}, true,
         "failed to initialize CITIUS client: CitiusError { code: Network, message: \"failed to create HTTP client: "
         "builder error: invalid portal origin not-a-url\" }"},
        {"context", {"--frontend-url", "not a url"}, true,
         "the generated application context panicked during its creation"},
        {"shell", {"--frontend-url", "http://127.0.0.1:9/"}, false, "error while running the application: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a display (X11 or Wayland) the windowing runtime cannot start.
        std::vector<std::pair<const char*, std::string>> saved;
        // Only the shell case loses its display. The variables are saved here and set back as soon
        // as the child has been constructed, so later cases and tests still have a display.
        if (!c.display) {
            for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
                if (const char* value = getenv(v)) saved.emplace_back(v, value);
                unsetenv(v);
            }
        }
        AppProcess app(c.args);
        for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
        const auto status = app.wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running";
        // Each of the three failures must end the child with status 101.
        EXPECT_EQ(*status, 101);
        std::string text = app.stderr_text();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Takes the last line after trailing newlines are stripped: "a\nb\n\n" becomes "a\nb" and
        // then "b"; with no newline the whole text is used.
        const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        // A prefix match, because the shell case gives only the start of its line.
        EXPECT_EQ(last.rfind(c.last_line, 0), 0u) << text;
    }
}

}  // namespace
