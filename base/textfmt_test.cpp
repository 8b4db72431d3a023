/*
 * Checks the three formatters with tables of inputs and exact expected texts. The rows cluster at
 * points where the output changes form: unit boundaries, exponent limits and byte classes. A
 * separate test parses FormatFloat's output again to show that no precision is lost.
 */
#include "base/textfmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

// Includes values just below and at a unit change, such as 999'999'999ns and 1s, and both ends of
// the int64_t range. The minimum has no positive counterpart in int64_t, so it tests the unsigned
// negation.
TEST(TextFmt, Duration) {
    struct {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1500ns, "1.5µs"},
        {1us, "1µs"},
        {1001us, "1.001ms"},
        {500ms, "500ms"},
        {999'999'999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {59s, "59s"},
        {60s, "1m0s"},
        {90s, "1m30s"},
        {3601s, "1h0m1s"},
        {2h, "2h0m0s"},
        {2h + 100ms, "2h0m0.1s"},
        {1s + 1ns, "1.000000001s"},
        {-3s, "-3s"},
        {-1500ns, "-1.5µs"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
         "-2562047h47m16.854775808s"},
    };
    // The raw nanosecond count is printed on failure to identify the row.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
    }
}

// The same value appears under both limits where the form differs: 57'600'000 has exponent 7, so
// it is "5.76e+07" with limit 6 and plain with 21. Negative zero must keep its sign, and 5e-324 is
// the smallest positive double.
TEST(TextFmt, Float) {
    struct {
        double v;
        int limit;
        const char* want;
    } cases[] = {
        {57'600'000, 6, "5.76e+07"},
        {150'000, 6, "150000"},
        {1'000'000, 6, "1e+06"},
        {1e-07, 6, "1e-07"},
        {0.0001, 6, "0.0001"},
        {0.00001, 6, "1e-05"},
        {0.37, 6, "0.37"},
        {100, 6, "100"},
        {1e21, 6, "1e+21"},
        {1e100, 6, "1e+100"},
        {5e-324, 6, "5e-324"},
        {0.1 + 0.2, 6, "0.30000000000000004"},
        {0, 6, "0"},
        {-0.0, 6, "-0"},
        {-2.5, 6, "-2.5"},
        {123456.5, 6, "123456.5"},
        {1234567.5, 6, "1.2345675e+06"},
        {57'600'000, 21, "57600000"},
        {12.5, 21, "12.5"},
        {1e20, 21, "100000000000000000000"},
        {1e21, 21, "1e+21"},
        {0.00001, 21, "1e-05"},
        {std::numeric_limits<double>::quiet_NaN(), 6, "NaN"},
        {std::numeric_limits<double>::infinity(), 6, "+Inf"},
        {-std::numeric_limits<double>::infinity(), 6, "-Inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFloat(c.v, c.limit), c.want) << c.v;
    }
}

// The list has values without a short decimal form as well as the largest double and the smallest
// normal one.
TEST(TextFmt, FloatReadsBack) {
    const double values[] = {0.1,
                             1.0 / 3,
                             2.0 / 3 * 1e10,
                             6.02214076e23,
                             1.7976931348623157e308,
                             2.2250738585072014e-308,
                             0.9983333333333333,
                             123.456e-10};
    for (double v : values) {
        // Two limits send some values through both layouts: 2.0 / 3 * 1e10 has exponent 9, which
        // means exponent form at 6 and plain form at 21.
        for (int limit : {6, 21}) {
            std::string s = FormatFloat(v, limit);
            // An exact comparison on purpose; a tolerance would hide a lost digit.
            EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        }
    }
}

// The UTF-8 bytes of "é" appear twice, kept as they are by default and written as \xc3\xa9 with
// escapeHigh.
TEST(TextFmt, QuoteText) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view in;
        bool escapeHigh;
        std::string_view want;
    };
    // Raw strings in the want column hold the backslashes literally. The row that starts with \x00
    // needs the sv suffix, since a view made from a plain char pointer would end at the NUL.
    const Case cases[] = {
        {"", false, R"("")"},
        {"a\"b\\c", false, R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", false, R"("\a\b\f\n\r\t\v")"},
        {"\x00\x1f\x7f"sv, false, R"("\x00\x1f\x7f")"},
        {"caf\xc3\xa9", false, "\"caf\xc3\xa9\""},
        {"caf\xc3\xa9", true, R"("caf\xc3\xa9")"},
        {"\xff", true, R"("\xff")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteText(c.in, c.escapeHigh), c.want) << c.in;
    }
}

}  // namespace
}  // namespace base
