#pragma once
// gumbo's own fragment mode, run in a child process so that its assertion failures end only
// the child: the reference that Document::parse_fragment is compared with, by
// fuzz/fragment_fuzz.cpp and tests/citius/html_fragment_test.cpp. One child parses input after
// input; one that aborted is replaced at the next call.
//
// A forked child of a threaded process (libFuzzer watches memory from a thread) can inherit a
// lock held by another thread and hang, so the fuzz target starts its children as a fresh
// process: itself again, with kWorkerVariable set, serving on stdin and stdout.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

#include "citius/html.h"
#include "citius/html_tree.h"

namespace orv_fuzz {

inline std::string serialised(const citius::html::Document& doc) { return doc.root().outer_html(); }

inline constexpr const char* kWorkerVariable = "ORV_GUMBO_FRAGMENT_WORKER";

class GumboFragmentChild {
public:
    // `exe` empty: the child is forked; else it is that executable, run with kWorkerVariable.
    explicit GumboFragmentChild(std::string exe = {}) : exe_(std::move(exe)) {}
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

    // The child's work: parses what arrives on `in` and answers on `out` until `in` closes.
    static void serve(int in, int out) {
        // Its aborts end it quietly: no crash handler (the fuzzer's) may report them.
        for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
        for (std::string input; receive(in, input);)
            if (!send(out, serialised(citius::html::gumbo_fragment_mode(input)))) break;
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
        if (exe_.empty()) {
            pid_ = fork();
            if (pid_ == 0) {
                close(down[1]);
                close(up[0]);
                close(STDERR_FILENO);  // gumbo's assertion messages
                serve(down[0], up[1]);
                _exit(0);
            }
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addclose(&actions, down[1]);
            posix_spawn_file_actions_addclose(&actions, up[0]);
            std::vector<std::string> env_text = {std::string(kWorkerVariable) + "=1"};
            std::vector<char*> env = {env_text[0].data()};
            for (char** e = environ; *e; ++e) env.push_back(*e);
            env.push_back(nullptr);
            char* argv[] = {exe_.data(), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, exe_.c_str(), &actions, nullptr, argv, env.data()) == 0) pid_ = pid;
            posix_spawn_file_actions_destroy(&actions);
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

    std::string exe_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace orv_fuzz
