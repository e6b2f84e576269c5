#pragma once
// The core app plugin: what the application is.
//   name -> "Orvanta" (the product name); version -> "0.4.1"; identifier; shell_version

#include <memory>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> app_info();

}  // namespace shell::plugins
