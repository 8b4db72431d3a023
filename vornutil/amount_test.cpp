/*
 * Checks the amount conversions against literal inputs and expected results: text form, unit
 * names, coin values, scaling and multiplication. Many cases sit on an edge, such as negative
 * halves, units without an enumerator and values on either side of the 64-bit limit.
 */
#include "vornutil/amount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornutil {
namespace {

// The divisor is 10^(unit + 8): 1234 satoshi in the milli unit are 1234 / 10^5 = 0.01234. The
// minimum int64_t is a power of two, so it survives the conversion to double exactly.
TEST(Amount, StringAndFormat) {
    struct Case {
        int64_t sat;
        AmountUnit unit;
        const char* text;
    } cases[] = {
        {150'000'000, AmountBCH, "1.5 BCH"},
        {100'000'000, AmountBCH, "1 BCH"},
        {1, AmountBCH, "0.00000001 BCH"},
        {0, AmountBCH, "0 BCH"},
        {-1, AmountBCH, "-0.00000001 BCH"},
        {2'100'000'000'000'000, AmountBCH, "21000000 BCH"},
        {1234, AmountSatoshi, "1234 Satoshi"},
        {1234, AmountMilliBCH, "0.01234 mBCH"},
        {1234, AmountMicroBCH,
         "12.34 \xce\xbc"
         "BCH"},
        {100'000'000'000, AmountKiloBCH, "1 kBCH"},
        {100'000'000'000'000, AmountMegaBCH, "1 MBCH"},
        {5, static_cast<AmountUnit>(-9), "50.0 1e-9 BCH"},
        {10'000'000, static_cast<AmountUnit>(-1), "1 1e-1 BCH"},
        {std::numeric_limits<int64_t>::min(), AmountSatoshi, "-9223372036854775808 Satoshi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Amount(c.sat).Format(c.unit), c.text) << c.sat;
    }
    EXPECT_EQ(Amount(150'000'000).String(), "1.5 BCH");
    EXPECT_EQ(fmt::format("{}", Amount(1)), "0.00000001 BCH");
}

TEST(Amount, UnitNames) {
    EXPECT_EQ(String(AmountMegaBCH), "MBCH");
    EXPECT_EQ(String(AmountKiloBCH), "kBCH");
    EXPECT_EQ(String(AmountBCH), "BCH");
    EXPECT_EQ(String(AmountMilliBCH), "mBCH");
    EXPECT_EQ(String(AmountMicroBCH),
              "\xce\xbc"
              "BCH");
    EXPECT_EQ(String(AmountSatoshi), "Satoshi");
    EXPECT_EQ(String(static_cast<AmountUnit>(-1)), "1e-1 BCH");
    EXPECT_EQ(String(static_cast<AmountUnit>(2)), "1e2 BCH");
}

// -0.000000005 coins are -0.5 satoshi and round away from zero to -1, while 0.4 satoshi drop to 0.
// 92233720368 coins still fit, but 92233720368.55 would be 9223372036855000000 satoshi, above the
// maximum of 9223372036854775807.
TEST(Amount, NewAmount) {
    struct Case {
        double coins;
        int64_t sat;
    } cases[] = {
        {0.1, 10'000'000},
        {-0.000000005, -1},
        {0.000000004, 0},
        {1, 100'000'000},
        {21e6, 2'100'000'000'000'000},
        {-1.5, -150'000'000},
        {92233720368.0, 9'223'372'036'800'000'000},
    };
    for (const auto& c : cases) {
        auto r = NewAmount(c.coins);
        ASSERT_TRUE(r) << c.coins;
        EXPECT_EQ(int64_t(*r), c.sat) << c.coins;
    }
    // Not finite, or beyond what 64 bits of satoshi hold.
    for (double bad :
         {std::nan(""), HUGE_VAL, -HUGE_VAL, 92233720368.55, -92233720368.55, 1e300, -1e300}) {
        auto r = NewAmount(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().Message(), "invalid bitcoin amount");
    }
}

TEST(Amount, ToUnitAndMul) {
    EXPECT_EQ(Amount(1).ToBCH(), 1e-8);
    EXPECT_EQ(Amount(100'000'000'000).ToUnit(AmountKiloBCH), 1.0);
    EXPECT_EQ(int64_t(Amount(3).MulF64(0.5)), 2);
    EXPECT_EQ(int64_t(Amount(-3).MulF64(0.5)), -2);
    // The maximum becomes 2^63 as a double; doubled with either sign it leaves the range and is
    // clamped to the bound on that side.
    EXPECT_EQ(int64_t(Amount(std::numeric_limits<int64_t>::max()).MulF64(2)),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(int64_t(Amount(std::numeric_limits<int64_t>::max()).MulF64(-2)),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(int64_t(Amount(5).MulF64(std::nan(""))), 0);
}

}  // namespace
}  // namespace vornutil
