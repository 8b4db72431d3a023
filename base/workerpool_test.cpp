#include "base/workerpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/select.h"

namespace base {
namespace {

TEST(WorkerPool, SharedSizedFromCpus) {
    EXPECT_EQ(WorkerPool::Shared().Size(),
              std::max<size_t>(1, std::thread::hardware_concurrency()));
    EXPECT_EQ(WorkerPool(0).Size(), 1u);
}

TEST(WorkerPool, BatchRunsEveryTask) {
    WorkerPool pool(4);
    std::atomic<int> sum{0};
    Batch b(pool);
    for (int i = 1; i <= 1000; i++) b.Submit([&sum, i] { sum += i; });
    b.Wait();
    EXPECT_EQ(sum, 500500);
    // The batch can be used again after a wait.
    b.Submit([&] { sum = 0; });
    b.Wait();
    EXPECT_EQ(sum, 0);
}

// Submitted tasks start without the caller waiting on the batch, even when the
// caller first waits for their results some other way.
TEST(WorkerPool, TasksRunBeforeWait) {
    WorkerPool pool(4);
    for (int round = 0; round < 50; round++) {
        auto results = MakeChan<int>(16);
        Batch b(pool);
        for (int i = 0; i < 16; i++) b.Submit([results, i] { results->Send(i); });
        int sum = 0;
        for (int i = 0; i < 16; i++) {
            bool got = false;
            Select()
                .Recv(results,
                      [&](std::optional<int> v) {
                          sum += *v;
                          got = true;
                      })
                .After(std::chrono::seconds(5))
                .Wait();
            ASSERT_TRUE(got) << "round " << round << ", result " << i;
        }
        EXPECT_EQ(sum, 120);
        b.Wait();
    }
}

// A batch of as many tasks as workers runs on all of them at once: each task
// waits until every other has started.
TEST(WorkerPool, EveryWorkerJoinsABatch) {
    for (size_t workers : {2, 4, 8}) {
        WorkerPool pool(workers);
        std::atomic<size_t> started{0};
        std::atomic<bool> timedOut{false};
        Batch b(pool);
        for (size_t i = 0; i < workers; i++) {
            b.Submit([&] {
                started++;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (started.load() < workers) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        timedOut = true;
                        return;
                    }
                    std::this_thread::yield();
                }
            });
        }
        b.Wait();
        EXPECT_FALSE(timedOut) << workers;
    }
}

// Copies submitted at once reach every worker together, whether the workers have
// just finished the last batch or have slept for a while since.
TEST(WorkerPool, CopiesReachEveryWorkerTogether) {
    for (size_t workers : {2, 4, 8}) {
        WorkerPool pool(workers);
        for (int round = 0; round < 6; round++) {
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::atomic<size_t> started{0};
            std::atomic<bool> timedOut{false};
            Batch b(pool);
            b.SubmitCopies(workers, [&] {
                started++;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (started.load() < workers) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        timedOut = true;
                        return;
                    }
                    std::this_thread::yield();
                }
            });
            b.Wait();
            EXPECT_FALSE(timedOut) << workers << " workers, round " << round;
            EXPECT_EQ(started, workers);
        }
        Batch none(pool);
        none.SubmitCopies(0, [] { FAIL() << "no copy was asked for"; });
        none.Wait();
    }
}

// Copies handed off run once each and reach the workers without the caller
// waiting, whatever the count; a Wait returns only once every copy has finished,
// those the hand-off submitted after the caller went on included.
TEST(WorkerPool, HandedOffCopiesRunOnceEachBeforeWaitReturns) {
    for (size_t workers : {1, 4}) {
        WorkerPool pool(workers);
        for (size_t copies : {0, 1, 2, 3, 16, 200}) {
            std::atomic<size_t> started{0}, finished{0};
            auto results = MakeChan<int>(copies);
            Batch b(pool);
            b.HandOffCopies(copies, [&, results] {
                started++;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                finished++;
                results->Send(1);
            });
            // The caller takes no copy before its Wait: the hand-off alone spreads them.
            for (size_t i = 0; i < copies; i++) {
                bool got = false;
                Select()
                    .Recv(results, [&](std::optional<int>) { got = true; })
                    .After(std::chrono::seconds(20))
                    .Wait();
                ASSERT_TRUE(got) << workers << " workers, " << copies << " copies, result " << i;
            }
            b.Wait();
            EXPECT_EQ(finished, copies) << workers << " workers";
            EXPECT_EQ(started, copies) << workers << " workers";
        }
    }
    // Waited for at once, and from inside a task of a one-worker pool, where the
    // waiting thread must run the hand-off and its copies itself.
    WorkerPool one(1);
    std::atomic<int> ran{0};
    Batch outer(one);
    outer.Submit([&] {
        Batch inner(one);
        inner.HandOffCopies(5, [&] { ran++; });
        inner.Wait();
        EXPECT_EQ(ran, 5);
    });
    outer.Wait();
    EXPECT_EQ(ran, 5);
}

TEST(WorkerPool, HandedOffCopyThatThrowsIsRethrownOnce) {
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    Batch b(pool);
    b.HandOffCopies(10, [&] {
        if (ran++ == 4) throw std::runtime_error("copy 5");
    });
    EXPECT_THROW(b.Wait(), std::runtime_error);
    EXPECT_EQ(ran, 10);
    b.Wait();
}

// The batch and its pool going away with a hand-off still queued: behind a busy
// worker (so the hand-off is not even taken yet) and with idle workers.
TEST(WorkerPool, HandOffPendingAtShutdownRunsEveryCopy) {
    for (bool busy : {true, false}) {
        std::atomic<int> ran{0};
        std::atomic<bool> go{false};
        {
            WorkerPool pool(busy ? 1 : 3);
            Batch gate(pool);
            if (busy) {
                std::atomic<bool> holding{false};
                gate.Submit([&] {
                    holding = true;
                    while (!go) std::this_thread::yield();
                });
                while (!holding) std::this_thread::yield();
            }
            Batch b(pool);
            b.HandOffCopies(12, [&] { ran++; });
            go = true;
        }
        EXPECT_EQ(ran, 12) << (busy ? "busy" : "idle");
    }
}

TEST(WorkerPool, NestedBatchesDoNotDeadlock) {
    WorkerPool pool(2);
    std::atomic<int> leaves{0};
    Batch outer(pool);
    for (int i = 0; i < 8; i++) {
        outer.Submit([&] {
            Batch inner(pool);
            for (int j = 0; j < 8; j++) inner.Submit([&] { leaves++; });
            inner.Wait();
        });
    }
    outer.Wait();
    EXPECT_EQ(leaves, 64);
}

TEST(WorkerPool, WaitRethrowsAfterAllFinish) {
    WorkerPool pool(2);
    std::atomic<int> ran{0};
    Batch b(pool);
    for (int i = 0; i < 20; i++) {
        b.Submit([&, i] {
            ran++;
            if (i == 5) throw std::runtime_error("task 5");
        });
    }
    EXPECT_THROW(b.Wait(), std::runtime_error);
    EXPECT_EQ(ran, 20);
    b.Wait();  // the error was reported once
}

TEST(WorkerPool, DestructorRunsQueuedTasks) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(1);
        Batch b(pool);
        for (int i = 0; i < 50; i++) b.Submit([&] { ran++; });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace base
