#pragma once
// A FIFO asynchronous mutex that owns its value. A task that asks while another holds it is
// suspended (it holds no thread) and the waiters get it in the order in which they asked:
//
//     shell::AsyncMutex<Client> client{Client{}};
//     auto guard = co_await client.lock();
//     guard->request(...);            // exclusive use until `guard` goes
//
// There is no time-out. Releasing hands the mutex straight to the first waiter, so a task
// that asks later cannot overtake one that is already waiting.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace shell {

// The default of AsyncMutex's test seam: nothing happens.
struct NoMutexSeam {
    static void after_check() {}
};

template <typename T, typename Seam = NoMutexSeam>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                m_ = std::exchange(other.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        // Releases before the guard goes; the guard is empty afterwards.
        void unlock() { release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        void release() {
            if (m_ != nullptr) std::exchange(m_, nullptr)->unlock_();
        }
        AsyncMutex* m_;
    };

    template <typename... A>
    explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Suspends until the mutex is ours. Whether it is free and, when it is not, the place in the
    // queue are decided in one critical section, so no task that asks later can come between.
    asio::awaitable<Guard> lock() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(mu_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    asio::post(std::move(handler));
                    return;
                }
                waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
                l.unlock();
                // A test may let other tasks lock and release here, where they find this one queued.
                Seam::after_check();
            },
            asio::use_awaitable);
        co_return Guard(this);
    }

    std::size_t waiting() const {
        std::lock_guard l(mu_);
        return waiters_.size();
    }

private:
    struct WaiterBase {
        virtual ~WaiterBase() = default;
        virtual void resume() = 0;
    };
    template <typename H>
    struct Waiter final : WaiterBase {
        explicit Waiter(H h) : handler(std::move(h)) {}
        void resume() override { asio::post(std::move(handler)); }
        H handler;
    };

    void unlock_() {
        std::unique_ptr<WaiterBase> next;
        {
            std::lock_guard l(mu_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());  // ownership passes on; locked_ stays set
            waiters_.pop_front();
        }
        next->resume();
    }

    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<std::unique_ptr<WaiterBase>> waiters_;
    T value_;
};

}  // namespace shell
