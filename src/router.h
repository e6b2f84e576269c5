#pragma once
// The command handler: the door from page script to the connector's seven commands.

#include <array>
#include <string_view>

#include <memory>

#include "shell/call.h"

namespace shell {
class Builder;
}
namespace citius::commands {
struct CitiusState;
}

namespace orvanta {

inline constexpr std::array<std::string_view, 7> kCommandNames = {
    "citius_get_status",        "citius_save_credentials", "citius_clear_credentials",
    "citius_save_preferences",  "citius_test_connection",  "citius_import_active_processes",
    "citius_sync",
};

// Given a call addressed to the application itself: when its name is one of the seven (compared
// byte for byte), starts the command's task detached on the shell's runtime and returns true at
// once; the task reads the arguments, runs the body and answers the call exactly once.
// Otherwise returns false without answering, and the shell rejects the call as not found.
bool command_router(shell::CommandCall call);

// Start-up steps 3 to 6 on a fresh builder: the seven plugins in their order, the managed state,
// the command handler and the setup hook that does nothing.
void configure(shell::Builder& builder, std::shared_ptr<citius::commands::CitiusState> state);

}  // namespace orvanta
