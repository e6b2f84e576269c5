#pragma once
// A plugin: a named set of commands, addressed by page script as "plugin:<name>|<command>".
// Plugins are registered in order on the builder; the shell adds its core plugins (event, app,
// path) itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/call.h"
#include "shell/expected.h"

namespace shell {

class AppHandle;

class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // The command names the plugin answers (without the "plugin:<name>|" prefix).
    virtual std::vector<std::string> commands() const = 0;
    // Called once when the application is built, in registration order. A failure stops the
    // build with the plugin's error.
    virtual Expected<void> initialize(const AppHandle& app) {
        (void)app;
        return {};
    }
    // Takes a call whose command is one of this plugin's: answer it (now or from a task) and
    // return true; return false for an unknown command, which the shell then rejects with
    // "Command {name} not found". Runs on the thread that delivers calls: do not block.
    virtual bool handle(std::string_view command, CommandCall call) = 0;
    // Called on the main thread once the event loop has ended, just before the process exits
    // (tasks may still be running): write out what must survive the process.
    virtual void on_exit() {}
};

}  // namespace shell
