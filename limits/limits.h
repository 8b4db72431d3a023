// The process's resource limits: the soft limit on open files raised to what the
// node needs for its peers, database files and listeners.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace limits {

inline constexpr uint64_t fileLimitWant = 2048;
inline constexpr uint64_t fileLimitMin = 1024;

// Raises the soft open-file limit to 2048 (or the hard limit when lower), falling
// back to 1024; leaves a soft limit above 2048 alone. Fails with "need at least
// 1024 file descriptors" when the hard limit is lower than that.
base::Error SetLimits();

namespace internal {

struct fileLimit {
    uint64_t cur = 0;  // soft
    uint64_t max = 0;  // hard
};

// The system calls SetLimits makes, so tests can supply their own.
struct limitOps {
    std::function<base::Result<fileLimit>()> get;
    std::function<base::Error(const fileLimit&)> set;
};

base::Error setLimits(const limitOps& ops);

}  // namespace internal
}  // namespace limits
