/*
 * Checks that run_on_context_thread runs a closure on a thread other than the caller's, with an 8
 * MiB stack and the name "context-create". It also checks that a thrown exception's message comes
 * back as a panic, and that a failed thread start comes back as a spawn error that carries the
 * system's text.
 */
#include "context_thread.h"

#include <pthread.h>

#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using orvanta::run_on_context_thread;

TEST(ContextThread, RunsWorkOnANamedThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    char name[16] = {};
    bool same_thread = true;
    const pthread_t caller = pthread_self();
    const auto outcome = run_on_context_thread([&] {
        same_thread = pthread_equal(pthread_self(), caller) != 0;
        pthread_attr_t attr;
        // ASSERT_EQ inside the closure returns only from the closure, so on failure stack stays 0
        // and name stays empty, and the checks below then fail.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    EXPECT_FALSE(outcome.spawn_error);
    EXPECT_FALSE(outcome.panic);
    EXPECT_FALSE(same_thread);
    // 8388608 is 8 × 1024 × 1024 bytes.
    EXPECT_EQ(stack, std::size_t{8388608});
    EXPECT_STREQ(name, "context-create");
}

TEST(ContextThread, ReportsAnExceptionAsAPanicAndASpawnFailureWithTheSystemText) {
    const auto panicked = run_on_context_thread([] { throw std::runtime_error("invalid URL: relative URL without a base"); });
    ASSERT_TRUE(panicked.panic);
    EXPECT_EQ(*panicked.panic, "invalid URL: relative URL without a base");
    EXPECT_FALSE(panicked.spawn_error);

    bool ran = false;
    // The test expects a stack of SIZE_MAX / 2 bytes to make the thread start fail before the
    // closure runs, so ran must stay false.
    const auto unspawned = run_on_context_thread([&] { ran = true; }, SIZE_MAX / 2);
    ASSERT_TRUE(unspawned.spawn_error);
    EXPECT_NE(unspawned.spawn_error->find("(os error "), std::string::npos) << *unspawned.spawn_error;
    EXPECT_FALSE(ran);
}

}  // namespace
