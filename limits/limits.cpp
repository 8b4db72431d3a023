/*
 * Decides how far to raise the soft open-file limit through two callbacks, which SetLimits binds
 * to getrlimit and setrlimit: one read, then at most two writes, with an empty error meaning
 * success.
 */
#include "limits/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace limits {
namespace internal {

base::Error setLimits(const limitOps& ops) {
    auto rl = ops.get();
    if (!rl) return rl.error();
    if (rl->cur > fileLimitWant) return {};
    if (rl->max < fileLimitMin)
        return base::Errorf("need at least {} file descriptors", fileLimitMin);
    // The copy keeps the hard limit as read, so only the soft one changes: 256 of 1500 asks for
    // 1500, 256 of 8192 for 2048.
    fileLimit want = *rl;
    want.cur = rl->max < fileLimitWant ? rl->max : fileLimitWant;
    if (!ops.set(want)) return {};
    // Some systems refuse more than a lower bound than the hard limit says.
    want.cur = fileLimitMin;
    // An error from the first attempt is dropped; the caller sees only this second result.
    return ops.set(want);
}

}  // namespace internal

base::Error SetLimits() {
    internal::limitOps ops;
    ops.get = []() -> base::Result<internal::fileLimit> {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return base::Fail(base::Errorf("getrlimit: {}", std::strerror(errno)));
        return internal::fileLimit{static_cast<uint64_t>(rl.rlim_cur),
                                   static_cast<uint64_t>(rl.rlim_max)};
    };
    ops.set = [](const internal::fileLimit& l) -> base::Error {
        rlimit rl{static_cast<rlim_t>(l.cur), static_cast<rlim_t>(l.max)};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return base::Errorf("setrlimit: {}", std::strerror(errno));
        return {};
    };
    return internal::setLimits(ops);
}

}  // namespace limits
