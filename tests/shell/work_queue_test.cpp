// The bounded work queue: jobs start in the order posted, never more at once than its threads,
// and the rest wait their turn.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/work_queue.h"

namespace {

// Jobs that hold their thread until let go, one a permit, and what was seen of them.
class Gate {
public:
    void enter(int id) {
        std::unique_lock l(mu_);
        started_.push_back(id);
        max_running_ = std::max(max_running_, ++running_);
        cv_.notify_all();
        cv_.wait(l, [&] { return permits_ > 0; });
        --permits_;
        --running_;
    }
    void let_go(int n) {
        std::lock_guard l(mu_);
        permits_ += n;
        cv_.notify_all();
    }
    // Waits until `n` jobs have started (or a while has passed).
    std::vector<int> started(std::size_t n) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return started_.size() >= n; });
        return started_;
    }
    int max_running() {
        std::lock_guard l(mu_);
        return max_running_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> started_;
    int running_ = 0, max_running_ = 0, permits_ = 0;
};

TEST(WorkQueue, RunsAtMostItsThreadsAtOnceAndTheRestInOrder) {
    Gate gate;
    {
        shell::WorkQueue q(3);
        for (int i = 0; i < 10; ++i) q.post([&gate, i] { gate.enter(i); });
        const auto first = gate.started(3);
        EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{0, 1, 2}));
        // Three hold the threads and the other seven wait; each thread let go takes the next.
        for (std::size_t next = 3; next < 10; ++next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(gate.started(next).size(), next);
            gate.let_go(1);
            const auto now = gate.started(next + 1);
            ASSERT_EQ(now.size(), next + 1);
            EXPECT_EQ(now.back(), static_cast<int>(next));
        }
        gate.let_go(3);
    }  // the destructor waits for every job
    EXPECT_EQ(gate.max_running(), 3);
}

TEST(WorkQueue, TakesMoveOnlyJobsAndSurvivesOneThatThrows) {
    std::vector<int> done;
    {
        shell::WorkQueue q(1);
        q.post([] { throw std::runtime_error("boom"); });
        auto value = std::make_unique<int>(7);
        q.post([&done, value = std::move(value)] { done.push_back(*value); });
    }
    EXPECT_EQ(done, std::vector<int>{7});
}

}  // namespace
