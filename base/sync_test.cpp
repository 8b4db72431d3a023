/*
 * Checks WaitGroup and Semaphore with real threads and short sleeps. The assertions hold for any
 * thread schedule: they test final counts and upper bounds, not exact timing.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForAll) {
    WaitGroup wg;
    wg.Wait();  // zero: returns at once
    std::atomic<int> done{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; i++) {
        // Counted before the thread starts; otherwise Wait could see zero while tasks were still
        // to come.
        wg.Add();
        ts.emplace_back([&] {
            std::this_thread::sleep_for(5ms);
            done++;
            wg.Done();
        });
    }
    wg.Wait();
    EXPECT_EQ(done, 8);
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
    // This style runs the death test in a freshly started process, which does not depend on the
    // state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WaitGroup wg;
            wg.Done();
        },
        "assertion failed: negative WaitGroup counter");
}

TEST(Semaphore, BoundsConcurrency) {
    Semaphore sem(3);
    std::atomic<int> running{0}, peak{0};
    {
        // The inner scope joins all the threads before peak is read.
        std::vector<std::jthread> ts;
        for (int i = 0; i < 12; i++) {
            ts.emplace_back([&] {
                SemaphoreGuard g(sem);
                int now = ++running;
                // Raises peak to now without a lock. A failed exchange reloads p, and the loop
                // ends once peak is at least now.
                for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
                }
                std::this_thread::sleep_for(3ms);
                running--;
            });
        }
    }
    EXPECT_LE(peak, 3);
    EXPECT_GE(peak, 1);
}

TEST(Semaphore, TryAcquire) {
    Semaphore sem(1);
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_FALSE(sem.TryAcquire());
    sem.Release();
    EXPECT_TRUE(sem.TryAcquire());
    Semaphore none(0);
    EXPECT_FALSE(none.TryAcquire());
}

}  // namespace
}  // namespace base
