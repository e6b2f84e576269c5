#include "shell/work_queue.h"

#include <cstdio>
#include <stdexcept>

namespace shell {

void WorkQueue::report(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "shell: a queued job failed: %s\n", x.what());
    } catch (...) {
        std::fprintf(stderr, "shell: a queued job failed\n");
    }
}

namespace work {

// Never destroyed: the process ends with its threads waiting, and no job is cut short by a
// destructor that runs while another thread still posts.
WorkQueue& transfers() {
    static WorkQueue* q = new WorkQueue(kTransferThreads);
    return *q;
}

WorkQueue& updates() {
    static WorkQueue* q = new WorkQueue(1);
    return *q;
}

WorkQueue& launches() {
    static WorkQueue* q = new WorkQueue(kLaunchThreads);
    return *q;
}

}  // namespace work
}  // namespace shell
