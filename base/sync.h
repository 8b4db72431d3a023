// WaitGroup waits for a set of tasks to finish; Semaphore bounds how many tasks
// do a kind of work at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace base {

// Add before starting each task, Done when it ends, Wait for the count to reach
// zero. A count below zero is a broken invariant and aborts.
class WaitGroup {
public:
    WaitGroup() = default;
    WaitGroup(const WaitGroup&) = delete;
    WaitGroup& operator=(const WaitGroup&) = delete;

    void Add(int64_t delta = 1) {
        std::lock_guard lk(mu_);
        count_ += delta;
        if (count_ < 0) {
            std::fputs("assertion failed: negative WaitGroup counter\n", stderr);
            std::abort();
        }
        if (count_ == 0) cv_.notify_all();
    }
    void Done() { Add(-1); }
    void Wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

// A counting semaphore with a run-time count of permits.
class Semaphore {
public:
    explicit Semaphore(int64_t permits) : free_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until a permit is free and takes it.
    void Acquire() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return free_ > 0; });
        free_--;
    }
    // Takes a permit only when one is free now.
    bool TryAcquire() {
        std::lock_guard lk(mu_);
        if (free_ <= 0) return false;
        free_--;
        return true;
    }
    void Release() {
        std::lock_guard lk(mu_);
        free_++;
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t free_;
};

// Holds one permit of a Semaphore for its lifetime.
class SemaphoreGuard {
public:
    explicit SemaphoreGuard(Semaphore& s) : s_(s) { s_.Acquire(); }
    ~SemaphoreGuard() { s_.Release(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

private:
    Semaphore& s_;
};

}  // namespace base
