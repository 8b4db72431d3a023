#include "base/bytes.h"

namespace base {

const Error ErrHexLength = New("encoding/hex: odd length hex string");

std::string HexEncode(ByteSpan b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(b.size() * 2, '\0');
    for (size_t i = 0; i < b.size(); ++i) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 0x0f];
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error invalidByte(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c));
    return Errorf("encoding/hex: invalid byte: U+{:04X}", c);
}

}  // namespace

Result<Bytes> HexDecode(std::string_view s) {
    Bytes out;
    out.reserve(s.size() / 2);
    size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        int hi = hexValue(s[i]);
        if (hi < 0) return Fail(invalidByte(s[i]));
        int lo = hexValue(s[i + 1]);
        if (lo < 0) return Fail(invalidByte(s[i + 1]));
        out.push_back(uint8_t(hi << 4 | lo));
    }
    if (s.size() % 2 == 1) {
        // Like the usual decoder: a bad character before the length check wins.
        if (hexValue(s[i]) < 0) return Fail(invalidByte(s[i]));
        return Fail(ErrHexLength);
    }
    return out;
}

}  // namespace base
