// The window, web-view, menu, tray and image commands against the real window under Xvfb: a
// loopback page asks the window's getters, builds a menu bar and a pop-up from page script,
// has their items clicked and waits for the click events, and tries the tray. The application
// runs in a child process (the shell ends its process when the loop ends) that writes the
// page's report to a file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "shell/app.h"
#include "shell/plugins/image.h"
#include "shell/plugins/menu.h"
#include "shell/plugins/resources.h"
#include "shell/plugins/tray.h"
#include "shell/plugins/webview_commands.h"
#include "shell/plugins/window_commands.h"

namespace {

using shell::Json;

// The page's script runs once, on load. fails() turns a rejection into its value, and into
// 'resolved' when the call did not fail. clicked(id) sleeps on the single wake resolver until the
// menu-event listener has pushed that id. Any throw lands in out.error, so a report is still sent
// and the test sees the stack instead of waiting for the child's timer. test_report is the last
// call, and its handler ends the application.
const char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>core commands</title></head>
<body><pre id="out"></pre>
<script>
(async () => {
  const B = window.__orvBridge;
  const inv = (c, a) => B.invoke(c, a || {});
  const fails = async (c, a) => { try { await inv(c, a); return 'resolved'; } catch (e) { return e; } };
  const out = {};
  try {
    const w = {};
    for (const c of ['title', 'inner_size', 'outer_size', 'inner_position', 'outer_position', 'scale_factor',
                     'is_fullscreen', 'is_maximized', 'is_minimized', 'is_always_on_top', 'is_decorated',
                     'is_resizable', 'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled',
                     'is_focused', 'theme', 'get_all_windows', 'available_monitors', 'current_monitor',
                     'primary_monitor', 'cursor_position'])
      w[c] = await inv('plugin:window|' + c);
    w.monitorAtOrigin = await inv('plugin:window|monitor_from_point', { x: 10, y: 10 });
    w.monitorFarAway = await inv('plugin:window|monitor_from_point', { x: -5000, y: -5000 });
    w.unknownWindow = await fails('plugin:window|title', { label: 'other' });
    w.activityName = await fails('plugin:window|activity_name');
    w.sceneIdentifier = await fails('plugin:window|scene_identifier');
    out.window = w;

    out.webviews = await inv('plugin:webview|get_all_webviews');
    out.webviewSize = await inv('plugin:webview|webview_size');
    out.webviewPosition = await inv('plugin:webview|webview_position');
    out.devtools = await fails('plugin:webview|internal_toggle_devtools');

    // Menus: the page builds them; the test clicks their items as a user would.
    const clicks = []; let wake = null;
    await B.listen('menu-event', ev => { clicks.push(ev.payload.id); if (wake) { wake(); wake = null; } });
    const clicked = async id => { while (!clicks.includes(id)) await new Promise(r => { wake = r; }); };
    const mk = (kind, options) => inv('plugin:menu|new', { kind, options });

    const save = await mk('MenuItem', { id: 'save', text: 'Save', accelerator: 'CmdOrCtrl+S' });
    const file = await mk('Submenu', { text: 'File', items: [save.rid] });
    const hello = await mk('MenuItem', { id: 'hello', text: 'Hello' });
    const bar = await mk('Menu', { items: [file.rid, hello.rid] });
    out.previousBar = await inv('plugin:menu|set_as_window_menu', { rid: bar.rid });
    out.barShown = await inv('test_menu_state', { label: 'Hello' });
    out.sizeWithBar = await inv('plugin:webview|webview_size');
    out.positionWithBar = await inv('plugin:webview|webview_position');
    await inv('plugin:menu|set_text', { rid: hello.rid, text: 'Hello again' });
    out.renamedShown = await inv('test_menu_state', { label: 'Hello again' });
    await inv('test_click', { label: 'Hello again' });
    await clicked('hello');

    const check = await mk('Check', { id: 'flag', text: 'Check me' });
    const off = await mk('MenuItem', { id: 'off', text: 'Disabled', enabled: false });
    const pop = await mk('Menu', { items: [check.rid, off.rid] });
    await inv('plugin:menu|popup', { rid: pop.rid, at: { x: 40, y: 60 } });
    out.popupShown = await inv('test_menu_state', { label: 'Check me' });
    out.disabledShown = await inv('test_menu_state', { label: 'Disabled' });
    await inv('test_click', { label: 'Check me' });
    await clicked('flag');
    out.checkedAfterClick = await inv('plugin:menu|is_checked', { rid: check.rid });
    out.clicks = clicks;
    out.stillAlive = document.getElementById('out') !== null;

    // Tray: created and removed where a status-notifier host runs, else the clear error.
    const px = btoa(String.fromCharCode(...new Array(16 * 16 * 4).fill(200)));
    const img = await inv('plugin:image|new', { rgba: px, width: 16, height: 16 });
    out.imageSize = await inv('plugin:image|size', { rid: img });
    try {
      const t = await inv('plugin:tray|new', { id: 'main-tray', icon: img, menu: pop.rid, title: 'Orvanta' });
      out.tray = { created: t.id, found: await inv('plugin:tray|get_by_id', { id: 'main-tray' }) === t.rid,
                   removed: await inv('plugin:tray|remove_by_id', { id: 'main-tray' }),
                   after: await inv('plugin:tray|get_by_id', { id: 'main-tray' }) };
    } catch (e) {
      out.trayError = e;
    }
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  document.getElementById('out').textContent = JSON.stringify(out, null, 1);
  await inv('test_report', out);
})();
</script></body></html>)HTML";

// Depth-first search that checks the widget itself before its children and returns the first menu
// item whose label matches exactly. A widget that is neither a matching item nor a container ends
// that branch with nullptr. The loop condition stops at the first hit, and the child list is freed
// either way.
GtkWidget* find_item(GtkWidget* w, const std::string& label) {
    if (GTK_IS_MENU_ITEM(w)) {
        const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        if (l != nullptr && label == l) return w;
    }
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* l = kids; l != nullptr && found == nullptr; l = l->next) found = find_item(GTK_WIDGET(l->data), label);
    g_list_free(kids);
    return found;
}

// The menu item with this label among everything shown (menu bars, pop-ups); GTK thread.
GtkWidget* shown_item(const std::string& label) {
    // Only mapped toplevels are searched. A menu that was built but is not on screen yields
    // nothing, and test_menu_state then rejects instead of reporting a hidden item.
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = tops; l != nullptr && found == nullptr; l = l->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = find_item(GTK_WIDGET(l->data), label);
    g_list_free(tops);
    return found;
}

// Runs only in the forked child and never returns. It ends through the application's exit after
// the report, or through _Exit with 3 (no built-in context), 4 (build failed) or 5 (timer). The
// parent reads these as the exit status.
[[noreturn]] void run_child(const std::string& result_file, const std::string& home) {
    // With HOME pointing at the fresh directory and the XDG variables unset, the XDG defaults all
    // derive from HOME, so whatever the shell stores lands under the test's directory.
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);

    // A shared_ptr, so the detached serving thread keeps the server alive. The wait below makes
    // the page reachable before the window loads it.
    auto server = std::make_shared<httplib::Server>();
    server->set_tcp_nodelay(true);
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    // Port chosen by the system on the loopback address; the window gets it through frontend_url
    // below.
    int port = server->bind_to_any_port("127.0.0.1");
    std::thread([server] { server->listen_after_bind(); }).detach();
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto ctx = shell::builtin_context();
    if (!ctx) std::_Exit(3);
    // The window loads the loopback page instead of the configured front end.
    ctx->config.frontend_url = "http://127.0.0.1:" + std::to_string(port) + "/";

    namespace p = shell::plugins;
    shell::Builder b;
    // The shell registers the window, web view, image, menu and tray commands itself.
    b.invoke_handler([result_file](shell::CommandCall call) {
        const std::string& n = call.name();
        if (n == "test_menu_state" || n == "test_click") {
            // Scheme calls are delivered on the GTK thread.
            auto label = call.arg<std::string>("label");
            // A call without a label finds no item and is rejected with "?" as the label.
            GtkWidget* item = label ? shown_item(*label) : nullptr;
            if (item == nullptr) {
                call.reject("no shown menu item is labelled " + (label ? *label : std::string("?")));
            } else if (n == "test_menu_state") {
                // inMenuBar tells a bar item (parent GtkMenuBar) from a pop-up item, whose parent
                // is a plain menu.
                call.resolve(Json{{"mapped", gtk_widget_get_mapped(item) != FALSE},
                                  {"sensitive", gtk_widget_is_sensitive(item) != FALSE},
                                  {"inMenuBar", GTK_IS_MENU_BAR(gtk_widget_get_parent(item)) != FALSE}});
            } else {
                // What a click does: the shell closes and the item is activated.
                gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(item)), item, TRUE);
                // Resolves right after activation. The menu-event reaches the page on its own,
                // which is why the page then waits with clicked().
                call.resolve(nullptr);
            }
        } else if (n == "test_report") {
            {
                // Scoped so the stream is closed and flushed before exit(0) below ends the
                // process.
                std::ofstream f(result_file);
                f << call.args().dump();
            }
            call.resolve(nullptr);
            // The report is written before the exit, so a zero exit status means the parent can
            // read it.
            call.app().exit(0);
        } else {
            return false;
        }
        return true;
    });
    // On a failed build the reason goes to standard error and the child exits with 4.
    auto app = std::move(b).build(std::move(*ctx));
    if (!app) {
        std::fprintf(stderr, "build: %s\n", app.error().c_str());
        std::_Exit(4);
    }
    // Watchdog: if the page never reports within 90 seconds, the child exits with 5 so waitpid in
    // the parent returns. The unary + turns the captureless lambda into the plain function pointer
    // GLib takes.
    g_timeout_add_seconds(90, +[](gpointer) -> gboolean { std::_Exit(5); }, nullptr);
    app->run();
}

// The parent only forks, waits and checks the file. All GTK work happens in the child.
TEST(CoreCommandsWindow, GettersMenusTrayAndImagesFromThePage) {
    // A directory per process id, so concurrent runs do not share a home or result file.
    auto dir = std::filesystem::temp_directory_path() / ("orv-e2e-core-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "home");
    const std::string result_file = (dir / "result.json").string();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // run_child is [[noreturn]], so the child never reaches the assertions below.
    if (pid == 0) run_child(result_file, (dir / "home").string());
    int status = 0;
    // Any signal, or exit status 3, 4 or 5, stops the test here before the file is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::ifstream f(result_file);
    std::stringstream s;
    s << f.rdbuf();
    // Parsed without exceptions. A missing or broken file gives a discarded value, which is not an
    // object, and fails the assertion below.
    Json r = Json::parse(s.str(), nullptr, false);
    ASSERT_TRUE(r.is_object());
    // Present only when the page's script threw part way.
    ASSERT_FALSE(r.contains("error")) << r["error"];

    const Json& w = r["window"];
    EXPECT_EQ(w["title"], "Orvanta");
    EXPECT_EQ(w["inner_size"], (Json{{"width", 1440}, {"height", 900}}));
    // The window frame can only add to the inner size, hence at least, not equal.
    EXPECT_GE(w["outer_size"]["width"].get<int>(), 1440);
    EXPECT_GE(w["outer_size"]["height"].get<int>(), 900);
    EXPECT_EQ(w["scale_factor"], 1.0);
    // The configured states: an ordinary, decorated, resizable window, neither maximized nor
    // fullscreen nor on top.
    for (const char* k : {"is_fullscreen", "is_maximized", "is_minimized", "is_always_on_top"})
        EXPECT_EQ(w[k], false) << k;
    for (const char* k : {"is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                          "is_visible", "is_enabled"})
        EXPECT_EQ(w[k], true) << k;
    // Focus depends on the X server, so only the type is checked.
    EXPECT_TRUE(w["is_focused"].is_boolean());
    EXPECT_TRUE(w["theme"] == "light" || w["theme"] == "dark") << w["theme"];
    EXPECT_EQ(w["get_all_windows"], Json::array({"main"}));
    // One monitor of 1600×1000 at the origin is expected. The point (10, 10) lies on it and
    // (-5000, -5000) on no monitor, which is why monitorFarAway must be null.
    ASSERT_EQ(w["available_monitors"].size(), 1u) << w["available_monitors"];
    EXPECT_EQ(w["available_monitors"][0]["size"], (Json{{"width", 1600}, {"height", 1000}}));
    EXPECT_EQ(w["available_monitors"][0]["position"], (Json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(w["current_monitor"]["size"], w["available_monitors"][0]["size"]);
    EXPECT_EQ(w["monitorAtOrigin"]["size"], w["available_monitors"][0]["size"]);
    EXPECT_TRUE(w["monitorFarAway"].is_null());
    EXPECT_TRUE(w["cursor_position"].contains("x"));
    // Each rejection text is compared exactly, as the page received it.
    EXPECT_EQ(w["unknownWindow"], "window \"other\" not found");
    EXPECT_EQ(w["activityName"], "activity_name is not available on this platform (Linux has no activities)");
    EXPECT_EQ(w["sceneIdentifier"], "scene_identifier is not available on this platform (Linux has no scenes)");

    EXPECT_EQ(r["webviews"], Json::parse(R"([{"label":"main","windowLabel":"main"}])"));
    EXPECT_EQ(r["webviewSize"], (Json{{"width", 1440}, {"height", 900}}));
    EXPECT_EQ(r["webviewPosition"], (Json{{"x", 0}, {"y", 0}}));
    // internal_toggle_devtools is not available as a command here, so the call fails with the
    // not-found text.
    EXPECT_EQ(r["devtools"], "Command plugin:webview|internal_toggle_devtools not found");

    // Null: no menu bar was set before this call.
    EXPECT_TRUE(r["previousBar"].is_null());
    EXPECT_EQ(r["barShown"], (Json{{"mapped", true}, {"sensitive", true}, {"inMenuBar", true}}));
    // The bar sits above the web view, which keeps the rest of the window.
    int bar = r["positionWithBar"]["y"].get<int>();
    EXPECT_GT(bar, 0);
    EXPECT_EQ(r["sizeWithBar"], (Json{{"width", 1440}, {"height", 900 - bar}}));
    EXPECT_EQ(r["renamedShown"]["mapped"], true);
    EXPECT_EQ(r["popupShown"], (Json{{"mapped", true}, {"sensitive", true}, {"inMenuBar", false}}));
    EXPECT_EQ(r["disabledShown"]["sensitive"], false);
    // The check item was created without a checked option and must read true after one click.
    EXPECT_EQ(r["checkedAfterClick"], true);
    // Exact array: both clicks arrived in order, and a duplicated event would fail the comparison.
    EXPECT_EQ(r["clicks"], Json::array({"hello", "flag"}));
    EXPECT_EQ(r["stillAlive"], true);

    EXPECT_EQ(r["imageSize"], (Json{{"width", 16}, {"height", 16}}));
    // Both outcomes pass: the clear error where no host runs, or a full create, find, remove round
    // where one does.
    if (r.contains("trayError")) {
        // Xvfb runs no status-notifier host.
        EXPECT_EQ(r["trayError"], std::string(shell::plugins::kNoTrayText));
    } else {
        // after is null: once removed, get_by_id no longer finds the tray.
        EXPECT_EQ(r["tray"], (Json{{"created", "main-tray"}, {"found", true}, {"removed", true}, {"after", nullptr}}));
    }
    // Reached only when no fatal assertion returned early; otherwise the directory stays behind.
    std::filesystem::remove_all(dir);
}

}  // namespace
