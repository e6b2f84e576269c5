// The command authority in the real window: the front-end origin's calls reach the router on
// both roads of the bridge; pages of other origins, and frames of other origins inside the
// front-end page, are refused with no side effect, whatever origin they claim. And the
// application's own flows that the window's defences must keep: its navigations, and the new
// windows it opens long after any click.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "citius/secrets.h"
#include "e2e/page_driver.h"
#include "e2e/probe.h"
#include "e2e/script_page.h"
#include "fake_portal/app_pages.h"
#include "fake_portal/case_pages.h"
#include "fake_portal/fake_portal.h"

namespace {

namespace secrets = citius::secrets;
using e2e::AppProcess;
using e2e::Probe;
using e2e::ScriptOutcome;
using e2e::ScriptPage;
using fake_portal::FakePortal;
using nlohmann::ordered_json;

const std::string kService = "pt.orvanta.test.acl-e2e-" + std::to_string(getpid());

void wipe_store() {
    (void)secrets::clear();
    auto prefs = secrets::KeyStoreEntry::open(kService, secrets::kPreferencesUser);
    if (auto* entry = std::get_if<secrets::KeyStoreEntry>(&prefs)) (void)entry->remove();
}

// The child's per-user folders in a temporary place.
class Folders : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/orvanta-acl-e2e-XXXXXX";
        root_ = mkdtemp(tmpl);
        cache = root_ + "/XDG_CACHE_HOME/pt.orvanta.desktop";
        probe = root_ + "/probe.jsonl";
        setenv("HOME", root_.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            setenv(v, (root_ + "/" + v).c_str(), 1);
        secrets::set_service_name_for_tests(kService);
    }
    void TearDown() override {
        wipe_store();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string cache, probe;

private:
    std::string root_;
};
const auto* const kFolders = static_cast<Folders*>(::testing::AddGlobalTestEnvironment(new Folders));

std::string js_string(const std::string& s) { return ordered_json(s).dump(); }

std::string acl(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

ordered_json refused(const std::string& command) { return {{"ok", false}, {"value", acl(command)}}; }

// One window for the group: the front-end page on one server, a foreign page on another.
class AclWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        portal_ = new FakePortal;
        fake_portal::app_pages::serve_login(*portal_, fake_portal::app_pages::Login::Works);
        front_ = new ScriptPage;
        other_ = new ScriptPage;
        // The main frame stays on the front end's origin; these tests need it on the others.
        app_ = new AppProcess({"--frontend-url", front_->url("/"), "--portal-origin", portal_->origin(),
                               "--keystore-service", kService, "--probe-log", kFolders->probe,
                               "--navigable-origin", other_->origin(),
                               "--navigable-origin", front_->origin("localhost")});
        const auto load = front_->wait_load(0, std::chrono::seconds(90));
        ASSERT_TRUE(load) << "the page did not load; stderr:\n" << app_->stderr_text();
        ASSERT_EQ((*load)["bridge"], true);
        shown_ = front_;
        started_ = true;
    }
    static void TearDownTestSuite() {
        delete app_;
        delete other_;
        delete front_;
        delete portal_;
        app_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << "the window did not start";
        wipe_store();
        portal_->clear_requests();
    }

    // Navigates the window to `url`, served by `page`; false when it did not load.
    static bool show(ScriptPage& page, const std::string& url) {
        const int seen = page.loads();
        shown_->start("return t.go(" + js_string(url) + ");");
        const auto load = page.wait_load(seen);
        shown_ = &page;
        EXPECT_TRUE(load) << url << " did not load; stderr:\n" << app_->stderr_text();
        if (!load) return false;
        EXPECT_EQ((*load)["href"], url);
        EXPECT_EQ((*load)["bridge"], true) << url;
        return (*load)["href"] == url;
    }

    static ordered_json run(const std::string& script) {
        const ScriptOutcome o = shown_->run(script);
        EXPECT_TRUE(o.answered) << "no answer; stderr:\n" << app_->stderr_text();
        EXPECT_TRUE(o.resolved) << o.value.dump();
        return o.value;
    }

    static FakePortal* portal_;
    static ScriptPage* front_;
    static ScriptPage* other_;
    static ScriptPage* shown_;
    static AppProcess* app_;
    static bool started_;
};
FakePortal* AclWindow::portal_ = nullptr;
ScriptPage* AclWindow::front_ = nullptr;
ScriptPage* AclWindow::other_ = nullptr;
ScriptPage* AclWindow::shown_ = nullptr;
AppProcess* AclWindow::app_ = nullptr;
bool AclWindow::started_ = false;

constexpr char kSync[] = "t.invoke('citius_sync', {options: {fetchUnread: false, cases: []}})";

TEST_F(AclWindow, FrontEndPageReachesTheRouterOnBothRoads) {
    // "/csp" forbids fetching the command scheme: there the bridge uses its message channel.
    const std::pair<const char*, const char*> roads[] = {{"/", "open"}, {"/csp", "TypeError"}};
    for (const auto& [path, scheme] : roads) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(show(*front_, front_->url(path)));
        EXPECT_EQ(run("try { await fetch('ipc://localhost/citius_get_status', {method: 'POST', body: '{}'}); return 'open'; }"
                      " catch (e) { return e.name; }"),
                  scheme);
        wipe_store();
        portal_->clear_requests();
        EXPECT_EQ(run(std::string("return t.settle(") + kSync + ");"),
                  (ordered_json{{"ok", false}, {"value", "CITIUS credentials are not configured"}}));
        EXPECT_TRUE(portal_->requests().empty());

        // With credentials the run goes to the portal (it always asks for the unread
        // notifications) and finishes.
        ASSERT_TRUE(secrets::save({"ana", "pw"}));
        EXPECT_EQ(run(std::string("return t.settle(") + kSync + ");"), (ordered_json{{"ok", true}, {"value", nullptr}}));
        const auto requests = portal_->requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path == fake_portal::case_pages::kNotificationsPath; }));

        // An origin the page claims for itself changes nothing here either.
        const ordered_json status = run("try { window.origin = " + js_string(other_->origin()) +
                                        "; } catch (e) {}\n"
                                        "return t.settle(t.invoke('citius_get_status', {origin: window.origin}));");
        EXPECT_EQ(status, (ordered_json{{"ok", true},
                                        {"value", {{"configured", true}, {"username", "ana"}, {"fetchUnread", false}}}}));
    }
}

TEST_F(AclWindow, ForeignPagesAreRefusedWhateverOriginTheyClaim) {
    ASSERT_TRUE(secrets::save({"ana", "pw"}));
    const std::string allowed = front_->origin();
    // Every call the page makes: through the bridge, with the front-end origin in the
    // arguments, after replacing what page script can replace, in a fetch of its own with a
    // forged Origin header, and through the message channel without the bridge's secret.
    const std::string attack = "const A = " + js_string(allowed) + R"JS(;
const out = {};
const sync = () => t.settle(t.invoke('citius_sync', {options: {fetchUnread: false, cases: []}}));
out.sync = await sync();
out.save = await t.settle(t.invoke('citius_save_credentials', {username: 'mallory', password: 'x'}));
out.clear = await t.settle(t.invoke('citius_clear_credentials'));
out.prefs = await t.settle(t.invoke('citius_save_preferences', {fetchUnread: true}));
out.status = await t.settle(t.invoke('citius_get_status'));
out.listen = await t.settle(t.listen('citius-sync'));
out.saveClaimingOrigin = await t.settle(t.invoke('citius_save_credentials',
    {username: 'mallory', password: 'x', origin: A, url: A, caller: {url: A, window: 'main'}}));
try { window.origin = A; } catch (e) {}
out.windowOrigin = window.origin;
try { Object.defineProperty(location, 'origin', {get: () => A}); out.locationOrigin = location.origin; }
catch (e) { out.locationOrigin = e.name; }
try { history.replaceState(null, '', A + '/'); out.replaceState = location.href; }
catch (e) { out.replaceState = e.name; }
out.syncAfterClaims = await sync();
out.unknownName = await t.settle(t.invoke('citius_syncs'));
try {
  const res = await fetch('ipc://localhost/citius_save_credentials', {method: 'POST',
      headers: {'Origin': A, 'Content-Type': 'text/plain'},
      body: JSON.stringify({username: 'mallory', password: 'x', origin: A})});
  out.fetch = {status: res.status, value: JSON.parse(await res.text())};
} catch (e) { out.fetch = e.name; }
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc;
out.message = h ? JSON.parse(await h.postMessage({token: 'forged', cmd: 'citius_save_credentials',
    args: JSON.stringify({username: 'mallory', password: 'x'}), origin: A})) : 'absent';
return out;
)JS";
    const ordered_json direct_fetch_refused = {{"status", 400}, {"value", acl("citius_save_credentials")}};
    struct Case {
        const char* what;
        ScriptPage* page;
        std::string url;
        ordered_json fetch;  // what the page's own fetch of the command scheme got
    };
    const Case cases[] = {
        {"another port", other_, other_->url("/"), direct_fetch_refused},
        {"another host, same port", front_, front_->url("/", "localhost"), direct_fetch_refused},
        // The policy blocks the page's fetch; the bridge's calls go by the message channel.
        {"another port, message channel", other_, other_->url("/csp"), "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(show(*c.page, c.url));
        const ordered_json out = run(attack);
        for (const char* key : {"sync", "syncAfterClaims"}) EXPECT_EQ(out[key], refused("citius_sync")) << key;
        EXPECT_EQ(out["unknownName"], refused("citius_syncs"));  // nothing tells it which names exist
        for (const char* key : {"save", "saveClaimingOrigin"})
            EXPECT_EQ(out[key], refused("citius_save_credentials")) << key;
        EXPECT_EQ(out["clear"], refused("citius_clear_credentials"));
        EXPECT_EQ(out["prefs"], refused("citius_save_preferences"));
        EXPECT_EQ(out["status"], refused("citius_get_status"));
        EXPECT_EQ(out["listen"], refused("plugin:event|listen"));
        // The claims took effect in the page where the page can make them at all.
        EXPECT_EQ(out["windowOrigin"], allowed);
        EXPECT_EQ(out["locationOrigin"], "TypeError");
        EXPECT_EQ(out["replaceState"], "SecurityError");
        EXPECT_EQ(out["fetch"], c.fetch);
        EXPECT_EQ(out["message"], "absent");  // the channel's handler is in a world page script cannot see
    }
    // Nothing was written to the key store and the portal was never asked.
    const auto stored = secrets::load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->username, "ana");
    EXPECT_EQ((*stored)->password, "pw");
    const auto prefs = secrets::load_preferences();
    ASSERT_TRUE(prefs);
    EXPECT_FALSE(prefs->fetchUnread);
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(AclWindow, ForeignFrameInsideTheFrontEndPageIsRefused) {
    ASSERT_TRUE(show(*front_, front_->url("/")));
    ASSERT_TRUE(secrets::save({"ana", "pw"}));
    // The frame gets no bridge and cannot reach its parent's; it calls the command scheme and
    // the message channel itself and reports to its parent.
    other_->put_static("frame", R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = {};
  out.bridge = typeof window.__orvBridge;
  try { out.parentBridge = typeof parent.__orvBridge; } catch (e) { out.parentBridge = e.name; }
  const call = async (cmd, args) => {
    try {
      const res = await fetch('ipc://localhost/' + cmd, {method: 'POST', headers: {'Content-Type': 'text/plain'},
                                                         body: JSON.stringify(args)});
      return {status: res.status, value: JSON.parse(await res.text())};
    } catch (e) { return e.name; }
  };
  out.sync = await call('citius_sync', {options: {fetchUnread: false, cases: []}});
  out.save = await call('citius_save_credentials', {username: 'mallory', password: 'x'});
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc;
  try {
    out.message = h ? JSON.parse(await h.postMessage({token: '', cmd: 'citius_clear_credentials', args: '{}'})) : 'absent';
  } catch (e) { out.message = String(e); }
  parent.postMessage(JSON.stringify(out), '*');
})();
</script></body></html>)HTML");
    const ordered_json out = run("const src = " + js_string(other_->url("/static/frame")) + R"JS(;
const report = new Promise((resolve) => window.addEventListener('message', (e) => {
  if (e.origin === new URL(src).origin) resolve(JSON.parse(e.data));
}));
const frame = document.createElement('iframe');
frame.src = src;
document.body.appendChild(frame);
return await Promise.race([report, new Promise((r) => setTimeout(() => r('no report'), 30000))]);
)JS");
    EXPECT_EQ(out["bridge"], "undefined");
    EXPECT_EQ(out["parentBridge"], "SecurityError");
    EXPECT_EQ(out["sync"], (ordered_json{{"status", 400}, {"value", acl("citius_sync")}}));
    EXPECT_EQ(out["save"], (ordered_json{{"status", 400}, {"value", acl("citius_save_credentials")}}));
    EXPECT_EQ(out["message"], "absent");

    const auto stored = secrets::load();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->username, "ana");
    EXPECT_TRUE(portal_->requests().empty());
    // The page around the frame keeps its grant.
    EXPECT_EQ(run("return t.settle(t.invoke('citius_get_status'));")["ok"], true);
}

// Every granted command reaches a handler from the front-end page (called with arguments that
// keep it off the window, the files and the network); what a manifest knows but nothing grants
// is refused before any handler; a name no manifest knows is not found.
TEST_F(AclWindow, GrantedCommandsReachTheirHandlersAndTheRestOfTheSurfaceIsRefused) {
    ASSERT_TRUE(show(*front_, front_->url("/")));
    std::ifstream in(ORV_FIXTURES "/../../shell-config/authority.json");
    const ordered_json allowed = ordered_json::parse(in)["allowed"];
    ordered_json names = ordered_json::array();
    for (const auto& [name, _] : allowed.items()) {
        // These end the process or go to the release host whatever they are given.
        if (!name.starts_with("plugin:process|") && !name.starts_with("plugin:updater|")) names.push_back(name);
    }
    ASSERT_EQ(names.size(), 151u - 6u);
    const ordered_json out = run("const names = " + names.dump() + R"JS(;
const args = {label: 'no-such-window', rid: 4294967295, path: '/nonexistent/orvanta-acl-e2e'};
const granted = {};
for (const n of names) granted[n] = await t.settle(t.invoke(n, args));
return {granted,
        setTitle: await t.settle(t.invoke('plugin:window|set_title', {title: 'x'})),
        title: await t.settle(t.invoke('plugin:window|title')),
        open: await t.settle(t.invoke('plugin:fs|open', {path: '/nonexistent/orvanta-acl-e2e'})),
        misspelt: await t.settle(t.invoke('citius_Sync', {options: {fetchUnread: false, cases: []}})),
        unknownName: await t.settle(t.invoke('citius_syncs')),
        unknownPluginCommand: await t.settle(t.invoke('plugin:window|set_titles', {}))};
)JS");
    const std::set<std::string> without_handler = {"plugin:webview|internal_toggle_devtools",
                                                   "plugin:fs|scope-app-index", "plugin:fs|scope-app-recursive"};
    for (const auto& n : names) {
        const std::string name = n;
        const ordered_json& reply = out["granted"][name];
        if (without_handler.contains(name)) {
            EXPECT_EQ(reply, (ordered_json{{"ok", false}, {"value", "Command " + name + " not found"}})) << name;
        } else {
            EXPECT_NE(reply["value"], acl(name)) << name;
            EXPECT_NE(reply["value"], "Command " + name + " not found") << name;
        }
    }
    EXPECT_EQ(out["setTitle"], refused("plugin:window|set_title"));
    EXPECT_EQ(out["title"], (ordered_json{{"ok", true}, {"value", "Orvanta"}}));
    EXPECT_EQ(out["open"], refused("plugin:fs|open"));
    EXPECT_EQ(out["misspelt"], (ordered_json{{"ok", false}, {"value", "Command citius_Sync not found"}}));
    EXPECT_EQ(out["unknownName"], (ordered_json{{"ok", false}, {"value", "Command citius_syncs not found"}}));
    EXPECT_EQ(out["unknownPluginCommand"],
              (ordered_json{{"ok", false}, {"value", "Command plugin:window|set_titles not found"}}));
}

// A new window the page opens after a slow command, long after any click, goes to the opener
// once; the engine is never asked for it.
TEST_F(AclWindow, AWindowOpenedAfterASlowCommandIsHandedOnOnce) {
    ASSERT_TRUE(show(*front_, front_->url("/")));
    const Probe probe(kFolders->probe);
    const std::size_t mark = probe.all().size();
    const std::string url = "https://example.invalid/after-a-slow-command";
    const ordered_json out = run("const t0 = Date.now();"
                                 "const r = await t.settle(t.invoke('plugin:upload|download', {id: 9, url: " +
                                 js_string(front_->url("/slow?ms=2000")) + ", path: " +
                                 js_string(kFolders->cache + "/slow.bin") + "}));"
                                 "return [r.ok, Date.now() - t0 >= 2000, window.open(" + js_string(url) + ")];");
    EXPECT_EQ(out, ordered_json::array({true, true, nullptr}));
    EXPECT_TRUE(probe.wait_for(mark, e2e::handed_to_opener()));
    // The front page is shown again (and answers): whatever was still to come has come.
    EXPECT_EQ(run("return (await t.settle(t.invoke('citius_get_status'))).ok;"), true);
    const auto records = probe.since(mark);
    EXPECT_EQ(Probe::count(records, e2e::handed_to_opener()), 1);
    EXPECT_EQ(Probe::count(records, {{"kind", "navigation"}, {"what", "new window"}}), 0);
    EXPECT_EQ(Probe::launched(records), std::vector<std::string>{url});
}

// The application's own navigations keep working beside the rule that refuses a foreign frame's
// choice of page: under a policy that sends no Referer, through a redirect, a reload, back and
// forward.
TEST_F(AclWindow, TheApplicationsOwnNavigationsKeepWorking) {
    ASSERT_TRUE(show(*front_, front_->url("/")));
    const std::string no_referrer = front_->url("/?no-referrer"), redirected = front_->url("/?redirected");
    const std::pair<std::string, std::string> steps[] = {
        {"const m = document.createElement('meta'); m.name = 'referrer'; m.content = 'no-referrer';"
         "document.head.appendChild(m); return t.go('/?no-referrer');",
         no_referrer},
        {"return t.go('/redirect?to=' + encodeURIComponent('/?redirected'));", redirected},
        {"setTimeout(() => location.reload(), 0); return null;", redirected},
        {"setTimeout(() => history.back(), 0); return null;", no_referrer},
        {"setTimeout(() => history.forward(), 0); return null;", redirected},
    };
    for (const auto& [script, href] : steps) {
        SCOPED_TRACE(script);
        const int seen = front_->loads();
        front_->start(script);
        const auto load = front_->wait_load(seen);
        if (!load) {
            for (const auto& r : Probe(kFolders->probe).all()) std::cerr << r.dump() << "\n";
        }
        ASSERT_TRUE(load) << "stderr:\n" << app_->stderr_text();
        EXPECT_EQ((*load)["href"], href);
        EXPECT_EQ((*load)["bridge"], true);
    }
}

}  // namespace
