// Script numbers: signed 64-bit values in the little-endian sign-magnitude
// encoding scripts compute with.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace txscript {

inline constexpr int64_t maxInt32 = 2147483647;
inline constexpr int64_t minInt32 = -2147483648LL;

struct scriptNum {
    int64_t v = 0;

    // The minimal encoding; 0 is the empty string.
    base::Bytes Bytes() const;
    // The value clamped to the signed 32-bit range.
    int32_t Int32() const {
        if (v > maxInt32) return static_cast<int32_t>(maxInt32);
        if (v < minInt32) return static_cast<int32_t>(minInt32);
        return static_cast<int32_t>(v);
    }
    int64_t Int64() const { return v; }
};

// Decodes v, refusing encodings longer than scriptNumLen (at most 8) and, with
// requireMinimal, non-minimal ones.
base::Result<scriptNum> makeScriptNum(base::ByteSpan v, bool requireMinimal, int scriptNumLen);

// Fails with ErrMinimalData when v is not a minimal encoding.
base::Error checkMinimalDataEncoding(base::ByteSpan v);

// The minimal encoding of the number that v encodes; v itself may be longer than
// any number limit.
base::Bytes minimallyEncode(base::ByteSpan v);

bool asBool(base::ByteSpan v);
inline base::Bytes fromBool(bool b) { return b ? base::Bytes{1} : base::Bytes{}; }

}  // namespace txscript
