/*
 * Gathers the GTK-dependent core plugins into one list in the order window, webview, image, menu,
 * tray; registering the list in order makes their initialize calls run in that order.
 */
#include "shell/plugins/core_gtk.h"

#include "shell/plugins/image.h"
#include "shell/plugins/menu.h"
#include "shell/plugins/tray.h"
#include "shell/plugins/webview_commands.h"
#include "shell/plugins/window_commands.h"

namespace shell::plugins {

std::vector<std::unique_ptr<Plugin>> gtk_core_plugins() {
    std::vector<std::unique_ptr<Plugin>> out;
    out.push_back(window_commands());
    out.push_back(webview_commands());
    out.push_back(image());
    out.push_back(menu());
    out.push_back(tray());
    return out;
}

}  // namespace shell::plugins
