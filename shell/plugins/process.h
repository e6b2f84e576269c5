#pragma once
// The process plugin ("plugin:process|<command>"):
//   exit {code?}  ends the event loop; the process ends with `code` (default 0)
//   restart {}    starts this program again with the same arguments, then ends this one (0)
// Open resources are flushed first (stores are written), so the next instance reads them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/expected.h"
#include "shell/plugin.h"

namespace shell::plugins {

// A program and its whole argument vector (argv[0] included).
struct Launch {
    std::string program;
    std::vector<std::string> argv;
};

struct ProcessOptions {
    // Starts the new instance; the default is process_ops::launch_detached. Tests give their own.
    std::function<Expected<void>(const Launch&)> launch;
};

std::unique_ptr<Plugin> process(ProcessOptions options = {});

namespace process_ops {
// This process's program file and arguments, read from /proc/self. When the program file was
// replaced while it ran (an update), the path names the new file.
Expected<Launch> current();
// Starts the program detached from this process (not its child once started), with the
// environment and working folder of this one and no descriptor but the standard three.
Expected<void> launch_detached(const Launch& launch);
}  // namespace process_ops

}  // namespace shell::plugins
