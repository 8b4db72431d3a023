// The copy of a response body into its destination, counted as it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "plovek/context.h"
#include "plovek/request.h"

namespace plovek {

// A destination that reports how much of each write it took.
class writer {
  public:
    virtual ~writer() = default;
    virtual base::Result<size_t> Write(base::ByteSpan p) = 0;
};

class transfer {
  public:
    // Borrows w and r, which must outlive copy. An empty buffer becomes 32,768 bytes.
    transfer(Context ctx, std::shared_ptr<RateLimiter> lim, writer* w, base::Reader* r,
             base::Bytes b);

    struct result {
        int64_t n;
        base::Error err;
    };
    // Copies r to w until the end of r, a failure or the cancellation of ctx.
    result copy();

    // Bytes copied so far; safe from any task.
    int64_t N() const { return n_.load(std::memory_order_acquire); }

    // When not negative, a body longer than this fails with ErrBadLength before
    // the excess is written.
    int64_t limit = -1;

  private:
    std::atomic<int64_t> n_{0};
    Context ctx_;
    std::shared_ptr<RateLimiter> lim_;
    writer* w_;
    base::Reader* r_;
    base::Bytes b_;
};

}  // namespace plovek
