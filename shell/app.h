#pragma once
// The shell's program-facing API: the builder, the application and its handle.
//
//     shell::Builder builder;
//     builder.plugin(shell::plugins::pending("process"))
//            .manage(std::make_shared<State>(...))
//            .invoke_handler(router)
//            .setup([](shell::AppHandle&) { return shell::Expected<void>{}; });
//     auto context = shell::builtin_context();            // on the context thread
//     auto app = std::move(builder).build(std::move(*context));
//     if (!app) { /* app.error() */ }
//     app->run();                                          // does not return
//
// Command calls travel: page bridge -> authority (Context::authority) -> a plugin for
// "plugin:<name>|<command>", else the command handler; a handler or plugin that returns false
// gets the call rejected with "Command {name} not found".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "shell/call.h"
#include "shell/config.h"
#include "shell/expected.h"
#include "shell/paths.h"
#include "shell/plugin.h"
#include "shell/runtime.h"

namespace shell {

namespace detail {
struct Core;
}

// The program's command handler: true when it has taken the call (it must then answer it,
// usually from a spawned task); false when it does not know the name. It never waits.
using CommandHandler = std::function<bool(CommandCall call)>;

class AppHandle;
using SetupHook = std::function<Expected<void>(AppHandle& app)>;

// A cheap, copyable handle to the running application, usable from any thread.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // Sends an event with a JSON payload to every listener of every window. Fails when the
    // name is empty or has characters outside letters, digits, "-", "/", ":" and "_".
    Expected<void> emit(std::string_view event, const Json& payload) const;
    // The same, to the listeners of one window.
    Expected<void> emit_to(std::string_view window, std::string_view event, const Json& payload) const;

    // The managed state of type T; null when none was registered.
    template <typename T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }
    // The managed state of type T; ends the process when none was registered (a program
    // that asks for state it never registered is broken).
    template <typename T>
    T& state() const;

    const Paths& paths() const;
    const Context& context() const;
    const PackageInfo& package() const;
    Runtime& runtime() const;
    void spawn(Task<void> task) const;

    // Ends the event loop; the process then ends with `code`.
    void exit(int code) const;

    explicit operator bool() const { return static_cast<bool>(core_); }
    const std::shared_ptr<detail::Core>& core() const { return core_; }

private:
    void* find_state(const std::type_info& type) const;
    [[noreturn]] static void missing_state(const std::type_info& type);
    std::shared_ptr<detail::Core> core_;
};

template <typename T>
T& AppHandle::state() const {
    if (T* p = try_state<T>()) return *p;
    missing_state(typeid(T));
}

template <typename T>
T& CommandCall::state() const {
    return app().state<T>();
}

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Registered in this order, after the shell's core plugins. A name used twice fails the
    // build.
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    // One value per type; a second value of the same type fails the build.
    template <typename T>
    Builder& manage(std::shared_ptr<T> state) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    Builder& invoke_handler(CommandHandler handler);
    // Called once when the event loop starts, before any call is delivered.
    Builder& setup(SetupHook hook);

    // Builds the application: the windowing runtime, plugins, the main window. Fails with the
    // shell's error text. (Defined by the GTK part of the shell; tests use shell::testing.)
    Expected<App> build(Context context) &&;

    struct Parts;
    // For the shell's own front ends.
    Parts& parts();

private:
    Builder& manage_any(const std::type_info& type, std::shared_ptr<void> value);
    std::unique_ptr<Parts> parts_;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle handle() const;
    // Runs the event loop on this (the main) thread; when it ends, the process ends with its
    // exit code. Never returns.
    [[noreturn]] void run();

    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
