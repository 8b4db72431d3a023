// Text forms of durations and floats that log lines, errors and status texts quote.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// The shortest duration text: "0s", "1.5µs", "500ms", "1.5s", "1m0s", "2h0m0s",
// "-3s". Below one second the largest fitting unit of ns, µs and ms is used with a
// fraction; from one second up hours and minutes lead and seconds carry the
// fraction. Trailing zeros of a fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest text that reads back as exactly v, in %g form: exponent notation
// when the decimal exponent is below -4 or at least expLimit, plain otherwise.
// The exponent has a sign and at least two digits. With the default limit of 6:
// "5.76e+07", "150000", "1e-07", "0.37", "100", "1e+21"; with 21: "57600000",
// "1e-05", "1e+21". NaN prints as "NaN", infinities as "+Inf" and "-Inf".
std::string FormatFloat(double v, int expLimit = 6);

// A text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, and
// \xNN for other control bytes and DEL. Bytes from 0x80 up are kept as they are,
// or escaped as \xNN with escapeHigh (keys and other binary texts).
std::string QuoteText(std::string_view s, bool escapeHigh = false);

}  // namespace base
