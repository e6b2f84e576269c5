#pragma once
// The asynchronous runtime: a multi-threaded Asio pool on which command tasks run as C++20
// coroutines. Tasks are spawned detached: nothing waits for them and nothing cancels them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace shell {

// A coroutine task: `shell::Task<int> f() { co_return 1; }`, awaited with `co_await f()`.
// Spawn free functions or capture-less lambdas that take what they need as parameters: a
// lambda's captures live in the lambda object, which is gone by the time the task runs.
template <typename T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    // threads == 0: one per core, at least two.
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();

    // Starts the task on the pool and returns at once. An exception that escapes the task is
    // caught and dropped (commands answer their calls before they end; an unanswered call is
    // rejected when its last handle goes).
    void spawn(Task<void> task);

    // Stops the pool, abandoning queued work, and joins its threads. Must not be called from a
    // pool thread. Idempotent.
    void shutdown();

private:
    std::mutex mu_;
    std::shared_ptr<asio::thread_pool> pool_;
};

}  // namespace shell
