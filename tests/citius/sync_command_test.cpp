// citius_sync through the application's road: argument errors and the client lock.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "citius/commands.h"
#include "citius/secrets.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "router.h"
#include "shell/testing.h"

namespace {

using fake_portal::app_pages::Gate;
using fake_portal::app_pages::Login;
using shell::Json;

const std::string kService = "pt.orvanta.test.sync-command-" + std::to_string(getpid());

class SyncCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { citius::secrets::set_service_name_for_tests(kService); }
    void SetUp() override {
        char tmpl[] = "/tmp/orv-sync-cmd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        harness_.reset();
        (void)citius::secrets::clear();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    shell::testing::Harness& start(const fake_portal::FakePortal& portal) {
        auto client = citius::client::CitiusClient::create_for_testing(portal.settings());
        EXPECT_TRUE(client);
        state_ = std::make_shared<citius::commands::CitiusState>(std::move(*client));
        shell::Builder builder;
        orvanta::configure(builder, state_);
        shell::Paths paths;
        paths.home = home_;
        paths.config = home_ + "/config";
        paths.data = home_ + "/data";
        paths.local_data = home_ + "/data";
        paths.cache = home_ + "/cache";
        paths.log = home_ + "/log";
        harness_ = std::make_unique<shell::testing::Harness>(std::move(builder), shell::testing::test_context(), paths);
        return *harness_;
    }

    std::vector<std::string> sync_types() {
        std::vector<std::string> out;
        for (const auto& e : harness_->events()) {
            if (e.event == "citius-sync") out.push_back(e.payload["type"].get<std::string>());
        }
        return out;
    }

    std::string home_;
    std::shared_ptr<citius::commands::CitiusState> state_;
    std::unique_ptr<shell::testing::Harness> harness_;
};

TEST_F(SyncCommand, OptionsThatDoNotFitAreRejectedBeforeAnythingRuns) {
    fake_portal::FakePortal portal;
    fake_portal::app_pages::serve_login(portal, Login::Works);
    auto& app = start(portal);
    struct Case {
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {Json::object(), "invalid args `options` for command `citius_sync`: command citius_sync missing required key options"},
        {{{"options", nullptr}},
         "invalid args `options` for command `citius_sync`: invalid type: null, expected struct SyncOptions"},
        {{{"options", {{"cases", Json::array()}}}},
         "invalid args `options` for command `citius_sync`: missing field `fetchUnread`"},
        {{{"options", Json::array({true})}},
         "invalid args `options` for command `citius_sync`: invalid length 1, expected struct SyncOptions with 2 elements"},
    };
    for (const auto& c : cases) {
        const auto r = app.invoke("citius_sync", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(portal.requests().empty());
}

TEST_F(SyncCommand, ASecondSyncWaitsForTheFirst) {
    fake_portal::FakePortal portal;
    Gate entrada;
    fake_portal::app_pages::serve_login(portal, Login::Works, {.entrada = &entrada});
    portal.on("GET", std::string(fake_portal::case_pages::kNotificationsPath),
              fake_portal::Response::html(fake_portal::case_pages::notifications_grid(0)));
    ASSERT_TRUE(citius::secrets::save({"lawyer", "pw"}));
    auto& app = start(portal);

    const Json args = {{"options", {{"fetchUnread", false}, {"cases", Json::array()}}}};
    auto first = app.invoke_async("citius_sync", args);
    ASSERT_TRUE(entrada.wait_arrivals(1));  // the first run holds the client inside its login
    auto second = app.invoke_async("citius_sync", args);
    for (int i = 0; i < 3000 && state_->client.waiting() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state_->client.waiting(), 1u);
    EXPECT_EQ(sync_types(), std::vector<std::string>{"started"});  // the second has sent nothing

    entrada.open();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_TRUE(a.ok && a.value.is_null());
    EXPECT_TRUE(b.ok && b.value.is_null());
    ASSERT_TRUE(app.wait_for_events(6));
    EXPECT_EQ(sync_types(), (std::vector<std::string>{"started", "unreadNotifications", "done", "started",
                                                      "unreadNotifications", "done"}));
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/cache/citius"));
}

}  // namespace
