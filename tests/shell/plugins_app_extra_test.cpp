// The rest of the app plugin, called on the plugin itself (the road already holds an "app"
// plugin): its own commands, and every other name handed to the plugin it wraps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "shell/core.h"
#include "shell/plugins/app_extra.h"
#include "shell/plugins/app_info.h"
#include "shell/testing.h"

namespace {

using shell::Json;

struct AppExtra : ::testing::Test {
    shell::testing::Harness h{shell::Builder{}};
    std::unique_ptr<shell::Plugin> app = shell::plugins::app_commands(shell::plugins::app_info());

    // {handled, ok, value}
    struct Out {
        bool handled;
        bool ok;
        Json value;
    };
    Out call(std::string_view cmd, const Json& args = Json::object()) {
        auto r = std::make_shared<shell::detail::Responder>();
        std::promise<shell::Reply> p;
        r->core = h.handle().core();
        r->name = "plugin:app|" + std::string(cmd);
        r->args = args;
        r->caller = shell::Caller{"main", "main", "https://app.example"};
        r->sink = [&p](shell::Reply reply) { p.set_value(std::move(reply)); };
        auto f = p.get_future();
        bool handled = app->handle(cmd, shell::CommandCall(r));
        r.reset();
        if (!handled) return {false, false, nullptr};
        auto reply = f.get();
        return {true, reply.ok, Json::parse(reply.json)};
    }
};

TEST_F(AppExtra, AnswersItsOwnAndHandsTheRestOn) {
    EXPECT_EQ(call("name").value, "Orvanta");
    EXPECT_EQ(call("version").value, "0.4.1");
    EXPECT_EQ(call("shell_version").value, std::string(shell::plugins::kShellVersion));
    EXPECT_EQ(call("supports_multiple_windows").value, true);
    EXPECT_FALSE(call("no_such_command").handled);
    auto names = app->commands();
    for (const char* c : {"name", "version", "identifier", "bundle_type", "register_listener", "remove_listener",
                          "supports_multiple_windows", "shell_version"})
        EXPECT_NE(std::find(names.begin(), names.end(), c), names.end()) << c;
}

TEST_F(AppExtra, BundleTypeSaysHowTheProgramWasInstalled) {
    // The test program lives in the build folder: no package format.
    unsetenv("APPIMAGE");
    EXPECT_TRUE(call("bundle_type").value.is_null());
    setenv("APPIMAGE", "/home/u/Orvanta.AppImage", 1);
    EXPECT_EQ(call("bundle_type").value, "AppImage");
    unsetenv("APPIMAGE");
}

TEST_F(AppExtra, ListenersAreRegisteredAndRemovedOnTheCallingWindow) {
    auto a = call("register_listener", {{"event", "app-resumed"}, {"handler", 7}});
    auto b = call("register_listener", {{"event", "app-resumed"}, {"handler", 8}});
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.value, b.value);
    EXPECT_TRUE(call("remove_listener", {{"event", "app-resumed"}, {"id", a.value}}).ok);
    // The road no longer knows the removed one, and still knows the other.
    EXPECT_FALSE(h.handle().core()->unlisten("app-resumed", a.value.get<std::uint64_t>()));
    EXPECT_TRUE(h.handle().core()->unlisten("app-resumed", b.value.get<std::uint64_t>()));

    EXPECT_EQ(call("register_listener", {{"event", "bad name!"}, {"handler", 1}}).value,
              "invalid event name \"bad name!\": use letters, digits and the characters - / : _");
    EXPECT_EQ(call("register_listener", {{"event", "x"}}).value,
              "invalid args `handler` for command `register_listener`: command register_listener missing required key handler");
}

}  // namespace
