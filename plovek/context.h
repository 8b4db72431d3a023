// Cancellation contexts: a handle that a download watches, cancelled by whoever
// holds its cancel function, or by the cancellation of the context it came from.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/error.h"

namespace plovek {

// The error of a cancelled context: "context canceled".
extern const base::Error ErrCanceled;

namespace internal {
struct contextState;
}

// Shared by copy: all copies are the same context. Safe from any task.
class Context {
  public:
    // A context that is never cancelled.
    Context() = default;

    // Empty until the context is cancelled, then ErrCanceled.
    base::Error Err() const;

    // Closed when the context is cancelled; null for a context that never is (a
    // Select case on a null channel never fires).
    base::ChanPtr<std::monostate> Done() const;

  private:
    std::shared_ptr<internal::contextState> s_;
    friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
};

// A context that is never cancelled.
inline Context Background() { return Context(); }

// A child of parent and the function that cancels it. The child is cancelled by
// the function (any number of times, from any task) or when parent is.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

}  // namespace plovek
