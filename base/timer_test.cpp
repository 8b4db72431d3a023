#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Empty when nothing arrives within d.
std::optional<TimePoint> recvWithin(const ChanPtr<TimePoint>& c, Duration d) {
    std::optional<TimePoint> got;
    Select().Recv(c, [&](std::optional<TimePoint> v) { got = v; }).After(d).Wait();
    return got;
}

TEST(Timer, FiresInDeadlineOrder) {
    // Each function runs on a task of its own, so under load the order in which they
    // report is not the order in which they fired; what must hold is that none runs
    // before its deadline and all of them run.
    auto done = MakeChan<std::pair<int, TimePoint>>(8);
    const Duration delays[] = {60ms, 15ms, 45ms, 0ms, 30ms};
    const TimePoint start = Clock::now();
    std::vector<Timer> timers;
    for (int i = 0; i < 5; i++)
        timers.push_back(AfterFunc(delays[i], [done, i] { done->Send({i, Clock::now()}); }));
    std::vector<bool> seen(5, false);
    for (int i = 0; i < 5; i++) {
        auto [idx, at] = *done->Recv();
        EXPECT_FALSE(seen[idx]);
        seen[idx] = true;
        EXPECT_GE(at - start, delays[idx]) << "timer " << idx << " fired early";
    }

    // Channel timers carry the time the timer thread fired them, so their order shows.
    std::vector<Timer> chanTimers;
    for (Duration d : {30ms, 10ms, 20ms}) chanTimers.push_back(NewTimer(d));
    TimePoint t1 = *chanTimers[1].C()->Recv();
    TimePoint t2 = *chanTimers[2].C()->Recv();
    TimePoint t0 = *chanTimers[0].C()->Recv();
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, t0);
}

TEST(Timer, StopPreventsFire) {
    std::atomic<bool> ran{false};
    Timer f = AfterFunc(30ms, [&] { ran = true; });
    EXPECT_TRUE(f.Stop());
    EXPECT_FALSE(f.Stop());  // already stopped

    Timer t = NewTimer(20ms);
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(recvWithin(t.C(), 50ms));
    EXPECT_FALSE(ran);

    // Fired but not yet received: Stop still prevents the receive.
    Timer late = NewTimer(0ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(late.Stop());
    EXPECT_FALSE(late.C()->TryRecv());

    // Fired and received: nothing left to prevent.
    Timer done = NewTimer(0ms);
    EXPECT_TRUE(done.C()->Recv());
    EXPECT_FALSE(done.Stop());

    // Waits too long for the clock's arithmetic are held to about a century.
    Timer far = NewTimer(Duration::max());
    EXPECT_TRUE(far.Stop());
    EXPECT_EQ(Select().Recv(far).After(std::chrono::hours::max()).Default().Wait(), 2);
    EXPECT_EQ(Select().After(-std::chrono::hours::max()).Wait(), 0);

    EXPECT_FALSE(Timer().Stop());
    EXPECT_FALSE(Timer().Reset(1ms));
}

TEST(Timer, AfterFuncStopAfterRunReturnsFalse) {
    WaitGroup wg;
    wg.Add();
    Timer f = AfterFunc(1ms, [&] { wg.Done(); });
    wg.Wait();
    EXPECT_FALSE(f.Stop());
}

TEST(Timer, ResetRearms) {
    Timer t = NewTimer(1h);
    auto start = Clock::now();
    EXPECT_TRUE(t.Reset(10ms));
    ASSERT_TRUE(recvWithin(t.C(), 2s));
    EXPECT_GE(Clock::now() - start, 10ms);
    EXPECT_FALSE(t.Reset(5ms));  // it had fired and been received
    EXPECT_TRUE(recvWithin(t.C(), 2s));

    // Reset only after the first run, or it would replace that run instead of adding one.
    auto ran = MakeChan<TimePoint>(2);
    Timer f = AfterFunc(1ms, [ran] { ran->Send(Clock::now()); });
    ASSERT_TRUE(recvWithin(ran, 10s));
    f.Reset(1ms);  // runs again
    ASSERT_TRUE(recvWithin(ran, 10s));
}

TEST(Ticker, TicksUntilStopped) {
    Ticker tick(5ms);
    TimePoint prev{};
    for (int i = 0; i < 3; i++) {
        auto at = recvWithin(tick.C(), 2s);
        ASSERT_TRUE(at);
        EXPECT_GT(*at, prev);
        prev = *at;
    }
    tick.Stop();
    EXPECT_FALSE(recvWithin(tick.C(), 30ms));

    tick.Reset(5ms);
    EXPECT_TRUE(recvWithin(tick.C(), 2s));

    Ticker never(0ms);
    EXPECT_FALSE(recvWithin(never.C(), 20ms));
}

}  // namespace
}  // namespace base
