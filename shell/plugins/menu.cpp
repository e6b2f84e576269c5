// The menu plugin: native GTK menus that page script builds, shows and changes.
#include "shell/plugins/menu.h"

#include <algorithm>
#include <map>
#include <set>

#include "shell/core.h"
#include "shell/plugins/gtk_access.h"

namespace shell::plugins {

namespace {

// Every command name handle accepts, also listed by commands(). The transparent comparator lets a
// string_view be looked up without a copy.
const std::set<std::string, std::less<>> kCommands = {
    "append",      "create_default", "get",          "insert",         "is_checked",    "is_enabled",
    "items",       "new",            "popup",        "prepend",        "remove",        "remove_at",
    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};

// The names the "item" option may take for a Predefined node.
const std::set<std::string, std::less<>> kPredefined = {"Separator", "Copy",     "Cut",        "Paste",
                                                         "SelectAll", "Undo",     "Redo",       "Minimize",
                                                         "Maximize",  "Fullscreen", "CloseWindow", "Quit"};

// Kind names as page script spells them; "MenuItem" is MenuKind::Normal.
const std::map<std::string, MenuKind, std::less<>> kKinds = {
    {"Menu", MenuKind::Menu},   {"Submenu", MenuKind::Submenu}, {"MenuItem", MenuKind::Normal},
    {"Check", MenuKind::Check}, {"Icon", MenuKind::Icon},       {"Predefined", MenuKind::Predefined}};

// Reverse lookup by scanning the map. A kind not found is reported as "MenuItem".
std::string kind_name(MenuKind k) {
    for (const auto& [n, v] : kKinds)
        if (v == k) return n;
    return "MenuItem";
}

bool is_container(const MenuNode& n) { return n.kind == MenuKind::Menu || n.kind == MenuKind::Submenu; }

// The reply describing a node: its rid, its page-chosen id and its kind name.
Json item_json(const MenuNode& n) { return Json{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}}; }

// --- what is shown --------------------------------------------------------------------------

// A menu shell showing a menu: a window's menu bar, a pop-up, a tray menu. Every change
// rebuilds the items of every shell (menus are small); GTK thread only.
struct Root {
    // The GTK shell whose children are rebuilt from `menu` on every change.
    GtkMenuShell* shell;
    std::shared_ptr<MenuNode> menu;
    GtkAccelGroup* accel;  // the window's, for a menu bar; null otherwise
};
// Every attached shell, so rebuild_all reaches menu bars, pop-ups and any other shell given to
// attach. A Root leaves only when its shell is destroyed.
std::vector<Root>& roots() {
    static std::vector<Root> r;
    return r;
}
// realize sets this around setting a check item's state, and on_item_activate ignores any
// activation while it is set.
bool g_syncing = false;  // set while we set a check item's state ourselves

// The active application window, or else the first one listed. Null when there is none.
GtkWindow* target_window() {
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* first = nullptr;
    GtkWindow* active = nullptr;
    for (GList* l = tops; l != nullptr; l = l->next) {
        if (!GTK_IS_APPLICATION_WINDOW(l->data)) continue;
        if (first == nullptr) first = GTK_WINDOW(l->data);
        if (gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
    }
    g_list_free(tops);
    return active != nullptr ? active : first;
}

// The editing names run on the target window's web view, and Quit exits the app with code 0 if the
// core is still alive. Window actions need a window. Maximize and Fullscreen toggle the current
// state.
void run_predefined(const MenuNode& n) {
    GtkWindow* w = target_window();
    WebKitWebView* view = w != nullptr ? gtk::find_view(w) : nullptr;
    static const std::map<std::string, const char*, std::less<>> editing = {
        {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
    if (auto it = editing.find(n.predefined); it != editing.end()) {
        if (view != nullptr) webkit_web_view_execute_editing_command(view, it->second);
    } else if (n.predefined == "Quit") {
        if (auto core = n.core.lock()) AppHandle(core).exit(0);
    } else if (w != nullptr) {
        if (n.predefined == "Minimize") gtk_window_iconify(w);
        if (n.predefined == "Maximize") gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
        if (n.predefined == "CloseWindow") gtk_window_close(w);
        if (n.predefined == "Fullscreen") {
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
            // The fullscreen state is read from the GdkWindow; a window without one counts as not
            // fullscreen.
            bool full = g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            full ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
        }
    }
}

void rebuild_all();

// Runs one rebuild and removes itself.
gboolean rebuild_idle(gpointer) {
    rebuild_all();
    return G_SOURCE_REMOVE;
}

// `data` is the weak_ptr given to this item's signal connection. A node that no longer exists
// makes the click do nothing.
void on_item_activate(GtkMenuItem* item, gpointer data) {
    if (g_syncing) return;
    auto node = static_cast<std::weak_ptr<MenuNode>*>(data)->lock();
    if (!node) return;
    if (node->kind == MenuKind::Check) {
        // The widget already holds the toggled state when this runs, so the node takes it from
        // there.
        node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
        // The other places that show the item follow, once this click is over.
        g_idle_add(rebuild_idle, nullptr);
    }
    // Predefined items act directly and emit no event.
    if (node->kind == MenuKind::Predefined) return run_predefined(*node);
    // Other items emit kMenuEvent with no target window, carrying the page's id for the node.
    if (auto core = node->core.lock()) (void)core->emit(std::nullopt, kMenuEvent, Json{{"id", node->id}});
}

// The first label found depth-first, used to reach an item's accelerator label.
GtkLabel* label_in(GtkWidget* w) {
    if (GTK_IS_LABEL(w)) return GTK_LABEL(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkLabel* found = nullptr;
    for (GList* l = kids; l != nullptr && found == nullptr; l = l->next) found = label_in(GTK_WIDGET(l->data));
    g_list_free(kids);
    return found;
}

void fill(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel);

// Builds one widget for a node. A Separator ignores every other field. An Icon node without an
// icon becomes a plain labelled item.
GtkWidget* realize(const std::shared_ptr<MenuNode>& n, GtkAccelGroup* accel) {
    if (n->kind == MenuKind::Predefined && n->predefined == "Separator") return gtk_separator_menu_item_new();
    GtkWidget* item = nullptr;
    if (n->kind == MenuKind::Check) {
        item = gtk_check_menu_item_new_with_label(n->text.c_str());
        g_syncing = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked ? TRUE : FALSE);
        g_syncing = false;
    } else if (n->kind == MenuKind::Icon && n->icon) {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GdkPixbuf* full = to_pixbuf(*n->icon);
        // The icon is scaled to 16 x 16 whatever its aspect ratio.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
        g_object_unref(small);
        g_object_unref(full);
        GtkWidget* label = gtk_accel_label_new(n->text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        // With the item as its accel widget, the label displays accelerators registered on the
        // item.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
        gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        item = gtk_menu_item_new_with_label(n->text.c_str());
    }
    gtk_widget_set_sensitive(item, n->enabled ? TRUE : FALSE);
    guint key = 0;
    GdkModifierType mods{};
    // The accelerator is shown in the label in every shell. It is bound as a key only where an
    // accel group exists, which means a window's menu bar; pop-ups only show it.
    if (!n->accelerator.empty() && parse_accelerator(n->accelerator, &key, &mods)) {
        if (GtkLabel* l = label_in(item); l != nullptr && GTK_IS_ACCEL_LABEL(l))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(l), key, mods);
        if (accel != nullptr) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_LOCKED);
    }
    // A submenu is filled recursively with the same accel group, and its item gets no activate
    // handler.
    if (n->kind == MenuKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU_SHELL(sub), *n, accel);
        if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else {
        // Each widget gets its own weak_ptr, freed by the closure notify when the handler goes.
        // Holding it weakly keeps the widget from keeping the node alive.
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new std::weak_ptr<MenuNode>(n),
                              +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); },
                              GConnectFlags{});
    }
    return item;
}

void fill(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel) {
    // One widget per child entry, so a node listed twice yields two widgets.
    for (const auto& c : menu.children) gtk_menu_shell_append(shell, realize(c, accel));
}

// Destroys every child of the shell; the shell itself stays.
void clear(GtkMenuShell* shell) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = kids; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(kids);
}

void rebuild_all() {
    // Iterates over a copy, so a Root erased by on_root_destroy during the rebuild does not
    // disturb the loop.
    for (const auto& r : std::vector<Root>(roots())) {
        clear(r.shell);
        fill(r.shell, *r.menu, r.accel);
        gtk_widget_show_all(GTK_WIDGET(r.shell));
    }
}

// Drops the Root for a destroyed shell, so later rebuilds no longer touch it.
void on_root_destroy(GtkWidget* w, gpointer) {
    std::erase_if(roots(), [w](const Root& r) { return GTK_WIDGET(r.shell) == w; });
}

// Registers the shell before filling it, so it follows every later change until it is destroyed.
void attach(GtkMenuShell* shell, const std::shared_ptr<MenuNode>& menu, GtkAccelGroup* accel) {
    roots().push_back(Root{shell, menu, accel});
    g_signal_connect(shell, "destroy", G_CALLBACK(on_root_destroy), nullptr);
    fill(shell, *menu, accel);
    gtk_widget_show_all(GTK_WIDGET(shell));
}

// --- window menu bars -----------------------------------------------------------------------

struct Bars {
    // A window's own menu, by label, which takes the place of app_menu on that window.
    std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menu;  // by window label
    std::shared_ptr<MenuNode> app_menu;
};
Bars& bars() {
    static Bars b;
    return b;
}

// Puts `menu` (or nothing) as the window's menu bar above its web view.
void show_bar(GtkWindow* w, const std::shared_ptr<MenuNode>& menu) {
    // Creates the vertical box once per window, on the first non-null menu, and keeps it on the
    // window as object data.
    auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "orv-menu-box"));
    if (box == nullptr) {
        // Clearing the bar of a window that never had one changes nothing.
        if (!menu) return;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        if (child != nullptr) {
            // The extra reference keeps the window's child, such as the web view, alive while it
            // is out of the window.
            g_object_ref(child);
            gtk_container_remove(GTK_CONTAINER(w), child);
            gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
            g_object_unref(child);
        }
        gtk_container_add(GTK_CONTAINER(w), box);
        g_object_set_data(G_OBJECT(w), "orv-menu-box", box);
        // One accel group per window, released with the window through set_data_full.
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(w, accel);
        g_object_set_data_full(G_OBJECT(w), "orv-menu-accel", accel, g_object_unref);
        gtk_widget_show_all(box);
    }
    // Destroying the old bar runs on_root_destroy, which drops its Root.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "orv-menu-bar"))) {
        g_object_set_data(G_OBJECT(w), "orv-menu-bar", nullptr);
        gtk_widget_destroy(old);
    }
    if (!menu) return;
    auto* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w), "orv-menu-accel"));
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // The new bar moves to the top, above the child packed at the end.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    g_object_set_data(G_OBJECT(w), "orv-menu-bar", bar);
    attach(GTK_MENU_SHELL(bar), menu, accel);
}

// --- commands -------------------------------------------------------------------------------

using Result = std::optional<std::string>;  // a rejection text

// What every command needs: the call to answer and the resource table.
struct Ctx {
    CommandCall& call;
    std::shared_ptr<ResourceTable> table;
};

// The node whose rid is under `key`, or the rejection text.
Expected<std::shared_ptr<MenuNode>> node_arg(const Ctx& c, std::string_view key) {
    auto rid = c.call.arg<ResourceId>(key);
    if (!rid) return Error{rid.error()};
    auto n = c.table->get<MenuNode>(*rid);
    if (!n) return Error{"no open menu or menu item has the id " + std::to_string(*rid)};
    return n;
}

// The same item may sit in several menus, so menus form a graph: the walks below visit each
// node once (a submenu that holds the level below twice, 25 levels deep, has 2^25 paths).
bool contains(const MenuNode& menu, const MenuNode* target) {
    // `menu` starts out seen, so a path leading back to it stops there.
    std::set<const MenuNode*> seen{&menu};
    std::vector<const MenuNode*> todo{&menu};
    while (!todo.empty()) {
        const MenuNode* n = todo.back();
        todo.pop_back();
        for (const auto& c : n->children) {
            if (c.get() == target) return true;
            if (seen.insert(c.get()).second) todo.push_back(c.get());
        }
    }
    return false;
}

// `items`: one rid or a list of rids.
Expected<std::vector<std::shared_ptr<MenuNode>>> items_arg(const Ctx& c, const MenuNode& into) {
    // "items" is required. A single value is treated as a one-element list.
    const Json* v = c.call.args().is_object() && c.call.args().contains("items") ? &c.call.args()["items"] : nullptr;
    if (v == nullptr) return Error{invalid_args_text(c.call.command(), "items", missing_key_reason(c.call.command(), "items"))};
    Json list = v->is_array() ? *v : Json::array({*v});
    std::vector<std::shared_ptr<MenuNode>> out;
    for (const auto& x : list) {
        auto rid = from_json_value<ResourceId>(x);
        if (!rid) return Error{invalid_args_text(c.call.command(), "items", rid.error())};
        auto n = c.table->get<MenuNode>(*rid);
        if (!n) return Error{"no open menu or menu item has the id " + std::to_string(*rid)};
        // Only submenus and items may be children. Refusing an item that is `into`, or that
        // contains it, keeps the graph free of cycles: if A holds B, appending A to B is refused.
        if (n->kind == MenuKind::Menu) return Error{"a menu cannot be an item; use a submenu"};
        if (n.get() == &into || contains(*n, &into)) return Error{"a menu cannot contain itself"};
        out.push_back(std::move(n));
    }
    return out;
}

// A missing or null key gives `fallback`; a present value must be a string.
Expected<std::string> opt_string(const CommandCall& call, std::string_view key, std::string fallback) {
    const Json& a = call.args();
    if (!a.is_object() || !a.contains(key) || a[std::string(key)].is_null()) return fallback;
    return call.arg<std::string>(key);
}

std::shared_ptr<MenuNode> make_node(const Ctx& c, MenuKind kind, std::string text, std::string id = "") {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->text = std::move(text);
    n->core = c.call.app().core();
    // The node enters the table before its id is set. Without a page id, the rid serves as the id,
    // so rid 7 gives id "7".
    n->rid = c.table->add(n);
    n->id = id.empty() ? std::to_string(n->rid) : std::move(id);
    return n;
}

std::shared_ptr<MenuNode> predefined(const Ctx& c, const std::string& what, const std::string& text) {
    auto n = make_node(c, MenuKind::Predefined, text);
    n->predefined = what;
    return n;
}

// Every option is checked before the node is made, so a rejected call adds nothing to the table.
Result cmd_new(Ctx& c) {
    auto kind_s = c.call.arg<std::string>("kind");
    if (!kind_s) return kind_s.error();
    auto k = kKinds.find(*kind_s);
    if (k == kKinds.end())
        return "unknown menu kind \"" + *kind_s + "\": use Menu, Submenu, MenuItem, Check, Icon or Predefined";
    // Missing options and explicit null both become an empty object.
    Json o = c.call.args().value("options", Json::object());
    if (o.is_null()) o = Json::object();
    if (!o.is_object()) return invalid_args_text(c.call.command(), "options", "type must be object, but is " + json_type_name(o));
    auto bad = [&](const char* key, const std::string& why) { return invalid_args_text(c.call.command(), std::string("options.") + key, why); };
    auto str = [&](const char* key, std::string& out) -> Result {
        if (!o.contains(key) || o[key].is_null()) return std::nullopt;
        if (!o[key].is_string()) return bad(key, "type must be string, but is " + json_type_name(o[key]));
        out = o[key].get<std::string>();
        return std::nullopt;
    };
    auto flag = [&](const char* key, bool& out) -> Result {
        if (!o.contains(key) || o[key].is_null()) return std::nullopt;
        if (!o[key].is_boolean()) return bad(key, "type must be boolean, but is " + json_type_name(o[key]));
        out = o[key].get<bool>();
        return std::nullopt;
    };
    std::string id, text, accel, what;
    bool enabled = true, checked = false;
    // All six are read first; the first error in this order is returned.
    for (auto r : {str("id", id), str("text", text), str("accelerator", accel), str("item", what),
                   flag("enabled", enabled), flag("checked", checked)})
        if (r) return r;
    // The accelerator is only validated here; it is stored as text and parsed again in realize.
    if (!accel.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        if (!parse_accelerator(accel, &key, &mods)) return "invalid accelerator \"" + accel + "\"";
    }
    std::shared_ptr<Image> icon;
    if (o.contains("icon") && !o["icon"].is_null()) {
        auto rid = from_json_value<ResourceId>(o["icon"]);
        if (!rid) return bad("icon", rid.error());
        auto img = find_image(c.call.app(), *rid);
        if (!img) return img.error();
        icon = *img;
    }
    // A Predefined node with no "item" has an empty name, which is not in the set and is rejected.
    if (k->second == MenuKind::Predefined && !kPredefined.contains(what))
        return "unknown predefined item \"" + what +
               "\": use Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, "
               "CloseWindow or Quit";
    // A predefined item's label defaults to its name, for example "Copy".
    if (k->second == MenuKind::Predefined && text.empty()) text = what;
    // Items are checked before the node exists, so a bad list leaves nothing behind.
    std::vector<std::shared_ptr<MenuNode>> kids;
    // The node does not exist yet, so no item can contain it and no cycle check is needed.
    if (o.contains("items") && !o["items"].is_null()) {
        if (k->second != MenuKind::Menu && k->second != MenuKind::Submenu) return bad("items", "only a menu or submenu has items");
        if (!o["items"].is_array()) return bad("items", "type must be array, but is " + json_type_name(o["items"]));
        for (const auto& x : o["items"]) {
            auto rid = from_json_value<ResourceId>(x);
            if (!rid) return bad("items", rid.error());
            auto n = c.table->get<MenuNode>(*rid);
            if (!n) return "no open menu or menu item has the id " + std::to_string(*rid);
            if (n->kind == MenuKind::Menu) return "a menu cannot be an item; use a submenu";
            kids.push_back(std::move(n));
        }
    }
    auto n = make_node(c, k->second, text, id);
    n->enabled = enabled;
    n->checked = checked;
    n->accelerator = accel;
    n->icon = icon;
    // `what` is stored for every kind, but only Predefined nodes act on it.
    n->predefined = what;
    n->children = std::move(kids);
    c.call.resolve(item_json(*n));
    return std::nullopt;
}

// Builds a menu with three submenus, the first named after the app's package. Every node enters
// the table, but the reply describes only the top menu.
Result cmd_create_default(Ctx& c) {
    auto app = c.call.app();
    auto menu = make_node(c, MenuKind::Menu, "");
    auto program = make_node(c, MenuKind::Submenu, app.package().name);
    program->children = {predefined(c, "Quit", "Quit")};
    auto edit = make_node(c, MenuKind::Submenu, "Edit");
    edit->children = {predefined(c, "Undo", "Undo"),   predefined(c, "Redo", "Redo"),
                      predefined(c, "Separator", ""),  predefined(c, "Cut", "Cut"),
                      predefined(c, "Copy", "Copy"),   predefined(c, "Paste", "Paste"),
                      predefined(c, "SelectAll", "Select All")};
    auto window = make_node(c, MenuKind::Submenu, "Window");
    window->children = {predefined(c, "Minimize", "Minimize"), predefined(c, "Maximize", "Maximize"),
                        predefined(c, "Separator", ""), predefined(c, "CloseWindow", "Close Window")};
    menu->children = {program, edit, window};
    c.call.resolve(item_json(*menu));
    return std::nullopt;
}

Result cmd_add(Ctx& c, std::string_view cmd) {
    auto n = node_arg(c, "rid");
    if (!n) return n.error();
    if (!is_container(**n)) return "menu item " + std::to_string((*n)->rid) + " is not a menu or submenu";
    auto items = items_arg(c, **n);
    if (!items) return items.error();
    auto& kids = (*n)->children;
    // prepend inserts at 0 and append at the end. insert clamps its position: with 2 children,
    // position 10 inserts at 2.
    std::size_t at = cmd == "prepend" ? 0 : kids.size();
    if (cmd == "insert") {
        auto pos = c.call.arg<std::size_t>("position");
        if (!pos) return pos.error();
        at = std::min(*pos, kids.size());
    }
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    // Rebuilds every shown shell so it reflects the change.
    rebuild_all();
    c.call.resolve(nullptr);
    return std::nullopt;
}

Result cmd_remove(Ctx& c, std::string_view cmd) {
    auto n = node_arg(c, "rid");
    if (!n) return n.error();
    if (!is_container(**n)) return "menu item " + std::to_string((*n)->rid) + " is not a menu or submenu";
    auto& kids = (*n)->children;
    Json reply = nullptr;
    // remove replies whether the item was found and removes only its first occurrence. remove_at
    // replies with the removed item, or null when the position is past the end.
    if (cmd == "remove") {
        auto item = node_arg(c, "item");
        if (!item) return item.error();
        auto it = std::find(kids.begin(), kids.end(), *item);
        reply = it != kids.end();
        if (it != kids.end()) kids.erase(it);
    } else {
        auto pos = c.call.arg<std::size_t>("position");
        if (!pos) return pos.error();
        if (*pos < kids.size()) {
            reply = item_json(*kids[*pos]);
            kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(*pos));
        }
    }
    rebuild_all();
    c.call.resolve(reply);
    return std::nullopt;
}

// The first item with the id in depth-first order, each node looked at once.
const MenuNode* find_id(const MenuNode& menu, const std::string& id) {
    std::set<const MenuNode*> seen{&menu};
    // (node, index of its next child to look at)
    std::vector<std::pair<const MenuNode*, std::size_t>> path{{&menu, 0}};
    while (!path.empty()) {
        auto& [n, next] = path.back();
        // When every child of the top node has been looked at, the search returns to its parent.
        if (next == n->children.size()) {
            path.pop_back();
            continue;
        }
        const MenuNode* k = n->children[next++].get();
        // A node reached by a second path is skipped, so each node is visited once.
        if (!seen.insert(k).second) continue;
        if (k->id == id) return k;
        path.emplace_back(k, 0);
    }
    return nullptr;
}

// Getters resolve at once. Setters change the node and resolve only after the single rebuild at
// the end.
Result cmd_item(Ctx& c, std::string_view cmd) {
    auto n = node_arg(c, "rid");
    if (!n) return n.error();
    MenuNode& m = **n;
    const std::string rid = std::to_string(m.rid);
    auto need_container = [&]() -> Result {
        if (!is_container(m)) return "menu item " + rid + " is not a menu or submenu";
        return std::nullopt;
    };
    if (cmd == "items") {
        if (auto e = need_container()) return e;
        Json out = Json::array();
        for (const auto& k : m.children) out.push_back(item_json(*k));
        c.call.resolve(out);
    } else if (cmd == "get") {
        if (auto e = need_container()) return e;
        auto id = c.call.arg<std::string>("id");
        if (!id) return id.error();
        const MenuNode* f = find_id(m, *id);
        c.call.resolve(f != nullptr ? item_json(*f) : Json(nullptr));
    } else if (cmd == "text" || cmd == "set_text") {
        // Submenus and items have text; a top-level Menu has none.
        if (m.kind == MenuKind::Menu) return "a menu has no text";
        if (cmd == "text") {
            c.call.resolve(m.text);
        } else {
            auto t = c.call.arg<std::string>("text");
            if (!t) return t.error();
            m.text = *t;
        }
    } else if (cmd == "is_enabled" || cmd == "set_enabled") {
        if (m.kind == MenuKind::Menu) return "a menu is always enabled";
        if (cmd == "is_enabled") {
            c.call.resolve(m.enabled);
        } else {
            auto e = c.call.arg<bool>("enabled");
            if (!e) return e.error();
            m.enabled = *e;
        }
    } else if (cmd == "is_checked" || cmd == "set_checked") {
        if (m.kind != MenuKind::Check) return "menu item " + rid + " is not a check item";
        if (cmd == "is_checked") {
            c.call.resolve(m.checked);
        } else {
            auto e = c.call.arg<bool>("checked");
            if (!e) return e.error();
            m.checked = *e;
        }
    } else if (cmd == "set_accelerator") {
        if (is_container(m)) return "menu item " + rid + " takes no accelerator";
        // A missing or null accelerator clears it.
        auto a = opt_string(c.call, "accelerator", "");
        if (!a) return a.error();
        guint key = 0;
        GdkModifierType mods{};
        if (!a->empty() && !parse_accelerator(*a, &key, &mods)) return "invalid accelerator \"" + *a + "\"";
        m.accelerator = *a;
    } else if (cmd == "set_icon") {
        if (m.kind != MenuKind::Icon) return "menu item " + rid + " is not an icon item";
        const Json& a = c.call.args();
        // A missing or null icon clears it, and the item is then drawn as a plain labelled item.
        if (!a.is_object() || !a.contains("icon") || a["icon"].is_null()) {
            m.icon.reset();
        } else {
            auto img_rid = c.call.arg<ResourceId>("icon");
            if (!img_rid) return img_rid.error();
            auto img = find_image(c.call.app(), *img_rid);
            if (!img) return img.error();
            m.icon = *img;
        }
    }
    // Every successful setter ends here; an error returns earlier, skipping the rebuild.
    if (cmd.starts_with("set_")) {
        rebuild_all();
        c.call.resolve(nullptr);
    }
    return std::nullopt;
}

Result cmd_popup(Ctx& c) {
    auto n = node_arg(c, "rid");
    if (!n) return n.error();
    if (!is_container(**n)) return "menu item " + std::to_string((*n)->rid) + " is not a menu or submenu";
    // The window defaults to the caller's. A window that is unknown, or that has no GdkWindow yet,
    // is reported as not found.
    auto label = opt_string(c.call, "window", c.call.window_label());
    if (!label) return label.error();
    GtkWindow* w = gtk::find_window(c.call.app().context().config, *label);
    GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (gw == nullptr) return gtk::window_not_found_text(*label);
    int x = 0, y = 0;
    const Json& a = c.call.args();
    if (a.is_object() && a.contains("at") && !a["at"].is_null()) {
        const Json& at = a["at"];
        if (!at.is_object() || !at.contains("x") || !at.contains("y") || !at["x"].is_number() || !at["y"].is_number())
            return invalid_args_text(c.call.command(), "at", "expected an object {x, y} of numbers");
        x = at["x"].get<int>();
        y = at["y"].get<int>();
    } else {
        // Without "at", the point is the pointer's position relative to the window; (0, 0) when
        // there is no pointer.
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
        if (seat != nullptr && gdk_seat_get_pointer(seat) != nullptr)
            gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    }
    // The pop-up is an attached Root, so changes made while it is open rebuild it too.
    GtkWidget* menu = gtk_menu_of(*n);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w), nullptr);
    // Gone once closed; an item's click is delivered after the menu closes, so not at once.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         g_idle_add(+[](gpointer p) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(p));
                             return G_SOURCE_REMOVE;
                         }, m);
                     }),
                     nullptr);
    GdkRectangle rect{x, y, 1, 1};
    // A call from page script carries no input event; GTK wants one to take its grab with.
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger == nullptr) {
        trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // The event takes its own reference to the window, released when the event is freed.
        trigger->button.window = GDK_WINDOW(g_object_ref(gw));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = 3;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
        if (seat != nullptr && gdk_seat_get_pointer(seat) != nullptr) gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    // Both gravities are north-west, so the menu's top-left corner sits at the 1 x 1 rect at (x,
    // y).
    gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    c.call.resolve(nullptr);
    return std::nullopt;
}

// Only a top-level Menu can become a bar. The reply is the menu it replaces, or null.
Result cmd_set_as(Ctx& c, std::string_view cmd) {
    auto n = node_arg(c, "rid");
    if (!n) return n.error();
    if ((*n)->kind != MenuKind::Menu) return "menu item " + std::to_string((*n)->rid) + " is not a menu";
    const Config& config = c.call.app().context().config;
    Bars& b = bars();
    std::shared_ptr<MenuNode> previous;
    if (cmd == "set_as_app_menu") {
        previous = b.app_menu;
        b.app_menu = *n;
        // The app menu goes onto every existing window that has no window menu of its own.
        for (const auto& l : gtk::window_labels(config))
            if (!b.window_menu.contains(l)) show_bar(gtk::find_window(config, l), *n);
    } else {
        auto label = opt_string(c.call, "window", c.call.window_label());
        if (!label) return label.error();
        GtkWindow* w = gtk::find_window(config, *label);
        if (w == nullptr) return gtk::window_not_found_text(*label);
        // The previous menu is per window; the app menu is not reported here.
        if (auto it = b.window_menu.find(*label); it != b.window_menu.end()) previous = it->second;
        b.window_menu[*label] = *n;
        show_bar(w, *n);
    }
    c.call.resolve(previous ? item_json(*previous) : Json(nullptr));
    return std::nullopt;
}

class MenuPlugin final : public Plugin {
public:
    std::string_view name() const override { return "menu"; }
    // Listed in the set's sorted order.
    std::vector<std::string> commands() const override { return {kCommands.begin(), kCommands.end()}; }

    bool handle(std::string_view command, CommandCall call) override {
        // False tells the caller the command is not this plugin's.
        if (!kCommands.contains(command)) return false;
        // Menus of another desktop system's application object: there is none here.
        if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") {
            call.resolve(nullptr);
            return true;
        }
        // The table is fetched on the delivering thread, and its shared_ptr is carried into the
        // job.
        auto table = resource_table(call.app());
        if (!table) {
            call.reject(table.error());
            return true;
        }
        // Every remaining command body runs on the GTK thread. A returned text rejects the call;
        // an empty result means the command has already resolved it.
        gtk::on_main([call = std::move(call), table = *table, cmd = std::string(command)]() mutable {
            Ctx c{call, table};
            Result r;
            if (cmd == "new") r = cmd_new(c);
            else if (cmd == "create_default") r = cmd_create_default(c);
            else if (cmd == "append" || cmd == "prepend" || cmd == "insert") r = cmd_add(c, cmd);
            else if (cmd == "remove" || cmd == "remove_at") r = cmd_remove(c, cmd);
            else if (cmd == "popup") r = cmd_popup(c);
            else if (cmd == "set_as_app_menu" || cmd == "set_as_window_menu") r = cmd_set_as(c, cmd);
            else r = cmd_item(c, cmd);
            if (r) call.reject(*r);
        });
        return true;
    }
};

}  // namespace

// Two syntaxes are accepted. Text with '<' goes to GTK's own parser. Otherwise "+"-separated
// modifiers come before one key, case-insensitively, as in "Ctrl+Shift+K".
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
    *key = 0;
    *mods = GdkModifierType{};
    if (text.find('<') != std::string::npos) {
        gtk_accelerator_parse(text.c_str(), key, mods);
        return *key != 0;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "Ctrl++" names the plus key: a trailing empty part after a "+" is the key "+".
    while (start <= text.size()) {
        auto p = text.find('+', start);
        if (p == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        if (p == start && p + 1 == text.size()) {
            parts.push_back("+");
            break;
        }
        parts.push_back(text.substr(start, p - start));
        start = p + 1;
    }
    if (parts.empty() || parts.back().empty()) return false;
    unsigned m = 0;
    // Cmd, Command and CmdOrCtrl all map to Control here. An unknown modifier refuses the whole
    // text.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string t = parts[i];
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (t == "ctrl" || t == "control" || t == "cmdorctrl" || t == "commandorcontrol" || t == "cmd" || t == "command")
            m |= GDK_CONTROL_MASK;
        else if (t == "shift")
            m |= GDK_SHIFT_MASK;
        else if (t == "alt" || t == "option")
            m |= GDK_MOD1_MASK;
        else if (t == "super" || t == "meta")
            m |= GDK_SUPER_MASK;
        else
            return false;
    }
    const std::string& k = parts.back();
    guint kv = 0;
    // A single character is lowered first, so "K" and "k" give the same keyval. Longer keys are
    // looked up as GDK keyval names, such as "F5".
    if (k.size() == 1) {
        kv = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
    } else {
        kv = gdk_keyval_from_name(k.c_str());
    }
    // On any false return from this syntax, key and mods stay as cleared at the top.
    if (kv == 0 || kv == GDK_KEY_VoidSymbol || (kv & 0x01000000u) != 0) return false;
    *key = kv;
    *mods = static_cast<GdkModifierType>(m);
    return true;
}

// A pop-up menu with no accel group, attached so it follows changes. The caller owns the widget.
GtkWidget* gtk_menu_of(const std::shared_ptr<MenuNode>& menu) {
    GtkWidget* m = gtk_menu_new();
    attach(GTK_MENU_SHELL(m), menu, nullptr);
    return m;
}

Expected<std::shared_ptr<MenuNode>> find_menu(const AppHandle& app, ResourceId rid) {
    auto table = resource_table(app);
    if (!table) return Error{table.error()};
    auto n = (*table)->get<MenuNode>(rid);
    // Only a Menu or Submenu counts. A rid for any other node gets the same "no open menu" text.
    if (!n || !is_container(*n)) return Error{"no open menu has the id " + std::to_string(rid)};
    return n;
}

std::unique_ptr<Plugin> menu() { return std::make_unique<MenuPlugin>(); }

}  // namespace shell::plugins
