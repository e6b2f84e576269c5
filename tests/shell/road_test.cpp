// The road of a call through the headless harness: authority, plugins, the command handler,
// the argument readers' texts, answers and events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "shell/app.h"
#include "shell/core.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/pending.h"
#include "shell/testing.h"

namespace {

using shell::Json;
using shell::testing::Harness;

// Resolves Paths for the identifier with an environment lookup that answers only HOME, giving a
// fixed directory under /tmp and no value for every other name. The path answers expected in
// CorePlugins (.cache and .local/state) are built from this home.
shell::Paths temp_paths() {
    auto p = shell::Paths::resolve("pt.orvanta.desktop", [](const char* n) -> std::optional<std::string> {
        if (std::string(n) == "HOME") return "/tmp/orv-shell-test-home";
        return std::nullopt;
    });
    return *p;
}

// A router of two commands that read their keys the way the program's commands do.
bool router(shell::CommandCall call) {
    if (call.name() == "save") {
        // From here the branch works only through c, because call has been moved from.
        shell::CommandCall c = std::move(call);
        // Keys are read username first, then password. A call missing both reports username, and
        // {"username":"ana"} fails on password, as the first case of
        // ArgumentReadersGiveTheExactTexts expects.
        auto user = c.arg<std::string>("username");
        if (!user) return c.reject(user.error()), true;
        auto pass = c.arg<std::string>("password");
        if (!pass) return c.reject(pass.error()), true;
        c.resolve(nullptr);
        return true;
    }
    if (call.name() == "prefs") {
        // arg<bool> does not convert, so the string "true" and null are both rejected with "type
        // must be boolean, but is ...".
        auto flag = call.arg<bool>("fetchUnread");
        if (!flag) return call.reject(flag.error()), true;
        call.resolve(Json{{"fetchUnread", *flag}});
        return true;
    }
    if (call.name() == "later") {  // answered from a task on the runtime
        auto app = call.app();
        // The coroutine takes the call by value, so it lives on after router returns true. The
        // harness still receives "done", and it sees the "progress" event emitted before that
        // answer through wait_for_events.
        app.spawn([](shell::CommandCall c) -> shell::Task<void> {
            c.app().emit("progress", Json{{"step", 1}}).has_value();
            c.resolve("done");
            co_return;
        }(std::move(call)));
        return true;
    }
    if (call.name() == "forgets") return true;  // takes the call and drops it
    return false;
}

Harness make_harness() {
    shell::Builder b;
    // The names "process" and "fs" go to pending plugins and the opener is added too.
    // NamesNobodyTakesAreNotFound shows that plugin:fs|read_file, plugin:process|exit and
    // plugin:opener|open_url all answer not found with this setup.
    b.plugin(shell::plugins::pending("process")).plugin(shell::plugins::opener()).plugin(shell::plugins::pending("fs"));
    b.invoke_handler(router);
    return Harness(std::move(b), shell::testing::test_context(), temp_paths());
}

TEST(Road, ArgumentReadersGiveTheExactTexts) {
    Harness h(make_harness());
    struct Case {
        std::string command;
        Json args;
        std::optional<std::string> bytes;
        std::string want;
    };
    // An array carries no keys, so the second case misses username even though it has two values.
    // The third case sends only a bytes payload, so the readers name that payload instead of a
    // missing key.
    const Case cases[] = {
        {"save", {{"username", "ana"}}, {},
         "invalid args `password` for command `save`: command save missing required key password"},
        {"save", Json::array({"ana", "pw"}), {},
         "invalid args `username` for command `save`: command save missing required key username"},
        {"save", Json(), std::string("\x01\x02", 2),
         "invalid args `username` for command `save`: command save expected a value for key username but the IPC "
         "call used a bytes payload"},
        {"prefs", {{"fetchUnread", "true"}}, {},
         "invalid args `fetchUnread` for command `prefs`: type must be boolean, but is string"},
        {"prefs", {{"fetchUnread", nullptr}}, {},
         "invalid args `fetchUnread` for command `prefs`: type must be boolean, but is null"},
        {"save", {{"username", 7}, {"password", "x"}}, {},
         "invalid args `username` for command `save`: type must be string, but is number"},
    };
    for (const auto& c : cases) {
        shell::testing::InvokeOptions o;
        o.bytes = c.bytes;
        auto r = h.invoke(c.command, c.args, o);
        ASSERT_TRUE(r.answered);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.want);
    }
    // An extra key such as "ignored" is no error, and the answer echoes only fetchUnread.
    auto ok = h.invoke("prefs", {{"fetchUnread", true}, {"ignored", 1}});
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, (Json{{"fetchUnread", true}}));
}

// Names match exactly. Case, a trailing space, a prefix, the empty name and a plugin name without
// a known command ("plugin:app", "plugin:app|nam") are all not found.
TEST(Road, NamesNobodyTakesAreNotFound) {
    Harness h(make_harness());
    for (const char* name : {"Save", "saves", "save ", "sav", "", "plugin:fs|read_file", "plugin:process|exit",
                             "plugin:opener|open_url", "plugin:nothere|x", "plugin:app", "plugin:app|nam"}) {
        auto r = h.invoke(name, Json::object());
        ASSERT_TRUE(r.answered) << name;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
    }
    // A NUL is one byte of the name like any other: "save\0x" is not "save".
    for (const std::string& name : {std::string("save\0x", 6), std::string("plugin:app|name\0", 16)}) {
        // The arguments would satisfy save, so only the name makes these fail. The expected text
        // keeps the NUL because std::string concatenation copies every byte.
        auto r = h.invoke(name, {{"username", "ana"}, {"password", "pw"}});
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
}

// The authority is asked once for each invoke, with the command and the caller. Refused answers
// "not allowed by ACL" before the handler runs. Granted hands its scopes on, and Unknown lets the
// call go on to the handler.
TEST(Road, AuthorityDecidesBeforeAnythingRuns) {
    std::atomic<int> reached{0};
    std::vector<shell::Caller> seen;
    shell::Builder b;
    b.invoke_handler([&](shell::CommandCall call) {
        ++reached;
        // Answers with the count of command scope lists, so a Granted call gives 1 and an Unknown
        // call gives 0. This shows that the decision's scopes reach the call.
        call.resolve(call.scopes().command.size());
        return true;
    });
    auto ctx = shell::testing::test_context();
    ctx.authority = [&](std::string_view command, const shell::Caller& caller) {
        seen.push_back(caller);
        shell::Decision d;
        if (command == "granted") {
            d.verdict = shell::Verdict::Granted;
            d.scopes.command.push_back(shell::ScopeLists{{{"path", "/x/*"}}, {}});
        } else if (command == "refused" || command == "plugin:app|name") {
            d.verdict = shell::Verdict::Refused;
        } else {
            d.verdict = shell::Verdict::Unknown;
        }
        return d;
    };
    Harness h(std::move(b), std::move(ctx), temp_paths());

    EXPECT_EQ(h.invoke("refused").error(), "Command refused not allowed by ACL");
    // A core plugin command is refused like any other, and the handler count stays at 0.
    EXPECT_EQ(h.invoke("plugin:app|name").error(), "Command plugin:app|name not allowed by ACL");
    EXPECT_EQ(reached.load(), 0);
    EXPECT_EQ(h.invoke("granted").value, 1);
    EXPECT_EQ(h.invoke("unknown-to-it").value, 0);  // goes on to the router
    EXPECT_EQ(reached.load(), 2);
    shell::testing::InvokeOptions o;
    o.window = "other";
    o.url = "https://elsewhere.example";
    h.invoke("granted", Json::object(), o);
    // Five invokes reached the authority: refused, plugin:app|name, granted, unknown-to-it and the
    // last granted. Only that last one carries the options' window and URL. The others get the
    // harness defaults, "main" and the test URL.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].window, "main");
    EXPECT_EQ(seen[0].url, "https://app.orvanta.pt");
    EXPECT_EQ(seen[4].window, "other");
    EXPECT_EQ(seen[4].url, "https://elsewhere.example");

    // The default authority: every command for "main", nothing for another window.
    Harness d(make_harness());
    // The options still name window "other", so the default authority refuses even a valid prefs
    // call.
    EXPECT_EQ(d.invoke("prefs", {{"fetchUnread", false}}, o).error(), "Command prefs not allowed by ACL");
}

TEST(Road, CallsAreAnsweredOnceAndNeverLeftHanging) {
    Harness h(make_harness());
    auto r = h.invoke("later");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, "done");
    ASSERT_TRUE(h.wait_for_events(1));
    EXPECT_EQ(h.events()[0].event, "progress");
    EXPECT_EQ(h.events()[0].payload, (Json{{"step", 1}}));

    // The router returns true without answering. The harness then replies with an error instead of
    // leaving the call waiting.
    auto dropped = h.invoke("forgets");
    ASSERT_TRUE(dropped.answered);
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.error(), "Command forgets ended without an answer");

    // A second answer is ignored.
    shell::Builder b;
    // Only the first answer counts. resolve(1) wins, and the reject and the second resolve are
    // dropped.
    b.invoke_handler([](shell::CommandCall call) {
        call.resolve(1);
        call.reject("late");
        call.resolve(2);
        return true;
    });
    Harness twice(std::move(b), shell::testing::test_context(), temp_paths());
    auto t = twice.invoke("x");
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.value, 1);
}

// The app and path commands answer without any builder.plugin call, so the harness provides them
// itself.
TEST(Road, CorePlugins) {
    Harness h(make_harness());
    EXPECT_EQ(h.invoke("plugin:app|name").value, "Orvanta");
    EXPECT_EQ(h.invoke("plugin:app|version").value, "0.4.1");
    EXPECT_EQ(h.invoke("plugin:app|identifier").value, "pt.orvanta.desktop");
    // appCache is HOME/.cache/<identifier>, and the given path is appended to it.
    EXPECT_EQ(h.invoke("plugin:path|resolve_directory", {{"directory", "appCache"}, {"path", "citius/a.pdf"}}).value,
              "/tmp/orv-shell-test-home/.cache/pt.orvanta.desktop/citius/a.pdf");
    EXPECT_EQ(h.invoke("plugin:path|resolve_directory", {{"directory", "appLog"}}).value,
              "/tmp/orv-shell-test-home/.local/state/pt.orvanta.desktop/logs");
    EXPECT_EQ(h.invoke("plugin:path|resolve_directory", {{"directory", "nope"}}).error(), "unknown directory \"nope\"");
    // Join collapses "..", so "/a", "b" and "../c" give "/a/c".
    EXPECT_EQ(h.invoke("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}).value, "/a/c");
    EXPECT_EQ(h.invoke("plugin:path|join", {{"paths", "a"}}).error(),
              "invalid args `paths` for command `join`: type must be array, but is string");
    EXPECT_EQ(h.invoke("plugin:path|basename", {{"path", "/a/b.pdf"}, {"ext", ".pdf"}}).value, "b");
    EXPECT_EQ(h.invoke("plugin:path|is_absolute", {{"path", "/a"}}).value, true);
}

TEST(Road, EventPluginDeliversToListenersOfTheRightWindow) {
    Harness h(make_harness());
    std::mutex mu;
    std::vector<shell::detail::Delivery> got;
    // Every delivery the core makes is copied into got under mu, and the checks at the end read it
    // under the same lock.
    h.handle().core()->deliver = [&](const shell::detail::Delivery& d) {
        std::lock_guard l(mu);
        got.push_back(d);
    };
    // The answer is the listener id, which unlisten takes below as eventId.
    auto id = h.invoke("plugin:event|listen", {{"event", "citius-sync"}, {"handler", 7}});
    ASSERT_TRUE(id.ok) << id.value;
    shell::testing::InvokeOptions other;
    other.window = "second";
    auto ctx = h.handle();  // "second" is refused by the default authority: listen directly
    ctx.core()->listen("second", "citius-sync", 9);

    // An emit from the program reaches both windows: got[0] is "main" with handler 7, and got[1]
    // is "second".
    ASSERT_TRUE(h.handle().emit("citius-sync", Json{{"type", "started"}}));
    ASSERT_TRUE(h.invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "citius-sync"}, {"payload", 2}}).ok);
    ASSERT_TRUE(h.invoke("plugin:event|unlisten", {{"event", "citius-sync"}, {"eventId", id.value}}).ok);
    ASSERT_TRUE(h.invoke("plugin:event|emit", {{"event", "citius-sync"}, {"payload", 3}}).ok);
    // Nested deeper than the shell copies, a payload goes nowhere, from the page or the program.
    Json deep = Json::array();
    // The payload is 200 arrays deep, past the 128-level limit. Both the page path and the program
    // path refuse it, so nothing is delivered and got stays at four entries.
    for (int i = 0; i < 200; ++i) deep = Json::array({std::move(deep)});
    EXPECT_EQ(h.invoke("plugin:event|emit", {{"event", "citius-sync"}, {"payload", deep}}).error(),
              "the event payload nests deeper than 128 levels");
    EXPECT_EQ(h.handle().emit("citius-sync", deep).error(), "the event payload nests deeper than 128 levels");

    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].window, "main");
    EXPECT_EQ(got[0].handlers, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(got[0].payload, (Json{{"type", "started"}}));
    EXPECT_EQ(got[1].window, "second");
    EXPECT_EQ(got[2].window, "main");  // emit_to reaches only "main"
    EXPECT_EQ(got[2].payload, 2);
    EXPECT_EQ(got[3].window, "second");  // after unlisten only the other window's listener is left
    EXPECT_EQ(got[3].payload, 3);

    // Event names with a space or quote characters are refused on both paths.
    EXPECT_FALSE(h.handle().emit("bad name", nullptr));
    EXPECT_FALSE(h.invoke("plugin:event|emit", {{"event", "x'); alert(1); ('"}}).ok);
    EXPECT_EQ(h.invoke("plugin:event|listen", {{"event", "e"}}).error(),
              "invalid args `handler` for command `listen`: command listen missing required key handler");
}

// The builder's checks run when the Harness is constructed. Two plugins with one name, a plugin
// named like a core plugin, and two managed values of the same type each throw runtime_error.
TEST(Road, BuildFailures) {
    {
        shell::Builder b;
        b.plugin(shell::plugins::pending("fs")).plugin(shell::plugins::pending("fs"));
        EXPECT_THROW(Harness(std::move(b), shell::testing::test_context(), temp_paths()), std::runtime_error);
    }
    {
        shell::Builder b;
        b.plugin(shell::plugins::pending("event"));  // a core plugin's name
        EXPECT_THROW(Harness(std::move(b), shell::testing::test_context(), temp_paths()), std::runtime_error);
    }
    {
        shell::Builder b;
        b.manage(std::make_shared<int>(1)).manage(std::make_shared<int>(2));
        EXPECT_THROW(Harness(std::move(b), shell::testing::test_context(), temp_paths()), std::runtime_error);
    }
    shell::Builder b;
    // Managed state is looked up by type: state<int>() gives 41, so the answer is 42. try_state
    // for a type that was never managed gives nullptr.
    b.manage(std::make_shared<int>(41)).invoke_handler([](shell::CommandCall call) {
        call.resolve(call.state<int>() + 1);
        return true;
    });
    Harness h(std::move(b), shell::testing::test_context(), temp_paths());
    EXPECT_EQ(h.invoke("x").value, 42);
    EXPECT_EQ(h.handle().try_state<double>(), nullptr);
}

// The cases check classify_link(uri, new_window, modified, intercept) one by one. With intercept
// on and neither flag set, https stays. With a flag set, https, HTTP in capitals, mailto and tel
// open externally, while file, javascript and about are refused. ftp stays even when modified.
// With intercept off, a new window is refused and a modified click stays.
TEST(Opener, LinkInterception) {
    using shell::plugins::LinkAction;
    using shell::plugins::classify_link;
    struct Case {
        const char* uri;
        bool new_window, modified, intercept;
        LinkAction want;
    };
    const Case cases[] = {
        {"https://a.example/", false, false, true, LinkAction::Stay},
        {"https://a.example/", true, false, true, LinkAction::OpenExternal},
        {"HTTP://a.example/", false, true, true, LinkAction::OpenExternal},
        {"mailto:x@y.pt", true, false, true, LinkAction::OpenExternal},
        {"tel:+351210000000", false, true, true, LinkAction::OpenExternal},
        {"file:///etc/passwd", true, false, true, LinkAction::Refuse},
        {"javascript:alert(1)", true, false, true, LinkAction::Refuse},
        {"about:blank", true, false, true, LinkAction::Refuse},
        {"ftp://a.example/", false, true, true, LinkAction::Stay},
        {"https://a.example/", true, false, false, LinkAction::Refuse},
        {"https://a.example/", false, true, false, LinkAction::Stay},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_link(c.uri, c.new_window, c.modified, c.intercept), c.want) << c.uri;
}

}  // namespace
