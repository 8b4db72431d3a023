// The 32-byte hash that names blocks and transactions, and double SHA-256.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/error.h"

namespace chainhash {

inline constexpr size_t HashSize = 32;
inline constexpr size_t MaxHashStringSize = HashSize * 2;

// Returned by Decode for every text longer than MaxHashStringSize.
extern const base::Error ErrHashStrSize;

// A plain 32-byte value in internal (digest) order: the order it travels on the
// wire and is stored on disk. The text form is the bytes reversed.
struct Hash {
    std::array<uint8_t, HashSize> bytes{};

    // 64 lower-case hex digits, byte 31 first.
    std::string String() const;
    // A fresh copy of the 32 bytes in internal order.
    base::Bytes CloneBytes() const { return base::Bytes(bytes.begin(), bytes.end()); }
    // Copies exactly 32 bytes in; any other length fails and leaves the hash as is.
    base::Error SetBytes(base::ByteSpan b);
    bool IsEqual(const Hash& other) const { return bytes == other.bytes; }
    // Orders as 256-bit numbers stored least significant byte first: -1, 0 or 1.
    int Compare(const Hash& target) const;

    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
    static constexpr size_t size() { return HashSize; }
    uint8_t& operator[](size_t i) { return bytes[i]; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    operator base::ByteSpan() const { return base::ByteSpan(bytes); }

    friend bool operator==(const Hash&, const Hash&) = default;
};

// Absent-aware forms: two absent hashes are equal; an absent one orders first.
bool IsEqual(const Hash* a, const Hash* b);
int Compare(const Hash* a, const Hash* b);

base::Result<Hash> NewHash(base::ByteSpan b);
base::Result<Hash> NewHashFromStr(std::string_view s);
// Parses the text form, right-aligned (a short text fills the low-order bytes);
// on failure dst is unchanged.
base::Error Decode(Hash& dst, std::string_view s);

// SHA-256 of SHA-256 of b.
base::Bytes DoubleHashB(base::ByteSpan b);
Hash DoubleHashH(base::ByteSpan b);
// Single SHA-256.
Hash HashH(base::ByteSpan b);
base::Bytes HashB(base::ByteSpan b);

// For unordered containers keyed by Hash: the first 8 bytes are already uniform.
struct Hasher {
    size_t operator()(const Hash& h) const {
        size_t v;
        static_assert(sizeof(v) <= HashSize);
        __builtin_memcpy(&v, h.bytes.data(), sizeof(v));
        return v;
    }
};

}  // namespace chainhash

template <>
struct std::hash<chainhash::Hash> : chainhash::Hasher {};

template <>
struct fmt::formatter<chainhash::Hash> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const chainhash::Hash& h, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(h.String(), ctx);
    }
};
