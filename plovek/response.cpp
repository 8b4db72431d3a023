/*
 * Reports a download's outcome, which waits for its end, and its progress, which does not.
 */
#include "plovek/response.h"

namespace plovek {

base::Error Response::Err() const {
    Done->Recv();
    return err;
}

// With 300 bytes resumed and 200 copied, this gives 500.
int64_t Response::BytesComplete() const { return bytesResumed + (transfer ? transfer->N() : 0); }

double Response::Progress() const {
    if (Size == 0) return 0;
    return static_cast<double>(BytesComplete()) / static_cast<double>(Size);
}

double Response::BytesPerSecond() const {
    std::lock_guard lk(bytesPerSecondMu);
    return bytesPerSecond;
}

}  // namespace plovek
