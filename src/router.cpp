/*
 * Maps the application's seven command names to coroutine tasks, and registers them on the shell
 * builder together with the plugins and the shared connector state. command_router finds the
 * call's name in a fixed table and spawns the matching task detached. Each task reads its
 * arguments, runs one connector operation and then answers the call. The import and sync tasks
 * hold the state's asynchronous client lock for their whole run, so those two never use the client
 * at the same time.
 */
#include "router.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "citius/commands.h"
#include "citius/import.h"
#include "citius/sync.h"
#include "shell/app.h"
#include "shell/json_record.h"
#include "shell/plugins/opener_commands.h"
#include "shell/plugins/os.h"
#include "shell/plugins/process.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/store.h"
#include "shell/plugins/updater.h"
#include "shell/plugins/upload.h"

namespace orvanta {
namespace {

using citius::commands::CitiusState;
using shell::CommandCall;
using shell::Task;

// Answers a void result: success resolves with JSON null, and failure rejects with the error's
// message text alone, leaving out the error code.
void answer_null(CommandCall& call, const citius::Result<void>& outcome) {
    if (outcome) call.resolve(nullptr);
    else call.reject(outcome.error().message);
}

template <typename T>
void answer(CommandCall& call, const citius::Result<T>& outcome) {
    // On success the value itself is turned into JSON. Only get_status uses this form.
    if (outcome) call.resolve(shell::Json(*outcome));
    else call.reject(outcome.error().message);
}

// Each task reads its arguments in the command's order; the first that fails rejects the call
// with the shell's text and nothing else happens.

Task<void> get_status(CommandCall call) {
    // Takes no arguments and no state, and the status call is not awaited, so the call is answered
    // before the first suspension.
    answer(call, citius::commands::citius_get_status());
    co_return;
}

Task<void> save_credentials(CommandCall call) {
    CitiusState& state = call.state<CitiusState>();
    // The username is read first, so a bad username rejects the call before the password is ever
    // looked at.
    auto username = call.arg<std::string>("username");
    if (!username) {
        call.reject(username.error());
        co_return;
    }
    auto password = call.arg<std::string>("password");
    if (!password) {
        call.reject(password.error());
        co_return;
    }
    // The save is awaited, and the call is answered with null or with the error's message.
    answer_null(call, co_await citius::commands::citius_save_credentials(state, std::move(*username),
                                                                         std::move(*password)));
}

Task<void> clear_credentials(CommandCall call) {
    CitiusState& state = call.state<CitiusState>();
    answer_null(call, co_await citius::commands::citius_clear_credentials(state));
}

// Needs no managed state: only the fetchUnread argument is read, and the save runs synchronously.
Task<void> save_preferences(CommandCall call) {
    auto fetch_unread = call.arg<bool>("fetchUnread");
    if (!fetch_unread) {
        call.reject(fetch_unread.error());
        co_return;
    }
    answer_null(call, citius::commands::citius_save_preferences(*fetch_unread));
}

Task<void> test_connection(CommandCall call) {
    CitiusState& state = call.state<CitiusState>();
    const auto result = co_await citius::commands::citius_test_connection(state);
    // Whatever the connection test reports is sent as the call's value, so this command never
    // rejects.
    call.resolve(shell::Json(result));
}

// The long runs send their events through the application handle.
citius::import::Emitter emitter(shell::AppHandle app) {
    // The handle is captured by value, so the emitter can be used apart from the call. A failed
    // send comes back as its error text, and success as no value.
    return [app](std::string_view event, const shell::Json& payload) -> std::optional<std::string> {
        auto sent = app.emit(event, payload);
        if (!sent) return sent.error();
        return std::nullopt;
    };
}

Task<void> import_active_processes(CommandCall call) {
    shell::AppHandle app = call.app();
    CitiusState& state = call.state<CitiusState>();
    citius::Result<void> outcome;
    {
        auto client = co_await state.client.lock();  // held for the whole run
        // run_import runs inside the block while the lock guard lives. Its result is kept so that
        // the call is answered only after the lock has been released.
        outcome = citius::import::run_import(emitter(app), *client);
    }
    answer_null(call, outcome);
}

Task<void> sync(CommandCall call) {
    shell::AppHandle app = call.app();
    CitiusState& state = call.state<CitiusState>();
    // The options argument is decoded with the sync options record. A decoding failure is
    // rewrapped as a shell error that carries the reader's message, and the call is then rejected
    // just below.
    auto options = call.arg_with<citius::sync::SyncOptions>("options", [](const shell::Json& v) {
        auto read = shell::json::read_value(citius::sync::sync_options_record(), v);
        if (!read) return shell::Expected<citius::sync::SyncOptions>(shell::Error{read.error().message});
        return shell::Expected<citius::sync::SyncOptions>(std::move(*read));
    });
    if (!options) {
        call.reject(options.error());
        co_return;
    }
    const std::string& cache = app.paths().cache;
    // An empty cache path does not reject the call here. It is passed on as a failed result, so
    // run_sync decides what a missing cache folder means for the run.
    const citius::Result<std::filesystem::path> cache_dir =
        cache.empty() ? citius::Result<std::filesystem::path>(citius::fail(
                            citius::CitiusErrorCode::UnexpectedResponse, "no per-user cache folder"))
                      : citius::Result<std::filesystem::path>(std::filesystem::path(cache));
    citius::Result<void> outcome;
    {
        auto client = co_await state.client.lock();
        outcome = citius::sync::run_sync(emitter(app), *client, *options, cache_dir);
    }
    answer_null(call, outcome);
}

using TaskFn = Task<void> (*)(CommandCall);

// Pairs a command name with the plain function that builds that command's task.
struct Route {
    std::string_view name;
    TaskFn task;
};

// The lookup compares only names, so the order of this table has no effect on behaviour.
constexpr Route kRoutes[] = {
    {"citius_get_status", get_status},
    {"citius_save_credentials", save_credentials},
    {"citius_clear_credentials", clear_credentials},
    {"citius_save_preferences", save_preferences},
    {"citius_test_connection", test_connection},
    {"citius_import_active_processes", import_active_processes},
    {"citius_sync", sync},
};
// Keeps this table and the header's name list the same length, so adding a command to only one of
// them fails to compile.
static_assert(std::size(kRoutes) == kCommandNames.size());

}  // namespace

bool command_router(CommandCall call) {
    const std::string_view name = call.name();
    for (const Route& route : kRoutes) {
        if (route.name != name) continue;  // byte for byte: nothing trimmed or folded
        // The handle is taken before the call is moved into the task, because the call must not be
        // used after the move.
        shell::AppHandle app = call.app();
        // spawn detaches the task: the router returns at once, and the task answers the call later
        // on the shell's runtime.
        app.spawn(route.task(std::move(call)));
        return true;
    }
    // A name with no match leaves the call unanswered, and it is still owned by this function.
    return false;
}

void configure(shell::Builder& builder, std::shared_ptr<CitiusState> state) {
    using namespace shell::plugins;
    // The seven plugins in their order (the shell's core adds its own, the resources table
    // among them).
    builder.plugin(process())
        .plugin(updater())
        .plugin(opener_with_commands(OpenerOptions{.intercept_links = true}))
        .plugin(os())
        .plugin(fs())
        .plugin(upload())
        .plugin(store());
    // The shared state becomes the builder's managed value, which the tasks reach through
    // call.state<CitiusState>().
    builder.manage(std::move(state))
        .invoke_handler(command_router)
        .setup([](shell::AppHandle&) { return shell::Expected<void>{}; });
}

}  // namespace orvanta
