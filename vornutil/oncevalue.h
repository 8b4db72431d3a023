// A value computed on first use and then kept, for wrappers shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace vornutil {

// Publishing the value makes no system call, unlike std::call_once, whose glibc
// implementation wakes possible waiters with a futex call on every first use: at
// one per transaction that is a system call per transaction. Readers that race on
// the first use each compute the value, so `compute` must be pure; one of them
// stores it and the others wait the few instructions that takes.
template <typename T>
class OnceValue {
  public:
    template <typename F>
    const T& Get(F&& compute) const {
        if (state_.load(std::memory_order_acquire) != known) publish(compute());
        return value_;
    }
    // For the owner, before the wrapper is shared.
    void Set(T value) {
        value_ = std::move(value);
        state_.store(known, std::memory_order_release);
    }

  private:
    enum : uint8_t { unknown, writing, known };

    void publish(T value) const {
        uint8_t expected = unknown;
        if (state_.compare_exchange_strong(expected, writing, std::memory_order_acquire)) {
            value_ = std::move(value);
            state_.store(known, std::memory_order_release);
            return;
        }
        while (state_.load(std::memory_order_acquire) != known) std::this_thread::yield();
    }

    mutable std::atomic<uint8_t> state_{unknown};
    mutable T value_{};
};

}  // namespace vornutil
