/*
 * Builds text for durations, floats and quoted strings. FormatDuration fills a fixed buffer from
 * its end towards the front, with writeFrac and writeInt moving the shared write pointer, because
 * digits come out lowest first. FormatFloat gets the shortest digits from std::to_chars and only
 * decides where the point and the exponent go. QuoteText escapes byte by byte and knows nothing of
 * UTF-8.
 */
#include "base/textfmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace base {
namespace {

// Writes the fraction of v / 10^prec backwards from w, dropping trailing
// zeros (and the point when nothing is left); returns the integer part.
uint64_t writeFrac(char*& w, uint64_t v, int prec) {
    // Turns true at the first nonzero digit from the right and stays true, so inner zeros are
    // kept. For v = 1500 and prec = 3 two zeros are skipped, ".5" is written and 1 is returned.
    bool print = false;
    for (int i = 0; i < prec; i++) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) *--w = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) *--w = '.';
    return v;
}

// The do loop runs at least once, so zero is written as "0".
void writeInt(char*& w, uint64_t v) {
    do {
        *--w = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    // Unsigned negation keeps the most negative value exact.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

    // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
    char buf[40];
    char* end = buf + sizeof(buf);
    char* w = end;
    constexpr uint64_t second = 1'000'000'000;
    if (u < second) {
        *--w = 's';
        // prec is the number of decimal digits between a nanosecond and the chosen unit.
        int prec;
        if (u < 1'000) {
            prec = 0;
            *--w = 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            *--w = '\xb5';  // "µ" in UTF-8
            *--w = '\xc2';
        } else {
            prec = 6;
            *--w = 'm';
        }
        u = writeFrac(w, u, prec);
        writeInt(w, u);
    } else {
        *--w = 's';
        u = writeFrac(w, u, 9);
        // Lower units are written even when zero once a higher one follows: 7200 seconds give
        // "0s", then "0m", then "2h", read as "2h0m0s".
        writeInt(w, u % 60);
        u /= 60;
        if (u > 0) {
            *--w = 'm';
            writeInt(w, u % 60);
            u /= 60;
            if (u > 0) {
                *--w = 'h';
                writeInt(w, u);
            }
        }
    }
    if (neg) *--w = '-';
    return std::string(w, end);
}

std::string FormatFloat(double v, int expLimit) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x.
    char sci[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double.
    auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
    std::string_view s(sci, res.ptr - sci);
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string digits;
    // Drops the point, so 5.76e+07 leaves the digits "576" and exponent 7.
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    if (v == 0) exp = 0;

    if (exp < -4 || exp >= expLimit) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        // Pads the exponent to two digits, as in "1e-07"; three digits stay as they are.
        if (a < 10) out.push_back('0');
        out.append(std::to_string(a));
        return out;
    }
    if (exp < 0) {
        out.append("0.");
        // The first digit sits at decimal place -exp: 0.0001 has exponent -4 and gets three zeros
        // before its "1", while 0.37 has -1 and gets none.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits);
        return out;
    }
    // Number of digits before the point. 150000 has the digits "15" and exponent 5, so intLen is 6
    // and four zeros are appended; 12.5 has "125" and intLen 2, so it is split after "12".
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
        out.append(digits);
        out.append(intLen - digits.size(), '0');
    } else {
        out.append(digits, 0, intLen);
        out.push_back('.');
        out.append(digits, intLen);
    }
    return out;
}

}  // namespace base

namespace base {

std::string QuoteText(std::string_view s, bool escapeHigh) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    // The bytes must be unsigned: a negative char would fail the 0x80 comparison and index outside
    // hex.
    for (unsigned char c : s) {
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\a': esc = "\\a"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\v': esc = "\\v"; break;
            default: break;
        }
        if (esc) {
            out += esc;
        } else if (c < 0x20 || c == 0x7f || (escapeHigh && c >= 0x80)) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace base
