/*
 * The process plugin's "exit" and "restart" commands, and the helpers that read this program's
 * file and arguments from /proc/self and start it again detached. handle() hands each command to a
 * spawned task, so the work runs off the delivering thread. Both tasks flush the resources table
 * before asking the application to exit, so the next instance reads written stores. A restart
 * reads current() first and exits only once the launcher reports success; ProcessOptions.launch
 * can replace launch_detached.
 */
#include "shell/plugins/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <glib.h>

#include "shell/app.h"
#include "shell/plugins/resources.h"

namespace shell::plugins {

namespace process_ops {

Expected<Launch> current() {
    Launch l;
    std::string exe(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    // readlink writes no terminator and fills at most 4096 bytes; a result that fills the buffer
    // may be cut short, so only a shorter one is used, else the program is started through the
    // /proc/self/exe link itself.
    if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
        exe.resize(static_cast<std::size_t>(n));
        // A program file replaced by an update shows as "<path> (deleted)": start the new one.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        l.program = exe;
    } else {
        l.program = "/proc/self/exe";
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return Error{"failed to read this program's arguments: " + std::string(std::strerror(errno))};
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // cmdline holds arguments each ended by a NUL: "app\0--x\0" gives {"app", "--x"}; after the
    // last NUL start equals the size, so no empty argument is added.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        l.argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // An empty cmdline still leaves an argv[0] for G_SPAWN_FILE_AND_ARGV_ZERO to pass on.
    if (l.argv.empty()) l.argv.push_back(l.program);
    return l;
}

Expected<void> launch_detached(const Launch& launch) {
    std::vector<gchar*> argv;
    // With G_SPAWN_FILE_AND_ARGV_ZERO the first element is the file to run and the rest, starting
    // with argv[0], is the argument vector, so argv[0] may differ from the program path.
    argv.push_back(const_cast<gchar*>(launch.program.c_str()));
    for (const auto& a : launch.argv) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GError* err = nullptr;
    // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so the
    // new instance does not depend on this one; descriptors above 2 are closed.
    gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr,
                                nullptr, &err);
    if (!ok) {
        // GLib may leave err unset on failure.
        std::string msg = err != nullptr ? err->message : "unknown error";
        g_clear_error(&err);
        return Error{"failed to start \"" + launch.program + "\": " + msg};
    }
    return {};
}

}  // namespace process_ops

namespace {

void flush_resources(const AppHandle& app) {
    if (auto t = resource_table(app)) (*t)->flush_all();
}

class ProcessPlugin final : public Plugin {
public:
    explicit ProcessPlugin(ProcessOptions options) : options_(std::move(options)) {
        if (!options_.launch) options_.launch = process_ops::launch_detached;
    }
    std::string_view name() const override { return "process"; }
    std::vector<std::string> commands() const override { return {"exit", "restart"}; }

    bool handle(std::string_view command, CommandCall call) override {
        if (command == "exit") {
            // A missing, null or non-object "code" means 0; any other value must convert to int or
            // the call is rejected.
            auto code = call.args().is_object() && call.args().contains("code") && !call.args()["code"].is_null()
                            ? call.arg<int>("code")
                            : Expected<int>(0);
            if (!code) {
                call.reject(code.error());
                return true;
            }
            AppHandle app = call.app();
            app.spawn(exit_task(std::move(call), *code));
            return true;
        }
        if (command == "restart") {
            AppHandle app = call.app();
            app.spawn(restart_task(options_.launch, std::move(call)));
            return true;
        }
        return false;
    }

private:
    static Task<void> exit_task(CommandCall call, int code) {
        AppHandle app = call.app();
        flush_resources(app);
        // The loop is told first: once the page has its answer, the exit is already under way.
        app.exit(code);
        call.resolve(nullptr);
        co_return;
    }

    // Static and given its own copy of the launcher, so the task uses nothing of the plugin.
    static Task<void> restart_task(std::function<Expected<void>(const Launch&)> launch, CommandCall call) {
        AppHandle app = call.app();
        // Read before anything is flushed: a failure leaves this instance untouched.
        auto self = process_ops::current();
        if (!self) {
            call.reject(self.error());
            co_return;
        }
        flush_resources(app);
        // This instance goes on when the new one cannot be started.
        if (auto r = launch(*self); !r) {
            call.reject(r.error());
            co_return;
        }
        app.exit(0);
        call.resolve(nullptr);
    }

    ProcessOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> process(ProcessOptions options) { return std::make_unique<ProcessPlugin>(std::move(options)); }

}  // namespace shell::plugins
