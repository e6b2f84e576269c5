#include "shell/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/runtime.h"

namespace {

using namespace std::chrono_literals;

// One pool thread: if a waiter held its thread, the holder (which sleeps on a timer) could
// never resume and release, and nothing would finish.
TEST(AsyncMutex, TenWaitersGetItInTheOrderTheyAskedWithoutHoldingAThread) {
    asio::thread_pool pool(1);
    shell::AsyncMutex<std::vector<int>> m;
    std::promise<void> holder_has_it, all_done;
    std::atomic<int> finished{0};

    asio::co_spawn(
        pool,
        [&]() -> shell::Task<void> {
            auto g = co_await m.lock();
            holder_has_it.set_value();
            asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            g->push_back(0);
        },
        asio::detached);
    holder_has_it.get_future().wait();

    for (int i = 1; i <= 10; ++i) {
        asio::co_spawn(
            pool,
            [&, i]() -> shell::Task<void> {
                auto g = co_await m.lock();
                g->push_back(i);
                if (++finished == 10) all_done.set_value();
            },
            asio::detached);
    }
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    pool.join();

    std::promise<std::vector<int>> seen;
    asio::thread_pool check(1);
    asio::co_spawn(
        check, [&]() -> shell::Task<void> { seen.set_value(*co_await m.lock()); }, asio::detached);
    EXPECT_EQ(seen.get_future().get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    check.join();
}

// Runs a hook once, where a lock() that found the mutex held has let go of the mutex's inner
// lock and not yet suspended.
struct GapSeam {
    static inline std::function<void()> hook;
    static void after_check() {
        if (auto h = std::exchange(hook, nullptr)) h();
    }
};

// Task A finds the mutex held. In that gap the holder lets go and task B asks: B asked later and
// must not get the mutex before A.
TEST(AsyncMutex, ATaskThatAsksInTheGapAfterTheCheckDoesNotOvertake) {
    using Mutex = shell::AsyncMutex<std::vector<char>, GapSeam>;
    asio::thread_pool pool(2);
    Mutex m;
    std::optional<Mutex::Guard> holder;
    std::promise<void> held, both_done;
    std::atomic<int> finished{0};
    std::atomic<bool> b_has_it{false};

    asio::co_spawn(
        pool,
        [&]() -> shell::Task<void> {
            holder.emplace(co_await m.lock());
            held.set_value();
        },
        asio::detached);
    held.get_future().wait();

    auto take = [&](char who) {
        return [&, who]() -> shell::Task<void> {
            auto g = co_await m.lock();
            if (who == 'B') b_has_it = true;
            g->push_back(who);
            if (++finished == 2) both_done.set_value();
        };
    };
    GapSeam::hook = [&] {
        holder.reset();
        asio::co_spawn(pool, take('B'), asio::detached);
        // Until B has the mutex or waits for it.
        for (int i = 0; i < 5000 && !b_has_it && m.waiting() == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
    };
    asio::co_spawn(pool, take('A'), asio::detached);
    ASSERT_EQ(both_done.get_future().wait_for(10s), std::future_status::ready);
    pool.join();
    GapSeam::hook = nullptr;

    std::promise<std::vector<char>> seen;
    asio::thread_pool check(1);
    asio::co_spawn(
        check, [&]() -> shell::Task<void> { seen.set_value(*co_await m.lock()); }, asio::detached);
    EXPECT_EQ(seen.get_future().get(), (std::vector<char>{'A', 'B'}));
    check.join();
}

struct Shared {
    shell::AsyncMutex<int> m{0};
    std::atomic<int> inside{0}, overlaps{0};
};

// A free coroutine: a lambda's captures would die with the lambda before the task runs.
shell::Task<void> hold(Shared* s, int i) {
    auto g = co_await s->m.lock();
    if (s->inside.fetch_add(1) != 0) ++s->overlaps;
    ++*g;
    if (i % 3 == 0) {  // a holder that suspends while it holds
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    s->inside.fetch_sub(1);
    if (i % 5 == 0) throw std::runtime_error("a failing holder still releases");
}

shell::Task<void> wait_for_count(Shared* s, int want, std::promise<int>* out) {
    for (;;) {
        {
            auto g = co_await s->m.lock();
            if (*g == want) {
                out->set_value(*g);
                co_return;
            }
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

// Many tasks on many threads: never two holders at once, and every one gets its turn.
TEST(AsyncMutex, ExcludesAcrossThreadsAndReleasesOnEveryPath) {
    shell::Runtime rt(4);
    Shared s;
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) rt.spawn(hold(&s, i));
    std::promise<int> total;
    rt.spawn(wait_for_count(&s, kTasks, &total));
    auto f = total.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), kTasks);
    EXPECT_EQ(s.overlaps.load(), 0);
    rt.shutdown();
}

}  // namespace
