#pragma once
// gumbo's own fragment mode, run in a child process so that its assertion failures end only
// the child: the reference that Document::parse_fragment is compared with, by
// fuzz/fragment_fuzz.cpp and tests/citius/html_fragment_test.cpp. One child parses input after
// input; one that aborted is replaced at the next call.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "citius/html.h"
#include "citius/html_tree.h"

namespace orv_fuzz {

inline std::string serialised(const citius::html::Document& doc) { return doc.root().outer_html(); }

class GumboFragmentChild {
public:
    GumboFragmentChild() = default;
    GumboFragmentChild(const GumboFragmentChild&) = delete;
    GumboFragmentChild& operator=(const GumboFragmentChild&) = delete;
    ~GumboFragmentChild() { stop(); }

    // The serialised tree of gumbo's fragment mode, or none when it aborted.
    std::optional<std::string> parse(const std::string& input) {
        if (pid_ < 0 && !start()) return std::nullopt;
        std::string out;
        if (send(to_, input) && receive(from_, out)) return out;
        stop();
        return std::nullopt;
    }

private:
    bool start() {
        signal(SIGPIPE, SIG_IGN);  // a child that died is seen as a failed write
        int down[2], up[2];
        if (pipe(down) != 0) return false;
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The fuzzer's crash handlers would report this child's expected aborts as crashes.
            for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
            close(down[1]);
            close(up[0]);
            close(STDERR_FILENO);  // gumbo's assertion messages
            for (std::string input; receive(down[0], input);)
                if (!send(up[1], serialised(citius::html::gumbo_fragment_mode(input)))) break;
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
        if (pid_ < 0) stop();
        return pid_ > 0;
    }

    void stop() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static bool all(int fd, char* p, std::size_t n, bool writing) {
        while (n > 0) {
            const ssize_t k = writing ? write(fd, p, n) : read(fd, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    static bool send(int fd, std::string s) {
        std::uint64_t n = s.size();
        return all(fd, reinterpret_cast<char*>(&n), sizeof n, true) && all(fd, s.data(), s.size(), true);
    }
    static bool receive(int fd, std::string& s) {
        std::uint64_t n = 0;
        if (!all(fd, reinterpret_cast<char*>(&n), sizeof n, false)) return false;
        s.resize(n);
        return all(fd, s.data(), s.size(), false);
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace orv_fuzz
