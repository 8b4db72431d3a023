/*
 * Runs the limit-raising steps against fake callbacks that record each soft limit asked for and
 * refuse a chosen number of calls, then makes the real system calls once on the test process
 * itself.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

namespace limits {
namespace {

TEST(SetLimits, Table) {
    struct {
        const char* name;
        uint64_t cur, max;
        int failSets;                 // how many set calls fail, from the first
        std::vector<uint64_t> tried;  // soft limits asked for, in order
        const char* err;
    } cases[] = {
        {"soft above the wish is kept", 4096, 8192, 0, {}, ""},
        {"soft at the wish is set again", 2048, 8192, 0, {2048}, ""},
        {"raised to the wish", 256, 8192, 0, {2048}, ""},
        {"raised to a lower hard limit", 256, 1500, 0, {1500}, ""},
        {"hard at the minimum", 256, 1024, 0, {1024}, ""},
        {"hard below the minimum", 256, 900, 0, {}, "need at least 1024 file descriptors"},
        {"falls back to the minimum", 256, 8192, 1, {2048, 1024}, ""},
        {"both refused", 256, 8192, 2, {2048, 1024}, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> tried;
        int sets = 0;
        internal::limitOps ops;
        ops.get = [&]() -> base::Result<internal::fileLimit> {
            return internal::fileLimit{c.cur, c.max};
        };
        ops.set = [&](const internal::fileLimit& l) -> base::Error {
            // The hard limit must arrive unchanged in each attempt, the fallback included.
            EXPECT_EQ(l.max, c.max);
            tried.push_back(l.cur);
            // The count is compared before it grows, so with failSets 1 the first call is refused
            // and the second accepted.
            return sets++ < c.failSets ? base::New("refused") : base::Error{};
        };
        auto err = internal::setLimits(ops);
        EXPECT_EQ(err ? err.Message() : "", c.err);
        EXPECT_EQ(tried, c.tried);
    }
    // The set callback stays empty here, and calling an empty std::function throws, so this also
    // shows that a failed read returns before any write.
    internal::limitOps failing;
    failing.get = []() -> base::Result<internal::fileLimit> {
        return base::Fail(base::New("getrlimit: denied"));
    };
    EXPECT_EQ(internal::setLimits(failing).Message(), "getrlimit: denied");
}

TEST(SetLimits, Process) {
    ASSERT_FALSE(SetLimits());
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // At least, not equal, because a soft limit already above 2048 is left alone.
    EXPECT_GE(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, fileLimitWant));
}

}  // namespace
}  // namespace limits
