// The real window under Xvfb: a page served on loopback calls test commands through the page
// bridge and gets their replies, rejections and events, and checks that the bridge's name can
// be neither listed nor replaced. The application runs in a child process (the shell ends its
// process when the loop ends); the child writes what the page reported to a file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/pending.h"

namespace {

using shell::Json;

// Stage one first checks that the bridge property cannot be enumerated, overwritten, deleted or
// redefined. It then drives commands and events in both directions and gathers window facts. It
// awaits test_report with stage 1 so the result file exists before it navigates to /csp for stage
// two.
const char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body><h1 id="h">bridge test</h1><pre id="out"></pre>
<script>
(async () => {
  const B = window.__orvBridge;
  const out = {};
  try {
    out.present = typeof B === 'object' && typeof B.invoke === 'function';
    out.inKeys = Object.keys(window).includes('__orvBridge');
    out.inForIn = false;
    for (const k in window) if (k === '__orvBridge') out.inForIn = true;
    const d = Object.getOwnPropertyDescriptor(window, '__orvBridge');
    out.descriptor = { enumerable: d.enumerable, writable: d.writable, configurable: d.configurable };
    try { window.__orvBridge = { invoke: () => 'forged' }; } catch (e) {}
    try { delete window.__orvBridge; } catch (e) {}
    try { Object.defineProperty(window, '__orvBridge', { value: 1 }); } catch (e) {}
    try { B.invoke = () => 'forged'; } catch (e) {}
    out.stillOurs = window.__orvBridge === B && B.invoke.name === 'invoke';

    out.echo = await B.invoke('test_echo', { n: 1, s: 'ção', nested: [true, null] });
    try { await B.invoke('test_unknown', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
    try { await B.invoke('test_needs_flag', { flag: 'true' }); out.badArg = 'resolved'; } catch (e) { out.badArg = e; }
    try { await B.invoke('test_needs_flag', new Uint8Array([1, 2, 3])); out.bytesArg = 'resolved'; } catch (e) { out.bytesArg = e; }
    try { await B.invoke('plugin:fs|read_file', { path: '/etc/passwd' }); out.pending = 'resolved'; } catch (e) { out.pending = e; }

    let gotNative; const nativeEvent = new Promise(r => { gotNative = r; });
    out.listenId = await B.listen('test-event', ev => gotNative(ev));
    out.emitReply = await B.invoke('test_emit', { value: 42 });
    const ev = await nativeEvent;
    out.nativeEvent = { event: ev.event, payload: ev.payload, sameId: ev.id === out.listenId };

    let gotPage; const pageEvent = new Promise(r => { gotPage = r; });
    await B.listen('page-event', ev => gotPage(ev.payload));
    await B.emit('page-event', { from: 'page' });
    out.pageEvent = await pageEvent;

    // New-window requests never make a window: this one is refused outright.
    out.openedBlank = window.open('about:blank', '_blank') === null;
    out.window = await B.invoke('test_window');
    out.inner = [window.innerWidth, window.innerHeight];
    out.appName = await B.invoke('plugin:app|name');
    out.appVersion = await B.invoke('plugin:app|version');

    // The message channel's handler is not the page script's to call.
    out.rawMessage = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvIpc);
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  document.getElementById('out').textContent = JSON.stringify(out, null, 1);
  out.stage = 1;
  await B.invoke('test_report', out);
  location.href = '/csp';
})();
</script></body></html>)HTML";

// Served with a policy that forbids fetching the command scheme: the bridge falls back to the
// message channel.
const char kCspPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>fallback test</title></head>
<body><h1>fallback test</h1><pre id="out"></pre>
<script>
(async () => {
  const B = window.__orvBridge;
  const out = { stage: 2 };
  try {
    out.echo = await B.invoke('test_echo', { via: 'message' });
    try { await B.invoke('test_unknown'); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
    try { await B.invoke('test_needs_flag', new Uint8Array([7])); out.bytesArg = 'resolved'; } catch (e) { out.bytesArg = e; }
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  document.getElementById('out').textContent = JSON.stringify(out, null, 1);
  await B.invoke('test_report', out);
})();
</script></body></html>)HTML";

// The child: serve the page, run the application; never returns.
[[noreturn]] void run_child(const std::string& result_file, const std::string& home) {
    // With HOME pointing at the per-run directory and the XDG variables unset, the web view's data
    // and cache directories derive from HOME; the test checks them under home/.local/share and
    // home/.cache.
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);

    // Held by a shared_ptr so the detached thread keeps the server alive. The child leaves through
    // _Exit and never destroys it.
    auto server = std::make_shared<httplib::Server>();
    server->set_tcp_nodelay(true);
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server->Get("/csp", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", "connect-src 'self'");
        res.set_content(kCspPage, "text/html");
    });
    int port = server->bind_to_any_port("127.0.0.1");
    // Detached because the child never returns to join it.
    std::thread([server] { server->listen_after_bind(); }).detach();
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Distinct exit codes (3 here, 4 for build, 5 for the watchdog) tell the parent's status check
    // which step failed.
    auto ctx = shell::builtin_context();
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
        std::_Exit(3);
    }
    ctx->config.frontend_url = "http://127.0.0.1:" + std::to_string(port) + "/";

    shell::Builder b;
    // The test expects plugin:fs|read_file to come back as "not found" even with pending("fs")
    // registered.
    b.plugin(shell::plugins::pending("process")).plugin(shell::plugins::opener()).plugin(shell::plugins::pending("fs"));
    // Returning false leaves the call unhandled; test_unknown takes that path, and the page gets
    // "Command test_unknown not found".
    b.invoke_handler([result_file](shell::CommandCall call) {
        const std::string& n = call.name();
        if (n == "test_echo") {
            // The reply carries the origin and window label the shell attached, which the test
            // compares against the engine's Origin header and "main".
            call.resolve(Json{{"args", call.args()}, {"origin", call.origin()}, {"window", call.window_label()}});
        } else if (n == "test_window") {
            // Runs on the GTK thread (the scheme road is synchronous up to here): look at the
            // window the shell made.
            Json w = Json::array();
            // The list is freed with g_list_free below, but the windows in it are not, since GTK
            // does not add references to them.
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l != nullptr; l = l->next) {
                GtkWindow* win = GTK_WINDOW(l->data);
                // Hidden toplevels are skipped, so the test's expected count of one counts only
                // visible windows.
                if (!gtk_widget_get_visible(GTK_WIDGET(win))) continue;
                int width = 0, height = 0;
                gtk_window_get_size(win, &width, &height);
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
                Json one{{"title", gtk_window_get_title(win) ? gtk_window_get_title(win) : ""},
                         {"size", {width, height}},
                         {"icon", gtk_window_get_icon(win) != nullptr}};
                // The web-view fields appear only when the window's child really is a web view.
                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
                    WebKitWebView* view = WEBKIT_WEB_VIEW(child);
                    one["developerExtras"] =
                        webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)) != FALSE;
                    WebKitWebsiteDataManager* dm = webkit_web_view_get_website_data_manager(view);
                    one["dataDir"] = webkit_website_data_manager_get_base_data_directory(dm);
                    one["cacheDir"] = webkit_website_data_manager_get_base_cache_directory(dm);
                }
                w.push_back(one);
            }
            g_list_free(tops);
            call.resolve(w);
        } else if (n == "test_needs_flag") {
            // Both a string "true" and a bytes payload fail this typed lookup; the error text goes
            // to the page unchanged as the rejection.
            auto f = call.arg<bool>("flag");
            if (!f) call.reject(f.error());
            else call.resolve(*f);
        } else if (n == "test_emit") {
            // Answered and emitted from a task on the runtime, as the program's commands do.
            call.app().spawn([](shell::CommandCall c) -> shell::Task<void> {
                // A missing or non-integer value is emitted as -1.
                auto v = c.arg<int>("value");
                (void)c.app().emit("test-event", Json{{"value", v ? *v : -1}});
                c.resolve("emitted");
                co_return;
            }(std::move(call)));
        } else if (n == "test_report") {
            int stage = call.args().value("stage", 0);
            {
                // The stream closes at the end of this block, before resolve, so the file is
                // complete before the app can exit.
                std::ofstream f(result_file + "." + std::to_string(stage));
                f << call.args().dump();
            }
            call.resolve(nullptr);
            // Stage one must leave the app running so the page can go on to /csp; only stage two
            // ends the run.
            if (stage != 2) return true;
            if (std::getenv("ORV_SCREENSHOT") != nullptr) {
                // A picture of the whole screen once the page has painted its report, for a
                // person to look at.
                g_timeout_add(700, +[](gpointer) -> gboolean {
                    GdkWindow* root = gdk_get_default_root_window();
                    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                               gdk_window_get_height(root));
                    if (pb != nullptr) {
                        gdk_pixbuf_save(pb, std::getenv("ORV_SCREENSHOT"), "png", nullptr, nullptr);
                        g_object_unref(pb);
                    }
                    std::fflush(nullptr);
                    std::_Exit(0);
                }, nullptr);
            } else {
                call.app().exit(0);
            }
        } else {
            return false;
        }
        return true;
    });
    auto app = std::move(b).build(std::move(*ctx));
    if (!app) {
        std::fprintf(stderr, "build: %s\n", app.error().c_str());
        std::_Exit(4);
    }
    // Watchdog: if the page never reaches stage two, the child exits with 5 after 90 s instead of
    // hanging the parent's waitpid.
    g_timeout_add_seconds(90, +[](gpointer) -> gboolean { std::_Exit(5); }, nullptr);
    app->run();
}

TEST(ShellWindow, PageDrivesCommandsAndEventsThroughTheBridge) {
    // The pid in the name keeps concurrent runs from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("orv-e2e-shell-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "home");
    const std::string result_file = (dir / "result.json").string();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Only the child calls into GTK and the shell; it never returns.
    if (pid == 0) run_child(result_file, (dir / "home").string());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Only the stage-two path exits with 0, so this also proves the page got through both stages.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto read = [&](int stage) {
        std::ifstream f(result_file + "." + std::to_string(stage));
        std::stringstream s;
        s << f.rdbuf();
        // A missing or empty file does not throw here; it parses to a discarded value that fails
        // the is_object check below.
        return Json::parse(s.str(), nullptr, false);
    };
    Json r = read(1);
    ASSERT_TRUE(r.is_object());
    // An "error" key means the page script threw; its stack is printed with the failure.
    ASSERT_FALSE(r.contains("error")) << r["error"];

    EXPECT_EQ(r["present"], true);
    EXPECT_EQ(r["inKeys"], false);
    EXPECT_EQ(r["inForIn"], false);
    EXPECT_EQ(r["descriptor"], (Json{{"enumerable", false}, {"writable", false}, {"configurable", false}}));
    EXPECT_EQ(r["stillOurs"], true);

    const Json& echo = r["echo"];
    EXPECT_EQ(echo["args"], Json::parse(R"({"n":1,"s":"ção","nested":[true,null]})"));
    EXPECT_EQ(echo["window"], "main");
    // The engine's Origin header, not anything the page said.
    std::string origin = echo["origin"];
    EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
    EXPECT_EQ(origin.find('/', 7), std::string::npos) << origin;

    EXPECT_EQ(r["unknown"], "Command test_unknown not found");
    EXPECT_EQ(r["badArg"], "invalid args `flag` for command `test_needs_flag`: type must be boolean, but is string");
    EXPECT_EQ(r["bytesArg"], "invalid args `flag` for command `test_needs_flag`: command test_needs_flag expected a "
                             "value for key flag but the IPC call used a bytes payload");
    EXPECT_EQ(r["pending"], "Command plugin:fs|read_file not found");

    EXPECT_EQ(r["emitReply"], "emitted");
    EXPECT_EQ(r["nativeEvent"], (Json{{"event", "test-event"}, {"payload", {{"value", 42}}}, {"sameId", true}}));
    EXPECT_EQ(r["pageEvent"], (Json{{"from", "page"}}));
    EXPECT_EQ(r["openedBlank"], true);
    // Exactly one visible window; new-window requests, such as the page's window.open, must not
    // add one.
    ASSERT_EQ(r["window"].size(), 1u) << r["window"];
    const Json& win = r["window"][0];
    EXPECT_EQ(win["title"], "Orvanta");
    EXPECT_EQ(win["size"], Json::array({1440, 900}));
    EXPECT_EQ(r["inner"], Json::array({1440, 900}));
    EXPECT_EQ(win["icon"], true);
    EXPECT_EQ(win["developerExtras"], false);
    EXPECT_EQ(win["dataDir"], (dir / "home/.local/share/pt.orvanta.desktop").string());
    EXPECT_EQ(win["cacheDir"], (dir / "home/.cache/pt.orvanta.desktop").string());
    EXPECT_EQ(r["appName"], "Orvanta");
    EXPECT_EQ(r["appVersion"], "0.4.1");
    EXPECT_EQ(r["rawMessage"], "undefined");

    // The fallback channel: the caller is the page the web view shows.
    Json m = read(2);
    ASSERT_TRUE(m.is_object());
    ASSERT_FALSE(m.contains("error")) << m["error"];
    EXPECT_EQ(m["echo"]["args"], (Json{{"via", "message"}}));
    EXPECT_EQ(m["echo"]["origin"], origin + "/csp");
    EXPECT_EQ(m["unknown"], "Command test_unknown not found");
    EXPECT_EQ(m["bytesArg"], "invalid args `flag` for command `test_needs_flag`: command test_needs_flag expected a "
                             "value for key flag but the IPC call used a bytes payload");

    // Reached only when no assertion above returned early.
    std::filesystem::remove_all(dir);
}

}  // namespace
