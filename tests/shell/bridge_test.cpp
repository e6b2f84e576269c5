// The page side of the road as text, the navigation rules of the window, and the engine's
// script contexts in the sanitizer build.
#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "shell/window.h"

namespace {

using shell::navigation::Verdict;

// The path must be one "/" and a single segment, percent-decoded to valid UTF-8. "/a/b", an empty
// or relative path, a cut-off "%" and invalid bytes such as "%FF%FE" all give nullopt. A trailing
// space is kept, so "citius_sync " is a different name. In the last row, "%C3%A7" is a valid
// character and the NUL is kept, but the "%FF" after it still rejects the whole name.
TEST(Bridge, CommandFromSchemePath) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/citius_sync", "citius_sync"},
        {"/plugin%3Aevent%7Clisten", "plugin:event|listen"},
        {"/citius_sync%20", "citius_sync "},
        {"/a/b", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"citius_sync", std::nullopt},
        {"/%FF%FE", std::nullopt},
        {"/%", std::nullopt},
        // A NUL stays in the name, so the name is compared whole ("Command … not found").
        {"/a%00b", std::string("a\0b", 3)},
        {"/citius_get_status%00x", std::string("citius_get_status\0x", 19)},
        {"/%C3%A7%00%FF", std::nullopt},
    };
    // The input path is streamed into the failure message so the failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(shell::bridge::command_from_path(c.path), c.want) << c.path;
}

TEST(Bridge, DeliveryScriptIsOneCallWithJsonArguments) {
    shell::detail::Delivery d{"main", "citius-sync", shell::Json{{"text", "a\u2028b</script>\"'"}}, {3, 4}};
    EXPECT_EQ(shell::bridge::delivery_script(d),
              "window.__orvChannel.deliver([3,4],\"citius-sync\",{\"text\":\"a\\u2028b</script>\\\"'\"})");
}

TEST(Bridge, OnlyTheChannelsScriptCarriesTheToken) {
    std::string t = shell::bridge::new_token();
    // A token is 32 characters long, and two calls give different tokens.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_NE(t, shell::bridge::new_token());
    const std::string channel = shell::bridge::channel_script(t);
    // The placeholder @TOKEN@ in the channel script is replaced by the token in single quotes, and
    // no placeholder is left behind.
    EXPECT_NE(channel.find("'" + t + "'"), std::string::npos);
    EXPECT_EQ(channel.find("@TOKEN@"), std::string::npos);
    for (bool links : {true, false}) {
        // The page script takes only the links flag, which it writes as the LINKS constant. It
        // holds no token text at all.
        const std::string page = shell::bridge::script(links);
        EXPECT_EQ(page.find("TOKEN"), std::string::npos);
        EXPECT_NE(page.find("const NAME = '__orvBridge'"), std::string::npos);
        EXPECT_NE(page.find(links ? "const LINKS = true;" : "const LINKS = false;"), std::string::npos);
    }
}

TEST(Navigation, OriginsOfPages) {
    // The scheme and host are lower-cased, the default port (80 for http, 443 for https) is
    // dropped, and other ports and bracketed IPv6 hosts are kept. In these rows only http and
    // https URLs have an origin: about, blob, data, mailto, a custom scheme and text that is not a
    // URL all give "".
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://Example.COM:80/a?b#c", "http://example.com"},
        {"https://app.orvanta.pt:8443/x", "https://app.orvanta.pt:8443"},
        {"https://app.orvanta.pt:443/", "https://app.orvanta.pt"},
        {"http://[::1]:3001/", "http://[::1]:3001"},
        {"mailto:a@b.pt", ""},
        {"about:blank", ""},
        {"blob:http://127.0.0.1:5000/3f2a", ""},
        {"data:text/html,x", ""},
        {"ipc://localhost/citius_sync", ""},
        {"not a url", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(shell::navigation::origin_of(url), want) << url;
}

TEST(Navigation, LinksAndNewWindowsGoToTheDesktopOnlyWhenTheUserAsked) {
    const shell::navigation::Origins app{{"http://127.0.0.1:5000", "http://localhost:3001"}};
    struct Case {
        const char* what;
        shell::navigation::Action action;
        bool intercept;
        Verdict want;
    };
    const Case cases[] = {
        {"window.open of https on a click", {"https://x.pt/a", true, false, true, ""}, true, Verdict::Launch},
        {"window.open of https without a click", {"https://x.pt/a", true, false, false, ""}, true, Verdict::Refuse},
        {"window.open of mailto on a click", {"mailto:a@b.pt", true, false, true, ""}, true, Verdict::Launch},
        {"window.open from the app's document", {"https://x.pt/a", true, false, true, "http://127.0.0.1:5000/"}, true,
         Verdict::Launch},
        {"window.open from the loopback origin", {"https://x.pt/a", true, false, true, "http://localhost:3001/p"}, true,
         Verdict::Launch},
        {"window.open from a foreign document", {"https://x.pt/a", true, false, true, "http://localhost:5000/"}, true,
         Verdict::Refuse},
        {"window.open of about:blank", {"about:blank", true, false, true, ""}, true, Verdict::Refuse},
        {"a new window without link interception", {"https://x.pt/a", true, false, true, ""}, false, Verdict::Refuse},
        {"Ctrl-click on an https link", {"https://x.pt/a", false, true, true, ""}, true, Verdict::Launch},
        {"a scripted Ctrl-click", {"https://x.pt/a", false, true, false, ""}, true, Verdict::Refuse},
        {"a link within the app", {"http://127.0.0.1:5000/b", false, false, false, ""}, true, Verdict::Allow},
        // Judged when the main frame's response arrives: the engine does not tell the frame here.
        {"a navigation to another origin", {"https://x.pt/a", false, false, false, ""}, true, Verdict::Allow},
        {"a mailto link clicked", {"mailto:a@b.pt", false, false, true, ""}, true, Verdict::Launch},
        {"a mailto navigation without a click", {"mailto:a@b.pt?attach=/etc/passwd", false, false, false, ""}, true,
         Verdict::Refuse},
        {"a tel link without link interception", {"tel:+351210000000", false, false, true, ""}, false, Verdict::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::navigation::decide_action(c.action, app, c.intercept), c.want) << c.what;
}

TEST(Navigation, TheMainFrameStaysOnTheApplicationsOrigins) {
    const shell::navigation::Origins app{{"http://127.0.0.1:5000"}};
    struct Case {
        const char* uri;
        bool hand_on;
        bool intercept;
        Verdict want;
    };
    // Asked is {hand_on, foreign}. Only the scheme, host and port count: a path and query on the
    // app's origin are allowed, while port 5001 is foreign. A foreign http page is launched only
    // when it was handed on and interception is on. about, blob and data are refused even then.
    const Case cases[] = {
        {"http://127.0.0.1:5000/other?x", false, true, Verdict::Allow},
        {"http://localhost:5000/", true, true, Verdict::Launch},
        {"http://localhost:5000/", false, true, Verdict::Refuse},
        {"https://x.pt/", true, false, Verdict::Refuse},
        {"http://127.0.0.1:5001/", false, true, Verdict::Refuse},
        {"about:blank", true, true, Verdict::Refuse},
        {"blob:http://127.0.0.1:5000/3f2a", true, true, Verdict::Refuse},
        {"data:text/html,x", true, true, Verdict::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::navigation::decide_main_frame(c.uri, {c.hand_on, false}, app, c.intercept), c.want) << c.uri;
    // Documents that commit without a response to judge.
    EXPECT_TRUE(shell::navigation::send_home("about:blank", true, app));
    // A blank document sent home is one that committed without a response to judge. Pages already
    // on the app's origins are not sent home.
    EXPECT_FALSE(shell::navigation::send_home("about:blank", false, app));  // the engine's error page
    EXPECT_FALSE(shell::navigation::send_home("http://127.0.0.1:5000/x", true, app));
    // Handed on: the user asked, from no document known to be foreign.
    EXPECT_TRUE(shell::navigation::may_hand_on({"https://x.pt/", false, false, true, ""}, app));
    EXPECT_TRUE(shell::navigation::may_hand_on({"https://x.pt/", false, false, true, "http://127.0.0.1:5000/"}, app));
    // localhost:5000 is not among this test's app origins, so the asking document counts as
    // foreign.
    EXPECT_FALSE(shell::navigation::may_hand_on({"https://x.pt/", false, false, true, "http://localhost:5000/"}, app));
    // Without a user gesture nothing is handed on, even with no asking document.
    EXPECT_FALSE(shell::navigation::may_hand_on({"https://x.pt/", false, false, false, ""}, app));
}

// The engine names no frame that starts a navigation: one asked for without a gesture by a
// document of another origin is refused if it lands in the main frame, whatever its URL.
TEST(Navigation, AForeignDocumentCannotChooseTheWindowsPage) {
    using shell::navigation::Action;
    using shell::navigation::Asked;
    // Only the origin of the asking document counts, so a full Referer with a path, query and
    // fragment is judged the same as a bare origin.
    const shell::navigation::Origins app{{"http://127.0.0.1:5000", "http://localhost:3001"}};
    const std::string front = "http://127.0.0.1:5000/cases?x=1";
    struct Case {
        const char* what;
        Action action;
        Verdict want;
    };
    const Case cases[] = {
        {"a foreign frame sets top.location, no click", {front, false, false, false, "http://evil.example:81/"},
         Verdict::Refuse},
        {"the same with a full Referer", {front, false, false, false, "https://evil.example/frame?a#b"}, Verdict::Refuse},
        {"a foreign frame the user clicked in", {front, false, false, true, "http://evil.example:81/"}, Verdict::Allow},
        {"the app's own navigation", {front, false, false, false, "http://127.0.0.1:5000/"}, Verdict::Allow},
        {"from the loopback development origin", {front, false, false, false, "http://localhost:3001/p"}, Verdict::Allow},
        // Nothing is known of the asker: the app's own page under a no-referrer policy, reloads,
        // the shell's own loads.
        {"no Referer", {front, false, false, false, ""}, Verdict::Allow},
        {"a foreign page on a click from a foreign frame", {"https://x.pt/", false, false, true, "http://evil.example/"},
         Verdict::Refuse},
    };
    for (const auto& c : cases) {
        // asked_of marks a navigation foreign only when it has no user gesture and a known asker
        // outside the app's origins. A click in a foreign frame therefore lands on the app's page.
        // A foreign URI asked for from a foreign frame is still refused, because may_hand_on
        // fails.
        const Asked asked = shell::navigation::asked_of(c.action, app);
        EXPECT_EQ(shell::navigation::decide_main_frame(c.action.uri, asked, app, true), c.want) << c.what;
    }

    // Joined by URI: a response is foreign only when every navigation to its URI was.
    const Asked foreign{false, true}, own{false, false}, clicked{true, false};
    const std::deque<std::pair<std::string, Asked>> asked = {
        {front, foreign}, {"http://127.0.0.1:5000/b", foreign}, {"http://127.0.0.1:5000/b", own},
        {"https://x.pt/", clicked}, {"https://x.pt/", own}};
    auto joined = [&](const char* uri) {
        const Asked a = shell::navigation::asked_for(asked, uri);
        return std::pair(a.hand_on, a.foreign);
    };
    EXPECT_EQ(joined(front.c_str()), std::pair(false, true));
    EXPECT_EQ(joined("http://127.0.0.1:5000/b"), std::pair(false, false));
    EXPECT_EQ(joined("https://x.pt/"), std::pair(true, false));
    EXPECT_EQ(joined("http://127.0.0.1:5000/never-asked"), std::pair(false, false));
}

TEST(Navigation, TheCommandSchemeIsClosedToFramesOfOtherOrigins) {
    const shell::navigation::Origins app{{"http://127.0.0.1:5000", "http://[::1]:3001"}};
    EXPECT_EQ(shell::Json::parse(shell::navigation::scheme_rules("ipc", app)),
              shell::Json::parse(R"([{"trigger": {"url-filter": "^ipc:",
                                                 "unless-frame-url": ["^http://127\\.0\\.0\\.1:5000/",
                                                                      "^http://\\[::1\\]:3001/"]},
                                      "action": {"type": "block"}}])"));
}

// JavaScriptCore releases what it shares with us through our own copies of libstdc++'s inline
// code unless the window's build hides them (see shell/gtk.cmake); the sanitizer then stops the
// program on the vptr of an object of the engine's.
TEST(Bridge, TheEnginesScriptContextsCanBeReleased) {
    // A second round makes sure a context can be created and evaluated again after one has been
    // released.
    for (int i = 0; i < 2; ++i) {
        JSCContext* c = jsc_context_new();
        JSCValue* v = jsc_context_evaluate(c, "[1, 2].map((x) => x * 2).join()", -1);
        // jsc_value_to_string returns a new string that the caller frees with g_free. The value
        // and the context are object references released with g_object_unref, the value before its
        // context.
        char* text = jsc_value_to_string(v);
        EXPECT_STREQ(text, "2,4");
        g_free(text);
        g_object_unref(v);
        g_object_unref(c);
    }
}

}  // namespace
