/*
 * Drives an assembled shell core from test code. The constructor resolves paths, assembles the
 * core on a new Runtime, and replaces its emit and exit hooks with ones that record into Shared.
 * invoke_async dispatches an Invocation and turns the reply into a future. The hooks hold only a
 * weak_ptr to Shared, so a hook that fires after the Harness is gone records nothing.
 */
#include "shell/testing.h"

#include <stdexcept>

#include <glib.h>

#include "shell/core.h"

namespace shell::testing {

// mu and cv guard events and exit_code. They are mutable so the const getters can lock and wait.
struct Harness::Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Event> events;
    std::optional<int> exit_code;
};

namespace {

std::string origin_of(const std::string& url) {
    GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (u == nullptr) return url;
    std::string out = g_uri_get_scheme(u);
    out += "://";
    if (const char* host = g_uri_get_host(u)) out += host;
    // A URL without a port gives -1 here, so no port is appended.
    if (g_uri_get_port(u) > 0) {
        out += ':';
        out += std::to_string(g_uri_get_port(u));
    }
    g_uri_unref(u);
    return out;
}

}  // namespace

Context test_context() {
    auto ctx = builtin_context();
    if (!ctx) throw std::runtime_error(ctx.error());
    return std::move(*ctx);
}

Harness::Harness(Builder builder, Context context, std::optional<Paths> paths) : shared_(std::make_shared<Shared>()) {
    if (!paths) {
        auto p = Paths::resolve(context.config.identifier);
        if (!p) throw std::runtime_error(p.error());
        paths = std::move(*p);
    }
    auto core = detail::assemble(std::move(builder.parts()), std::move(context), std::move(*paths),
                                 std::make_shared<Runtime>());
    if (!core) throw std::runtime_error(core.error());
    std::weak_ptr<Shared> weak = shared_;
    (*core)->on_emit = [weak](std::string_view event, const Json& payload, const std::optional<std::string>& target) {
        if (auto s = weak.lock()) {
            std::lock_guard l(s->mu);
            s->events.push_back(Event{std::string(event), payload, target});
            s->cv.notify_all();
        }
    };
    (*core)->exit_loop = [weak](int code) {
        if (auto s = weak.lock()) {
            std::lock_guard l(s->mu);
            s->exit_code = code;
        }
    };
    app_ = AppHandle(*core);
    // If setup fails, the constructor throws, so the destructor never runs. The runtime is stopped
    // and the core torn down here instead.
    if ((*core)->setup) {
        auto r = (*core)->setup(app_);
        if (!r) {
            (*core)->runtime->shutdown();
            (*core)->teardown();
            throw std::runtime_error("setup failed: " + r.error());
        }
    }
}

Harness::~Harness() {
    // The pool is stopped and joined before teardown, in the same order as a failed setup.
    app_.core()->runtime->shutdown();
    app_.core()->teardown();
}

std::future<Reply> Harness::invoke_async(std::string_view command, const Json& args, const InvokeOptions& options) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    detail::Invocation inv;
    inv.command = std::string(command);
    // With a byte body, args is JSON null.
    if (options.bytes) {
        inv.bytes = options.bytes;
        inv.args = Json();
    } else {
        inv.args = args;
    }
    inv.caller.window = options.window;
    // The webview label is taken to be the window's label.
    inv.caller.webview = options.window;
    inv.caller.url = options.url ? *options.url : origin_of(app_.context().config.frontend_url);
    app_.core()->dispatch(std::move(inv), [promise](shell::Reply r) {
        Reply out;
        out.answered = true;
        out.ok = r.ok;
        // Parsing with exceptions off means malformed reply text yields a discarded value instead
        // of throwing.
        out.value = Json::parse(r.json, nullptr, false);
        promise->set_value(std::move(out));
    });
    return future;
}

Reply Harness::invoke(std::string_view command, const Json& args, const InvokeOptions& options) {
    auto f = invoke_async(command, args, options);
    // On timeout, a default Reply is returned. A late answer still reaches the promise, which is
    // kept alive by the dispatch callback.
    if (f.wait_for(options.timeout) != std::future_status::ready) return Reply{};
    return f.get();
}

std::vector<Event> Harness::events() const {
    std::lock_guard l(shared_->mu);
    return shared_->events;
}

bool Harness::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock l(shared_->mu);
    // The predicate is rechecked on each wake. Events are counted since construction, not since
    // the last wait.
    return shared_->cv.wait_for(l, timeout, [&] { return shared_->events.size() >= count; });
}

AppHandle Harness::handle() const { return app_; }

std::optional<int> Harness::exit_code() const {
    std::lock_guard l(shared_->mu);
    return shared_->exit_code;
}

}  // namespace shell::testing
