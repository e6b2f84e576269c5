#pragma once
// The core menu plugin ("plugin:menu|<command>"): native GTK menus that page script builds.
// Every menu, submenu and item is a resource (rid) with a text id of its own; the same item
// may sit in several menus. A menu is shown as the menu bar of a window (set_as_window_menu,
// set_as_app_menu), as a pop-up (popup) or in the tray; whatever is shown follows later
// changes. Clicking an item sends the event "menu-event" with {id} to the page. Commands run
// on the GTK main thread. Arguments and replies are listed in the README.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/plugin.h"
#include "shell/plugins/image.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

inline constexpr const char* kMenuEvent = "menu-event";

enum class MenuKind { Menu, Submenu, Normal, Check, Icon, Predefined };

struct MenuNode final : Resource {
    MenuKind kind = MenuKind::Normal;
    ResourceId rid = 0;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;  // as the page wrote it; empty: none
    std::shared_ptr<Image> icon;
    std::string predefined;  // the action of a Predefined item ("Separator", "Copy", ...)
    std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu
    std::weak_ptr<detail::Core> core;
};

std::unique_ptr<Plugin> menu();

// The open menu or submenu with this id; the error is the rejection text.
Expected<std::shared_ptr<MenuNode>> find_menu(const AppHandle& app, ResourceId rid);
// GTK thread: a new GtkMenu showing `menu` that follows its changes (the caller owns it).
GtkWidget* gtk_menu_of(const std::shared_ptr<MenuNode>& menu);

// An accelerator in either form ("CmdOrCtrl+Shift+S", "Alt+F4", "<Control>q"); false when it
// names no key.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods);

}  // namespace shell::plugins
