// citius_sync and citius_import_active_processes through the application's road: argument
// errors, the client lock and what the reply waits for.

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "citius/commands.h"
#include "citius/secrets.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "fake_portal/processos_pages.h"
#include "router.h"
#include "shell/core.h"
#include "shell/testing.h"

namespace {

using fake_portal::app_pages::Gate;
using fake_portal::app_pages::Login;
using shell::Json;
namespace cases = fake_portal::case_pages;
using ClientGuard = shell::AsyncMutex<citius::client::CitiusClient>::Guard;

// Drives the citius_sync and citius_import_active_processes commands through the application that
// orvanta::configure builds over a fake portal, and checks how arguments are rejected, how runs
// queue on the shared client lock and when the reply goes out. Each test gets its own temporary
// home, and the key store service name carries the process id, so two test processes running at
// once use different entries. A test makes the client busy either by pausing the fake login at a
// Gate or by taking the client lock from a coroutine on the fixture's one-thread pool.
// wait_waiting then polls the client's count of queued lockers. stop_app must run before the
// test's portal is destroyed.
const std::string kService = "pt.orvanta.test.sync-command-" + std::to_string(getpid());
// Sync arguments with fetchUnread off and no cases, so a run emits only started,
// unreadNotifications and done.
const Json kNoCases = {{"options", {{"fetchUnread", false}, {"cases", Json::array()}}}};

class SyncCommand : public ::testing::Test {
protected:
    // Set once per suite, before any test saves or clears credentials, so every secrets call below
    // uses this process's entry.
    static void SetUpTestSuite() { citius::secrets::set_service_name_for_tests(kService); }
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/orv-sync-cmd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        // Resetting the harness first stops the application before its stored secrets and home
        // folder are removed.
        harness_.reset();
        (void)citius::secrets::clear();
        // Besides the credentials cleared above, this removes the preferences entry written by
        // citius_save_preferences. open returns a variant, and remove is only called when opening
        // produced an entry.
        auto prefs = citius::secrets::KeyStoreEntry::open(kService, citius::secrets::kPreferencesUser);
        if (auto* entry = std::get_if<citius::secrets::KeyStoreEntry>(&prefs)) (void)entry->remove();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(home_, ec);
    }

    shell::testing::Harness& start(const fake_portal::FakePortal& portal) {
        // Each call builds a fresh client and state and replaces any earlier harness. The state is
        // shared with the application so the fixture can read client.waiting() and lock the same
        // client.
        auto client = citius::client::CitiusClient::create_for_testing(portal.settings());
        EXPECT_TRUE(client);
        state_ = std::make_shared<citius::commands::CitiusState>(std::move(*client));
        shell::Builder builder;
        orvanta::configure(builder, state_);
        shell::Paths paths;
        // Every folder lies inside the per-test home, and data and local_data share one folder.
        // ASecondSyncWaitsForTheFirst checks that a run creates cache/citius here.
        paths.home = home_;
        paths.config = home_ + "/config";
        paths.data = home_ + "/data";
        paths.local_data = home_ + "/data";
        paths.cache = home_ + "/cache";
        paths.log = home_ + "/log";
        harness_ = std::make_unique<shell::testing::Harness>(std::move(builder), shell::testing::test_context(), paths);
        return *harness_;
    }

    // Returns the type of every recorded citius-sync event in order, skipping events under other
    // names.
    std::vector<std::string> sync_types() {
        std::vector<std::string> out;
        for (const auto& e : harness_->events()) {
            if (e.event == "citius-sync") out.push_back(e.payload["type"].get<std::string>());
        }
        return out;
    }

    // Drops the application and its client before the test's portal goes: the client's kept-alive
    // connections would hold up the portal's stop for seconds.
    void stop_app() {
        harness_.reset();
        state_.reset();
    }

    bool wait_waiting(std::size_t count) {
        // Polls every 10 ms for up to 3000 tries (about 30 s) until exactly count parties wait for
        // the client lock. Returns whether that count was reached.
        for (int i = 0; i < 3000 && state_->client.waiting() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return state_->client.waiting() == count;
    }

    // Takes the client from a thread of the test's own, as another command would.
    ClientGuard hold_client() {
        // The promise sits in a shared_ptr so the detached coroutine can still fulfil it.
        // guard.get() blocks the test thread until the pool thread holds the lock, and the
        // returned guard keeps the client locked until it is destroyed.
        auto got = std::make_shared<std::promise<ClientGuard>>();
        auto guard = got->get_future();
        asio::co_spawn(
            pool_, [state = state_, got]() -> shell::Task<void> { got->set_value(co_await state->client.lock()); },
            asio::detached);
        return guard.get();
    }

    // Asks for the client from a thread of the test's own and lets it go at once; ready after.
    std::future<void> ask_client() {
        // The promise is shared with the detached coroutine, as in hold_client.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::co_spawn(
            pool_,
            [state = state_, done]() -> shell::Task<void> {
                { auto g = co_await state->client.lock(); }
                // The guard's block has closed by this point, so a ready future means the lock was
                // both obtained and released.
                done->set_value();
            },
            asio::detached);
        return future;
    }

    std::string home_;
    // Shared with the application; stop_app drops it after the harness.
    std::shared_ptr<citius::commands::CitiusState> state_;
    std::unique_ptr<shell::testing::Harness> harness_;
    // One thread runs the fixture's own lockers, apart from the test thread that blocks on their
    // futures.
    asio::thread_pool pool_{1};
};

// Also while another command holds the client: the options are read before the lock is asked for.
TEST_F(SyncCommand, OptionsThatDoNotFitAreRejectedBeforeAnythingRuns) {
    fake_portal::FakePortal portal;
    fake_portal::app_pages::serve_login(portal, Login::Works);
    auto& app = start(portal);
    struct Case {
        Json args;
        const char* error;
    };
    // Each argument set is paired with the exact error text: a missing options key, null, a
    // missing field, and an array of the wrong length.
    const Case cases[] = {
        {Json::object(), "invalid args `options` for command `citius_sync`: command citius_sync missing required key options"},
        {{{"options", nullptr}},
         "invalid args `options` for command `citius_sync`: invalid type: null, expected struct SyncOptions"},
        {{{"options", {{"cases", Json::array()}}}},
         "invalid args `options` for command `citius_sync`: missing field `fetchUnread`"},
        {{{"options", Json::array({true})}},
         "invalid args `options` for command `citius_sync`: invalid length 1, expected struct SyncOptions with 2 elements"},
    };
    // Held across the whole loop. If argument checking waited for the lock, each invoke would run
    // into its 5 s timeout and r.answered would be false.
    const ClientGuard held = hold_client();
    for (const auto& c : cases) {
        shell::testing::InvokeOptions options;
        options.timeout = std::chrono::seconds(5);
        const auto r = app.invoke("citius_sync", c.args, options);
        ASSERT_TRUE(r.answered) << c.args.dump();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error);
    }
    // No rejected call ever queued on the lock, sent an event or reached the portal.
    EXPECT_EQ(state_->client.waiting(), 0u);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(portal.requests().empty());
}

TEST_F(SyncCommand, ASecondSyncWaitsForTheFirst) {
    fake_portal::FakePortal portal;
    Gate entrada;
    // The entrada gate stops each login until it is opened, so the first run stays inside login
    // holding the client.
    fake_portal::app_pages::serve_login(portal, Login::Works, {.entrada = &entrada});
    portal.on("GET", std::string(cases::kNotificationsPath), fake_portal::Response::html(cases::notifications_grid(0)));
    // Stored credentials let the run get past its credentials check and on to the login.
    ASSERT_TRUE(citius::secrets::save({"lawyer", "pw"}));
    auto& app = start(portal);

    auto first = app.invoke_async("citius_sync", kNoCases);
    ASSERT_TRUE(entrada.wait_arrivals(1));  // the first run holds the client inside its login
    auto second = app.invoke_async("citius_sync", kNoCases);
    // The second call is queued on the client lock, not running.
    ASSERT_TRUE(wait_waiting(1));
    EXPECT_EQ(sync_types(), std::vector<std::string>{"started"});  // the second has sent nothing

    // Opening the gate lets the first login finish; the first run then lets the client go, and the
    // second run gets it.
    entrada.open();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_TRUE(a.ok && a.value.is_null());
    EXPECT_TRUE(b.ok && b.value.is_null());
    // Three events per run: started, unreadNotifications and done, with the second run's three
    // after the first's.
    ASSERT_TRUE(app.wait_for_events(6));
    EXPECT_EQ(sync_types(), (std::vector<std::string>{"started", "unreadNotifications", "done", "started",
                                                      "unreadNotifications", "done"}));
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/cache/citius"));
    // Drops the client's kept-alive connections before the portal's destructor runs.
    stop_app();
}

// The reply is sent only after the run has let the client go: a command waiting for it has it
// by then. The reply is taken on the answering thread, the moment the command answers.
TEST_F(SyncCommand, LongRunsLetTheClientGoBeforeTheyAnswer) {
    ASSERT_TRUE(citius::secrets::save({"lawyer", "pw"}));
    // The same check runs for both long commands, each with a fresh portal, gate and application.
    for (const auto& [command, args] : {std::pair<const char*, Json>{"citius_import_active_processes", Json::object()},
                                        std::pair<const char*, Json>{"citius_sync", kNoCases}}) {
        SCOPED_TRACE(command);
        fake_portal::FakePortal portal;
        Gate entrada;
        fake_portal::app_pages::serve_login(portal, Login::Works, {.entrada = &entrada});
        portal.on("GET", std::string(cases::kNotificationsPath), fake_portal::Response::html(cases::notifications_grid(0)));
        auto& app = start(portal);

        auto waiting_at_answer = std::make_shared<std::promise<std::size_t>>();
        auto answered = waiting_at_answer->get_future();
        // Dispatches directly with a reply callback, so the count of queued lockers is read on the
        // answering thread at the moment of the answer, not later by a waiting invoke.
        shell::detail::Invocation call;
        call.command = command;
        call.args = args;
        call.caller = {"main", "main", app.handle().context().config.frontend_url};
        app.handle().core()->dispatch(std::move(call), [state = state_, waiting_at_answer](shell::Reply) {
            waiting_at_answer->set_value(state->client.waiting());
        });
        ASSERT_TRUE(entrada.wait_arrivals(1));  // the run holds the client
        // A second locker queued behind the run, standing in for another command.
        auto other = ask_client();
        ASSERT_TRUE(wait_waiting(1));
        entrada.open();
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Zero queued at the answer means the other locker had already taken the lock before the
        // reply was sent.
        EXPECT_EQ(answered.get(), 0u);
        EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        stop_app();
    }
}

// Only the fetchUnread of the call decides whether unread documents are fetched; the stored
// preference is not looked at.
TEST_F(SyncCommand, TheStoredPreferenceIsNotConsulted) {
    namespace procs = fake_portal::processos_pages;
    fake_portal::FakePortal portal;
    fake_portal::app_pages::serve_login(portal, Login::Works);
    auto site = std::make_shared<procs::Site>();
    // One court, one section and one process P1 whose number matches the case sent below.
    site->courts = {{"T1", "Tribunal 1", {{"S1", "Secção 1", {{"P1", "1/20.0T8LSB - Ação"}}}}}};
    // P1 has no parties.
    site->parties[{"P1", "S1"}] = {};
    procs::serve(portal, site);
    portal.on("GET", std::string(cases::kDetailPath), fake_portal::Response::html("<span id=\"lblTribunal\">T</span>"));
    // The grid lists movement 200 of this case, which makes that movement unread.
    portal.on("GET", std::string(cases::kNotificationsPath),
              fake_portal::Response::html(cases::notifications_grid({{"1/20.0T8LSB", "200"}})));
    // A history with a single row for movement 200.
    cases::serve_history(portal, {cases::history_page({{"04/01/2024", "200", "Notificação", "W2"}}, 0, false)});
    cases::Popup popup;
    // That movement's popup offers one attachment holding one document.
    popup.attachments = {{"Anexo", {{"Doc", cases::pdf(100, 1)}}}};
    cases::serve_popup(portal, popup);
    ASSERT_TRUE(citius::secrets::save({"lawyer", "pw"}));
    auto& app = start(portal);

    // Each pass stores one value and sends the opposite in the call, so the result shows which one
    // was obeyed.
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(app.invoke("citius_save_preferences", {{"fetchUnread", stored}}).ok);
        // Events from earlier passes stay recorded, so only those after this index are counted.
        const std::size_t before = app.events().size();
        const Json options = {{"fetchUnread", !stored},
                              {"cases", Json::array({{{"caseId", "c"}, {"courtCaseNumber", "1/20.0T8LSB"},
                                                      {"knownReferences", Json::array()}}})}};
        const auto r = app.invoke("citius_sync", {{"options", options}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        std::vector<Json> movements;
        std::size_t attachments = 0;
        const auto events = app.events();
        for (std::size_t i = before; i < events.size(); ++i) {
            if (events[i].payload["type"] == "movement") movements.push_back(events[i].payload);
            if (events[i].payload["type"] == "attachment") ++attachments;
        }
        ASSERT_EQ(movements.size(), 1u);
        EXPECT_EQ(movements[0]["isUnread"], true);
        // willFetchAttachments and the attachment count follow the call's fetchUnread: with
        // !stored true, one attachment is fetched.
        EXPECT_EQ(movements[0]["willFetchAttachments"], !stored);
        EXPECT_EQ(attachments, stored ? 0u : 1u);
    }
    stop_app();
}

}  // namespace
