/*
 * Converts between coin values, satoshi counts and display text. NewAmount and MulF64 both turn a
 * double into an integer through round but treat its empty result differently: the first fails,
 * the second saturates. Format scales with ToUnit and appends the unit's name.
 */
#include "vornutil/amount.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace vornutil {

namespace {

// Adds one half toward the sign and truncates. Empty when the result would not fit
// in 64 bits (converting such a double is undefined).
std::optional<int64_t> round(double f) {
    double r = f < 0 ? f - 0.5 : f + 0.5;
    // The upper bound is exclusive because 2^63 is a double but 2^63 - 1 is not. The negated test
    // also turns NaN away.
    if (!(r >= -0x1p63 && r < 0x1p63)) return std::nullopt;
    return static_cast<int64_t>(r);
}

}  // namespace

std::string String(AmountUnit u) {
    switch (u) {
        case AmountMegaBCH:
            return "MBCH";
        case AmountKiloBCH:
            return "kBCH";
        case AmountBCH:
            return "BCH";
        case AmountMilliBCH:
            return "mBCH";
        case AmountMicroBCH:
            // Split because the hex escape would otherwise take the B and C as further hex digits.
            return "\xce\xbc"
                   "BCH";
        case AmountSatoshi:
            return "Satoshi";
    }
    return fmt::format("1e{} BCH", static_cast<int>(u));
}

base::Result<Amount> NewAmount(double coins) {
    static const base::Error errInvalid = base::New("invalid bitcoin amount");
    if (std::isnan(coins) || std::isinf(coins)) return base::Fail(errInvalid);
    auto r = round(coins * static_cast<double>(SatoshiPerBitcoin));
    if (!r) return base::Fail(errInvalid);
    return Amount(*r);
}

double Amount::ToUnit(AmountUnit u) const {
    return static_cast<double>(v_) / std::pow(10.0, static_cast<int>(u) + 8);
}

std::string Amount::Format(AmountUnit u) const {
    const double value = ToUnit(u);
    // Not negative only for units of one satoshi or smaller: unit -9 gives 1, so 5 satoshi print
    // as 50.0. Larger units take the shortest digits that read back to the same double.
    const int digits = -static_cast<int>(u) - 8;
    // Fixed notation of a double can take over 300 digits before the point.
    char buf[512];
    std::to_chars_result res;
    if (digits >= 0) {
        res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, digits);
    } else {
        res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    }
    std::string out = res.ec == std::errc() ? std::string(buf, res.ptr) : fmt::format("{}", value);
    out += ' ';
    out += vornutil::String(u);
    return out;
}

Amount Amount::MulF64(double f) const {
    double p = static_cast<double>(v_) * f;
    // Must come before the clamp below, where NaN would count as not negative and become the
    // maximum.
    if (std::isnan(p)) return Amount(0);
    if (auto r = round(p)) return Amount(*r);
    return p < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace vornutil
