// The files of shell-config/ compiled into the program.
#include <cstddef>
#include <string_view>

#include "shell/config.h"

// Each blob is defined elsewhere in the build together with its byte count, so the views below
// span exactly that many bytes and need no terminating NUL.
extern const unsigned char orv_shell_config_json[];
extern const std::size_t orv_shell_config_json_size;
#ifdef ORV_HAS_UPDATER_PUBKEY
extern const unsigned char orv_shell_updater_pubkey[];
extern const std::size_t orv_shell_updater_pubkey_size;
#endif
#ifdef ORV_HAS_WINDOW_ICON
extern const unsigned char orv_shell_window_icon[];
extern const std::size_t orv_shell_window_icon_size;
#endif

namespace shell::embedded {

std::string_view config_json() {
    return {reinterpret_cast<const char*>(orv_shell_config_json), orv_shell_config_json_size};
}

// Without the build macro the view is empty, which callers take as "no key"; the icon below
// behaves the same way.
std::string_view updater_pubkey() {
#ifdef ORV_HAS_UPDATER_PUBKEY
    return {reinterpret_cast<const char*>(orv_shell_updater_pubkey), orv_shell_updater_pubkey_size};
#else
    return {};
#endif
}

std::string_view window_icon() {
#ifdef ORV_HAS_WINDOW_ICON
    return {reinterpret_cast<const char*>(orv_shell_window_icon), orv_shell_window_icon_size};
#else
    return {};
#endif
}

}  // namespace shell::embedded
