#pragma once
// The core tray plugin ("plugin:tray|<command>"): a tray icon on the desktop's status-notifier
// mechanism (the appindicator library). A tray icon is a resource (rid) with a text id. Where
// no status-notifier host runs, `new` is rejected with kNoTrayText and nothing is shown.
// Arguments and replies are listed in the README.

#include <memory>
#include <string_view>

#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr std::string_view kNoTrayText =
    "no system tray is available: the desktop runs no status-notifier host (org.kde.StatusNotifierWatcher)";

std::unique_ptr<Plugin> tray();

// Whether a status-notifier host is registered on the session bus (blocks up to two seconds).
Expected<void> status_notifier_host();

}  // namespace shell::plugins
