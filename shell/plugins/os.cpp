/*
 * Answers the os plugin's commands: arch and version come from uname, locale from the locale
 * environment variables, and family, os_type, platform and exe_extension are fixed answers.
 */
#include "shell/plugins/os.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <string_view>

namespace shell::plugins {

namespace os_info {

// Maps the uname machine name: any four-letter "i?86" such as "i686" becomes "x86", "arm64"
// becomes "aarch64", any "armv…" such as "armv7l" becomes "arm", and every other name is passed
// through; a failed uname gives "unknown".
std::string arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    std::string m = u.machine;
    if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "x86";
    if (m == "arm64") return "aarch64";
    if (m.starts_with("armv")) return "arm";
    return m;
}

std::string version() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.release;
}

// Cuts the codeset and modifier at the first "." or "@", then turns "_" into "-": "de_DE.UTF-8"
// gives "de-DE", while "C.UTF-8" is cut to "C" and gives nothing.
std::optional<std::string> bcp47(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// The first variable that is set and non-empty decides alone: LC_ALL="C" yields nothing even when
// LANG holds a usable locale.
std::optional<std::string> locale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && v[0] != '\0') return bcp47(v);
    }
    return std::nullopt;
}

}  // namespace os_info

namespace {

class OsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "os"; }
    std::vector<std::string> commands() const override {
        return {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"};
    }
    // Returns false only for an unknown command name; every known one is resolved here and
    // reported as handled.
    bool handle(std::string_view command, CommandCall call) override {
        if (command == "arch") {
            call.resolve(os_info::arch());
        } else if (command == "exe_extension") {
            call.resolve("");
        } else if (command == "family") {
            call.resolve("unix");
        } else if (command == "locale") {
            // No usable locale is resolved as JSON null rather than rejected.
            auto l = os_info::locale();
            call.resolve(l ? Json(*l) : Json(nullptr));
        } else if (command == "os_type" || command == "platform") {
            call.resolve("linux");
        } else if (command == "version") {
            call.resolve(os_info::version());
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> os() { return std::make_unique<OsPlugin>(); }

}  // namespace shell::plugins
