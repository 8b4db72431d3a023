/*
 * Checks channels in buffered and rendezvous form: order, closing, move-only values and many
 * threads at once. Threads are std::jthread objects, whose destructors join, so the inner scopes
 * decide when all the work is done and the counters can be read. Sleeps only make blocking likely;
 * the expected results hold for other timings too.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedFifoAndTry) {
    auto ch = MakeChan<int>(3);
    EXPECT_EQ(ch->Cap(), 3u);
    EXPECT_FALSE(ch->TryRecv());
    EXPECT_TRUE(ch->TrySend(1));
    EXPECT_TRUE(ch->Send(2));
    EXPECT_TRUE(ch->TrySend(3));
    EXPECT_FALSE(ch->TrySend(4));  // full
    EXPECT_EQ(ch->Len(), 3u);
    EXPECT_EQ(ch->Recv(), 1);
    EXPECT_EQ(ch->TryRecv(), 2);
    EXPECT_EQ(ch->Recv(), 3);
    EXPECT_EQ(ch->Len(), 0u);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
    auto ch = MakeChan<int>(2);
    ch->Send(7);
    ch->Close();
    ch->Close();  // idempotent
    EXPECT_TRUE(ch->Closed());
    EXPECT_FALSE(ch->Send(8));
    EXPECT_FALSE(ch->TrySend(8));
    // Closing stops new sends but keeps the buffered 7; only after it is taken do receives come
    // back empty.
    EXPECT_EQ(ch->Recv(), 7);
    EXPECT_EQ(ch->Recv(), std::nullopt);
    EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(Chan, MoveOnlyValues) {
    auto ch = MakeChan<std::unique_ptr<int>>(0);
    // Either side may arrive first; in both cases the pointer has to be moved through, since it
    // can't be copied.
    std::jthread t([&] { ch->Send(std::make_unique<int>(5)); });
    auto v = ch->Recv();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 5);
}

TEST(Chan, CloseWakesEveryWaiter) {
    auto empty = MakeChan<int>(0);
    auto full = MakeChan<int>(1);
    // Fills the single slot. Nobody receives from this channel, so its eight senders can finish
    // only through Close.
    full->Send(0);
    std::atomic<int> recvClosed{0}, sendFailed{0};
    {
        // Leaving this scope joins all 24 threads before the counters are compared.
        std::vector<std::jthread> ts;
        for (int i = 0; i < 8; i++) {
            ts.emplace_back([&] {
                if (!empty->Recv()) recvClosed++;
            });
            ts.emplace_back([&] {
                if (!empty->Send(1)) sendFailed++;
            });
            ts.emplace_back([&] {
                if (!full->Send(1)) sendFailed++;
            });
        }
        std::this_thread::sleep_for(20ms);
        // Receivers and senders on the rendezvous channel may have paired up.
        empty->Close();
        full->Close();
    }
    // Every receiver either paired with a sender or saw the close, and every
    // sender on the full channel failed.
    int paired = 8 - recvClosed;
    // Unpaired senders on the rendezvous channel equal the unpaired receivers, and the 8 on the
    // full channel fail too. With 5 pairs, recvClosed is 3 and sendFailed is 8 + 3 = 11.
    EXPECT_EQ(sendFailed, 8 + (8 - paired));
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
    auto ch = MakeChan<int>(0);
    EXPECT_FALSE(ch->TrySend(1));  // nobody receiving
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        ch->Send(42);
        sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent);
    // A waiting sender keeps its value in its own frame, so the buffer length stays 0.
    EXPECT_EQ(ch->Len(), 0u);
    EXPECT_EQ(ch->Recv(), 42);
    // Recv can return before the sender thread stores true, so the join must come before the
    // check.
    sender.join();
    EXPECT_TRUE(sent);

    // TrySend succeeds exactly when a receiver is waiting.
    std::jthread receiver([&] { EXPECT_EQ(ch->Recv(), 9); });
    bool ok = false;
    // The receiver may not be waiting yet, so the send is retried up to 1000 times, 1 ms apart.
    for (int i = 0; i < 1000 && !ok; i++) {
        ok = ch->TrySend(9);
        if (!ok) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ok);
}

TEST(Chan, ManyProducersConsumersLoseNothing) {
    for (size_t cap : {0u, 1u, 16u}) {
        auto ch = MakeChan<int>(cap);
        constexpr int producers = 4, consumers = 4, each = 2000;
        std::atomic<long> sum{0}, count{0};
        {
            std::vector<std::jthread> cs;
            for (int i = 0; i < consumers; i++) {
                cs.emplace_back([&] {
                    while (auto v = ch->Recv()) {
                        sum += *v;
                        count++;
                    }
                });
            }
            {
                // This inner scope joins the producers before Close, which would otherwise make
                // their pending sends fail. Consumers then drain what is left, get an empty value
                // and leave their loops.
                std::vector<std::jthread> ps;
                for (int p = 0; p < producers; p++) {
                    ps.emplace_back([&, p] {
                        for (int i = 0; i < each; i++) ASSERT_TRUE(ch->Send(p * each + i));
                    });
                }
            }
            ch->Close();
        }
        const long n = producers * each;
        EXPECT_EQ(count, n) << "capacity " << cap;
        // The producers send each number from 0 to 7999 once, so the sum is 8000 * 7999 / 2 =
        // 31996000; a lost value would lower the count.
        EXPECT_EQ(sum, n * (n - 1) / 2) << "capacity " << cap;
    }
}

}  // namespace
}  // namespace base
