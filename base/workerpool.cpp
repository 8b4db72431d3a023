#include "base/workerpool.h"

#include <algorithm>

namespace base {
namespace internal {

// Guarded by the pool's mutex.
struct BatchState {
    std::deque<std::function<void()>> tasks;
    size_t pending = 0;  // submitted and not finished
    std::exception_ptr error;
    std::condition_variable done;
};

}  // namespace internal

namespace {

void runTask(std::function<void()>& task, std::exception_ptr& error) {
    try {
        task();
    } catch (...) {
        error = std::current_exception();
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

void WorkerPool::submit(const std::shared_ptr<internal::BatchState>& b,
                        std::function<void()> task) {
    {
        std::lock_guard lk(mu_);
        b->tasks.push_back(std::move(task));
        b->pending++;
        queue_.push_back(b);
    }
    cv_.notify_one();
}

void WorkerPool::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        std::shared_ptr<internal::BatchState> b = std::move(queue_.front());
        queue_.pop_front();
        if (b->tasks.empty()) continue;  // its waiter ran it
        std::function<void()> task = std::move(b->tasks.front());
        b->tasks.pop_front();
        lk.unlock();
        std::exception_ptr error;
        runTask(task, error);
        task = nullptr;
        lk.lock();
        if (error && !b->error) b->error = error;
        if (--b->pending == 0) b->done.notify_all();
    }
}

void WorkerPool::wait(internal::BatchState& b) {
    std::unique_lock lk(mu_);
    while (!b.tasks.empty()) {
        std::function<void()> task = std::move(b.tasks.front());
        b.tasks.pop_front();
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

void Batch::Submit(std::function<void()> task) { pool_.submit(state_, std::move(task)); }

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
