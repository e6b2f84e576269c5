/*
 * Sorts a navigation the page asked for: ordinary ones stay in the web view, while new-window
 * requests and Ctrl/Shift clicks to http, https, mailto or tel go to the system handler when
 * interception is on. Other new-window requests are refused, and the plugin claims no command.
 */
#include "shell/plugins/opener.h"

namespace shell::plugins {

bool OpenerPlugin::handle(std::string_view, CommandCall) { return false; }

std::unique_ptr<Plugin> opener(OpenerOptions options) { return std::make_unique<OpenerPlugin>(options); }

bool has_external_scheme(std::string_view uri) {
    auto colon = uri.find(':');
    // Without a colon there is no scheme, so a relative link such as "/page" is never external.
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : uri.substr(0, colon)) scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

LinkAction classify_link(std::string_view uri, bool new_window, bool ctrl_or_shift, bool intercept_links) {
    if (!new_window && !ctrl_or_shift) return LinkAction::Stay;
    if (intercept_links && has_external_scheme(uri)) return LinkAction::OpenExternal;
    // Without interception a modified click is an ordinary navigation; a new window never is.
    return new_window ? LinkAction::Refuse : LinkAction::Stay;
}

}  // namespace shell::plugins
