// Amounts of money: a signed 64-bit count of satoshi (1e8 per coin), with the
// conversions to and from coin values, display units and the text form.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vornutil {

// A display unit as the power of ten relative to one coin.
enum AmountUnit : int {
    AmountMegaBCH = 6,
    AmountKiloBCH = 3,
    AmountBCH = 0,
    AmountMilliBCH = -3,
    AmountMicroBCH = -6,
    AmountSatoshi = -8,
};

// "MBCH", "kBCH", "BCH", "mBCH", "μBCH", "Satoshi", else "1e<u> BCH".
std::string String(AmountUnit u);

inline constexpr int64_t SatoshiPerBitcoin = 100'000'000;

// Satoshi; no range is enforced. Converts to and from int64_t freely.
class Amount {
  public:
    constexpr Amount() = default;
    constexpr Amount(int64_t satoshi) : v_(satoshi) {}
    constexpr operator int64_t() const { return v_; }

    Amount& operator+=(Amount o) {
        v_ += o.v_;
        return *this;
    }
    Amount& operator-=(Amount o) {
        v_ -= o.v_;
        return *this;
    }

    // The amount in unit u as a double.
    double ToUnit(AmountUnit u) const;
    double ToBCH() const { return ToUnit(AmountBCH); }
    // "1.5 BCH", "1234 Satoshi": fixed-point, never exponent form.
    std::string Format(AmountUnit u) const;
    std::string String() const { return Format(AmountBCH); }
    // amount × f rounded half away from zero; a product outside the 64-bit range
    // saturates at the nearest bound.
    Amount MulF64(double f) const;

  private:
    int64_t v_ = 0;
};

// The amount of a coin value, rounded half away from zero. Fails with "invalid
// bitcoin amount" for NaN, an infinity, or a value whose satoshi count does not fit
// in 64 bits.
base::Result<Amount> NewAmount(double coins);

}  // namespace vornutil

template <>
struct fmt::formatter<vornutil::Amount> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const vornutil::Amount& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.String(), ctx);
    }
};
