#pragma once
// The updater plugin ("plugin:updater|<command>"): check, download, install,
// download_and_install. The endpoint and the public key come from the configuration's plugin
// settings ("updater": {"endpoints": [...], "pubkey": "<Base64 of the minisign key file>"}).
// A package is installed only when its signature verifies against that key and its version is
// newer than the running one. The release manifest and the commands are described in the
// README ("Shell plugin commands").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/config.h"
#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

struct UpdaterOptions {
    // The program file that install replaces. Default: the AppImage the program runs from
    // ($APPIMAGE), else the running executable.
    std::optional<std::string> target;
    // Tests only: accept plain-HTTP endpoints and package URLs, trust this CA file.
    bool allow_http = false;
    std::optional<std::string> ca_file;
};

std::unique_ptr<Plugin> updater(UpdaterOptions options = {});

namespace updater_detail {

// Semantic-version precedence: negative, zero or positive (build metadata ignored).
int compare_versions(const SemVer& a, const SemVer& b);

// The manifest's key for this machine: "linux-" and the machine name ("linux-x86_64").
std::string platform_key();

struct Release {
    SemVer version;
    std::string version_text;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
};

// Reads a release manifest and picks the package for `platform`. The error names the fault.
Expected<Release> parse_manifest(std::string_view json_text, std::string_view platform);

// Writes `bytes` beside `target` (same folder), syncs it, gives it the target's mode and
// renames it over the target, so the file is either the old one or the whole new one.
Expected<void> replace_file(const std::string& target, std::string_view bytes);

// Whether the file can be replaced by this user: a regular file, writable, in a writable
// folder. The error says how to update instead.
Expected<void> check_replaceable(const std::string& target, std::string_view product, std::string_view version,
                                 std::string_view url);

}  // namespace updater_detail

}  // namespace shell::plugins
