/*
 * Shows tray icons through the status-notifier (AppIndicator) system. handle() answers lookups by
 * page id from g_ids under g_ids_mu. "new" first asks the session bus from a spawned task whether
 * a notifier host is registered, then create() builds the icon on the GTK thread. Other commands
 * find the TrayResource by rid and apply change() on the GTK thread. The native indicator, its
 * menu widget and the icon file live in a shared TrayIcon, which closing the resource tears down
 * on the GTK thread. Each picture is written as a PNG under a confined folder with a new name
 * every time.
 */
#include "shell/plugins/tray.h"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "shell/confine.h"
#include "shell/core.h"
#include "shell/plugins/gtk_access.h"
#include "shell/plugins/image.h"
#include "shell/plugins/menu.h"

namespace shell::plugins {

namespace {

// The command names that handle() accepts; for any other command it returns false. commands()
// reports the same set.
const std::set<std::string, std::less<>> kCommands = {
    "get_by_id", "new",       "remove_by_id",  "set_icon",  "set_icon_as_template", "set_icon_with_as_template",
    "set_menu",  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};

// The icon's native side; GTK thread only.
struct TrayIcon {
    ResourceId rid = 0;
    std::string id;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu_widget = nullptr;  // the indicator's menu (ours)
    std::shared_ptr<MenuNode> menu;
    std::string temp_dir;                   // where the host looks the icon up
    std::optional<confine::Place> folder;   // a file's place in temp_dir: its folder is held
    std::optional<confine::Place> icon_file;
    unsigned icon_serial = 0;
    std::string title, tooltip;
    bool visible = true;
    bool menu_on_left_click = true;

    // A failed removal is ignored, and the place is forgotten either way.
    void remove_icon_file() {
        if (icon_file) (void)icon_file->remove(false);
        icon_file.reset();
    }

    // The null check makes a second call a no-op, and change() rejects once the indicator is gone.
    // The status is set to passive before the last reference is dropped. The menu widget is
    // destroyed, then the reference taken in set_menu is released.
    void destroy() {
        if (indicator == nullptr) return;
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(std::exchange(indicator, nullptr));
        if (GtkWidget* m = std::exchange(menu_widget, nullptr)) {
            gtk_widget_destroy(m);
            g_object_unref(m);
        }
        remove_icon_file();
        menu.reset();
    }
};

// The page's handle; closing it (from any thread) takes the icon away on the GTK thread.
struct TrayResource final : Resource {
    // Shared so that closures queued on the GTK thread keep the icon alive after the resource
    // itself is gone.
    std::shared_ptr<TrayIcon> icon = std::make_shared<TrayIcon>();
    // close() may run on any thread, so it only posts destroy(). The destructor calls close()
    // again, and destroy()'s null check turns that second run into a no-op.
    void close() override {
        gtk::on_main([i = icon] { i->destroy(); });
    }
    ~TrayResource() override { close(); }
};

std::mutex g_ids_mu;
// An entry can outlive its resource; lookups confirm the rid is still an open TrayResource, and
// handle() erases stale entries.
std::map<std::string, ResourceId, std::less<>> g_ids;  // tray id -> rid

// A file's place in the icon folder `path`: the fs plugin's write scopes for this caller decide
// where icon files may go (the folder must be allowed as a place for files).
Expected<confine::Place> confined_dir(const CommandCall& call, const std::string& path) {
    Decision d;
    // The write scopes count only when the authority grants plugin:fs|write_file to this caller;
    // otherwise they are emptied before the check.
    if (const auto& authority = call.app().context().authority) d = authority("plugin:fs|write_file", call.caller());
    if (d.verdict != Verdict::Granted) d.scopes = {};
    // The name is only a probe: its folder is what counts, so the name itself is never followed.
    return confine::check(path + "/icon.png", d.scopes, confine::Roots::of(call.app().paths()), confine::Follow::NotLast);
}

// The default folder: the cache folder's "tray", never through a link out of the cache folder.
Expected<confine::Place> default_dir(const CommandCall& call) {
    const std::string cache = call.app().paths().cache;
    // The only root is the cache folder itself, so the resolution is confined to it. An Outside
    // refusal gets its own message, and any other refusal passes on confine's text.
    auto p = confine::resolve(cache + "/tray/icon.png", confine::Roots({cache}), confine::Follow::NotLast);
    if (!p) {
        if (p.error().kind == confine::Refusal::Kind::Outside)
            return Error{"the tray icon folder \"" + cache + "/tray\" leads outside the cache folder"};
        return Error{p.error().text};
    }
    return std::move(*p);
}

// temp_dir is the probe's folder: ".../cache/tray/icon.png" gives ".../cache/tray". The Place is
// kept so icon files can be created beside the probe.
void use_dir(TrayIcon& t, confine::Place place) {
    t.temp_dir = place.path().substr(0, place.path().rfind('/'));
    t.folder = std::move(place);
}

Expected<void> write_icon(TrayIcon& t, const Image& img) {
    if (!t.folder || t.folder->create_parents(0700) != 0)
        return Error{"cannot create the tray icon folder \"" + t.temp_dir + "\": " + g_strerror(errno)};
    // The name holds the rid and a counter that grows with each picture: rid 7's third picture is
    // "tray-7-3.png".
    std::string name = "tray-" + std::to_string(t.rid) + "-" + std::to_string(++t.icon_serial);
    confine::Place file = t.folder->beside(name + ".png");
    GdkPixbuf* pb = to_pixbuf(img);
    GError* err = nullptr;
    gchar* png = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", &err, nullptr);
    g_object_unref(pb);
    // The message is copied out before the GError is freed.
    std::string why = err != nullptr ? err->message : "write failed";
    if (err != nullptr) g_error_free(err);
    if (ok) {
        confine::Fd fd = file.open_file(O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // write_err is 0 on success; when the open failed, errno is taken at once, before later
        // calls can change it.
        const int write_err = !fd ? errno : confine::write_all(fd.get(), std::string_view(png, size));
        if (write_err != 0) {
            ok = false;
            why = confine::describe(write_err);
            // The file is removed only if it was opened, that is, created by this call.
            if (fd) (void)file.remove(false);  // no half-written picture left behind
        }
    }
    g_free(png);
    if (!ok) return Error{"cannot write the tray icon \"" + file.path() + "\": " + why};
    // The old file is removed only after the new one is complete, so a failure leaves the previous
    // icon showing.
    t.remove_icon_file();
    t.icon_file = std::move(file);
    // The host looks the name up in the theme path: a new name makes it load the new picture.
    app_indicator_set_icon_theme_path(t.indicator, t.temp_dir.c_str());
    // The icon is named without ".png". The title, or the id when the title is empty, serves as
    // its description.
    app_indicator_set_icon_full(t.indicator, name.c_str(), t.title.empty() ? t.id.c_str() : t.title.c_str());
    return {};
}

// A null menu gets an empty GtkMenu instead. ref_sink keeps a reference of our own, which
// destroy() or the next call releases. The old widget is destroyed only after the new one is
// installed.
void set_menu(TrayIcon& t, std::shared_ptr<MenuNode> menu) {
    t.menu = std::move(menu);
    GtkWidget* m = t.menu ? gtk_menu_of(t.menu) : gtk_menu_new();  // the indicator needs one
    g_object_ref_sink(m);  // ours as well as the indicator's
    gtk_widget_show_all(m);
    app_indicator_set_menu(t.indicator, GTK_MENU(m));
    if (GtkWidget* old = std::exchange(t.menu_widget, m)) {
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
}

// Absent keys, null values and non-object arguments all give an empty optional, not an error; a
// value of the wrong type gives the error from arg().
Expected<std::optional<std::string>> opt_string(const CommandCall& call, std::string_view key) {
    const Json& a = call.args();
    if (!a.is_object() || !a.contains(key) || a[std::string(key)].is_null()) return std::optional<std::string>{};
    auto s = call.arg<std::string>(key);
    if (!s) return Error{s.error()};
    return std::optional<std::string>{*s};
}

// Reads an optional image rid; null/absent gives null.
Expected<std::shared_ptr<Image>> opt_image(const CommandCall& call, std::string_view key) {
    const Json& a = call.args();
    if (!a.is_object() || !a.contains(key) || a[std::string(key)].is_null()) return std::shared_ptr<Image>{};
    auto rid = call.arg<ResourceId>(key);
    if (!rid) return Error{rid.error()};
    return find_image(call.app(), *rid);
}

Expected<std::shared_ptr<MenuNode>> opt_menu(const CommandCall& call, std::string_view key) {
    const Json& a = call.args();
    if (!a.is_object() || !a.contains(key) || a[std::string(key)].is_null()) return std::shared_ptr<MenuNode>{};
    auto rid = call.arg<ResourceId>(key);
    if (!rid) return Error{rid.error()};
    return find_menu(call.app(), *rid);
}

using Result = std::optional<std::string>;

// Runs on the GTK thread. Every argument is parsed and the folder is checked before any resource
// exists, so bad input leaves nothing behind. An id blocks a new icon only while its recorded
// resource is still open, so a stale entry never does.
Result create(CommandCall& call, const std::shared_ptr<ResourceTable>& table) {
    auto id = opt_string(call, "id");
    if (!id) return id.error();
    auto icon = opt_image(call, "icon");
    if (!icon) return icon.error();
    auto menu = opt_menu(call, "menu");
    if (!menu) return menu.error();
    auto title = opt_string(call, "title");
    if (!title) return title.error();
    auto tooltip = opt_string(call, "tooltip");
    if (!tooltip) return tooltip.error();
    auto dir = opt_string(call, "tempDirPath");
    if (!dir) return dir.error();
    auto folder = *dir ? confined_dir(call, **dir) : default_dir(call);
    if (!folder) return folder.error();
    {
        std::lock_guard l(g_ids_mu);
        if (*id && g_ids.contains(**id) && table->get<TrayResource>(g_ids[**id])) return "a tray icon with the id \"" + **id + "\" exists";
    }
    auto res = std::make_shared<TrayResource>();
    std::shared_ptr<TrayIcon> t = res->icon;
    // The rid comes first because the default id is the rid as text, such as "12".
    t->rid = table->add(res);
    t->id = *id ? **id : std::to_string(t->rid);
    use_dir(*t, std::move(*folder));
    t->title = title->value_or("");
    t->tooltip = tooltip->value_or("");
    // The indicator's id names its bus object: only letters, digits and "_" from the page's id.
    std::string indicator_id = call.app().context().config.identifier + "-tray-";
    for (char ch : t->id) indicator_id += g_ascii_isalnum(ch) ? ch : '_';
    t->indicator = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!t->title.empty()) app_indicator_set_title(t->indicator, t->title.c_str());
    // The menu is set before the icon is written, and the status turns active only after the icon
    // has succeeded.
    set_menu(*t, *menu);
    if (*icon) {
        if (auto w = write_icon(*t, **icon); !w) {
            // Closing the resource posts destroy(), which takes the indicator and menu away again.
            table->close(t->rid);
            return w.error();
        }
    }
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    {
        // The id is recorded only after creation succeeds, so a failed "new" leaves no entry.
        std::lock_guard l(g_ids_mu);
        g_ids[t->id] = t->rid;
    }
    call.resolve(Json{{"rid", t->rid}, {"id", t->id}});
    return std::nullopt;
}

// Runs on the GTK thread and rejects when the icon was destroyed after the command was queued. A
// command with no branch here, set_icon_as_template, resolves with null.
Result change(std::string_view cmd, CommandCall& call, TrayIcon& t) {
    if (t.indicator == nullptr) return "the tray icon " + std::to_string(t.rid) + " was removed";
    if (cmd == "set_icon" || cmd == "set_icon_with_as_template") {
        auto icon = opt_image(call, "icon");
        if (!icon) return icon.error();
        if (*icon) {
            if (auto w = write_icon(t, **icon); !w) return w.error();
        } else {
            // A null icon clears the picture before its file is removed.
            app_indicator_set_icon_full(t.indicator, "", "");
            t.remove_icon_file();
        }
    } else if (cmd == "set_menu") {
        auto menu = opt_menu(call, "menu");
        if (!menu) return menu.error();
        set_menu(t, *menu);
    } else if (cmd == "set_title") {
        auto title = opt_string(call, "title");
        if (!title) return title.error();
        t.title = title->value_or("");
        app_indicator_set_title(t.indicator, t.title.c_str());
    } else if (cmd == "set_tooltip") {
        // Status-notifier indicators have no tooltip of their own: kept, not shown.
        auto tip = opt_string(call, "tooltip");
        if (!tip) return tip.error();
        t.tooltip = tip->value_or("");
    } else if (cmd == "set_visible") {
        auto v = call.arg<bool>("visible");
        if (!v) return v.error();
        t.visible = *v;
        // Passive hides the icon while keeping the indicator, so it can be shown again.
        app_indicator_set_status(t.indicator, *v ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    } else if (cmd == "set_show_menu_on_left_click") {
        // The host decides what a click does; every host here opens the menu.
        auto v = call.arg<bool>("onLeft");
        if (!v) return v.error();
        t.menu_on_left_click = *v;
    } else if (cmd == "set_temp_dir_path") {
        auto dir = opt_string(call, "path");
        if (!dir) return dir.error();
        // Only later pictures go to the new folder; the current file stays where it is until the
        // next write_icon removes it.
        auto folder = *dir ? confined_dir(call, **dir) : default_dir(call);
        if (!folder) return folder.error();
        use_dir(t, std::move(*folder));
    }
    // set_icon_as_template: template icons belong to another desktop system; nothing to do.
    call.resolve(nullptr);
    return std::nullopt;
}

class TrayPlugin final : public Plugin {
public:
    std::string_view name() const override { return "tray"; }
    std::vector<std::string> commands() const override { return {kCommands.begin(), kCommands.end()}; }

    bool handle(std::string_view command, CommandCall call) override {
        if (!kCommands.contains(command)) return false;
        auto table = resource_table(call.app());
        if (!table) {
            call.reject(table.error());
            return true;
        }
        std::string cmd(command);
        // Under the lock, an entry whose resource is gone is erased and counts as not found.
        // remove_by_id erases the entry before it closes the resource. get_by_id resolves with the
        // rid or null, and remove_by_id with whether an icon was found.
        if (cmd == "get_by_id" || cmd == "remove_by_id") {
            auto id = call.arg<std::string>("id");
            if (!id) {
                call.reject(id.error());
                return true;
            }
            std::optional<ResourceId> rid;
            {
                std::lock_guard l(g_ids_mu);
                if (auto it = g_ids.find(*id); it != g_ids.end()) rid = it->second;
                if (rid && !(*table)->get<TrayResource>(*rid)) {
                    g_ids.erase(*id);
                    rid.reset();
                }
                if (rid && cmd == "remove_by_id") g_ids.erase(*id);
            }
            if (cmd == "get_by_id") {
                call.resolve(rid ? Json(*rid) : Json(nullptr));
            } else {
                if (rid) (*table)->close(*rid);
                call.resolve(rid.has_value());
            }
            return true;
        }
        if (cmd == "new") {
            // The bus question may take a moment: asked from a task, the icon made on the GTK thread.
            call.app().spawn([](CommandCall c, std::shared_ptr<ResourceTable> t) -> Task<void> {
                if (auto host = status_notifier_host(); !host) {
                    c.reject(host.error());
                    co_return;
                }
                gtk::on_main([c = std::move(c), t]() mutable {
                    // create() resolves the call itself on success and returns only the text to
                    // reject with.
                    if (auto r = create(c, t)) c.reject(*r);
                });
                co_return;
            }(std::move(call), *table));
            return true;
        }
        auto rid = call.arg<ResourceId>("rid");
        if (!rid) {
            call.reject(rid.error());
            return true;
        }
        auto res = (*table)->get<TrayResource>(*rid);
        if (!res) {
            call.reject("no open tray icon has the id " + std::to_string(*rid));
            return true;
        }
        // The captured shared TrayIcon keeps the icon alive even if the resource closes before
        // this runs; change() then sees the missing indicator.
        gtk::on_main([call = std::move(call), icon = res->icon, cmd]() mutable {
            if (auto r = change(cmd, call, *icon)) call.reject(*r);
        });
        return true;
    }
};

// A bus counts as present when DBUS_SESSION_BUS_ADDRESS is non-empty or $XDG_RUNTIME_DIR/bus
// exists. The error_code overload does not throw, so a failed check means no bus.
bool session_bus_exists() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return run != nullptr && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

}  // namespace

// Blocking, with a timeout of up to 2000 ms; this is why handle() calls it from a spawned task.
// NO_AUTO_START keeps the bus from launching a watcher, and every failure gives the same
// kNoTrayText.
Expected<void> status_notifier_host() {
    // Without a session bus there is nothing to ask; GLib would otherwise try to start one.
    if (!session_bus_exists()) return Error{std::string(kNoTrayText)};
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        if (err != nullptr) g_error_free(err);
        return Error{std::string(kNoTrayText)};
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (err != nullptr) g_error_free(err);
        return Error{std::string(kNoTrayText)};
    }
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    // Only a boolean that is true counts; a missing or differently typed value means no host.
    bool registered = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v != nullptr) g_variant_unref(v);
    g_variant_unref(reply);
    if (!registered) return Error{std::string(kNoTrayText)};
    return {};
}

std::unique_ptr<Plugin> tray() { return std::make_unique<TrayPlugin>(); }

}  // namespace shell::plugins
