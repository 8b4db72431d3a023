/*
 * Checks which case Select::Wait reports and what its handler receives, over channels, timers and
 * deadlines. Wait first polls the cases in random order, and only if none is ready and there is no
 * default does it queue on the channels and sleep; the tests reach both paths, using short sleeps
 * in a second thread to make the select block first. Returned numbers follow the order in which
 * cases were added. Many selects carry a long After case, so a missed wake-up shows as a wrong
 * number instead of a hang.
 */
#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Select, ClosedQuitReturnsAtOnce) {
    auto quit = MakeChan<std::monostate>();
    auto never = MakeChan<int>();
    quit->Close();
    bool quitSeen = false;
    auto start = Clock::now();
    int fired = Select()
                    .Recv(never, [](std::optional<int>) { FAIL(); })
                    .Recv(quit, [&](std::optional<std::monostate> v) { quitSeen = !v; })
                    .After(10s)
                    .Wait();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(quitSeen);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Select, DefaultOnlyWhenNothingReady) {
    // One buffer slot lets this thread send without a receiver.
    auto ch = MakeChan<int>(1);
    EXPECT_EQ(Select().Recv(ch).Default().Wait(), 1);
    ch->Send(3);
    int got = 0;
    EXPECT_EQ(Select().Recv(ch, [&](std::optional<int> v) { got = *v; }).Default().Wait(), 0);
    EXPECT_EQ(got, 3);
    // A full channel: the send case cannot fire.
    ch->Send(4);
    EXPECT_EQ(Select().Send(ch, 5).Default().Wait(), 1);
}

TEST(Select, DisabledCasesNeverFire) {
    ChanPtr<int> off;
    Timer noTimer;
    auto start = Clock::now();
    // The null channel and the timer without one still take numbers 0 to 2, which makes the
    // deadline case 3.
    int fired = Select().Recv(off).Send(off, 1).Recv(noTimer).After(20ms).Wait();
    EXPECT_EQ(fired, 3);
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_EQ(Select().Recv(off).Default().Wait(), 1);
}

TEST(Select, SendCases) {
    auto buffered = MakeChan<int>(1);
    bool ok = false;
    EXPECT_EQ(Select().Send(buffered, 1, [&](bool sent) { ok = sent; }).Wait(), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(buffered->Recv(), 1);

    auto closed = MakeChan<int>(1);
    closed->Close();
    // Starts as true, so finding false later proves that the handler ran and was told the value
    // was dropped.
    ok = true;
    EXPECT_EQ(Select().Send(closed, 1, [&](bool sent) { ok = sent; }).Wait(), 0);
    EXPECT_FALSE(ok);

    // A blocked send case completes when a receiver arrives.
    auto rendezvous = MakeChan<int>(0);
    std::jthread receiver([&] {
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(rendezvous->Recv(), 8);
    });
    // The temporary channel lives until the end of the full expression, so it outlives Wait as
    // required. Nobody sends on it, leaving case 1 as the only one that can fire.
    EXPECT_EQ(Select().Recv(MakeChan<int>()).Send(rendezvous, 8).Wait(), 1);
}

TEST(Select, ManyCases) {
    std::vector<ChanPtr<int>> chans;
    for (int i = 0; i < 40; i++) chans.push_back(MakeChan<int>(1));
    auto wait = [&] {
        Select sel;
        for (auto& c : chans) sel.Recv(c);
        // Forty channels plus the deadline make 41 cases, above the 16 that Wait keeps on the
        // stack, so its heap arrays are used.
        return sel.After(2s).Wait();
    };
    chans[33]->Send(1);
    EXPECT_EQ(wait(), 33);
    std::jthread sender([&] {
        std::this_thread::sleep_for(5ms);
        chans[7]->Send(1);
    });
    // Channel 33 was drained by the first call, so this one normally queues on all forty and is
    // woken by the sender.
    EXPECT_EQ(wait(), 7);
}

TEST(Select, NeverPairsWithItself) {
    auto ch = MakeChan<int>(0);
    // Both cases name one unbuffered channel, which Wait locks only once because it removes
    // duplicates. The send must not be matched with the receive of the same select, so the
    // deadline, case 2, fires.
    EXPECT_EQ(Select().Send(ch, 1).Recv(ch).After(20ms).Wait(), 2);
    std::jthread receiver([&] { EXPECT_EQ(ch->Recv(), 1); });
    EXPECT_EQ(Select().Send(ch, 1).Recv(ch).Wait(), 0);
}

TEST(Select, BlockedSelectWokenByLaterSendOrClose) {
    auto a = MakeChan<int>(0);
    auto b = MakeChan<int>(0);
    std::jthread sender([&] {
        std::this_thread::sleep_for(10ms);
        b->Send(2);
        std::this_thread::sleep_for(10ms);
        a->Close();
    });
    int got = 0;
    EXPECT_EQ(Select().Recv(a).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait(), 1);
    EXPECT_EQ(got, 2);
    bool closed = false;
    // b has no further sender, so only the close of a can end this select, whether it comes before
    // or during the wait.
    EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { closed = !v; }).Recv(b).Wait(), 0);
    EXPECT_TRUE(closed);
}

TEST(Select, DeadlineFiresWhenNothingElseDoes) {
    auto never = MakeChan<int>();
    auto start = Clock::now();
    bool timedOut = false;
    // With two pending deadlines Wait sleeps until the earlier, so 20ms wins as case 1 over 1s as
    // case 2.
    EXPECT_EQ(Select().Recv(never).After(20ms, [&] { timedOut = true; }).After(1s).Wait(), 1);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(Clock::now() - start, 20ms);
    // A deadline already in the past fires during the poll, without sleeping.
    EXPECT_EQ(Select().Deadline(Clock::now() - 1s).Recv(never).Wait(), 0);
    // A value sent before the deadline wins over it.
    auto ch = MakeChan<int>(0);
    std::jthread sender([&] { ch->Send(1); });
    EXPECT_EQ(Select().Recv(ch).After(5s).Wait(), 0);
}

TEST(Select, TimerAndTickerCases) {
    Timer t = NewTimer(5ms);
    std::optional<TimePoint> at;
    EXPECT_EQ(Select().Recv(t, [&](std::optional<TimePoint> v) { at = v; }).After(2s).Wait(), 0);
    EXPECT_TRUE(at);
    Ticker tick(5ms);
    EXPECT_EQ(Select().Recv(tick).After(2s).Wait(), 0);
}

TEST(Select, ReadyCasesChosenFairly) {
    auto a = MakeChan<int>(1);
    auto b = MakeChan<int>(1);
    auto c = MakeChan<int>(1);
    constexpr int rounds = 3000;
    int counts[4] = {};
    for (int i = 0; i < rounds; i++) {
        // TrySend does not block on a channel that is still full, so each round refills just the
        // one drained before and all three start ready.
        a->TrySend(0);
        b->TrySend(0);
        c->TrySend(0);
        // The never-ready case in front must not skew the pick among the others.
        counts[Select().Recv(MakeChan<int>()).Recv(a).Recv(b).Recv(c).Wait()]++;
    }
    EXPECT_EQ(counts[0], 0);
    for (int i = 1; i < 4; i++) {
        // Each channel should win about 1000 of 3000 rounds, and 701 to 1299 passes. The standard
        // deviation is near 26, so a fair pick practically never strays that far.
        EXPECT_GT(counts[i], rounds / 3 - rounds / 10) << i;
        EXPECT_LT(counts[i], rounds / 3 + rounds / 10) << i;
    }
}

// Several selectors compete for values on two channels: each value is taken by
// exactly one, none is lost, and all end on the quit signal.
TEST(Select, ManySelectorsLoseNothing) {
    auto a = MakeChan<int>(0);
    auto b = MakeChan<int>(4);
    auto quit = MakeChan<std::monostate>();
    constexpr int each = 2000;
    std::atomic<long> sum{0}, count{0};
    {
        // The jthreads join when this scope ends, so the totals are compared only after the last
        // handler has run.
        std::vector<std::jthread> consumers;
        for (int i = 0; i < 4; i++) {
            consumers.emplace_back([&] {
                for (bool done = false; !done;) {
                    auto take = [&](std::optional<int> v) {
                        // a and b are never closed, so v holds a value each time.
                        sum += *v;
                        count++;
                    };
                    Select().Recv(a, take).Recv(b, take).Recv(quit, [&] { done = true; }).Wait();
                }
            });
        }
        {
            std::vector<std::jthread> producers;
            for (int p = 0; p < 4; p++) {
                producers.emplace_back([&, p] {
                    auto& ch = p % 2 ? a : b;
                    for (int i = 0; i < each; i++) {
                        // Alternate plain sends with send cases racing each other.
                        if (i % 2) {
                            ch->Send(1);
                        } else {
                            // Exactly one of the two sends completes, so each iteration adds a
                            // single value: 4 producers times 2000 gives 8000, and the sum matches
                            // because each value is 1.
                            Select().Send(a, 1).Send(b, 1).Wait();
                        }
                    }
                });
            }
        }
        // Drain what is still buffered before stopping the consumers.
        while (b->Len() > 0) std::this_thread::yield();
        // The producers have joined and b is empty, so no value can be left behind when a consumer
        // picks quit. A closed channel stays ready, so this one call stops all four.
        quit->Close();
    }
    EXPECT_EQ(count, 4 * each);
    EXPECT_EQ(sum, 4 * each);
}

}  // namespace
}  // namespace base
