#pragma once
// The page side of the road, as text: the bridge script injected into the top frame and the
// scripts that deliver events to it. Pure functions; the GTK part of the shell uses them.

#include <optional>
#include <string>
#include <string_view>

#include "shell/core.h"

namespace shell::bridge {

// The custom scheme of command calls: POST ipc://localhost/<percent-encoded command>.
inline constexpr char kScheme[] = "ipc";
// The script message handler of the fallback channel, and the script world it lives in: page
// script, in the page's own world, cannot see it.
inline constexpr char kMessageHandler[] = "orvIpc";
inline constexpr char kChannelWorld[] = "orvanta-channel";
// The one name on the page's global object.
inline constexpr char kGlobalName[] = "__orvBridge";

// The bridge script, for the page's world. With `links` (the opener's link interception), the
// new windows that page script asks for go to the opener's open_url.
std::string script(bool links);
// The message channel's end with this document's secret, for the channel's world.
std::string channel_script(std::string_view token);

// A call, for the channel's world, that hands one window's event to its bridge; evaluates to
// a plain value.
std::string delivery_script(const detail::Delivery& delivery);

// The command of a scheme request's path ("/plugin%3Aevent%7Clisten" -> "plugin:event|listen");
// nothing when the path is not one percent-encoded segment of valid UTF-8.
std::optional<std::string> command_from_path(std::string_view path);

// A fresh random secret (hex).
std::string new_token();

}  // namespace shell::bridge
