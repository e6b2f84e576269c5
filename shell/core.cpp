/*
 * Turns a Builder's plugins, managed state, command handler and setup hook into a running Core.
 * assemble() puts the built-in plugins ahead of the builder's, rejects bad or repeated plugin
 * names and state types, then initialises each plugin through an AppHandle. A page call enters
 * dispatch(), which asks the authority for a decision and passes it to run(). run() wraps the call
 * in a shared Responder and hands it to a "plugin:" route or to the command handler; the Responder
 * sends at most one reply, or a fallback if it is destroyed unanswered. emit() matches listeners
 * under a mutex and groups them into one Delivery per window, and launch() goes through the test
 * seam when one is set, else to GIO.
 */
#include "shell/core.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include <gio/gio.h>

#include "shell/json_record.h"
#include "shell/plugins/app_extra.h"
#include "shell/plugins/app_info.h"
#include "shell/plugins/resources.h"
#include "shell/plugins/event.h"
#include "shell/plugins/path.h"

namespace shell {

// --- Builder --------------------------------------------------------------------------------

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    // A null plugin is dropped here, so it never reaches the name checks in assemble().
    if (plugin) parts_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::manage_any(const std::type_info& type, std::shared_ptr<void> value) {
    // Repeated types are kept here; assemble() refuses the second one with "already managed".
    parts_->states.emplace_back(std::type_index(type), std::move(value));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder::Parts& Builder::parts() { return *parts_; }

// --- AppHandle ------------------------------------------------------------------------------

Expected<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    // Without a core, emit reports an error text rather than dereferencing.
    if (!core_) return Error{"the application is not running"};
    return core_->emit(std::nullopt, event, payload);
}

Expected<void> AppHandle::emit_to(std::string_view window, std::string_view event, const Json& payload) const {
    if (!core_) return Error{"the application is not running"};
    return core_->emit(std::string(window), event, payload);
}

void* AppHandle::find_state(const std::type_info& type) const {
    if (!core_) return nullptr;
    auto it = core_->states.find(std::type_index(type));
    return it == core_->states.end() ? nullptr : it->second.get();
}

void AppHandle::missing_state(const std::type_info& type) {
    std::fprintf(stderr, "shell: no managed state of type %s was registered\n", type.name());
    std::abort();
}

const Paths& AppHandle::paths() const { return core_->paths; }
const Context& AppHandle::context() const { return core_->context; }
const PackageInfo& AppHandle::package() const { return core_->context.package; }
Runtime& AppHandle::runtime() const { return *core_->runtime; }
void AppHandle::spawn(Task<void> task) const { core_->runtime->spawn(std::move(task)); }

void AppHandle::exit(int code) const {
    // A no-op until a core exists and its front end has set exit_loop.
    if (core_ && core_->exit_loop) core_->exit_loop(code);
}

namespace detail {

// --- Responder ------------------------------------------------------------------------------

void Responder::answer(Reply reply) {
    // exchange() lets only the first answer through, even when two threads answer at once; later
    // answers are dropped.
    if (done.exchange(true)) return;
    if (sink) sink(std::move(reply));
}

Responder::~Responder() {
    // When the last reference goes without an answer, the sink still gets a failure naming the
    // command, so every call with a sink gets a reply.
    if (!done.load() && sink)
        sink(Reply{false, Json("Command " + name + " ended without an answer").dump()});
}

// --- the road -------------------------------------------------------------------------------

namespace {

Reply rejection(const std::string& text) {
    // The replace handler turns invalid UTF-8 (from a command name or an exception's text) into
    // replacement characters instead of letting dump() throw.
    return Reply{false, Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

std::string too_large_reason() { return "the arguments exceed the 64 MiB limit"; }

Decision Core::decide(std::string_view command, const Caller& caller) const {
    // With no authority the verdict is Unknown with empty scopes; run() rejects only Refused, so
    // the call goes on.
    if (!context.authority) return Decision{Verdict::Unknown, {}};
    return context.authority(command, caller);
}

void Core::dispatch(Invocation call, ReplySink sink) {
    Decision decision = decide(call.command, call.caller);
    run(std::move(call), std::move(decision), std::move(sink));
}

void Core::run(Invocation call, Decision decision, ReplySink sink) {
    if (decision.verdict == Verdict::Refused) {
        // A refusal is answered straight through the sink; no Responder is made.
        sink(rejection(not_allowed_text(call.command)));
        return;
    }

    auto r = std::make_shared<Responder>();
    // shared_from_this() requires the core to be owned by a shared_ptr, as assemble() does; the
    // Responder keeps the core alive while the call is pending.
    r->core = shared_from_this();
    r->name = call.command;
    r->args = std::move(call.args);
    r->bytes = std::move(call.bytes);
    r->caller = std::move(call.caller);
    r->scopes = std::move(decision.scopes);
    r->sink = std::move(sink);

    if (call.args_error) {
        // Answered through the Responder so its done flag guards against a second reply.
        r->answer(rejection("invalid args for command `" + r->name + "`: " + *call.args_error));
        return;
    }

    std::string_view name = r->name;
    bool taken = false;
    try {
        // "plugin:fs|read_file" gives rest "fs|read_file", bar 2, plugin "fs" and command
        // "read_file"; a name with no '|' or an unknown plugin stays untaken and gets the
        // not-found reply.
        if (name.starts_with("plugin:")) {
            std::string_view rest = name.substr(7);
            auto bar = rest.find('|');
            Plugin* plugin = bar == std::string_view::npos ? nullptr : find_plugin(rest.substr(0, bar));
            if (plugin != nullptr) taken = plugin->handle(rest.substr(bar + 1), CommandCall(r));
        } else if (handler) {
            taken = handler(CommandCall(r));
        }
    } catch (const std::exception& e) {
        // A throwing handler becomes a failure reply; if it had already answered, this answer is
        // dropped by the done flag.
        r->answer(rejection("Command " + r->name + " failed: " + e.what()));
        return;
    }
    // A handler that answered but returned false still only gets its first reply through.
    if (!taken) r->answer(rejection(not_found_text(r->name)));
}

Plugin* Core::find_plugin(std::string_view name) const {
    for (const auto& p : plugins)
        if (p->name() == name) return p.get();
    return nullptr;
}

// --- events ---------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string too_deep_payload_text() {
    return "the event payload nests deeper than " + std::to_string(json::kMaxDepth) + " levels";
}

Expected<void> Core::emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) {
    if (!valid_event_name(event))
        return Error{"invalid event name \"" + std::string(event) +
                     "\": use letters, digits and the characters - / : _"};
    // Every listener's window gets a copy, and copies recurse.
    if (!json::within_depth(payload)) return Error{too_deep_payload_text()};
    // on_emit sees every valid event, even one that no listener wants.
    if (on_emit) on_emit(event, payload, target);

    // Deliveries are gathered under the lock and handed on after it is released, so a deliver
    // callback that calls listen() or unlisten() does not deadlock on the non-recursive mutex.
    std::vector<Delivery> out;
    {
        std::lock_guard l(listeners_mu_);
        for (const auto& li : listeners_) {
            // With a target, only that window's listeners count; without one, every window
            // listening for the event does.
            if (li.event != event || (target && li.window != *target)) continue;
            // Two listeners in window "main" for "ready" give one Delivery with two handler ids;
            // the payload is copied once per window.
            auto it = std::find_if(out.begin(), out.end(), [&](const Delivery& d) { return d.window == li.window; });
            if (it == out.end()) {
                out.push_back(Delivery{li.window, std::string(event), payload, {}});
                it = out.end() - 1;
            }
            it->handlers.push_back(li.handler);
        }
    }
    if (deliver)
        for (const auto& d : out) deliver(d);
    return {};
}

std::uint64_t Core::listen(std::string window, std::string event, std::uint64_t handler) {
    std::lock_guard l(listeners_mu_);
    // Ids start at 1 and only grow; unlisten() needs both the id and the event to match.
    std::uint64_t id = next_listener_++;
    listeners_.push_back(Listener{id, std::move(window), std::move(event), handler});
    return id;
}

bool Core::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard l(listeners_mu_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [&](const Listener& li) { return li.id == id && li.event == event; });
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    return true;
}

void Core::forget_window_listeners(std::string_view window) {
    std::lock_guard l(listeners_mu_);
    std::erase_if(listeners_, [&](const Listener& li) { return li.window == window; });
}

Seams& seams() {
    // Function-local static: built on first use and shared process-wide.
    static Seams s;
    return s;
}

void record(const Json& what) {
    if (seams().record) seams().record(what);
}

namespace {

std::string take_error(GError* err) {
    // Takes ownership of the GError and frees it; a null error or message yields "unknown error".
    std::string s = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return s;
}

}  // namespace

Outcome<void, LaunchFailure> launch(const std::string& uri, const std::string& type) {
    record(Json{{"kind", "launch"}, {"uri", uri}, {"type", type}});
    if (seams().launch) {
        // When the seam is set, the desktop is never reached; a false return is a failure with
        // no_application false.
        if (seams().launch(uri, type)) return {};
        return LaunchFailure{false, "the handler did not take it"};
    }
    GError* err = nullptr;
    if (type.empty()) {
        // Empty type: the URI goes to its scheme's default handler.
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err) == FALSE)
            return LaunchFailure{false, take_error(err)};
        return {};
    }
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    // No default application for the type is the only case reported as no_application.
    if (app == nullptr) return LaunchFailure{true, "no application is registered for " + type};
    GFile* file = g_file_new_for_uri(uri.c_str());
    GList* files = g_list_append(nullptr, file);
    const bool ok = g_app_info_launch(app, files, nullptr, &err) != FALSE;
    // g_list_free() frees only the list cells, so the GFile is released on its own.
    g_list_free(files);
    g_object_unref(file);
    g_object_unref(app);
    if (!ok) return LaunchFailure{false, take_error(err)};
    return {};
}

bool launch_uri(const std::string& uri) { return launch(uri, "").has_value(); }

void Core::exiting() {
    // Plugins run in registration order, so the built-in plugins come first.
    for (const auto& p : plugins) p->on_exit();
}

void Core::teardown() {
    {
        // The listener list is cleared under its lock because other threads may still call emit or
        // listen.
        std::lock_guard l(listeners_mu_);
        listeners_.clear();
    }
    deliver = nullptr;
    on_emit = nullptr;
    exit_loop = nullptr;
    handler = nullptr;
    setup = nullptr;
    states.clear();
    plugins.clear();
}

// --- assembling -----------------------------------------------------------------------------

Expected<std::shared_ptr<Core>> assemble(Builder::Parts parts, Context context, Paths paths,
                                         std::shared_ptr<Runtime> runtime) {
    auto core = std::make_shared<Core>();
    core->context = std::move(context);
    core->paths = std::move(paths);
    core->runtime = std::move(runtime);
    core->handler = std::move(parts.handler);
    core->setup = std::move(parts.setup);

    // Built-in plugins come first, so a builder plugin that reuses one of their names fails as a
    // repeat.
    core->plugins.push_back(plugins::event());
    core->plugins.push_back(plugins::app_commands(plugins::app_info()));
    core->plugins.push_back(plugins::path());
    core->plugins.push_back(plugins::resources());
    for (auto& p : parts.plugins) core->plugins.push_back(std::move(p));

    std::set<std::string, std::less<>> names;
    for (const auto& p : core->plugins) {
        std::string n(p->name());
        // '|' is refused because run() splits "plugin:<name>|<command>" at the first '|'.
        if (n.empty() || n.find('|') != std::string::npos)
            return Error{"plugin name \"" + n + "\" is not valid"};
        if (!names.insert(n).second) return Error{"plugin \"" + n + "\" is registered twice"};
    }
    for (auto& [type, value] : parts.states) {
        // An empty state pointer is refused here rather than handed out later by find_state().
        if (!value) return Error{std::string("managed state of type ") + type.name() + " is empty"};
        if (!core->states.emplace(type, std::move(value)).second)
            return Error{std::string("state of type ") + type.name() + " is already managed"};
    }
    AppHandle handle(core);
    for (const auto& p : core->plugins) {
        // Plugins are initialised in order; the first failure stops the loop.
        auto r = p->initialize(handle);
        if (!r) {
            // The text is built before teardown(), which destroys the plugins and would leave p
            // dangling.
            std::string e = "plugin \"" + std::string(p->name()) + "\" failed to initialize: " + r.error();
            // teardown() releases what the plugins already initialised may hold on the core, so
            // the failed core can be freed.
            core->teardown();
            return Error{e};
        }
    }
    return core;
}

}  // namespace detail
}  // namespace shell
