#pragma once
// The configuration record and the application context built from it. The record is data
// (shell-config/config.json, compiled in); it is parsed and checked when the context is built,
// and a parse failure is a context failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/access.h"
#include "shell/expected.h"

namespace shell {

using Json = nlohmann::ordered_json;

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    static Expected<SemVer> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // relative to the front end, or absolute
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;  // native file-drop handling
    bool devtools = false;          // carried; the shell never enables an inspector
    bool zoom_hotkeys = false;
    bool javascript = true;
    bool incognito = false;
};

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::string pattern = "brownfield";
};

struct Config {
    std::string product_name;
    std::string version;  // as written; the package information holds it parsed
    std::string identifier;
    std::string frontend_url;  // the base of every window URL relative to the front end
    std::string dev_url;       // carried, never read
    std::vector<WindowConfig> windows;
    std::vector<std::string> icons;  // packaging icon files
    Json plugins = Json::object();   // plugin settings by plugin name ("updater")
    SecurityConfig security;
    bool global_script_interface = false;
    std::optional<std::string> gtk_application_id;
    bool has_tray_icon = false;
    Json record;  // the whole record as parsed

    const WindowConfig* window(std::string_view label) const;
};

struct PackageInfo {
    std::string name;
    SemVer version;
};

struct Context {
    Config config;
    PackageInfo package;
    // The default window icon: 32 x 32 pixels, 8-bit RGBA (4,096 bytes); empty when the build
    // carries none.
    std::string window_icon;
    // Consulted for every call before the router or any plugin runs.
    AuthorityHook authority = allow_main_window;
};

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;
inline constexpr std::size_t kUpdaterPubkeyChars = 152;

// Parses and checks a configuration record.
Expected<Config> parse_config(std::string_view json_text);

// Builds the context from a record, the updater's public key (Base64 text; put into the
// updater's settings as "pubkey"; empty: none) and the raw window icon (empty: none).
Expected<Context> make_context(std::string_view config_json, std::string_view updater_pubkey,
                               std::string_view window_icon);

// The same from the files compiled into the program.
Expected<Context> builtin_context();

// The URL a window loads: "index.html" is the front-end URL itself; another relative path is
// resolved against it; an absolute URL is used as it is.
Expected<std::string> resolve_window_url(const Config& config, const WindowConfig& window);

namespace embedded {
std::string_view config_json();
std::string_view updater_pubkey();  // empty when the build carries none
std::string_view window_icon();     // empty when the build carries none
}  // namespace embedded

}  // namespace shell
