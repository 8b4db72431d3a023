/*
 * Converts between 64-bit values and script bytes, whose last byte carries the sign in its top
 * bit. Encoding yields the shortest form, while decoding checks length first, then minimality if
 * asked, and only then builds the value. Re-encoding and the truth test work on the bytes
 * directly, so they take operands of any length.
 */
#include "txscript/scriptnum.h"

#include "txscript/error.h"

namespace txscript {

base::Bytes scriptNum::Bytes() const {
    if (v == 0) return {};
    base::Bytes out;
    out.reserve(9);
    bool neg = v < 0;
    // Unsigned magnitude so that the (never encoded) -2^63 would not overflow.
    uint64_t m = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    while (m > 0) {
        out.push_back(static_cast<uint8_t>(m & 0xff));
        m >>= 8;
    }
    // The top bit must be free for the sign. 128 gives 80 and gains a byte, 8000; -255 gives ff80;
    // -1 has room and becomes 81.
    if (out.back() & 0x80) {
        out.push_back(neg ? 0x80 : 0x00);
    } else if (neg) {
        out.back() |= 0x80;
    }
    return out;
}

base::Error checkMinimalDataEncoding(base::ByteSpan v) {
    if (v.empty()) return {};
    if ((v.back() & 0x7f) == 0) {
        // A last byte of 00 or 80 is justified only if the byte before it uses its top bit: ff80
        // passes, 7f80 fails.
        if (v.size() == 1 || (v[v.size() - 2] & 0x80) == 0) {
            return scriptErrorf(ErrorCode::ErrMinimalData,
                                "numeric value encoded as {} is not minimally encoded",
                                base::HexEncode(v));
        }
    }
    return {};
}

base::Result<scriptNum> makeScriptNum(base::ByteSpan v, bool requireMinimal, int scriptNumLen) {
    if (static_cast<int64_t>(v.size()) > scriptNumLen) {
        return base::Fail(scriptErrorf(
            ErrorCode::ErrNumberTooBig,
            "numeric value encoded as {} is {} bytes which exceeds the max allowed of {}",
            base::HexEncode(v), v.size(), scriptNumLen));
    }
    if (requireMinimal) {
        if (auto err = checkMinimalDataEncoding(v)) return base::Fail(err);
    }
    if (v.empty()) return scriptNum{0};
    uint64_t r = 0;
    for (size_t i = 0; i < v.size(); i++) r |= static_cast<uint64_t>(v[i]) << (8 * i);
    if (v.back() & 0x80) {
        // Removes the sign before negating: ff80 reads as 0x80ff, becomes 0xff and returns -255.
        r &= ~(uint64_t(0x80) << (8 * (v.size() - 1)));
        return scriptNum{-static_cast<int64_t>(r)};
    }
    return scriptNum{static_cast<int64_t>(r)};
}

base::Bytes minimallyEncode(base::ByteSpan data) {
    if (data.empty()) return {};
    uint8_t last = data.back();
    if (last & 0x7f) return base::Bytes(data.begin(), data.end());
    if (data.size() == 1) return {};
    if (data[data.size() - 2] & 0x80) return base::Bytes(data.begin(), data.end());
    // Skips zero bytes below the sign byte, then puts the sign back: 01000080 becomes 81, while
    // ff0080 needs an extra byte and becomes ff80.
    for (size_t i = data.size() - 1; i > 0; i--) {
        size_t j = i - 1;
        if (data[j] != 0) {
            base::Bytes out(data.begin(), data.begin() + j + 1);
            if (data[j] & 0x80) {
                out.push_back(last);
            } else {
                out[j] |= last;
            }
            return out;
        }
    }
    return {};
}

bool asBool(base::ByteSpan v) {
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != 0) {
            // Negative zero is false.
            return !(i == v.size() - 1 && v[i] == 0x80);
        }
    }
    return false;
}

}  // namespace txscript
