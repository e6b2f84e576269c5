/*
 * Answers the window commands on GTK: the window's size, position, state flags, title, theme and
 * monitors, and a maximize toggle. handle checks the name against kCommands and rejects the two
 * names of other platforms at once. It then reads the target label and queues the rest on the GTK
 * main thread, where the window is found by label. answer either resolves the call itself or
 * returns text that the job rejects with. Lengths are multiplied by an integer scale factor and
 * rounded, so replies are in physical pixels.
 */
#include "shell/plugins/window_commands.h"

#include <cmath>
#include <set>

#include "shell/app.h"
#include "shell/plugins/gtk_access.h"

namespace shell::plugins {

namespace {

// std::less<> lets contains search with a string_view without building a string. The set's sorted
// order is also the order that commands() lists.
const std::set<std::string, std::less<>> kCommands = {
    "activity_name",  "available_monitors", "current_monitor", "cursor_position",  "get_all_windows",
    "inner_position", "inner_size",         "internal_toggle_maximize",            "is_always_on_top",
    "is_closable",    "is_decorated",       "is_enabled",      "is_focused",       "is_fullscreen",
    "is_maximizable", "is_maximized",       "is_minimizable",  "is_minimized",     "is_resizable",
    "is_visible",     "monitor_from_point", "outer_position",  "outer_size",       "primary_monitor",
    "scale_factor",   "scene_identifier",   "theme",           "title"};

// lround rounds halves away from zero, so a scaled value of 10.5 answers 11.
Json xy(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }
Json wh(double w, double h) { return Json{{"width", std::lround(w)}, {"height", std::lround(h)}}; }

// A null monitor becomes JSON null. Geometry and work area are multiplied by the monitor's own
// factor: a 1920x1080 geometry at factor 2 reports 3840x2160. A monitor without a model has a null
// name.
Json monitor_json(GdkMonitor* m) {
    if (m == nullptr) return nullptr;
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, a;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &a);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
                {"size", wh(g.width * scale, g.height * scale)},
                {"position", xy(g.x * scale, g.y * scale)},
                {"workArea", {{"position", xy(a.x * scale, a.y * scale)}, {"size", wh(a.width * scale, a.height * scale)}}},
                {"scaleFactor", scale}};
}

// A window with no GdkWindow yet answers false for every bit.
bool has_state(GtkWindow* w, GdkWindowState bit) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g != nullptr && (gdk_window_get_state(g) & bit) != 0;
}

// The window counts as dark when the app prefers the dark variant, or when the theme name ends in
// "-dark", "-Dark" or ":dark", as "Adwaita-dark" does. Otherwise, including when no theme name is
// set, it is light.
std::string theme_of(GtkWindow* w) {
    GtkSettings* s = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    std::string n = name != nullptr ? name : "";
    // g_object_get hands back a newly allocated copy of a string property, which the caller frees.
    g_free(name);
    bool dark_name = n.ends_with("-dark") || n.ends_with("-Dark") || n.ends_with(":dark");
    return dark || dark_name ? "dark" : "light";
}

// Answers a command for the window `w` (GTK thread). Returns the rejection text, if any.
std::optional<std::string> answer(std::string_view cmd, GtkWindow* w, CommandCall& call) {
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gw = gtk_widget_get_window(widget);
    const double scale = gtk_widget_get_scale_factor(widget);
    // Frame extents, origin and the current monitor need a realized GdkWindow. A window never
    // shown has none, so those commands reject with not_shown, except current_monitor, which
    // answers null.
    auto shown = [&]() -> bool { return gw != nullptr && gtk_widget_get_realized(widget); };
    const std::string not_shown = "the window is not shown";

    if (cmd == "title") {
        const char* t = gtk_window_get_title(w);
        call.resolve(t != nullptr ? t : "");
    } else if (cmd == "inner_size") {
        int width = 0, height = 0;
        // This is answered even before the window is shown, since it needs no GdkWindow.
        gtk_window_get_size(w, &width, &height);
        call.resolve(wh(width * scale, height * scale));
    } else if (cmd == "outer_size") {
        if (!shown()) return not_shown;
        GdkRectangle r;
        // Frame extents include the window manager's frame, so they can be larger than inner_size.
        gdk_window_get_frame_extents(gw, &r);
        call.resolve(wh(r.width * scale, r.height * scale));
    } else if (cmd == "inner_position") {
        if (!shown()) return not_shown;
        int x = 0, y = 0;
        // The origin is the content area's top-left corner in root-window coordinates.
        gdk_window_get_origin(gw, &x, &y);
        call.resolve(xy(x * scale, y * scale));
    } else if (cmd == "outer_position") {
        if (!shown()) return not_shown;
        GdkRectangle r;
        gdk_window_get_frame_extents(gw, &r);
        call.resolve(xy(r.x * scale, r.y * scale));
    } else if (cmd == "scale_factor") {
        call.resolve(scale);
    } else if (cmd == "is_fullscreen") {
        call.resolve(has_state(w, GDK_WINDOW_STATE_FULLSCREEN));
    } else if (cmd == "is_minimized") {
        call.resolve(has_state(w, GDK_WINDOW_STATE_ICONIFIED));
    } else if (cmd == "is_always_on_top") {
        call.resolve(has_state(w, GDK_WINDOW_STATE_ABOVE));
    } else if (cmd == "is_maximized") {
        call.resolve(gtk_window_is_maximized(w) != FALSE);
    } else if (cmd == "is_focused") {
        call.resolve(gtk_window_is_active(w) != FALSE);
    } else if (cmd == "is_decorated") {
        call.resolve(gtk_window_get_decorated(w) != FALSE);
    } else if (cmd == "is_resizable" || cmd == "is_maximizable") {
        // GTK maximizes only resizable windows; there is no separate switch.
        call.resolve(gtk_window_get_resizable(w) != FALSE);
    } else if (cmd == "is_minimizable") {
        // GTK offers no way to forbid minimizing an ordinary window.
        call.resolve(gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_NORMAL);
    } else if (cmd == "is_closable") {
        call.resolve(gtk_window_get_deletable(w) != FALSE);
    } else if (cmd == "is_visible") {
        call.resolve(gtk_widget_get_visible(widget) != FALSE);
    } else if (cmd == "is_enabled") {
        call.resolve(gtk_widget_is_sensitive(widget) != FALSE);
    } else if (cmd == "theme") {
        call.resolve(theme_of(w));
    } else if (cmd == "internal_toggle_maximize") {
        // A window that is not resizable is left unchanged, but the call still resolves with null.
        if (gtk_window_get_resizable(w)) {
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
        }
        call.resolve(nullptr);
    } else if (cmd == "current_monitor") {
        if (!shown()) {
            call.resolve(nullptr);
        } else {
            call.resolve(monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gw)));
        }
    } else if (cmd == "primary_monitor") {
        call.resolve(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(widget))));
    } else if (cmd == "available_monitors") {
        GdkDisplay* d = gtk_widget_get_display(widget);
        Json out = Json::array();
        // The monitors are listed in GDK's index order.
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        call.resolve(out);
    } else if (cmd == "monitor_from_point") {
        auto x = call.arg<double>("x");
        // An argument error becomes the rejection text.
        if (!x) return x.error();
        auto y = call.arg<double>("y");
        if (!y) return y.error();
        GdkDisplay* d = gtk_widget_get_display(widget);
        Json found = nullptr;
        // The loop stops at the first monitor whose scaled rectangle holds the point. The point is
        // in physical pixels and each edge is half-open: with monitors at 0..1920 and 1920..3840,
        // x = 1920 falls in the second. With no match, the reply is null.
        for (int i = 0; i < gdk_display_get_n_monitors(d) && found.is_null(); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            int s = gdk_monitor_get_scale_factor(m);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
                found = monitor_json(m);
        }
        call.resolve(found);
    } else if (cmd == "cursor_position") {
        GdkDisplay* d = gtk_widget_get_display(widget);
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return std::string("no pointer device is available");
        int x = 0, y = 0;
        // The position is in root-window coordinates, scaled by the calling window's factor.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        call.resolve(xy(x * scale, y * scale));
    } else {
        // Every name in kCommands is answered before this point. A name added to the set without a
        // branch here falls through to this rejection.
        return "Command " + call.name() + " not found";
    }
    // nullopt means the call has already been resolved above.
    return std::nullopt;
}

class WindowPlugin final : public Plugin {
public:
    std::string_view name() const override { return "window"; }
    std::vector<std::string> commands() const override { return {kCommands.begin(), kCommands.end()}; }

    bool handle(std::string_view command, CommandCall call) override {
        if (!kCommands.contains(command)) return false;
        // Names of other desktop systems: there is no Android activity and no iOS scene here.
        if (command == "activity_name" || command == "scene_identifier") {
            call.reject(std::string(command) + " is not available on this platform (Linux has no " +
                        (command == "activity_name" ? "activities" : "scenes") + ")");
            return true;
        }
        auto target = gtk::target_label(call);
        if (!target) {
            call.reject(target.error());
            return true;
        }
        std::string label = std::move(*target);
        // The command is copied into a std::string because the job runs later on the GTK main
        // thread.
        gtk::on_main([call = std::move(call), label, cmd = std::string(command)]() mutable {
            const Config& config = call.app().context().config;
            // get_all_windows is answered before the lookup, so it succeeds even when the label
            // names no open window.
            if (cmd == "get_all_windows") {
                call.resolve(gtk::window_labels(config));
                return;
            }
            GtkWindow* w = gtk::find_window(config, label);
            if (w == nullptr) {
                call.reject(gtk::window_not_found_text(label));
                return;
            }
            // answer resolves the call itself, or returns the text it is rejected with here.
            if (auto err = answer(cmd, w, call)) call.reject(*err);
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> window_commands() { return std::make_unique<WindowPlugin>(); }

}  // namespace shell::plugins
