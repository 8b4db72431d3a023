// Byte sequences and hex text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// An owned byte sequence; borrowed ones are std::span<const uint8_t>.
using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex of the bytes in order.
std::string HexEncode(ByteSpan b);

// Decodes hex text of either case. Fails on an odd length or a byte outside the
// hex alphabet; the texts match the usual codec ones.
Result<Bytes> HexDecode(std::string_view s);

// ErrLength is returned for odd-length input.
extern const Error ErrHexLength;

}  // namespace base
