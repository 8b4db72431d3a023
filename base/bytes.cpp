/*
 * Turns bytes into lower-case hex and back. Decoding looks characters up in a table built at
 * compile time, works pair by pair and stops at the first bad character; a leftover single
 * character is checked last.
 */
#include "base/bytes.h"

#include <array>

namespace base {

const Error ErrHexLength = New("encoding/hex: odd length hex string");

std::string HexEncode(ByteSpan b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(b.size() * 2, '\0');
    for (size_t i = 0; i < b.size(); ++i) {
        // High half first: 0xa7 becomes 'a' then '7'.
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 0x0f];
    }
    return out;
}

namespace {

// Each byte's digit value, or -1.
constexpr std::array<int8_t, 256> hexDigits = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[c] = int8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = int8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = int8_t(c - 'A' + 10);
    return t;
}();

// Without the cast, a char of 0x80 or above could be negative and index before the table.
int hexValue(char c) { return hexDigits[static_cast<unsigned char>(c)]; }

Error invalidByte(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c));
    return Errorf("encoding/hex: invalid byte: U+{:04X}", c);
}

}  // namespace

Result<Bytes> HexDecode(std::string_view s) {
    Bytes out(s.size() / 2);
    size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        const int hi = hexValue(s[i]);
        const int lo = hexValue(s[i + 1]);
        // -1 has all bits set, so the OR is negative if either digit is invalid; the left one is
        // reported first.
        if ((hi | lo) < 0) return Fail(invalidByte(hi < 0 ? s[i] : s[i + 1]));
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    if (s.size() % 2 == 1) {
        // Like the usual decoder: a bad character before the length check wins.
        if (hexValue(s[i]) < 0) return Fail(invalidByte(s[i]));
        return Fail(ErrHexLength);
    }
    return out;
}

}  // namespace base
