#pragma once
// A plugin registered by name whose commands are not built yet: every call to it is
// rejected with the shell's "Command {name} not found".

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> pending(std::string name);

}  // namespace shell::plugins
