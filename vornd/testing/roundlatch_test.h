// The fan-out benchmarks' round latch.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>

namespace vornd::testing {

// Counts down the messages of a round; the reader of the last one wakes the waiter.
struct roundLatch {
    std::atomic<int64_t> left{0};
    std::binary_semaphore done{0};
    void arm(int64_t n) { left.store(n, std::memory_order_relaxed); }
    void got() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.release();
    }
};

}  // namespace vornd::testing
