// Menu and tray commands through the headless road while a GTK loop runs on a thread of its
// own (the commands do their GTK work there), under Xvfb: the menu model, a shown menu that
// follows changes and turns clicks into events, accelerators, and the tray with and without a
// status-notifier host (a private session bus with a stand-in watcher).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "plugins_harness.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/gtk_access.h"
#include "shell/plugins/image.h"
#include "shell/plugins/menu.h"
#include "shell/plugins/tray.h"

namespace {

using namespace plugins_test;
using shell::Json;
namespace sp = shell::plugins;

// The GTK thread: initialised once, its loop running before any test calls a command.
void start_gtk_thread() {
    // The static local's initializer runs once per process, so every test shares one GTK thread
    // and one outcome; a failure is stored too, which is why each caller still asserts the result
    // rather than retrying.
    static bool started = [] {
        // The promise lives on this frame and the detached thread holds a reference to it; this is
        // sound because the get below blocks until set_value, and the thread never touches the
        // promise after that.
        std::promise<bool> ready;
        std::thread([&ready] {
            // With no display reachable (no Xvfb), initialisation fails; the thread reports false
            // and ends without running a loop.
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            // The idle callback fires only once gtk_main is dispatching, so "true" means the loop
            // is already running, not merely initialised; the unary plus turns the captureless
            // lambda into the plain function pointer g_idle_add takes.
            g_idle_add(+[](gpointer p) -> gboolean {
                static_cast<std::promise<bool>*>(p)->set_value(true);
                return G_SOURCE_REMOVE;
            }, &ready);
            // Runs for the rest of the process: the thread is detached and never joined.
            gtk_main();
        }).detach();
        return ready.get_future().get();
    }();
    ASSERT_TRUE(started) << "no display";
}

// Runs `fn` on the GTK thread and waits for its result.
template <typename F>
auto on_gtk(F fn) -> decltype(fn()) {
    // The promise stays on this frame, captured by reference, and f.get() waits for set_value, so
    // it outlives the callback's use of it; fn is copied into the closure, which is mutable so a
    // non-const call operator works.
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    // If fn never runs, f.get() below blocks for ever; an exception thrown by fn is not forwarded
    // into the promise.
    sp::gtk::on_main([&p, fn]() mutable { p.set_value(fn()); });
    return f.get();
}

// Each test gets its own temporary folders and its own harness; only the GTK thread is shared
// between tests.
struct MenuFixture : ::testing::Test {
    TempHome home;
    std::unique_ptr<shell::testing::Harness> h;

    // The GTK thread must be running before the harness exists, since the menu and tray commands
    // hand their GTK work to it; that is why the harness is built here instead of in a member
    // initializer.
    void SetUp() override {
        start_gtk_thread();
        shell::Builder b;
        // The image plugin is included because tray icons take image resource ids.
        b.plugin(sp::image()).plugin(sp::menu()).plugin(sp::tray());
        h = std::make_unique<shell::testing::Harness>(std::move(b), real_context(home.paths), home.paths);
    }
    shell::testing::Reply menu(std::string_view cmd, const Json& args = Json::object()) {
        return h->invoke("plugin:menu|" + std::string(cmd), args);
    }
    // Creates a menu object through the command and returns its reply, which the tests read for
    // "rid", "id" and "kind"; a failure is reported but the (then meaningless) value is still
    // returned.
    Json item(const std::string& kind, const Json& options) {
        auto r = menu("new", {{"kind", kind}, {"options", options}});
        EXPECT_TRUE(r.ok) << kind << options << r.error();
        return r.value;
    }
    // Collects the "id" field of each item, keeping the order the menu reports.
    static std::vector<std::string> ids(const Json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["id"]);
        return out;
    }
};

TEST_F(MenuFixture, PageScriptBuildsAndReshapesMenus) {
    Json a = item("MenuItem", {{"id", "a"}, {"text", "A"}});
    Json b = item("MenuItem", {{"id", "b"}, {"text", "B"}});
    Json c = item("Check", {{"id", "c"}, {"text", "C"}, {"checked", true}});
    Json d = item("MenuItem", {{"text", "D"}});
    Json e = item("MenuItem", {{"id", "e"}, {"text", "E"}});
    // The submenu's "items" is an array of rids; e lives only inside sub, so the later get for "e"
    // must search below the top level.
    Json sub = item("Submenu", {{"id", "sub"}, {"text", "More"}, {"items", {e["rid"]}}});
    Json m = item("Menu", {{"items", {a["rid"]}}});
    // With no id given, the id is the rid's JSON text; for example, rid 5 gives the id "5".
    EXPECT_EQ(d["id"], d["rid"].dump());  // no id given: the rid's text
    EXPECT_EQ(a["kind"], "MenuItem");
    EXPECT_EQ(sub["kind"], "Submenu");

    ASSERT_TRUE(menu("append", {{"rid", m["rid"]}, {"items", {b["rid"], sub["rid"]}}}).ok);
    // prepend takes a single rid here, not an array.
    ASSERT_TRUE(menu("prepend", {{"rid", m["rid"]}, {"items", c["rid"]}}).ok);
    // Trace: append gives [a, b, sub], prepend gives [c, a, b, sub], insert at 1 gives [c, d, a,
    // b, sub].
    ASSERT_TRUE(menu("insert", {{"rid", m["rid"]}, {"items", {d["rid"]}}, {"position", 1}}).ok);
    EXPECT_EQ(ids(menu("items", {{"rid", m["rid"]}}).value),
              (std::vector<std::string>{"c", d["id"], "a", "b", "sub"}));
    // get finds items inside submenus too.
    EXPECT_EQ(menu("get", {{"rid", m["rid"]}, {"id", "e"}}).value, e);
    // An id found nowhere answers null, not an error.
    EXPECT_TRUE(menu("get", {{"rid", m["rid"]}, {"id", "zz"}}).value.is_null());

    // remove_at returns the removed item's description; an out-of-range position returns null
    // instead of failing.
    EXPECT_EQ(menu("remove_at", {{"rid", m["rid"]}, {"position", 0}}).value, c);
    EXPECT_TRUE(menu("remove_at", {{"rid", m["rid"]}, {"position", 99}}).value.is_null());
    // The first remove finds b and returns true; the second finds nothing and returns false.
    EXPECT_EQ(menu("remove", {{"rid", m["rid"]}, {"item", b["rid"]}}).value, true);
    EXPECT_EQ(menu("remove", {{"rid", m["rid"]}, {"item", b["rid"]}}).value, false);
    // After removing c at 0 and then b, the order is [d, a, sub].
    EXPECT_EQ(ids(menu("items", {{"rid", m["rid"]}}).value), (std::vector<std::string>{d["id"], "a", "sub"}));

    EXPECT_EQ(menu("text", {{"rid", a["rid"]}}).value, "A");
    // Non-ASCII UTF-8 text has to survive the round trip unchanged.
    ASSERT_TRUE(menu("set_text", {{"rid", a["rid"]}, {"text", "Ação"}}).ok);
    EXPECT_EQ(menu("text", {{"rid", a["rid"]}}).value, "Ação");
    EXPECT_EQ(menu("is_enabled", {{"rid", a["rid"]}}).value, true);
    ASSERT_TRUE(menu("set_enabled", {{"rid", a["rid"]}, {"enabled", false}}).ok);
    EXPECT_EQ(menu("is_enabled", {{"rid", a["rid"]}}).value, false);
    EXPECT_EQ(menu("is_checked", {{"rid", c["rid"]}}).value, true);
    ASSERT_TRUE(menu("set_checked", {{"rid", c["rid"]}, {"checked", false}}).ok);
    EXPECT_EQ(menu("is_checked", {{"rid", c["rid"]}}).value, false);
    EXPECT_TRUE(menu("set_accelerator", {{"rid", a["rid"]}, {"accelerator", "CmdOrCtrl+Shift+S"}}).ok);
    // A null accelerator clears the one set just before.
    EXPECT_TRUE(menu("set_accelerator", {{"rid", a["rid"]}, {"accelerator", nullptr}}).ok);

    // The other system's application menus: nothing to do, nothing refused.
    EXPECT_TRUE(menu("set_as_help_menu_for_nsapp", {{"rid", sub["rid"]}}).value.is_null());
    // Only success is checked here; the help-menu call above also checks that the value is null.
    EXPECT_TRUE(menu("set_as_windows_menu_for_nsapp", {{"rid", sub["rid"]}}).ok);

    // The default menu must hold exactly three submenus, whose texts are compared in order below.
    auto def = menu("create_default");
    ASSERT_TRUE(def.ok) << def.error();
    Json subs = menu("items", {{"rid", def.value["rid"]}}).value;
    ASSERT_EQ(subs.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& s : subs) texts.push_back(menu("text", {{"rid", s["rid"]}}).value);
    EXPECT_EQ(texts, (std::vector<std::string>{"Orvanta", "Edit", "Window"}));
}

// Every case must be refused, and the final checks show the refused changes left s empty and inner
// holding only s.
TEST_F(MenuFixture, WrongShapesAreRefusedAndLeaveTheMenuAsItWas) {
    Json a = item("MenuItem", {{"text", "A"}});
    Json s = item("Submenu", {{"text", "S"}});
    Json inner = item("Submenu", {{"text", "Inner"}, {"items", {s["rid"]}}});
    Json m = item("Menu", {});
    // The rid's JSON text, in the form the error messages quote it.
    const std::string a_rid = a["rid"].dump();
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    // inner already contains s, so appending inner to s would close a cycle; the popup case fails
    // because the harness has no window named "main".
    const Case cases[] = {
        {"new", {{"kind", "Bogus"}}, "unknown menu kind \"Bogus\""},
        {"new", {{"kind", "Predefined"}, {"options", {{"item", "Explode"}}}}, "unknown predefined item \"Explode\""},
        {"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Hyper+Q"}}}}, "invalid accelerator \"Hyper+Q\""},
        {"new", {{"kind", "MenuItem"}, {"options", {{"items", Json::array()}}}}, "only a menu or submenu has items"},
        {"new", {{"kind", "Menu"}, {"options", {{"items", {9999}}}}}, "no open menu or menu item has the id 9999"},
        {"append", {{"rid", a["rid"]}, {"items", {s["rid"]}}}, "menu item " + a_rid + " is not a menu or submenu"},
        {"append", {{"rid", s["rid"]}, {"items", {inner["rid"]}}}, "a menu cannot contain itself"},
        {"append", {{"rid", s["rid"]}, {"items", {s["rid"]}}}, "a menu cannot contain itself"},
        {"append", {{"rid", s["rid"]}, {"items", {m["rid"]}}}, "a menu cannot be an item"},
        {"set_checked", {{"rid", a["rid"]}, {"checked", true}}, "menu item " + a_rid + " is not a check item"},
        {"set_icon", {{"rid", a["rid"]}, {"icon", nullptr}}, "menu item " + a_rid + " is not an icon item"},
        {"text", {{"rid", m["rid"]}}, "a menu has no text"},
        {"set_accelerator", {{"rid", a["rid"]}, {"accelerator", "Ctrl+"}}, "invalid accelerator \"Ctrl+\""},
        {"set_as_window_menu", {{"rid", s["rid"]}}, "is not a menu"},
        {"popup", {{"rid", m["rid"]}}, "window \"main\" not found"},
        {"text", {{"rid", 9999}}, "no open menu or menu item has the id 9999"},
    };
    // Each error is matched as a substring, so the messages may carry more text around the
    // expected part.
    for (const auto& c : cases) {
        auto r = menu(c.cmd, c.args);
        EXPECT_FALSE(r.ok) << c.cmd << " " << c.args;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.cmd << " " << c.args << ": " << r.error();
    }
    // s gained nothing from any of the refused appends above.
    EXPECT_TRUE(menu("items", {{"rid", s["rid"]}}).value.empty());
    EXPECT_EQ(menu("items", {{"rid", inner["rid"]}}).value.size(), 1u);
}

// Each submenu lists the level below twice, so 40 submenus over one leaf make 2^40 paths; get and
// append can finish only if each item is visited once rather than once per path.
TEST_F(MenuFixture, AMenuBuiltAsAGraphIsWalkedOncePerItem) {
    // Each level holds the level below twice: 40 levels make 2^40 paths through 41 items.
    Json level = item("MenuItem", {{"id", "leaf"}, {"text", "Leaf"}});
    // The bottom submenu is kept so the cycle check at the end can try to put the top inside it.
    const Json bottom = item("Submenu", {{"id", "level-0"}, {"text", "0"}, {"items", {level["rid"], level["rid"]}}});
    level = bottom;
    // i runs from 1 to 39, adding 39 submenus above level-0, 40 in all; level ends as level-39.
    for (int i = 1; i < 40; ++i)
        level = item("Submenu", {{"id", "level-" + std::to_string(i)}, {"text", std::to_string(i)},
                                 {"items", {level["rid"], level["rid"]}}});
    const Json top = item("Menu", {{"items", {level["rid"]}}});
    EXPECT_EQ(menu("get", {{"rid", top["rid"]}, {"id", "leaf"}}).value["id"], "leaf");
    // Searches that find nothing walk everything.
    auto absent = menu("get", {{"rid", top["rid"]}, {"id", "absent"}});
    // answered shows the call returned within the harness's wait at all, which a per-path walk
    // would not.
    EXPECT_TRUE(absent.answered && absent.value.is_null());
    Json fresh = item("Submenu", {{"text", "Fresh"}});
    // Appending level-39 to a fresh submenu still needs a cycle check over the whole graph below
    // it.
    auto put = menu("append", {{"rid", fresh["rid"]}, {"items", level["rid"]}});
    EXPECT_TRUE(put.answered && put.ok) << put.error();
    // bottom lies inside level-39, so putting level-39 into bottom would make a menu contain
    // itself.
    auto loop = menu("append", {{"rid", bottom["rid"]}, {"items", level["rid"]}});
    EXPECT_EQ(loop.error(), "a menu cannot contain itself");
}

// The labels and check states a shown menu has now (GTK thread).
Json shown(GtkWidget* menu) {
    // Must run on the GTK thread; non-menu-item children get an empty label, and only check items
    // get an "active" field.
    Json out = Json::array();
    // The returned list is new and freed below, but the widgets in it are not referenced, so they
    // are not unreffed.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = kids; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        const char* label = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_label(GTK_MENU_ITEM(w)) : nullptr;
        Json one{{"label", label != nullptr ? label : ""}, {"sensitive", gtk_widget_get_sensitive(w) != FALSE}};
        if (GTK_IS_CHECK_MENU_ITEM(w)) one["active"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE;
        out.push_back(one);
    }
    g_list_free(kids);
    return out;
}

// The widget stays owned by its menu; only the temporary list is freed.
GtkWidget* nth_child(GtkWidget* menu, int n) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* w = GTK_WIDGET(g_list_nth_data(kids, static_cast<guint>(n)));
    g_list_free(kids);
    return w;
}

TEST_F(MenuFixture, AShownMenuFollowsChangesAndItsClicksBecomeEvents) {
    Json save = item("MenuItem", {{"id", "save"}, {"text", "Save"}});
    Json flag = item("Check", {{"id", "flag"}, {"text", "Flag"}});
    Json m = item("Menu", {{"items", {save["rid"], flag["rid"]}}});
    // The model node is looked up by rid through the harness handle directly, not through a
    // command.
    auto node = sp::find_menu(h->handle(), m["rid"].get<sp::ResourceId>());
    ASSERT_TRUE(node) << node.error();
    // The menu widget starts floating; ref_sink gives the test its own reference, dropped only at
    // the end after destroy.
    GtkWidget* gm = on_gtk([&] { return GTK_WIDGET(g_object_ref_sink(sp::gtk_menu_of(*node))); });
    EXPECT_EQ(on_gtk([&] { return shown(gm); }),
              Json::parse(R"([{"label":"Save","sensitive":true},{"label":"Flag","sensitive":true,"active":false}])"));

    // The comparison below runs on the GTK thread once these commands have replied, so the test
    // expects the shown widgets to reflect each change by then.
    ASSERT_TRUE(menu("set_text", {{"rid", save["rid"]}, {"text", "Save as"}}).ok);
    ASSERT_TRUE(menu("set_enabled", {{"rid", save["rid"]}, {"enabled", false}}).ok);
    Json extra = item("MenuItem", {{"id", "x"}, {"text", "Extra"}});
    ASSERT_TRUE(menu("append", {{"rid", m["rid"]}, {"items", {extra["rid"]}}}).ok);
    EXPECT_EQ(on_gtk([&] { return shown(gm); }),
              Json::parse(R"([{"label":"Save as","sensitive":false},{"label":"Flag","sensitive":true,"active":false},
                             {"label":"Extra","sensitive":true}])"));

    // A click on an item is an event with its id; a check item flips first.
    on_gtk([&] {
        // Extra (index 2) is activated before Flag (index 1), so the events arrive in that order.
        gtk_menu_item_activate(GTK_MENU_ITEM(nth_child(gm, 2)));
        gtk_menu_item_activate(GTK_MENU_ITEM(nth_child(gm, 1)));
        return 0;
    });
    // Waits until two events have arrived, failing if the harness gives up first.
    ASSERT_TRUE(h->wait_for_events(2));
    auto ev = h->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, sp::kMenuEvent);
    EXPECT_EQ(ev[0].payload, (Json{{"id", "x"}}));
    EXPECT_EQ(ev[1].payload, (Json{{"id", "flag"}}));
    // Flag started unchecked and the click flipped it to checked before its event was sent.
    EXPECT_EQ(menu("is_checked", {{"rid", flag["rid"]}}).value, true);

    // Page script setting the state is no click: the shown item follows, no event is sent.
    ASSERT_TRUE(menu("set_checked", {{"rid", flag["rid"]}, {"checked", false}}).ok);
    // shown(gm)[1] is the Flag item.
    EXPECT_EQ(on_gtk([&] { return shown(gm)[1]["active"]; }), false);
    ASSERT_TRUE(menu("set_checked", {{"rid", flag["rid"]}, {"checked", true}}).ok);
    EXPECT_EQ(on_gtk([&] { return shown(gm)[1]["active"]; }), true);
    // Still only the two click events: the set_checked calls sent none.
    EXPECT_EQ(h->events().size(), 2u);
    on_gtk([&] {
        // destroy removes the widget from the hierarchy; unref then drops the reference taken by
        // ref_sink.
        gtk_widget_destroy(gm);
        g_object_unref(gm);
        return 0;
    });
}

TEST(MenuAccelerators, BothWritingsParse) {
    // Started as in the fixture so GTK is initialised before any accelerator is parsed.
    start_gtk_thread();
    struct Case {
        const char* text;
        guint key;
        unsigned mods;
    };
    // Both the "Mod+Key" writing and GTK's "<Modifier>key" writing; CmdOrCtrl means Control, Alt
    // maps to MOD1, and "Ctrl++" reads the last plus as the key.
    const Case good[] = {
        {"CmdOrCtrl+S", GDK_KEY_s, GDK_CONTROL_MASK},
        {"Ctrl+Shift+s", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
        {"Super+Delete", GDK_KEY_Delete, GDK_SUPER_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"<Control><Shift>q", GDK_KEY_q, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"F5", GDK_KEY_F5, 0},
    };
    for (const auto& c : good) {
        guint key = 0;
        GdkModifierType mods{};
        EXPECT_TRUE(sp::parse_accelerator(c.text, &key, &mods)) << c.text;
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(static_cast<unsigned>(mods), c.mods) << c.text;
    }
    // Refused: empty text, a modifier without a key, an unknown modifier, an unknown key name, and
    // an unknown bracketed modifier.
    for (const char* bad : {"", "Ctrl+", "Hyper+Q", "Ctrl+NoSuchKey", "<Bogus>"}) {
        guint key = 0;
        GdkModifierType mods{};
        EXPECT_FALSE(sp::parse_accelerator(bad, &key, &mods)) << bad;
    }
}

// --- tray -----------------------------------------------------------------------------------

TEST_F(MenuFixture, TrayWithoutAHostGivesTheClearError) {
    // Copies the variable's value, or nullopt when unset, so it can be restored after the test
    // changes it.
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return std::optional<std::string>(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    };
    auto bus = saved("DBUS_SESSION_BUS_ADDRESS");
    auto run = saved("XDG_RUNTIME_DIR");
    // With no bus address and a runtime folder holding no bus socket, the tray plugin has no
    // session bus to reach.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", home.root.c_str(), 1);  // no "bus" socket there
    auto r = h->invoke("plugin:tray|new", {{"id", "t"}});
    EXPECT_EQ(r.error(), std::string(sp::kNoTrayText));
    // A failed new leaves nothing registered under the id.
    EXPECT_TRUE(h->invoke("plugin:tray|get_by_id", {{"id", "t"}}).value.is_null());
    // The checks above are EXPECTs, not ASSERTs, so this restore is always reached.
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    run ? (void)setenv("XDG_RUNTIME_DIR", run->c_str(), 1) : (void)unsetenv("XDG_RUNTIME_DIR");
}

// A private session bus with a stand-in status-notifier watcher that records the items that
// register with it.
struct FakeWatcher {
    // The dbus-daemon child's pid; -1 until start forks it.
    pid_t daemon = -1;
    // The read end of the pipe the daemon printed its address into.
    int out_fd = -1;  // kept open: the daemon dies of a broken pipe otherwise
    std::string address;
    GDBusConnection* conn = nullptr;
    // Appended by the method handler, which the GTK loop dispatches; the test reads it through
    // on_gtk for that reason.
    std::vector<std::string> items;  // GTK thread

    // The watcher interface a status-notifier item looks for, described as introspection XML for
    // registration below.
    static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/></interface></node>)";

    // Forks dbus-daemon on a private session bus, reads the address it prints, points this process
    // at it, then exports the watcher on the GTK thread.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        daemon = fork();
        if (daemon == 0) {
            // The child's stdout becomes the pipe, so --print-address=1 writes the address there.
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            // Reached only if exec failed; _exit keeps the child from running the test's code or
            // exit handlers.
            _exit(127);
        }
        close(fds[1]);
        char buf[512];
        out_fd = fds[0];
        // Blocks until the daemon prints; end of file or an error, as when the child could not
        // exec, makes start fail.
        ssize_t n = read(out_fd, buf, sizeof buf - 1);
        if (n <= 0) return false;
        address.assign(buf, static_cast<std::size_t>(n));
        while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
        // Set before the export, so the connection below and the tray plugin's later connections
        // find this private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return on_gtk([this] { return export_watcher(); });
    }

    // Registered from the GTK thread, so the vtable callbacks are dispatched by its loop.
    bool export_watcher() {
        GError* err = nullptr;
        conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (conn == nullptr) return false;
        // The process's shared session connection: losing the daemon at the end must not end us.
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // Every method gets an empty reply, and only RegisterStatusNotifierItem is recorded; the
        // getter serves the three read-only properties.
        static const GDBusInterfaceVTable vt = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* inv, gpointer self) {
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* s = nullptr;
                    g_variant_get(params, "(&s)", &s);
                    static_cast<FakeWatcher*>(self)->items.emplace_back(s);
                }
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                gpointer) -> GVariant* {
                if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                // The remaining property, RegisteredStatusNotifierItems, always answers an empty
                // list, even after items register.
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr, {}};
        // this is the user data, so the method handler's self is this watcher.
        guint id = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vt, this,
                                                     nullptr, &err);
        g_dbus_node_info_unref(info);
        if (id == 0) return false;
        // Claiming the well-known watcher name is what lets an item find this object; only the
        // arrival of a reply is checked.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
        if (r == nullptr) return false;
        g_variant_unref(r);
        return true;
    }

    // Closes the pipe, then terminates the daemon and reaps it so no zombie remains.
    ~FakeWatcher() {
        if (out_fd >= 0) close(out_fd);
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
};

TEST_F(MenuFixture, TrayIconIsCreatedChangedAndRemovedOnTheStatusNotifierMechanism) {
    // start runs dbus-daemon through PATH, but the test skips unless it is at this path.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    auto tray = [&](std::string_view cmd, const Json& args) { return h->invoke("plugin:tray|" + std::string(cmd), args); };

    // 8 x 8 x 4 = 256 bytes of 0x7f, exactly the RGBA size an 8 x 8 image needs.
    const std::string px = sp::base64_encode(std::string(8 * 8 * 4, '\x7f'));
    auto img = h->invoke("plugin:image|new", {{"rgba", px}, {"width", 8}, {"height", 8}});
    ASSERT_TRUE(img.ok) << img.error();
    // A menu with a single Open item, whose rid is taken straight from the nested reply.
    Json m = item("Menu", {{"items", {item("MenuItem", {{"id", "open"}, {"text", "Open"}})["rid"]}}});

    // An id with characters a bus object path cannot hold still makes an icon.
    auto odd = tray("new", {{"id", "../odd id/ção"}});
    ASSERT_TRUE(odd.ok) << odd.error();
    EXPECT_EQ(tray("remove_by_id", {{"id", "../odd id/ção"}}).value, true);

    auto t = tray("new", {{"id", "main-tray"}, {"icon", img.value}, {"menu", m["rid"]}, {"title", "Orvanta"}});
    ASSERT_TRUE(t.ok) << t.error();
    EXPECT_EQ(t.value["id"], "main-tray");
    EXPECT_EQ(tray("get_by_id", {{"id", "main-tray"}}).value, t.value["rid"]);
    // A second icon with an id already in use is refused.
    EXPECT_NE(tray("new", {{"id", "main-tray"}}).error().find("a tray icon with the id \"main-tray\" exists"),
              std::string::npos);
    // The icon's picture is a file in the cache folder for the host to load.
    std::vector<std::string> pngs;
    // Exactly one picture file exists in the tray cache folder for the icon.
    for (const auto& e : stdfs::directory_iterator(home.paths.cache + "/tray")) pngs.push_back(e.path().string());
    EXPECT_EQ(pngs.size(), 1u);

    const Json rid = t.value["rid"];
    // Each setter must succeed on the live icon.
    for (const auto& [cmd, args] : std::vector<std::pair<const char*, Json>>{
             {"set_title", {{"rid", rid}, {"title", "Orvanta — 2 new"}}},
             {"set_tooltip", {{"rid", rid}, {"tooltip", "hello"}}},
             {"set_visible", {{"rid", rid}, {"visible", false}}},
             {"set_visible", {{"rid", rid}, {"visible", true}}},
             {"set_icon", {{"rid", rid}, {"icon", img.value}}},
             {"set_icon_with_as_template", {{"rid", rid}, {"icon", img.value}, {"asTemplate", true}}},
             {"set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}},
             {"set_menu", {{"rid", rid}, {"menu", nullptr}}},
             {"set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}},
         }) {
        auto r = tray(cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
    }
    // A new picture replaces the old file.
    pngs.clear();
    for (const auto& e : stdfs::directory_iterator(home.paths.cache + "/tray")) pngs.push_back(e.path().string());
    // After several set_icon calls there is still one file, so each new picture replaced the old
    // one.
    EXPECT_EQ(pngs.size(), 1u);
    // A fifo planted under the next picture's name, which nobody reads, is not written into: it
    // would hold the GTK thread.
    const std::string planted = home.paths.cache + "/tray/tray-" + rid.dump() + "-4.png";
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    // Opened read-only and non-blocking, so the open returns at once; with a reader present, a
    // writer could open and block once the pipe is full, which is what the plugin has to avoid.
    const int quiet = open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    EXPECT_EQ(tray("set_icon", {{"rid", rid}, {"icon", img.value}}).error(),
              "cannot write the tray icon \"" + planted + "\": it is not a regular file");
    char byte;
    // Nothing was written: the read finds no data.
    EXPECT_LE(read(quiet, &byte, 1), 0);
    close(quiet);
    // With the fifo gone, the same set_icon is expected to succeed.
    unlink(planted.c_str());
    EXPECT_TRUE(tray("set_icon", {{"rid", rid}, {"icon", img.value}}).ok);
    // Icon files go only where the fs plugin may write.
    EXPECT_NE(tray("set_temp_dir_path", {{"rid", rid}, {"path", "/etc"}}).error().find("forbidden path"),
              std::string::npos);

    // The first remove finds the icon and returns true; the second finds none and returns false.
    EXPECT_EQ(tray("remove_by_id", {{"id", "main-tray"}}).value, true);
    EXPECT_EQ(tray("remove_by_id", {{"id", "main-tray"}}).value, false);
    EXPECT_TRUE(tray("get_by_id", {{"id", "main-tray"}}).value.is_null());
    // The rid stops working once its icon is removed.
    EXPECT_NE(tray("set_title", {{"rid", rid}, {"title", "x"}}).error().find("no open tray icon"), std::string::npos);
    // The indicator registered with the watcher, and its picture went with it.
    EXPECT_FALSE(on_gtk([&] { return watcher.items.empty(); }));
    // Removing the icon also deleted its picture file.
    EXPECT_TRUE(stdfs::is_empty(home.paths.cache + "/tray"));
}

}  // namespace
