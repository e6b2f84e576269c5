/*
 * Owns the thread pool that command coroutines run on, guarded by mu_. shutdown moves the pool
 * out. After that, spawn drops its task and a second shutdown returns at once. spawn and shutdown
 * copy or take the pointer under the lock and use the pool outside it, so a join never holds mu_.
 */
#include "shell/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>

namespace shell {

Runtime::Runtime(std::size_t threads) {
    // hardware_concurrency may report 0, and the floor of two still gives two threads.
    if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    pool_ = std::make_shared<asio::thread_pool>(threads);
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() {
    std::lock_guard l(mu_);
    return pool_->get_executor();
}

void Runtime::spawn(Task<void> task) {
    std::shared_ptr<asio::thread_pool> pool;
    {
        std::lock_guard l(mu_);
        pool = pool_;
    }
    if (!pool) return;  // shut down: the task frame goes, and with it any call it held
    asio::co_spawn(pool->get_executor(), std::move(task), [](std::exception_ptr) {});
}

void Runtime::shutdown() {
    std::shared_ptr<asio::thread_pool> pool;
    {
        std::lock_guard l(mu_);
        pool = std::move(pool_);
    }
    if (!pool) return;
    pool->stop();
    pool->join();
}

}  // namespace shell
