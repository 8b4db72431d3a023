// A fixed set of worker threads for CPU-heavy fan-out, and Batch, a group of
// tasks submitted to it that the caller waits for together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

namespace internal {
struct BatchState;
}

class WorkerPool {
  public:
    // threads == 0 means one.
    explicit WorkerPool(size_t threads);
    // Runs the tasks still queued, then joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t Size() const { return workers_.size(); }
    // Tasks of every batch that no thread has taken yet, as last seen: a hint for
    // work that should step back while other work waits.
    size_t Unclaimed() const { return unclaimedSeen_.load(std::memory_order_relaxed); }

    // The process-wide pool, one worker per CPU, made on first use.
    static WorkerPool& Shared();

  private:
    friend class Batch;
    void submit(const std::shared_ptr<internal::BatchState>& b, std::function<void()> task,
                size_t copies);
    void handOff(const std::shared_ptr<internal::BatchState>& b, std::function<void()> task,
                 size_t copies);
    void wait(internal::BatchState& b);
    void work();
    bool wakeOneLocked();

    std::mutex mu_;
    std::condition_variable cv_;
    // Batches with tasks not yet started, each once; the tasks sit in their
    // batch, where a waiting caller may take them first.
    std::deque<std::shared_ptr<internal::BatchState>> queue_;
    size_t sleeping_ = 0;
    size_t waking_ = 0;                     // notified sleepers not yet running
    size_t unclaimed_ = 0;                  // queued tasks no thread has taken yet
    std::atomic<size_t> unclaimedSeen_{0};  // unclaimed_, for readers without the lock
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Tasks submitted together. Wait blocks until all have run, running queued ones
// itself meanwhile, so a task may itself submit and wait for a batch without
// starving the pool. One Batch is used by one caller at a time; what a hand-off
// submits from a worker is the pool's own doing, not a second caller.
class Batch {
  public:
    explicit Batch(WorkerPool& pool = WorkerPool::Shared());
    // Waits for the tasks; an exception one of them threw is dropped here.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void Submit(std::function<void()> task);
    // Submits copies of task at once: one hold of the pool's lock and every
    // sleeper needed woken together, rather than one task at a time.
    void SubmitCopies(size_t copies, const std::function<void()>& task);
    // Submits copies of task through one task that submits the rest from a worker
    // and runs one itself. Waking a sleeping worker can hold the waker until the one
    // woken before it is running, a time slice per worker on a busy machine: a
    // caller with other work to do first goes on at once this way. A Wait counts
    // every copy, those not yet submitted included.
    void HandOffCopies(size_t copies, std::function<void()> task);

    // Waits for every task submitted so far. When a task threw, rethrows the first
    // exception once all have finished.
    void Wait();

  private:
    WorkerPool& pool_;
    std::shared_ptr<internal::BatchState> state_;
};

}  // namespace base
