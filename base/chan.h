// Channels: typed queues that tasks hand values through, buffered or rendezvous,
// which can be closed to tell every reader and writer that no more values come.
// A closed Chan<std::monostate> is the usual quit signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

class Select;

namespace internal {

// One blocked operation: a single Send or Recv, or a whole Select. Whoever
// completes one of its cases first claims it; claims on its other cases then
// fail, so a Select fires exactly one case.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::atomic<int> fired{-1};

    bool Claim(int idx) {
        int none = -1;
        return fired.compare_exchange_strong(none, idx, std::memory_order_acq_rel);
    }
    // Notifies under the lock: the waiter may be destroyed as soon as it sees woken.
    void Wake() {
        std::lock_guard lk(mu);
        woken = true;
        cv.notify_one();
    }
    void WaitWoken() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return woken; });
    }
    // False when the deadline passed first.
    template <class TP>
    bool WaitWokenUntil(TP deadline) {
        std::unique_lock lk(mu);
        return cv.wait_until(lk, deadline, [&] { return woken; });
    }
};

// An intrusive list node; entries live in the blocked operation's own frame.
struct QueueNode {
    QueueNode* prev = nullptr;
    QueueNode* next = nullptr;
    bool Linked() const { return prev != nullptr; }
};

class WaitQueue {
public:
    WaitQueue() { head_.prev = head_.next = &head_; }
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool Empty() const { return head_.next == &head_; }
    void PushBack(QueueNode* n) {
        n->prev = head_.prev;
        n->next = &head_;
        head_.prev->next = n;
        head_.prev = n;
    }
    void Remove(QueueNode* n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = nullptr;
    }
    QueueNode* PopFront() {
        if (Empty()) return nullptr;
        QueueNode* n = head_.next;
        Remove(n);
        return n;
    }

private:
    QueueNode head_;
};

// A blocked receiver (slot) or sender (value, ok) of a Chan<T>.
template <class T>
struct ChanEntry : QueueNode {
    Waiter* waiter = nullptr;
    int idx = 0;
    std::optional<T>* slot = nullptr;
    T* value = nullptr;
    bool* ok = nullptr;
};

// The part of a channel that Select locks without knowing its element type.
class ChanBase {
public:
    ChanBase() = default;
    ChanBase(const ChanBase&) = delete;
    ChanBase& operator=(const ChanBase&) = delete;

protected:
    mutable std::mutex mu_;
    friend class base::Select;
};

template <class T, class F>
class RecvCase;
template <class T, class F>
class SendCase;

}  // namespace internal

// A channel of T values with a fixed capacity. Capacity 0 is a rendezvous: a Send
// completes only when a receiver takes the value. All operations may run
// concurrently from any number of tasks. Channels are shared by pointer (ChanPtr).
template <class T>
class Chan : public internal::ChanBase {
public:
    explicit Chan(size_t capacity = 0) : cap_(capacity) {}

    // Blocks until the value is taken by a receiver or buffered. Returns false, and
    // drops the value, when the channel is closed before or while it waits.
    bool Send(T v);

    // Blocks until a value arrives. Empty once the channel is closed and drained.
    std::optional<T> Recv();

    // Sends only when that needs no waiting; false when full or closed.
    bool TrySend(T v);

    // Receives only when a value is ready now; empty when none is (or the channel
    // is closed and drained: see Closed).
    std::optional<T> TryRecv();

    // Ends the channel: every blocked receiver gets an empty value, every blocked
    // sender false, and later sends fail. Buffered values stay receivable.
    // Closing again does nothing.
    void Close();

    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    // The number of buffered values.
    size_t Len() const {
        std::lock_guard lk(mu_);
        return buf_.size();
    }
    size_t Cap() const { return cap_; }

private:
    using Entry = internal::ChanEntry<T>;
    template <class, class>
    friend class internal::RecvCase;
    template <class, class>
    friend class internal::SendCase;

    // The first entry of q whose owner could still be claimed, unlinked. Entries
    // whose owner fired elsewhere are dropped on the way; their owner sees that.
    static Entry* claimFrom(internal::WaitQueue& q) {
        while (auto* n = q.PopFront()) {
            auto* e = static_cast<Entry*>(n);
            if (e->waiter->Claim(e->idx)) return e;
        }
        return nullptr;
    }

    // Both with mu_ held; true when the operation completed.
    bool tryRecvLocked(std::optional<T>& out) {
        if (!buf_.empty()) {
            out.emplace(std::move(buf_.front()));
            buf_.pop_front();
            if (Entry* s = claimFrom(sendq_)) {
                buf_.push_back(std::move(*s->value));
                *s->ok = true;
                s->waiter->Wake();
            }
            return true;
        }
        if (Entry* s = claimFrom(sendq_)) {
            out.emplace(std::move(*s->value));
            *s->ok = true;
            s->waiter->Wake();
            return true;
        }
        if (closed_) {
            out.reset();
            return true;
        }
        return false;
    }

    bool trySendLocked(T& v, bool& ok) {
        if (closed_) {
            ok = false;
            return true;
        }
        if (Entry* r = claimFrom(recvq_)) {
            r->slot->emplace(std::move(v));
            r->waiter->Wake();
            ok = true;
            return true;
        }
        if (buf_.size() < cap_) {
            buf_.push_back(std::move(v));
            ok = true;
            return true;
        }
        return false;
    }

    const size_t cap_;
    bool closed_ = false;
    std::deque<T> buf_;
    internal::WaitQueue recvq_;
    internal::WaitQueue sendq_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

// A new channel of the given capacity (0: rendezvous).
template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
    return std::make_shared<Chan<T>>(capacity);
}

template <class T>
bool Chan<T>::Send(T v) {
    std::unique_lock lk(mu_);
    bool ok = false;
    if (trySendLocked(v, ok)) return ok;
    internal::Waiter w;
    Entry e;
    e.waiter = &w;
    e.value = &v;
    e.ok = &ok;
    sendq_.PushBack(&e);
    lk.unlock();
    // Whoever woke us unlinked e under mu_ first, so nothing refers to it now.
    w.WaitWoken();
    return ok;
}

template <class T>
std::optional<T> Chan<T>::Recv() {
    std::unique_lock lk(mu_);
    std::optional<T> out;
    if (tryRecvLocked(out)) return out;
    internal::Waiter w;
    Entry e;
    e.waiter = &w;
    e.slot = &out;
    recvq_.PushBack(&e);
    lk.unlock();
    w.WaitWoken();
    return out;
}

template <class T>
bool Chan<T>::TrySend(T v) {
    std::lock_guard lk(mu_);
    bool ok = false;
    return trySendLocked(v, ok) && ok;
}

template <class T>
std::optional<T> Chan<T>::TryRecv() {
    std::lock_guard lk(mu_);
    std::optional<T> out;
    tryRecvLocked(out);
    return out;
}

template <class T>
void Chan<T>::Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    while (Entry* r = claimFrom(recvq_)) {
        r->slot->reset();
        r->waiter->Wake();
    }
    while (Entry* s = claimFrom(sendq_)) {
        *s->ok = false;
        s->waiter->Wake();
    }
}

}  // namespace base
