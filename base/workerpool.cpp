#include "base/workerpool.h"

#include <algorithm>
#include <chrono>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace base {
namespace internal {

// Guarded by the pool's mutex.
struct BatchState {
    std::deque<std::function<void()>> tasks;
    // Submitted and not finished; changed under the lock, read without it by a
    // waiter watching for the end before it sleeps.
    std::atomic<size_t> pending{0};
    bool queued = false;  // in the pool's queue
    std::exception_ptr error;
    std::condition_variable done;
};

}  // namespace internal

namespace {

// How long a thread with nothing to do watches for work before it sleeps. Batches
// often follow each other closely (one block's scripts, then the next's), and a
// sleeping thread takes tens of microseconds to wake, longer on a virtual CPU.
constexpr auto spinTime = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Watches until done() holds or spinTime has passed; true when it holds.
template <class Done>
bool spinUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (done()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void runTask(std::function<void()>& task, std::exception_ptr& error) {
    try {
        task();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) {
    threads = std::max<size_t>(threads, 1);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; i++) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

WorkerPool& WorkerPool::Shared() {
    // Never destroyed: a task may still be running while the process exits.
    static WorkerPool* pool = new WorkerPool(std::thread::hardware_concurrency());
    return *pool;
}

// One sleeper per queued task not yet spoken for, so that a batch of n tasks has n
// workers on their way at once: waking them one after another, each woken worker
// waking the next, leaves most of a short batch to the first few.
bool WorkerPool::wakeOneLocked() {
    if (sleeping_ <= waking_ || waking_ + spinning_ >= unclaimed_) return false;
    waking_++;
    return true;
}

// Called with the lock held and the queue empty; returns with it held. A spinner
// counts as a worker on its way, so a submitter wakes no sleeper for a task it
// will take; it looks at the queue again under the lock before it sleeps.
bool WorkerPool::spinForWork() {
    spinning_++;
    mu_.unlock();
    bool found = spinUntil([this] { return unclaimedHint_.load(std::memory_order_relaxed) > 0; });
    mu_.lock();
    spinning_--;
    return found;
}

void WorkerPool::submit(const std::shared_ptr<internal::BatchState>& b, std::function<void()> task,
                        size_t copies) {
    if (copies == 0) return;
    size_t wake = 0;
    {
        std::lock_guard lk(mu_);
        for (size_t i = 1; i < copies; i++) b->tasks.push_back(task);
        b->tasks.push_back(std::move(task));
        b->pending.fetch_add(copies, std::memory_order_relaxed);
        unclaimed_ += copies;
        unclaimedHint_.store(unclaimed_, std::memory_order_relaxed);
        if (!b->queued) {
            b->queued = true;
            queue_.push_back(b);
        }
        while (wakeOneLocked()) wake++;
    }
    for (size_t i = 0; i < wake; i++) cv_.notify_one();
}

void WorkerPool::work() {
    std::vector<std::function<void()>> chunk;
    std::unique_lock lk(mu_);
    for (;;) {
        bool spun = false;
        while (!stopping_ && queue_.empty()) {
            if (!spun) {
                spun = true;
                // The lock is not held while spinning; the loop looks again.
                lk.release();
                bool found = spinForWork();
                lk = std::unique_lock(mu_, std::adopt_lock);
                if (found) continue;
                if (!queue_.empty() || stopping_) break;
            }
            sleeping_++;
            cv_.wait(lk);
            sleeping_--;
            if (waking_ > 0) waking_--;
        }
        if (queue_.empty()) return;
        std::shared_ptr<internal::BatchState> b = queue_.front();
        if (b->tasks.empty()) {  // its waiter ran them
            queue_.pop_front();
            b->queued = false;
            continue;
        }
        // A share of what is left, so that workers take turns on the lock less
        // often while the tail of a batch still spreads over all of them.
        size_t take = std::max<size_t>(1, b->tasks.size() / (workers_.size() + 1));
        for (size_t i = 0; i < take; i++) {
            chunk.push_back(std::move(b->tasks.front()));
            b->tasks.pop_front();
        }
        unclaimed_ -= take;
        unclaimedHint_.store(unclaimed_, std::memory_order_relaxed);
        queue_.pop_front();
        if (b->tasks.empty()) {
            b->queued = false;
        } else {
            queue_.push_back(b);  // other batches get their turn
        }
        bool wake = !queue_.empty() && wakeOneLocked();
        lk.unlock();
        if (wake) cv_.notify_one();
        std::exception_ptr error;
        for (auto& task : chunk) runTask(task, error);
        chunk.clear();
        lk.lock();
        if (error && !b->error) b->error = error;
        if (b->pending.fetch_sub(take, std::memory_order_relaxed) == take) b->done.notify_all();
    }
}

void WorkerPool::wait(internal::BatchState& b) {
    std::unique_lock lk(mu_);
    while (!b.tasks.empty()) {
        std::function<void()> task = std::move(b.tasks.front());
        b.tasks.pop_front();
        unclaimed_--;
        unclaimedHint_.store(unclaimed_, std::memory_order_relaxed);
        lk.unlock();
        std::exception_ptr error;
        runTask(task, error);
        task = nullptr;
        lk.lock();
        if (error && !b.error) b.error = error;
        b.pending.fetch_sub(1, std::memory_order_relaxed);
    }
    if (b.pending.load(std::memory_order_relaxed) == 0) return;
    // The last tasks are usually a moment from their end: watch for it before
    // sleeping. What they did is seen through the lock taken afterwards.
    lk.unlock();
    spinUntil([&] { return b.pending.load(std::memory_order_relaxed) == 0; });
    lk.lock();
    b.done.wait(lk, [&] { return b.pending.load(std::memory_order_relaxed) == 0; });
}

Batch::Batch(WorkerPool& pool) : pool_(pool), state_(std::make_shared<internal::BatchState>()) {}

Batch::~Batch() { pool_.wait(*state_); }

void Batch::Submit(std::function<void()> task) { pool_.submit(state_, std::move(task), 1); }

void Batch::SubmitCopies(size_t copies, const std::function<void()>& task) {
    pool_.submit(state_, task, copies);
}

void Batch::Wait() {
    pool_.wait(*state_);
    std::exception_ptr error;
    {
        std::lock_guard lk(pool_.mu_);
        std::swap(error, state_->error);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace base
