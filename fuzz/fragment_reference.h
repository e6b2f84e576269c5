#pragma once
// gumbo's own fragment mode, run in a child process so that its assertion failures end only
// the child: the reference that Document::parse_fragment is compared with, by
// fuzz/fragment_fuzz.cpp and tests/citius/html_fragment_test.cpp.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "citius/html.h"
#include "citius/html_tree.h"

namespace orv_fuzz {

inline std::string serialised(const citius::html::Document& doc) { return doc.root().outer_html(); }

// The serialised tree of gumbo's fragment mode, or none when it aborted.
inline std::optional<std::string> gumbo_fragment_in_child(const std::string& input) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
        const std::string out = serialised(citius::html::gumbo_fragment_mode(input));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(2);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace orv_fuzz
