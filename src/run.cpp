#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "citius/commands.h"
#include "router.h"
#include "shell/app.h"
#include "shell/authority.h"
#include "shell/paths.h"

namespace orvanta {
namespace {

[[noreturn]] void fail_startup(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::exit(kStartupFailureStatus);
}

}  // namespace

shell::Context build_context(std::string_view config_json) {
    auto context = shell::make_context(config_json, shell::embedded::updater_pubkey(), shell::embedded::window_icon());
    if (!context) throw std::runtime_error(context.error());
    // The authority's file scopes name the per-user folders, so they are resolved here.
    auto paths = shell::Paths::resolve(context->config.identifier);
    if (!paths) throw std::runtime_error("per-user folders: " + paths.error());
    if (auto installed = shell::acl::install_builtin(*context, *paths); !installed)
        throw std::runtime_error("command authority: " + installed.error());
    return std::move(*context);
}

shell::Context run_inner() { return build_context(shell::embedded::config_json()); }

void start(const Startup& startup) {
    // 1. The one portal client; nothing else has happened if this fails.
    auto client = startup.create_client();
    if (!client) fail_startup(std::string(kClientFailure) + ": " + client.error().fmt());

    // 2. The managed state: the client behind its asynchronous mutex.
    auto state = std::make_shared<citius::commands::CitiusState>(std::move(*client));

    // 3-6. The shell with its seven plugins in order, the managed state, the command handler
    // and the setup hook.
    shell::Builder builder;
    configure(builder, std::move(state));

    // 7. The context, built on a thread of its own while this one waits.
    std::optional<shell::Context> context;
    const auto outcome =
        run_on_context_thread([&] { context = startup.build_context(); }, startup.context_stack_size);
    if (outcome.spawn_error) fail_startup(std::string(kThreadFailure) + ": " + *outcome.spawn_error);
    if (outcome.panic || !context) {
        // The thread's own report of what went wrong, then the fixed line.
        std::fprintf(stderr, "thread '%s' panicked: %s\n", kContextThreadName,
                     outcome.panic ? outcome.panic->c_str() : "no context");
        fail_startup(kContextPanic);
    }

    // 8. Build the application and hand over to its event loop, which ends the process.
    auto app = std::move(builder).build(std::move(*context));
    if (!app) fail_startup(std::string(kShellFailure) + ": " + app.error());
    app->run();
}

}  // namespace orvanta

void run() { orvanta::start(orvanta::Startup{}); }
