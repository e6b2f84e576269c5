#pragma once
// The OS-information plugin ("plugin:os|<command>"): arch, exe_extension, family, locale,
// os_type, platform, version. The host name is not offered.

#include <memory>
#include <optional>
#include <string>

#include "shell/plugin.h"

namespace shell::plugins {

std::unique_ptr<Plugin> os();

namespace os_info {
// "x86_64", "aarch64", "arm", "x86", "riscv64", ... (the machine name, i?86 as "x86").
std::string arch();
// The kernel release ("6.1.0-13-amd64").
std::string version();
// A BCP 47 tag ("pt-PT") from LC_ALL, LC_MESSAGES or LANG, in that order; nothing when none
// is set or the locale is "C" or "POSIX".
std::optional<std::string> locale();
// The same from one locale name ("pt_PT.UTF-8@euro" -> "pt-PT").
std::optional<std::string> bcp47(std::string_view posix_locale);
}  // namespace os_info

}  // namespace shell::plugins
