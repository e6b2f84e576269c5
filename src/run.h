#pragma once
// Start-up: creates the portal client, configures the shell, has the application context built
// on its own thread and hands control to the shell, whose event loop then ends the process.

#include <functional>

#include "citius/client.h"
#include "citius/error.h"
#include "context_thread.h"
#include "shell/config.h"

// The program's start-up. Does not return: the shell ends the process with the event loop's
// exit code, and every start-up failure ends it with status 101 after one message on stderr.
void run();

namespace orvanta {

// The generated application context: the built-in configuration, the package information, the
// default window icon and the command authority. Throws when the built-in data does not parse;
// start-up runs it on the context thread, where that is an unrecoverable error.
shell::Context run_inner();
// The same from a given configuration record (the test executable's variant of the built-in one).
shell::Context build_context(std::string_view config_json);

// What start-up is given: the product's client factory and context builder, or the test
// executable's.
struct Startup {
    std::function<citius::Result<citius::client::CitiusClient>()> create_client = [] {
        return citius::client::CitiusClient::create();
    };
    std::function<shell::Context()> build_context = run_inner;
    std::size_t context_stack_size = kContextStackSize;
};

// The fixed texts of the start-up failures.
inline constexpr char kClientFailure[] = "failed to initialize CITIUS client";
inline constexpr char kThreadFailure[] = "unable to create thread with 8MiB stack";
inline constexpr char kContextPanic[] = "the generated application context panicked during its creation";
inline constexpr char kShellFailure[] = "error while running the application";
inline constexpr int kStartupFailureStatus = 101;

// The start-up order itself; run() is start(Startup{}).
[[noreturn]] void start(const Startup& startup);

}  // namespace orvanta
