#pragma once
// The core web-view plugin ("plugin:webview|<command>"): the web views there are, and where
// one sits in its window and how large it is (physical pixels). internal_toggle_devtools is
// not answered: the program offers no inspector, so the shell rejects it as not found.

#include <memory>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> webview_commands();

}  // namespace shell::plugins
