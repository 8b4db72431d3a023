#include "base/workerpool.h"

#include <algorithm>
#include <vector>

namespace base {
namespace internal {

// Guarded by the pool's mutex.
struct BatchState {
    std::deque<std::function<void()>> tasks;
    size_t pending = 0;   // submitted and not finished
    bool queued = false;  // in the pool's queue
    std::exception_ptr error;
    std::condition_variable done;
};

}  // namespace internal

namespace {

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
    if (sleeping_ <= waking_ || waking_ >= unclaimed_) return false;
    waking_++;
    return true;
}

void WorkerPool::submit(const std::shared_ptr<internal::BatchState>& b, std::function<void()> task,
                        size_t copies) {
    if (copies == 0) return;
    size_t wake = 0;
    {
        std::lock_guard lk(mu_);
        for (size_t i = 1; i < copies; i++) b->tasks.push_back(task);
        b->tasks.push_back(std::move(task));
        b->pending += copies;
        unclaimed_ += copies;
        unclaimedSeen_.store(unclaimed_, std::memory_order_relaxed);
        if (!b->queued) {
            b->queued = true;
            queue_.push_back(b);
        }
        while (wakeOneLocked()) wake++;
    }
    for (size_t i = 0; i < wake; i++) cv_.notify_one();
}

void WorkerPool::handOff(const std::shared_ptr<internal::BatchState>& b,
                         std::function<void()> task, size_t copies) {
    if (copies <= 1) {
        submit(b, std::move(task), copies);
        return;
    }
    // The hand-off is one of the batch's pending tasks until it returns, so the
    // copies it submits are pending before it stops counting: a Wait cannot end
    // between the two. A copy that throws is the batch's error as any task's is.
    submit(
        b,
        [this, b, task = std::move(task), rest = copies - 1] {
            submit(b, task, rest);
            task();
        },
        1);
}

void WorkerPool::work() {
    std::vector<std::function<void()>> chunk;
    std::unique_lock lk(mu_);
    for (;;) {
        while (!stopping_ && queue_.empty()) {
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
        unclaimedSeen_.store(unclaimed_, std::memory_order_relaxed);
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
        b->pending -= take;
        if (b->pending == 0) b->done.notify_all();
    }
}

void WorkerPool::wait(internal::BatchState& b) {
    std::unique_lock lk(mu_);
    while (!b.tasks.empty()) {
        std::function<void()> task = std::move(b.tasks.front());
        b.tasks.pop_front();
        unclaimed_--;
        unclaimedSeen_.store(unclaimed_, std::memory_order_relaxed);
        lk.unlock();
        std::exception_ptr error;
        runTask(task, error);
        task = nullptr;
        lk.lock();
        if (error && !b.error) b.error = error;
        b.pending--;
    }
    b.done.wait(lk, [&] { return b.pending == 0; });
}

Batch::Batch(WorkerPool& pool) : pool_(pool), state_(std::make_shared<internal::BatchState>()) {}

Batch::~Batch() { pool_.wait(*state_); }

void Batch::Submit(std::function<void()> task) { pool_.submit(state_, std::move(task), 1); }

void Batch::SubmitCopies(size_t copies, const std::function<void()>& task) {
    pool_.submit(state_, task, copies);
}

void Batch::HandOffCopies(size_t copies, std::function<void()> task) {
    pool_.handOff(state_, std::move(task), copies);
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
