#include "addrmgr/knownaddress.h"

#include <limits>

namespace addrmgr {

using namespace std::chrono_literals;

namespace {
constexpr auto numMissingDays = std::chrono::days(30);
constexpr int32_t numRetries = 3;
constexpr auto minBadDays = std::chrono::days(7);
constexpr int32_t maxFailures = 10;
}  // namespace

Time now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

double KnownAddress::chance(Time t) const {
    double c = 1.0;
    // Compared rather than subtracted: times read from a file may be anything.
    // An attempt in the future counts as one just made.
    if (lastattempt_ > t - 10min) c = 0.01;
    // c sinks to the smallest positive double after about 1,840 attempts and
    // stays there (the quotient rounds back up); stopping there is exact and
    // bounds the loop for an absurd attempt count from a file.
    constexpr double floor = std::numeric_limits<double>::denorm_min();
    for (int32_t i = attempts_; i > 0 && c > floor; --i) c /= 1.5;
    return c;
}

bool KnownAddress::isBad(Time t) const {
    if (lastattempt_ > t - 1min) return false;
    if (na_->Timestamp > t + 10min) return true;
    if (na_->Timestamp < t - numMissingDays) return true;
    if (lastsuccess_ == zeroTime && attempts_ >= numRetries) return true;
    if (lastsuccess_ <= t - minBadDays && attempts_ >= maxFailures) return true;
    return false;
}

}  // namespace addrmgr
