/*
 * Pumps a body through one buffer into a writer, stopping at the first failure.
 */
#include "plovek/transfer.h"

#include "plovek/error.h"

namespace plovek {

namespace {
constexpr size_t defaultBufferSize = 32 * 1024;
const base::Error errShortWrite = base::New("short write");
}  // namespace

transfer::transfer(Context ctx, std::shared_ptr<RateLimiter> lim, writer* w, base::Reader* r,
                   base::Bytes b)
    : ctx_(std::move(ctx)), lim_(std::move(lim)), w_(w), r_(r), b_(std::move(b)) {}

transfer::result transfer::copy() {
    if (b_.empty()) b_.resize(defaultBufferSize);
    for (;;) {
        if (auto err = ctx_.Err()) return {N(), err};
        if (lim_) {
            // The read's size is not known yet, so a whole buffer is requested from the limiter
            // even if less arrives.
            if (auto err = lim_->WaitN(ctx_, static_cast<int64_t>(b_.size()))) return {N(), err};
        }
        auto rd = r_->Read(b_);
        if (!rd) {
            // The end of the body is success, so the error returned is empty.
            if (rd.error() == base::ErrEOF) return {N(), {}};
            return {N(), rd.error()};
        }
        if (*rd == 0) continue;
        // With a limit of 100 and 90 copied, a read of 10 passes and one of 11 fails.
        if (limit >= 0 && N() + static_cast<int64_t>(*rd) > limit) return {N(), ErrBadLength};
        auto wr = w_->Write(base::ByteSpan(b_.data(), *rd));
        if (!wr) return {N(), wr.error()};
        // Counted before the short-write check, so N includes a partial write.
        n_.fetch_add(static_cast<int64_t>(*wr), std::memory_order_acq_rel);
        if (*wr != *rd) return {N(), errShortWrite};
    }
}

}  // namespace plovek
