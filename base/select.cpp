#include "base/select.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace base {
namespace {

uint64_t randomU64() {
    thread_local uint64_t state = [] {
        std::random_device rd;
        return (uint64_t{rd()} << 32 | rd()) | 1;
    }();
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

int Select::run(int idx) {
    Case& c = cases_[idx];
    if (c.kind == Kind::Chan) {
        c.chan->Run();
    } else if (c.fn) {
        c.fn();
    }
    return idx;
}

int Select::Wait() {
    const int n = static_cast<int>(cases_.size());

    // Every channel locked at once, in address order, so no case can become ready
    // between the poll and the enqueue below.
    // Small selects, the usual kind, keep their scratch on the stack.
    constexpr int inlineCases = 16;
    internal::ChanBase* chanBuf[inlineCases];
    int orderBuf[inlineCases];
    std::vector<internal::ChanBase*> chanHeap;
    std::vector<int> orderHeap;
    internal::ChanBase** chans = chanBuf;
    int* order = orderBuf;
    if (n > inlineCases) {
        chanHeap.resize(n);
        orderHeap.resize(n);
        chans = chanHeap.data();
        order = orderHeap.data();
    }

    int nchans = 0;
    for (const Case& c : cases_) {
        if (c.kind == Kind::Chan) chans[nchans++] = c.chan->Channel();
    }
    std::sort(chans, chans + nchans);
    nchans = static_cast<int>(std::unique(chans, chans + nchans) - chans);
    auto lockAll = [&] {
        for (int i = 0; i < nchans; i++) chans[i]->mu_.lock();
    };
    auto unlockAll = [&] {
        for (int i = 0; i < nchans; i++) chans[i]->mu_.unlock();
    };

    // The first ready case in a uniformly random order is a uniform pick among
    // the ready ones.
    for (int i = 0; i < n; i++) {
        int j = static_cast<int>(randomU64() % static_cast<uint64_t>(i + 1));
        if (j != i) order[i] = order[j];
        order[j] = i;
    }

    int fired = -1;
    bool haveDeadline = false;
    int earliest = -1;
    TimePoint now{};
    lockAll();
    for (int k = 0; k < n; k++) {
        int idx = order[k];
        Case& c = cases_[idx];
        if (c.kind == Kind::Chan) {
            if (c.chan->TryCompleteLocked()) {
                fired = idx;
                break;
            }
        } else if (c.kind == Kind::Deadline) {
            if (!haveDeadline) now = Clock::now();
            haveDeadline = true;
            if (c.deadline <= now) {
                fired = idx;
                break;
            }
            if (earliest < 0 || c.deadline < cases_[earliest].deadline) earliest = idx;
        }
    }
    if (fired < 0) fired = defaultIdx_;
    if (fired >= 0) {
        unlockAll();
        return run(fired);
    }

    internal::Waiter w;
    for (int i = 0; i < n; i++) {
        if (cases_[i].kind == Kind::Chan) cases_[i].chan->EnqueueLocked(&w, i);
    }
    unlockAll();

    if (earliest >= 0) {
        // On time-out the deadline case must still win the claim; if a channel
        // case won it meanwhile, its value is on the way.
        if (!w.WaitWokenUntil(cases_[earliest].deadline) && !w.Claim(earliest)) w.WaitWoken();
    } else {
        w.WaitWoken();
    }
    fired = w.fired.load(std::memory_order_acquire);

    // Nothing may refer to w once its entries are out of every queue.
    for (const Case& c : cases_) {
        if (c.kind != Kind::Chan) continue;
        std::lock_guard lk(c.chan->Channel()->mu_);
        c.chan->DequeueLocked();
    }
    return run(fired);
}

}  // namespace base
