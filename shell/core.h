#pragma once
// The shell's inside, shared by its front ends (the GTK window and the test harness): the
// road of a call, managed state, plugins and listeners. Not for the program's code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app.h"

namespace shell {

struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    CommandHandler handler;
    SetupHook setup;
};

namespace detail {

// The most a call's arguments may take, on either channel (the scheme request's body, the
// message's argument text): a larger call is rejected before anything is parsed.
inline constexpr std::size_t kMaxArgumentBytes = 64u * 1024u * 1024u;
// "the arguments exceed the 64 MiB limit"
std::string too_large_reason();

// A call as it arrives from the page.
struct Invocation {
    std::string command;
    Json args = Json::object();
    std::optional<std::string> bytes;       // a bytes payload instead of JSON
    std::optional<std::string> args_error;  // the body was not JSON: the reader's text
    Caller caller;
};

struct Responder {
    std::shared_ptr<Core> core;
    std::string name;
    Json args;
    std::optional<std::string> bytes;
    Caller caller;
    CallScopes scopes;
    ReplySink sink;
    std::atomic<bool> done{false};

    void answer(Reply reply);
    ~Responder();
};

struct Listener {
    std::uint64_t id;
    std::string window;
    std::string event;
    std::uint64_t handler;
};

// What one window receives for one emitted event.
struct Delivery {
    std::string window;
    std::string event;
    Json payload;
    std::vector<std::uint64_t> handlers;
};

struct Core : std::enable_shared_from_this<Core> {
    Context context;
    Paths paths;
    std::shared_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Plugin>> plugins;
    CommandHandler handler;
    SetupHook setup;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Set by the front end. `deliver` may be called from any thread.
    std::function<void(const Delivery&)> deliver;
    std::function<void(std::string_view event, const Json& payload, const std::optional<std::string>& target)>
        on_emit;
    std::function<void(int)> exit_loop;

    // The road: authority, then a plugin or the command handler. `sink` gets the one answer,
    // on whatever thread answers.
    void dispatch(Invocation call, ReplySink sink);
    // The same in two steps, for front ends that must know the answer before they read a
    // call's arguments: what the authority says of this caller and command, then the rest of
    // the road with that decision (a refusal is answered at once).
    Decision decide(std::string_view command, const Caller& caller) const;
    void run(Invocation call, Decision decision, ReplySink sink);

    Plugin* find_plugin(std::string_view name) const;

    Expected<void> emit(const std::optional<std::string>& target, std::string_view event, const Json& payload);
    std::uint64_t listen(std::string window, std::string event, std::uint64_t handler);
    bool unlisten(std::string_view event, std::uint64_t id);
    // A window's page went away (reload, navigation): its listeners go with it.
    void forget_window_listeners(std::string_view window);

    // Drops everything that may point back at the core (call after the runtime stopped).
    void teardown();
    // Runs every plugin's on_exit, in registration order.
    void exiting();

private:
    std::mutex listeners_mu_;
    std::vector<Listener> listeners_;
    std::uint64_t next_listener_ = 1;
};

// Whether an event name is acceptable: non-empty; letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);
// "the event payload nests deeper than 128 levels"
std::string too_deep_payload_text();

// What the window tests watch and replace, process-wide; the test executable sets them before
// the application starts and never after. Unset, the shell records nothing and launches for
// real.
struct Seams {
    // One JSON object per thing worth checking from outside: every IPC request's fate and how
    // many bytes of its arguments were taken ({"kind": "request", ...}), every URI handed to the
    // desktop ({"kind": "launch", ...}), every navigation or new window refused or handed on
    // ({"kind": "navigation", ...}), and the main frame's loads ({"kind": "load", ...}).
    // Called from any thread.
    std::function<void(const Json& record)> record;
    // Stands in for the desktop: gets every launch (the URI, and the content type its
    // application was chosen for, empty for a URI's default handler); returns whether it was
    // taken.
    std::function<bool(const std::string& uri, const std::string& type)> launch;
    // Origins the main frame may show besides the application's own: the test executable's
    // pages of other origins, on which the command authority itself is tried.
    std::vector<std::string> navigable;
};
Seams& seams();
void record(const Json& what);

struct LaunchFailure {
    bool no_application = false;  // nothing is registered for the type
    std::string text;             // else why the launch failed
};

// Every launch of the shell goes through here: it is recorded ({"kind": "launch", "uri", "type"})
// and handed to the launch seam, or to the desktop. With `type` empty, the URI goes to its
// scheme's default handler; else the default application for `type` opens the file the URI
// names, so what starts is chosen for the type that was checked, never for whatever the name
// holds by the time the application looks.
Outcome<void, LaunchFailure> launch(const std::string& uri, const std::string& type);

// A URI to its default handler; false when nothing took it.
bool launch_uri(const std::string& uri);

// Creates the core from the builder's parts: the core plugins first (event, app, path), then
// the builder's in order; checks names and state types; initialises every plugin.
Expected<std::shared_ptr<Core>> assemble(Builder::Parts parts, Context context, Paths paths,
                                         std::shared_ptr<Runtime> runtime);

}  // namespace detail
}  // namespace shell
