/*
 * Holds a score as a persistent sum plus a transient value stored as it stood at lastUnix_.
 * Reading works out the decay without storing it, while a transient increase decays the stored
 * value to the new time, adds to it and moves the stamp. The public methods take mtx_ and pass the
 * system clock's time to int_ and increase, which expect the lock held.
 */
#include "connmgr/dynamicbanscore.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

#include "base/textfmt.h"

namespace connmgr {

namespace {

constexpr int precomputedLen = 64;
const double lambda = std::log(2.0) / double(Halflife);

const std::array<double, precomputedLen>& precomputedFactor() {
    static const auto table = [] {
        std::array<double, precomputedLen> t{};
        for (int i = 0; i < precomputedLen; ++i) t[i] = std::exp(-1.0 * double(i) * lambda);
        return t;
    }();
    return table;
}

// t must not be negative, because it indexes the table; both callers rule that out first. Entry 60
// is exp(-ln 2) = 0.5.
double decayFactor(int64_t t) {
    if (t < precomputedLen) return precomputedFactor()[size_t(t)];
    return std::exp(-1.0 * double(t) * lambda);
}

// The whole part of a non-negative transient value; a value past the range
// (only reachable by piling up increases) counts as the largest score.
uint32_t whole(double v) {
    // The negated test catches NaN too; converting an out-of-range double to uint32_t would be
    // undefined.
    if (!(v < 4294967296.0)) return UINT32_MAX;
    return v > 0 ? uint32_t(v) : 0;
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint32_t DynamicBanScore::int_(int64_t t) const {
    int64_t dt = t - lastUnix_;
    if (transient_ < 1.0 || dt < 0 || dt > Lifetime) return persistent_;
    return persistent_ + whole(transient_ * decayFactor(dt));
}

uint32_t DynamicBanScore::increase(uint32_t persistent, uint32_t transient, int64_t t) {
    persistent_ += persistent;
    if (transient > 0) {
        int64_t dt = t - lastUnix_;
        if (dt > Lifetime) {
            transient_ = 0;
        } else if (transient_ > 1.0 && dt > 0) {
            transient_ *= decayFactor(dt);
        }
        transient_ += double(transient);
        // transient_ now stands as of t, so keeping the old stamp would apply the same decay again
        // on the next read.
        lastUnix_ = t;
    }
    return persistent_ + whole(transient_);
}

uint32_t DynamicBanScore::Int() const {
    std::lock_guard lk(mtx_);
    return int_(unixNow());
}

uint32_t DynamicBanScore::Increase(uint32_t persistent, uint32_t transient) {
    std::lock_guard lk(mtx_);
    return increase(persistent, transient, unixNow());
}

void DynamicBanScore::Reset() {
    std::lock_guard lk(mtx_);
    persistent_ = 0;
    transient_ = 0;
    lastUnix_ = 0;
}

std::string DynamicBanScore::String() const {
    std::lock_guard lk(mtx_);
    // Calls int_ and not Int, since mtx_ is already held and is not recursive.
    return fmt::format("persistent {} + transient {} at {} = {} as of now", persistent_,
                       base::FormatFloat(transient_, 21), lastUnix_, int_(unixNow()));
}

}  // namespace connmgr
