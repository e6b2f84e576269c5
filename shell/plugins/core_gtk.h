#pragma once
// The core plugins that need GTK, for the shell to register beside event, app and path:
// window, webview, image, menu and tray (image, menu and tray keep their objects in the
// resources plugin's table). The app plugin's further commands wrap the plugin that names the
// application: app_commands(app_info()) (shell/plugins/app_extra.h).

#include <memory>
#include <vector>

#include "shell/plugin.h"

namespace shell::plugins {

std::vector<std::unique_ptr<Plugin>> gtk_core_plugins();

}  // namespace shell::plugins
