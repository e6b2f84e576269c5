#pragma once
// The core window plugin ("plugin:window|<command>"): what page script may ask of its window —
// the getters of size, position, states, title, theme and monitors, and the maximize toggle.
// Every command takes an optional `label` (default: the calling window). Sizes and positions
// are physical pixels. GTK is only touched on the GTK main thread. Arguments and replies are
// listed in the README ("Shell plugin commands").

#include <memory>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> window_commands();

}  // namespace shell::plugins
