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
