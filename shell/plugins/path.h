#pragma once
// The core path plugin and the POSIX path operations behind it.
//   resolve_directory {directory, path?} -> absolute folder (joined with `path`)
//       directory: "appConfig", "appData", "appLocalData", "appCache", "appLog",
//                  "config", "data", "localData", "cache", "home", "temp"
//   join {paths: [..]}, resolve {paths: [..]}, normalize {path}, dirname {path},
//   basename {path, ext?}, extname {path}, is_absolute {path}

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/expected.h"
#include "shell/paths.h"
#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> path();

namespace path_ops {
// Folds ".", "..", repeated and trailing "/"; "" becomes ".".
std::string normalize(std::string_view p);
std::string join(const std::vector<std::string>& parts);
// Right to left until absolute, then against `cwd`; normalized, without a trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view p);
// The last component; `ext` is cut off its end when it is a proper suffix.
std::string basename(std::string_view p, std::string_view ext = {});
// The extension without its dot ("pdf"); "" when there is none (".bashrc" has none).
std::string extname(std::string_view p);
bool is_absolute(std::string_view p);
// One of the directory names above; an error names the unknown one.
Expected<std::string> directory(const Paths& paths, std::string_view name);
}  // namespace path_ops

}  // namespace shell::plugins
