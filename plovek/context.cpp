/*
 * Keeps contexts as a tree of shared states, where cancelling one walks down through its children.
 * Context handles own the state; the links between parent and child and the cancel function are
 * weak, so a tree in use keeps no dropped context alive.
 */
#include "plovek/context.h"

#include <mutex>
#include <vector>

namespace plovek {

const base::Error ErrCanceled = base::New("context canceled");

namespace internal {

struct contextState : std::enable_shared_from_this<contextState> {
    std::mutex mu;
    base::Error err;
    base::ChanPtr<std::monostate> done = base::MakeChan<std::monostate>();
    std::vector<std::weak_ptr<contextState>> children;
    std::weak_ptr<contextState> parent;

    void cancel() {
        std::vector<std::weak_ptr<contextState>> kids;
        {
            std::lock_guard lk(mu);
            // The first call wins; later ones return here, so done is closed once.
            if (err) return;
            err = ErrCanceled;
            // The children are taken out under the lock and cancelled after it is released, since
            // each child calls forget() on this state, which locks mu again.
            kids.swap(children);
        }
        // Closed after err is set, so whoever wakes on Done finds Err filled.
        done->Close();
        for (auto& k : kids) {
            if (auto c = k.lock()) c->cancel();
        }
        // A cancelled child need not be remembered by its parent any longer.
        if (auto p = parent.lock()) p->forget(this);
    }

    void forget(const contextState* child) {
        std::lock_guard lk(mu);
        std::erase_if(children, [&](const std::weak_ptr<contextState>& w) {
            auto c = w.lock();
            return !c || c.get() == child;
        });
    }
};

}  // namespace internal

base::Error Context::Err() const {
    if (!s_) return {};
    std::lock_guard lk(s_->mu);
    return s_->err;
}

base::ChanPtr<std::monostate> Context::Done() const { return s_ ? s_->done : nullptr; }

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
    auto s = std::make_shared<internal::contextState>();
    bool parentCancelled = false;
    if (parent.s_) {
        s->parent = parent.s_;
        // Checking err and joining the list under one lock means a concurrent cancel cannot miss
        // the new child.
        std::lock_guard lk(parent.s_->mu);
        if (parent.s_->err) {
            parentCancelled = true;
        } else {
            parent.s_->children.push_back(s);
        }
    }
    // Must wait until the parent's lock is released, because cancel() takes it through forget().
    if (parentCancelled) s->cancel();
    Context c;
    c.s_ = s;
    return {c, [w = std::weak_ptr<internal::contextState>(s)] {
                if (auto st = w.lock()) st->cancel();
            }};
}

}  // namespace plovek
