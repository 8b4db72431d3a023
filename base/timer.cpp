/*
 * Runs every timer and ticker of the process from one detached thread. Timer and Ticker are thin
 * handles to a TimerState, and their calls go to TimerQueue, which keeps the pending deadlines in
 * a sorted map under one mutex. The loop sleeps until the earliest deadline, then sends the time
 * on the state's channel or starts its function, and puts periodic entries back. Handles without a
 * state do nothing and report false.
 */
#include "base/timer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace base {
namespace internal {

// Timers and tickers with a channel set c, AfterFunc sets f. Schedule copies both pointers into
// the queue entry, so a pending entry does not need the state to stay alive.
struct TimerState {
    uint64_t id = 0;
    ChanPtr<TimePoint> c;
    std::shared_ptr<const std::function<void()>> f;
};

namespace {

// All pending timers in deadline order, served by one thread.
class TimerQueue {
public:
    // Made once and never destroyed, so timers stay usable while the process
    // exits and its thread never has to be joined from a static destructor.
    static TimerQueue& Get() {
        static TimerQueue* q = new TimerQueue;
        return *q;
    }

    // Relaxed order is enough, because only the uniqueness of the ids matters.
    uint64_t NewId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

    // Replaces any pending schedule of s; returns whether one was prevented.
    bool Schedule(const TimerState& s, TimePoint when, Duration period) {
        std::lock_guard lk(mu_);
        // The old entry must go first: when_ holds one deadline per id, so a second entry could no
        // longer be found and cancelled.
        bool prevented = cancelLocked(s);
        auto it = queue_.emplace(Key{when, s.id}, Entry{s.c, s.f, period}).first;
        when_[s.id] = when;
        // Only a new earliest deadline shortens the loop's sleep; for later ones it wakes in time
        // anyway.
        if (it == queue_.begin()) cv_.notify_one();
        return prevented;
    }

    bool Cancel(const TimerState& s) {
        std::lock_guard lk(mu_);
        return cancelLocked(s);
    }

private:
    using Key = std::pair<TimePoint, uint64_t>;
    struct Entry {
        ChanPtr<TimePoint> c;
        std::shared_ptr<const std::function<void()>> f;
        Duration period;
    };

    TimerQueue() {
        std::thread([this] { loop(); }).detach();
    }

    // Sends happen under mu_, so draining here also removes a fire that is
    // delivered but not yet received.
    bool cancelLocked(const TimerState& s) {
        bool prevented = false;
        // when_ supplies the deadline needed to rebuild the map key. An id that is not there has
        // fired or was never scheduled.
        if (auto w = when_.find(s.id); w != when_.end()) {
            queue_.erase(Key{w->second, s.id});
            when_.erase(w);
            prevented = true;
        }
        if (s.c && s.c->TryRecv()) prevented = true;
        return prevented;
    }

    // A thread of its own keeps a slow function from delaying the other timers.
    static void runTask(std::shared_ptr<const std::function<void()>> f) {
        try {
            std::thread([f] { (*f)(); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: late on this thread beats never.
            (*f)();
        }
    }

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                // No predicate is needed, as each wakeup, even a spurious one, goes back to the
                // top and looks at the queue again.
                cv_.wait(lk);
                continue;
            }
            auto it = queue_.begin();
            TimePoint when = it->first.first;
            TimePoint now = Clock::now();
            if (when > now) {
                cv_.wait_until(lk, when);
                continue;
            }
            uint64_t id = it->first.second;
            Entry e = std::move(it->second);
            queue_.erase(it);
            when_.erase(id);
            if (e.period > Duration::zero()) {
                // Counted from the planned deadline, so lateness does not add up: a 100ms tick due
                // at 1000 and served at 1003 is next due at 1100. Served at 1250, it has missed
                // 1100, so it moves to 1350 instead of firing a burst.
                TimePoint next = when + e.period;
                if (next <= now) next = now + e.period;
                queue_.emplace(Key{next, id}, e);
                when_[id] = next;
            }
            if (e.c) e.c->TrySend(now);
            if (e.f) {
                // runTask may call the function on this very thread, and that function may stop or
                // reset timers, which takes mu_.
                lk.unlock();
                runTask(std::move(e.f));
                lk.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, Entry> queue_;
    // Mirrors queue_: an id is present here exactly while it has an entry there, so both must
    // change together under mu_.
    std::unordered_map<uint64_t, TimePoint> when_;
    std::atomic<uint64_t> nextId_{1};
};

std::shared_ptr<TimerState> newState(bool withChan) {
    auto s = std::make_shared<TimerState>();
    s->id = TimerQueue::Get().NewId();
    // Room for one value lets a fire be stored when no receiver is waiting.
    if (withChan) s->c = MakeChan<TimePoint>(1);
    return s;
}

// C() returns a reference, so handles without a state need a null channel that outlives the call.
const ChanPtr<TimePoint> noChan;

}  // namespace
}  // namespace internal

const ChanPtr<TimePoint>& Timer::C() const { return s_ ? s_->c : internal::noChan; }

// Also true when the timer had fired but its value was still unread; that value is then discarded.
// An AfterFunc function that has already been started is not stopped.
bool Timer::Stop() { return s_ && internal::TimerQueue::Get().Cancel(*s_); }

bool Timer::Reset(Duration d) {
    return s_ &&
           internal::TimerQueue::Get().Schedule(*s_, internal::DeadlineIn(d), Duration::zero());
}

Timer NewTimer(Duration d) {
    Timer t;
    t.s_ = internal::newState(true);
    internal::TimerQueue::Get().Schedule(*t.s_, internal::DeadlineIn(d), Duration::zero());
    return t;
}

Timer AfterFunc(Duration d, std::function<void()> f) {
    Timer t;
    t.s_ = internal::newState(false);
    // Must be set before Schedule, which copies the pointer into the entry.
    t.s_->f = std::make_shared<const std::function<void()>>(std::move(f));
    internal::TimerQueue::Get().Schedule(*t.s_, internal::DeadlineIn(d), Duration::zero());
    return t;
}

Ticker::Ticker(Duration period) : s_(internal::newState(true)) { Reset(period); }

Ticker::~Ticker() { Stop(); }

Ticker& Ticker::operator=(Ticker&& other) noexcept {
    if (this != &other) {
        // The old ticker is cancelled before its state is replaced, or its entry would keep
        // ticking with no handle left to stop it.
        Stop();
        s_ = std::move(other.s_);
    }
    return *this;
}

const ChanPtr<TimePoint>& Ticker::C() const { return s_ ? s_->c : internal::noChan; }

void Ticker::Stop() {
    if (s_) internal::TimerQueue::Get().Cancel(*s_);
}

void Ticker::Reset(Duration period) {
    if (!s_) return;
    // The loop takes a period of zero as one-shot, so such a value stops the ticker instead of
    // being scheduled.
    if (period <= Duration::zero()) {
        Stop();
        return;
    }
    // The first tick comes one full period from now.
    internal::TimerQueue::Get().Schedule(*s_, internal::DeadlineIn(period), period);
}

}  // namespace base
