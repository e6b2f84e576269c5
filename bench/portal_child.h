#pragma once
// The fake portal in a child process, so that its copies of what it serves do not count in a
// benchmark's memory figures. The child lives until the object is destroyed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fake_portal/fake_portal.h"

namespace bench {

class PortalChild {
public:
    // `serve` registers the portal's pages, in the child.
    explicit PortalChild(const std::function<void(fake_portal::FakePortal&)>& serve) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            fake_portal::FakePortal portal;
            serve(portal);
            const std::string& o = portal.origin();
            if (write(fds[1], o.data(), o.size()) != static_cast<ssize_t>(o.size())) _exit(1);
            close(fds[1]);
            pause();  // until the parent ends it
            _exit(0);
        }
        close(fds[1]);
        char buf[128];
        const ssize_t n = pid_ > 0 ? read(fds[0], buf, sizeof buf) : -1;
        close(fds[0]);
        if (n > 0) origin_.assign(buf, static_cast<std::size_t>(n));
    }
    PortalChild(const PortalChild&) = delete;
    PortalChild& operator=(const PortalChild&) = delete;
    ~PortalChild() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    bool started() const { return pid_ > 0 && !origin_.empty(); }
    // "http://127.0.0.1:<port>"
    const std::string& origin() const { return origin_; }

private:
    pid_t pid_ = -1;
    std::string origin_;
};

}  // namespace bench
