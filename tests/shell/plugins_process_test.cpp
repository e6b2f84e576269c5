/*
 * Tests the process plugin's exit and restart commands through a harness that also holds the store
 * plugin, so each test can check that unsaved stores reach disk before the process ends or
 * relaunches. The launcher is swapped for a recorder, so restart starts nothing. The real detached
 * launch is tested on its own at the end.
 */
#include "shell/plugins/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/plugins/resources.h"
#include "shell/plugins/store.h"
#include "shell/plugins_harness.h"

namespace {

using namespace plugins_test;
using shell::Json;

// Builds the application. Its launch callback snapshots the store file at launch time, then either
// records the launch or, when launch_fails is set, returns an error.
struct ProcessApp {
    TempHome home;
    std::vector<shell::plugins::Launch> launched;
    bool launch_fails = false;
    std::string store_at_launch;
    std::unique_ptr<shell::testing::Harness> h;

    ProcessApp() {
        shell::plugins::ProcessOptions o;
        o.launch = [this](const shell::plugins::Launch& l) -> shell::Expected<void> {
            store_at_launch = read_file(home.paths.data + "/s.json");
            if (launch_fails) return shell::Error{"failed to start \"" + l.program + "\": no such file"};
            launched.push_back(l);
            return {};
        };
        shell::Builder b;
        b.plugin(shell::plugins::process(std::move(o)))
            .plugin(shell::plugins::store());
        h = std::make_unique<shell::testing::Harness>(std::move(b), real_context(home.paths), home.paths);
    }
    // A store with an unsaved value.
    void dirty_store() {
        // Sets k to 7 without saving, so s.json holds it only if exit or restart writes the
        // stores.
        auto rid = h->invoke("plugin:store|load", {{"path", "s.json"}});
        ASSERT_TRUE(rid.ok) << rid.error();
        ASSERT_TRUE(h->invoke("plugin:store|set", {{"rid", rid.value}, {"key", "k"}, {"value", 7}}).ok);
    }
};

TEST(ProcessPlugin, ExitEndsWithTheCodeAfterWritingTheStores) {
    struct Case {
        Json args;
        std::optional<int> code;
        const char* error;
    };
    // A missing or null code means 0, and a negative one passes through. A string or fractional
    // code is refused and leaves no exit code.
    const std::vector<Case> cases = {
        {{{"code", 3}}, 3, ""},
        {Json::object(), 0, ""},
        {{{"code", nullptr}}, 0, ""},
        {{{"code", -1}}, -1, ""},
        {{{"code", "3"}}, std::nullopt, "invalid args `code` for command `exit`: type must be number, but is string"},
        {{{"code", 1.5}}, std::nullopt, "invalid args `code` for command `exit`: type must be number, but is number"},
    };
    for (const auto& c : cases) {
        ProcessApp app;
        app.dirty_store();
        auto r = app.h->invoke("plugin:process|exit", c.args);
        EXPECT_EQ(r.ok, c.code.has_value()) << c.args.dump() << ": " << r.error();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(app.h->exit_code(), c.code) << c.args.dump();
        if (c.code) {
            EXPECT_EQ(Json::parse(read_file(app.home.paths.data + "/s.json")), (Json{{"k", 7}}));
        }
    }
}

TEST(ProcessPlugin, RestartStartsThisProgramAgainThenEnds) {
    ProcessApp app;
    app.dirty_store();
    auto r = app.h->invoke("plugin:process|restart");
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(app.launched.size(), 1u);
    auto self = shell::plugins::process_ops::current();
    ASSERT_TRUE(self);
    // The relaunch uses the canonical path of this executable and the current process's own argv.
    EXPECT_EQ(app.launched[0].program, stdfs::canonical("/proc/self/exe").string());
    EXPECT_EQ(app.launched[0].argv, self->argv);
    EXPECT_FALSE(self->argv.empty());
    // The new instance finds the stores already written.
    EXPECT_EQ(Json::parse(app.store_at_launch), (Json{{"k", 7}}));
    EXPECT_EQ(app.h->exit_code(), 0);
}

TEST(ProcessPlugin, ARestartThatCannotStartKeepsThisInstance) {
    ProcessApp app;
    app.launch_fails = true;
    auto r = app.h->invoke("plugin:process|restart");
    // A failed launch is reported and no exit code is set, so this instance keeps running.
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error().find("failed to start"), std::string::npos) << r.error();
    EXPECT_EQ(app.h->exit_code(), std::nullopt);
}

TEST(ProcessOps, LaunchDetachedRunsTheProgramWithOnlyTheStandardDescriptors) {
    TempHome home;
    const std::string out = home.root + "/out.txt";
    const std::string fds = home.root + "/fds.txt";
    // With sh -c, the first argv element becomes $0, so out.txt shows that the argv was passed
    // verbatim, argv[0] included.
    shell::plugins::Launch l{"/bin/sh", {"started-as", "-c", "ls /proc/self/fd > " + fds + "; echo \"$0\" > " + out}};
    ASSERT_TRUE(shell::plugins::process_ops::launch_detached(l));
    // The child is detached and not waited on, so this polls up to 200 times at 25 ms each, five
    // seconds in all, for its output.
    for (int i = 0; i < 200 && read_file(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(read_file(out), "started-as\n");
    // 0, 1, 2 and the descriptor ls uses for the listing itself.
    EXPECT_EQ(read_file(fds), "0\n1\n2\n3\n");

    // A program that does not exist yields an error naming its path.
    auto r = shell::plugins::process_ops::launch_detached({"/nonexistent/program", {"x"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos) << r.error();
}

}  // namespace
