/*
 * Checks the selection weight and the eviction rule of a known address against tables of
 * connection histories. Both tables are evaluated at one fixed time, so no result depends on the
 * clock. The methods under test are private; a struct that the class names as a friend builds
 * entries with chosen fields and forwards the calls.
 */
#include "addrmgr/knownaddress.h"

#include <gtest/gtest.h>

#include <limits>

namespace addrmgr {

// The name and namespace must match the friend declaration in KnownAddress. Inside the unnamed
// namespace below it would be another type, without access.
struct knownAddressAccess {
    static KnownAddress make(Time stamp, int32_t attempts, Time lastattempt, Time lastsuccess) {
        KnownAddress ka;
        auto na = std::make_shared<wire::NetAddress>();
        // Set while the record is still mutable; na_ holds it as const.
        na->Timestamp = stamp;
        ka.na_ = na;
        ka.attempts_ = attempts;
        ka.lastattempt_ = lastattempt;
        ka.lastsuccess_ = lastsuccess;
        return ka;
    }
    static double chance(const KnownAddress& ka, Time t) { return ka.chance(t); }
    static bool isBad(const KnownAddress& ka, Time t) { return ka.isBad(t); }
};

namespace {

using namespace std::chrono_literals;
using A = knownAddressAccess;

const Time t0 = Time(std::chrono::seconds(1'700'000'000));

// An attempt exactly ten minutes old no longer lowers the weight, since the comparison in chance
// is strict. A negative count skips the loop and leaves 1.
TEST(KnownAddress, Chance) {
    struct {
        int32_t attempts;
        Time lastattempt;
        double want;
    } cases[] = {
        {0, zeroTime, 1.0},
        {2, t0 - 5min, 0.01 / 1.5 / 1.5},
        {1, t0 - 10min, 1.0 / 1.5},
        {0, t0 + 1h, 0.01},  // an attempt in the future counts as just made
        {3, zeroTime, 1.0 / 1.5 / 1.5 / 1.5},
        // The weight sinks to the smallest positive double and stays there.
        {2000, zeroTime, std::numeric_limits<double>::denorm_min()},
        {std::numeric_limits<int32_t>::max(), zeroTime, std::numeric_limits<double>::denorm_min()},
        {-5, zeroTime, 1.0},
    };
    for (const auto& c : cases) {
        auto ka = A::make(t0, c.attempts, c.lastattempt, zeroTime);
        // The comparison is exact, so the expected values divide by 1.5 step by step, as the loop
        // does; 0.01 / 2.25 could round differently.
        EXPECT_EQ(A::chance(ka, t0), c.want) << c.attempts;
    }
}

// The failure rows place the last attempt two minutes back, because one within the last minute
// makes isBad return false before its other rules are tried.
TEST(KnownAddress, IsBad) {
    struct {
        const char* name;
        Time stamp;
        int32_t attempts;
        Time lastattempt, lastsuccess;
        bool bad;
    } cases[] = {
        {"attempted 30s ago overrides all", t0 - 40 * 24h, 50, t0 - 30s, zeroTime, false},
        {"31 days old", t0 - 31 * 24h, 0, zeroTime, zeroTime, true},
        {"29 days old", t0 - 29 * 24h, 0, zeroTime, zeroTime, false},
        {"11 minutes in the future", t0 + 11min, 0, zeroTime, zeroTime, true},
        {"9 minutes in the future", t0 + 9min, 0, zeroTime, zeroTime, false},
        {"3 attempts, no success", t0, 3, t0 - 2min, zeroTime, true},
        {"2 attempts, no success", t0, 2, t0 - 2min, zeroTime, false},
        {"9 failures after a success 8 days ago", t0, 9, t0 - 2min, t0 - 8 * 24h, false},
        {"10 failures after a success 8 days ago", t0, 10, t0 - 2min, t0 - 8 * 24h, true},
        {"10 failures after a success 6 days ago", t0, 10, t0 - 2min, t0 - 6 * 24h, false},
        {"10 failures after a success exactly 7 days ago", t0, 10, t0 - 2min, t0 - 7 * 24h, true},
    };
    for (const auto& c : cases) {
        auto ka = A::make(c.stamp, c.attempts, c.lastattempt, c.lastsuccess);
        EXPECT_EQ(A::isBad(ka, t0), c.bad) << c.name;
    }
    // Extreme times from a file compare without overflow.
    auto far =
        A::make(Time(std::chrono::seconds(std::numeric_limits<int64_t>::min() / 2)), 0,
                Time(std::chrono::seconds(std::numeric_limits<int64_t>::min() / 2)), zeroTime);
    // isBad does arithmetic only on the time passed in, so even a stored time near -4.6e18 seconds
    // is merely compared.
    EXPECT_TRUE(A::isBad(far, t0));
    EXPECT_EQ(A::chance(far, t0), 1.0);
}

}  // namespace
}  // namespace addrmgr
