// Base58 text over the 58-character alphabet without 0, O, I and l, and base58check:
// a version byte in front and a 4-byte double SHA-256 checksum behind, so that a
// mistyped text is caught. Used by the legacy address kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base58 {

// "checksum error": the last four bytes do not match.
extern const base::Error ErrChecksum;
// "invalid format: version and/or checksum bytes missing": fewer than 5 bytes.
extern const base::Error ErrInvalidFormat;

// Base58 text of b; each leading zero byte becomes one "1".
std::string Encode(base::ByteSpan b);

// The bytes of a base58 text. A character outside the alphabet gives an empty result
// (indistinguishable from decoding the empty text).
base::Bytes Decode(std::string_view s);

// Base58 text of version byte, payload and checksum.
std::string CheckEncode(base::ByteSpan payload, uint8_t version);

struct Decoded {
    base::Bytes payload;
    uint8_t version = 0;
};

// Splits a base58check text into payload and version. Fails with ErrInvalidFormat
// or ErrChecksum; neither version nor payload length is checked.
base::Result<Decoded> CheckDecode(std::string_view s);

namespace internal {
// The first four bytes of double SHA-256 of b.
std::array<uint8_t, 4> checksum(base::ByteSpan b);
}  // namespace internal

}  // namespace base58
