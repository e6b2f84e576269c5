#pragma once
// The thread on which start-up builds the application context: building it is deep, recursive
// data construction, so it gets a large stack of its own while the main thread waits.

#include <functional>
#include <optional>
#include <string>

namespace orvanta {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr char kContextThreadName[] = "context-create";  // at most 15 bytes for the kernel

struct ContextThreadOutcome {
    // Set when the thread could not be created: the system's error, e.g.
    // "Resource temporarily unavailable (os error 11)".
    std::optional<std::string> spawn_error;
    // Set when `work` ended with an exception instead of returning: its description.
    std::optional<std::string> panic;
};

// Runs `work` on a new thread with an 8 MiB stack and the fixed name, and waits for it.
// `stack_size` is there for the test executable's forced failure; start-up passes the default.
ContextThreadOutcome run_on_context_thread(const std::function<void()>& work,
                                           std::size_t stack_size = kContextStackSize);

}  // namespace orvanta
