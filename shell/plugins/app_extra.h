#pragma once
// The rest of the core app plugin ("plugin:app|<command>"), around the plugin that says what
// the application is (name, version, identifier):
//   bundle_type -> "AppImage" | "Deb" | null (how the running program was installed)
//   register_listener {event, handler} -> listener id; remove_listener {event, id} -> null
//   supports_multiple_windows -> true
//   shell_version -> the shell's own version (kShellVersion)
// Every other command goes to the wrapped plugin.

#include <memory>
#include <string_view>

#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr std::string_view kShellVersion = "1.0.0";

// `base`: the plugin named "app" that answers the rest (shell::plugins::app_info()).
std::unique_ptr<Plugin> app_commands(std::unique_ptr<Plugin> base);

}  // namespace shell::plugins
