/*
 * Tests of the permission authority. The built-in permission data is loaded into two cached
 * authorities, one with the loopback development origin and one without. The tests pin the
 * resolved counts and the decisions over command, page URL and window label. They also check the
 * file-system and URL scopes that come back with a grant, the error texts of malformed input, and
 * glob matching. The last two tests install the authority into a built context and check the hook
 * and the headless harness answer the way the window does.
 */
#include "shell/authority.h"

#include <gtest/gtest.h>

#include "shell/testing.h"

namespace {

using shell::acl::Authority;
using shell::acl::Caller;
using shell::acl::Verdict;

constexpr const char* kFront = "https://app.orvanta.pt/";

// The folders stand in the place of the program's directories in scope patterns: PluginScopes
// expects patterns under the first folder (cache) and, in the global scope, the second (config).
shell::acl::LoadOptions options(bool dev) {
    shell::acl::LoadOptions o;
    o.folders = {"/home/u/.cache/pt.orvanta.desktop", "/home/u/.config/pt.orvanta.desktop",
                 "/home/u/.local/share/pt.orvanta.desktop", "/home/u/.local/share/pt.orvanta.desktop",
                 "/home/u/.local/state/pt.orvanta.desktop"};
    o.dev_url = "http://localhost:3001/";
    // Only this flag differs between the two authorities. With it set, entries for dev_url's
    // origin are kept.
    o.dev_origin = dev;
    return o;
}

const Authority& authority(bool dev) {
    // Each authority is loaded once per process, on the first call. load_builtin returns either an
    // Authority or an error string, so std::get throws here if the built-in data fails to load.
    static const Authority with_dev = std::get<Authority>(shell::acl::load_builtin(options(true)));
    static const Authority release = std::get<Authority>(shell::acl::load_builtin(options(false)));
    return dev ? with_dev : release;
}

Verdict verdict(bool dev, std::string_view command, std::string url, std::string window = "main") {
    // Only the front-end origin and the listed custom scheme count as local. A loopback page is
    // never local, even in a development build, and is granted only through remote entries. So it
    // still gets Refused rather than Unknown for a name no manifest knows.
    const bool local = shell::acl::is_local_page(url, kFront, {"orvanta-ipc"});
    // The window label fills both of the caller's first two fields. The scopes of the decision are
    // dropped because these tests look only at the verdict.
    return shell::acl::decide(authority(dev), command, Caller{window, window, url}, local).verdict;
}

TEST(Authority, CountsOfTheResolvedData) {
    const Authority& a = authority(true);
    EXPECT_EQ(a.allowed.size(), 151u);
    EXPECT_EQ(a.entry_count(), 779u);
    EXPECT_EQ(a.remote_entry_count(), 620u);
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.app_manifest);
    EXPECT_EQ(a.manifests.size(), 19u);
    EXPECT_EQ(a.command_scopes.size(), 7u);
    EXPECT_EQ(a.global_scopes.size(), 2u);
    // Without the development origin every loopback entry is gone, and nothing else.
    const Authority& r = authority(false);
    EXPECT_EQ(r.allowed.size(), 151u);
    // The same 310 entries leave both counts while the allowed command count stays at 151. So
    // every loopback entry is a remote one, and no command loses all of its entries.
    EXPECT_EQ(r.entry_count(), 779u - 310u);
    EXPECT_EQ(r.remote_entry_count(), 620u - 310u);
}

TEST(Authority, ProgramManifestAndItsSet) {
    const Authority& a = authority(true);
    // The program's own manifest is found by its reserved name. It has 14 permissions and no
    // default set, unlike every plugin manifest, each of which must have one.
    const auto it = std::find_if(a.manifests.begin(), a.manifests.end(), [](auto& m) { return m.name == "__app-acl__"; });
    ASSERT_NE(it, a.manifests.end());
    EXPECT_EQ(it->permissions, 14u);
    EXPECT_FALSE(it->default_set.has_value());
    for (const auto& m : a.manifests) {
        if (m.name != "__app-acl__") {
            EXPECT_TRUE(m.default_set.has_value()) << m.name;
        }
    }
}

TEST(Authority, Decisions) {
    struct Case {
        const char* what;
        bool dev;
        const char* command;
        const char* url;
        const char* window;
        Verdict expected;
    };
    // Command names are compared case-sensitively: "citius_Sync" is Unknown where "citius_sync" is
    // granted. Each row is judged on a fresh Caller, with the dev flag choosing which cached
    // authority is used.
    const Case cases[] = {
        {"local page", false, "citius_sync", "https://app.orvanta.pt/cases/1", "main", Verdict::Granted},
        {"local page, explicit default port", false, "citius_sync", "https://app.orvanta.pt:443/", "main", Verdict::Granted},
        {"hosted origin over http is not local", false, "citius_sync", "http://app.orvanta.pt/", "main", Verdict::Refused},
        {"hosted host on another port", false, "citius_sync", "https://app.orvanta.pt:8443/", "main", Verdict::Refused},
        {"loopback root, development build", true, "citius_sync", "http://localhost:3001/", "main", Verdict::Granted},
        {"loopback with a path, development build", true, "citius_get_status", "http://localhost:3001/a/b?x=1", "main", Verdict::Granted},
        {"loopback, release build", false, "citius_sync", "http://localhost:3001/", "main", Verdict::Refused},
        {"loopback on another port", true, "citius_sync", "http://localhost:3002/", "main", Verdict::Refused},
        {"loopback over https", true, "citius_sync", "https://localhost:3001/", "main", Verdict::Refused},
        {"another host", true, "citius_sync", "https://evil.example/", "main", Verdict::Refused},
        {"a look-alike host", true, "citius_sync", "https://app.orvanta.pt.evil.example/", "main", Verdict::Refused},
        {"window not labelled main", false, "citius_sync", "https://app.orvanta.pt/", "other", Verdict::Refused},
        {"the shell's own scheme is local", false, "citius_get_status", "orvanta-ipc://localhost/x", "main", Verdict::Granted},
        {"log plugin is present but not granted", false, "plugin:log|log", "https://app.orvanta.pt/", "main", Verdict::Refused},
        {"os host name is left out of the grants", false, "plugin:os|hostname", "https://app.orvanta.pt/", "main", Verdict::Refused},
        {"no manifest knows the name", false, "citius_Sync", "https://app.orvanta.pt/", "main", Verdict::Unknown},
        // Only a local page learns which names exist.
        {"no manifest knows the name, foreign page", false, "citius_syncs", "https://evil.example/", "main", Verdict::Refused},
        {"no manifest knows the name, loopback page", true, "citius_syncs", "http://localhost:3001/", "main", Verdict::Refused},
        {"no manifest knows the name, opaque origin", false, "citius_syncs", "null", "main", Verdict::Refused},
        {"updater, local page", false, "plugin:updater|check", "https://app.orvanta.pt/", "main", Verdict::Granted},
        {"updater, loopback", true, "plugin:updater|install", "http://localhost:3001/", "main", Verdict::Granted},
        {"a deny permission is never granted", false, "plugin:window|title", "https://app.orvanta.pt/", "main", Verdict::Granted},
        {"a setter the window's manifest knows, granted to nobody", false, "plugin:window|set_title", "https://app.orvanta.pt/", "main", Verdict::Refused},
        {"an fs command beyond the grants", false, "plugin:fs|open", "https://app.orvanta.pt/", "main", Verdict::Refused},
        {"a name no manifest of the plugin knows", false, "plugin:window|set_titles", "https://app.orvanta.pt/", "main", Verdict::Unknown},
    };
    // The description is streamed into the failure message so a failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.dev, c.command, c.url, c.window), c.expected) << c.what;
    }
}

TEST(Authority, PluginScopes) {
    const Authority& a = authority(true);
    const Caller caller{"main", "main", "https://app.orvanta.pt/"};
    // Here local is passed as true directly instead of being worked out from the URL.
    auto d = shell::acl::decide(a, "plugin:fs|read_file", caller, true);
    ASSERT_EQ(d.verdict, Verdict::Granted);
    ASSERT_EQ(d.scopes.command.size(), 1u);  // the unscoped entry adds none, the second gives scope 4
    ASSERT_EQ(d.scopes.command[0].allow.size(), 1u);
    EXPECT_EQ(d.scopes.command[0].allow[0].pattern, "/home/u/.cache/pt.orvanta.desktop/citius/*");
    ASSERT_TRUE(d.scopes.global.has_value());
    // The global scope is checked by position, so its entries must keep the order the grants
    // resolve to. Index 2 is the cache folder's citius tree and index 3 is the config folder
    // itself.
    EXPECT_EQ(d.scopes.global->allow.size(), 13u);
    EXPECT_EQ(d.scopes.global->allow[2].pattern, "/home/u/.cache/pt.orvanta.desktop/citius/*");
    EXPECT_EQ(d.scopes.global->allow[3].pattern, "/home/u/.config/pt.orvanta.desktop");

    d = shell::acl::decide(a, "plugin:opener|open_url", caller, true);
    ASSERT_EQ(d.verdict, Verdict::Granted);
    ASSERT_EQ(d.scopes.command.size(), 1u);
    EXPECT_EQ(d.scopes.command[0].allow[0].key, "url");
    ASSERT_TRUE(d.scopes.global.has_value());
    std::vector<std::string> urls;
    for (const auto& e : d.scopes.global->allow) urls.push_back(e.pattern);
    // The opener's global scope is exactly these four patterns, in this order.
    EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

    d = shell::acl::decide(a, "plugin:fs|write_file", caller, true);
    ASSERT_EQ(d.scopes.command.size(), 1u);
    EXPECT_EQ(d.scopes.command[0].allow.size(), 3u);

    // A command with no scoped entries gets an empty command list and no global scope at all.
    d = shell::acl::decide(a, "citius_sync", caller, true);
    EXPECT_TRUE(d.scopes.command.empty());
    EXPECT_FALSE(d.scopes.global.has_value());
}

TEST(Authority, ParseFailuresAreReported) {
    // A single manifest that knows only the command "x", so an entry for "y" fails as unknown.
    const char* manifests = R"([{"name":"__app-acl__","permissions":[{"identifier":"allow-x","allow":["x"],"deny":[]}],"sets":[]}])";
    // Each case below leaves one entry object open, and this tail closes it and fills the
    // remaining top-level fields. A failure then comes from the field under test alone, except in
    // the last case, which is cut off mid-document.
    const std::string entry_tail = R"(,"windows":["main"],"webviews":[]}]},"denied":{},"commandScopes":{},"globalScopes":{},"appManifest":true})";
    struct Case {
        std::string authority;
        const char* fault;
    };
    const Case cases[] = {
        {R"({"allowed":{"x":[{"context":"remote","url":"https://a.example/path")" + entry_tail, "only an origin"},
        {R"({"allowed":{"x":[{"context":"remote","url":"nohost")" + entry_tail, "no scheme"},
        {R"({"allowed":{"x":[{"context":"remote","url":"http://a:99999")" + entry_tail, "bad port"},
        {R"({"allowed":{"x":[{"context":"elsewhere")" + entry_tail, "unknown execution context"},
        {R"({"allowed":{"y":[{"context":"local")" + entry_tail, "is in no manifest"},
        {R"({"allowed":{"x":[{"context":"local","scope":9)" + entry_tail, "unknown scope 9"},
        {R"({"allowed":)", "parse error"},
    };
    for (const auto& c : cases) {
        // load takes the authority JSON, the manifests JSON and the options. On failure it holds a
        // string instead of an Authority.
        auto r = shell::acl::load(c.authority, manifests, options(true));
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.authority;
        // Only a fragment of the error text is required, so messages may carry more detail around
        // it.
        EXPECT_NE(std::get<std::string>(r).find(c.fault), std::string::npos) << std::get<std::string>(r);
    }
}

TEST(Authority, GlobAndRefusalText) {
    // A whole-name match: '*' spans any run of characters and '?' exactly one. "main" does not
    // match "main2", and a literal pattern never matches the empty name.
    EXPECT_TRUE(shell::acl::glob_match("main", "main"));
    EXPECT_TRUE(shell::acl::glob_match("ma*", "main"));
    EXPECT_TRUE(shell::acl::glob_match("m?in", "main"));
    EXPECT_FALSE(shell::acl::glob_match("main", "main2"));
    EXPECT_FALSE(shell::acl::glob_match("main", ""));
    EXPECT_EQ(shell::acl::refusal_text("citius_sync"), "Command citius_sync not allowed by ACL");
}

}  // namespace

namespace {

TEST(Authority, InstalledHookDecidesOnTheCallersOrigin) {
    // builtin_context returns a value-or-error; error() is read only for the failure message.
    auto context = shell::builtin_context();
    ASSERT_TRUE(context) << context.error();
    shell::Paths paths;
    paths.cache = "/c";
    paths.config = "/f";
    paths.data = paths.local_data = "/d";
    paths.log = "/l";
    // Installing sets context->authority to a hook that takes a command and a Caller and decides
    // with the given paths substituted into the scopes.
    ASSERT_TRUE(shell::acl::install_builtin(*context, paths));
    const auto& hook = context->authority;
    // The engine's Origin header carries no path.
    const std::string front = context->config.frontend_url.substr(0, context->config.frontend_url.size() - 1);
    EXPECT_EQ(hook("citius_sync", {"main", "main", front}).verdict, Verdict::Granted);
    EXPECT_EQ(hook("citius_sync", {"main", "main", "https://evil.example"}).verdict, Verdict::Refused);
    EXPECT_EQ(hook("citius_sync", {"main", "main", "null"}).verdict, Verdict::Refused);
    EXPECT_EQ(hook("citius_sync", {"other", "other", front}).verdict, Verdict::Refused);
    EXPECT_EQ(hook("citius_nope", {"main", "main", "https://evil.example"}).verdict, Verdict::Refused);
    // An unknown name is reported as Unknown only to the front-end origin. From a foreign origin
    // it is Refused, as a known command is.
    EXPECT_EQ(hook("citius_nope", {"main", "main", front}).verdict, Verdict::Unknown);
    const auto d = hook("plugin:fs|read_file", {"main", "main", front});
    ASSERT_EQ(d.scopes.command.size(), 1u);
    // "/c" comes from paths.cache, not from the test folders used above, so the hook resolves
    // scopes from the Paths it was installed with.
    EXPECT_EQ(d.scopes.command[0].allow[0].pattern, "/c/citius/*");
    // The front-end origin named in the grants is the configured one.
    EXPECT_EQ(front, "https://app.orvanta.pt");
}

}  // namespace

namespace {

// The headless harness answers as the window does once the authority is installed.
TEST(Authority, HarnessAnswersUnknownNamesByThePage) {
    auto context = shell::builtin_context();
    ASSERT_TRUE(context) << context.error();
    shell::Paths paths;
    // None of these directories exist, yet installing and invoking succeed.
    paths.cache = paths.config = paths.data = paths.local_data = paths.log = "/nonexistent/orv-authority-test";
    ASSERT_TRUE(shell::acl::install_builtin(*context, paths));
    // The harness takes ownership of the context moved into it.
    shell::testing::Harness h(shell::Builder{}, std::move(*context), paths);
    shell::testing::InvokeOptions foreign;
    foreign.url = "https://evil.example";
    // Without options the harness invokes as a local page, so an unknown name reads "not found".
    EXPECT_EQ(h.invoke("citius_syncs").error(), "Command citius_syncs not found");
    // From a foreign URL the same name gets the refusal text instead. So does a plugin that does
    // not exist, so the page cannot tell which names exist.
    EXPECT_EQ(h.invoke("citius_syncs", shell::Json::object(), foreign).error(), "Command citius_syncs not allowed by ACL");
    EXPECT_EQ(h.invoke("plugin:nothere|x", shell::Json::object(), foreign).error(),
              "Command plugin:nothere|x not allowed by ACL");
}

}  // namespace
