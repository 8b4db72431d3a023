// Timers on one shared timer thread: a Timer delivers its fire time once on its
// channel, a Ticker every period, and AfterFunc runs a function on its own task.
// No timer holds a thread while it waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/chan.h"

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

namespace internal {
struct TimerState;

// Clock::now() + d, held within about a century either way so that a huge or
// odd wait cannot overflow the clock's arithmetic.
template <class Rep, class Period>
TimePoint DeadlineIn(std::chrono::duration<Rep, Period> d) {
    constexpr double limitSeconds = 3e9;
    const double s = std::chrono::duration<double>(d).count();
    const TimePoint now = Clock::now();
    if (s >= limitSeconds) return now + std::chrono::seconds(3'000'000'000LL);
    if (s <= -limitSeconds) return now - std::chrono::seconds(3'000'000'000LL);
    if (s != s) return now;  // NaN
    return now + std::chrono::ceil<Duration>(d);
}
}  // namespace internal

// A one-shot timer, shared by copy: all copies are the same timer. After Stop or
// Reset returns, no value of the earlier schedule is received from C(). A timer
// nobody stops still fires once and is then gone.
class Timer {
public:
    // No timer: C() is null, Stop and Reset do nothing and return false.
    Timer() = default;

    // Receives the fire time once (capacity 1). Null for an AfterFunc timer.
    const ChanPtr<TimePoint>& C() const;

    // Cancels the pending fire. True when this prevented a fire, or a fire time
    // that was not yet received; false when it had fired (and been received or
    // its function started) or was stopped already.
    bool Stop();

    // Schedules the timer to fire after d from now, as if stopped first; returns
    // what Stop would have.
    bool Reset(Duration d);

private:
    std::shared_ptr<internal::TimerState> s_;
    friend Timer NewTimer(Duration d);
    friend Timer AfterFunc(Duration d, std::function<void()> f);
};

// A timer that sends the fire time on C() after d (at once when d <= 0).
Timer NewTimer(Duration d);

// Runs f on a task of its own after d, unless stopped first. The returned timer
// may be dropped; f still runs.
Timer AfterFunc(Duration d, std::function<void()> f);

// Sends the tick time on C() every period until stopped or destroyed. A reader
// that falls behind misses ticks rather than queueing them (capacity 1). A period
// that is not positive never ticks.
class Ticker {
public:
    explicit Ticker(Duration period);
    ~Ticker();
    Ticker(Ticker&&) noexcept = default;
    Ticker& operator=(Ticker&& other) noexcept;
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    const ChanPtr<TimePoint>& C() const;

    // No tick is received after Stop returns.
    void Stop();

    // Restarts ticking with a new period from now.
    void Reset(Duration period);

private:
    std::shared_ptr<internal::TimerState> s_;
};

}  // namespace base
