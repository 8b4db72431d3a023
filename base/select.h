// Select waits on several channel operations and deadlines at once and runs the
// handler of the one that fired; among cases ready together it picks at random.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/timer.h"

namespace base {

namespace internal {

class SelectCase {
public:
    virtual ~SelectCase() = default;
    virtual ChanBase* Channel() const = 0;
    // The rest run with Channel() locked.
    virtual bool TryCompleteLocked() = 0;
    virtual void EnqueueLocked(Waiter* w, int idx) = 0;
    virtual void DequeueLocked() = 0;
    // Runs the handler, no lock held.
    virtual void Run() = 0;
};

struct NoOp {
    template <class... A>
    void operator()(A&&...) const {}
};

template <class T, class F>
class RecvCase final : public SelectCase {
public:
    RecvCase(Chan<T>* ch, F f) : ch_(ch), f_(std::move(f)) {}
    ChanBase* Channel() const override { return ch_; }
    bool TryCompleteLocked() override { return ch_->tryRecvLocked(result_); }
    void EnqueueLocked(Waiter* w, int idx) override {
        entry_.waiter = w;
        entry_.idx = idx;
        entry_.slot = &result_;
        ch_->recvq_.PushBack(&entry_);
    }
    void DequeueLocked() override {
        if (entry_.Linked()) ch_->recvq_.Remove(&entry_);
    }
    void Run() override {
        if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
            f_(std::move(result_));
        } else {
            f_();
        }
    }

private:
    Chan<T>* ch_;
    F f_;
    std::optional<T> result_;
    ChanEntry<T> entry_;
};

template <class T, class F>
class SendCase final : public SelectCase {
public:
    SendCase(Chan<T>* ch, T v, F f) : ch_(ch), value_(std::move(v)), f_(std::move(f)) {}
    ChanBase* Channel() const override { return ch_; }
    bool TryCompleteLocked() override { return ch_->trySendLocked(value_, ok_); }
    void EnqueueLocked(Waiter* w, int idx) override {
        entry_.waiter = w;
        entry_.idx = idx;
        entry_.value = &value_;
        entry_.ok = &ok_;
        ch_->sendq_.PushBack(&entry_);
    }
    void DequeueLocked() override {
        if (entry_.Linked()) ch_->sendq_.Remove(&entry_);
    }
    void Run() override {
        if constexpr (std::is_invocable_v<F&, bool>) {
            f_(ok_);
        } else {
            f_();
        }
    }

private:
    Chan<T>* ch_;
    T value_;
    F f_;
    bool ok_ = false;
    ChanEntry<T> entry_;
};

}  // namespace internal

// One select: add cases, then call Wait once. Cases are numbered from 0 in the
// order they were added (disabled ones too), and Wait returns the number of the
// case that fired after running its handler. Channels must outlive Wait.
//
//   base::Select()
//       .Recv(quit, [&] { done = true; })
//       .Recv(in, [&](std::optional<Msg> m) { ... })
//       .After(5s, [&] { ... })
//       .Wait();
//
// A null channel, or a Timer without a channel, is a case that never fires. With
// no Default and nothing that can fire, Wait blocks forever.
class Select {
public:
    Select() { cases_.reserve(4); }
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;

    // Fires when a value arrives or the channel is closed and drained; the handler
    // takes std::optional<T> (empty: closed) or nothing.
    template <class T, class F = internal::NoOp>
    Select& Recv(Chan<T>* ch, F f = {}) {
        if (!ch) return addDisabled();
        return addChan(std::make_unique<internal::RecvCase<T, F>>(ch, std::move(f)));
    }
    template <class T, class F = internal::NoOp>
    Select& Recv(const ChanPtr<T>& ch, F f = {}) {
        return Recv(ch.get(), std::move(f));
    }
    // The timer's or ticker's next fire time.
    template <class F = internal::NoOp>
    Select& Recv(const Timer& t, F f = {}) {
        return Recv(t.C().get(), std::move(f));
    }
    template <class F = internal::NoOp>
    Select& Recv(const Ticker& t, F f = {}) {
        return Recv(t.C().get(), std::move(f));
    }

    // Fires when v is taken or buffered (handler gets true), or the channel is
    // closed (false, v dropped); the handler takes bool or nothing.
    template <class T, class F = internal::NoOp>
    Select& Send(Chan<T>* ch, std::type_identity_t<T> v, F f = {}) {
        if (!ch) return addDisabled();
        return addChan(std::make_unique<internal::SendCase<T, F>>(ch, std::move(v), std::move(f)));
    }
    template <class T, class F = internal::NoOp>
    Select& Send(const ChanPtr<T>& ch, std::type_identity_t<T> v, F f = {}) {
        return Send(ch.get(), std::move(v), std::move(f));
    }

    // Fires once the deadline has passed.
    template <class F = internal::NoOp>
    Select& Deadline(TimePoint t, F f = {}) {
        cases_.push_back(Case{Kind::Deadline, nullptr, t, std::function<void()>(std::move(f))});
        return *this;
    }
    // Fires once d has passed from now.
    template <class Rep, class Period, class F = internal::NoOp>
    Select& After(std::chrono::duration<Rep, Period> d, F f = {}) {
        return Deadline(internal::DeadlineIn(d), std::move(f));
    }

    // Fires when no other case can fire at once, making Wait non-blocking.
    template <class F = internal::NoOp>
    Select& Default(F f = {}) {
        defaultIdx_ = static_cast<int>(cases_.size());
        cases_.push_back(Case{Kind::Default, nullptr, {}, std::function<void()>(std::move(f))});
        return *this;
    }

    int Wait();

private:
    enum class Kind { Chan, Disabled, Deadline, Default };
    struct Case {
        Kind kind;
        std::unique_ptr<internal::SelectCase> chan;
        TimePoint deadline;
        std::function<void()> fn;
    };

    Select& addChan(std::unique_ptr<internal::SelectCase> c) {
        cases_.push_back(Case{Kind::Chan, std::move(c), {}, {}});
        return *this;
    }
    Select& addDisabled() {
        cases_.push_back(Case{Kind::Disabled, nullptr, {}, {}});
        return *this;
    }
    int run(int idx);

    std::vector<Case> cases_;
    int defaultIdx_ = -1;
};

}  // namespace base
