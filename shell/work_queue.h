#pragma once
// Blocking work off the delivering thread and off the async runtime, on a fixed number of
// threads: jobs start in the order they were posted, at most `threads` at a time, and the rest
// wait their turn. Three queues serve the whole process, kept apart so that slow transfers never
// delay opening a document and the updater's operations, which run one at a time, never hold a
// transfer thread while they wait for each other:
//
//     shell::work::transfers().post([call = std::move(call)]() mutable { ... });

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <utility>

namespace shell {

class WorkQueue {
public:
    explicit WorkQueue(std::size_t threads) : pool_(threads) {}
    // Runs every job already posted, then ends the threads.
    ~WorkQueue() { pool_.join(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // `job` may be move-only. An exception that escapes it is written to standard error.
    template <typename F>
    void post(F&& job) {
        asio::post(pool_, [job = std::forward<F>(job)]() mutable {
            try {
                job();
            } catch (...) {
                report(std::current_exception());
            }
        });
    }

private:
    static void report(std::exception_ptr e);
    asio::thread_pool pool_;
};

namespace work {

inline constexpr std::size_t kTransferThreads = 4;
inline constexpr std::size_t kLaunchThreads = 2;

// HTTP uploads and downloads.
WorkQueue& transfers();
// The updater's operations, one at a time, in order.
WorkQueue& updates();
// Handing documents and URIs to the desktop, and the D-Bus calls that go with it.
WorkQueue& launches();

}  // namespace work
}  // namespace shell
