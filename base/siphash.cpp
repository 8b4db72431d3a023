/*
 * Hashes a byte span with four 64-bit state words seeded from the key. Each whole 8-byte
 * little-endian word is mixed in with two rounds, then a last word that carries the tail and the
 * length, and four closing rounds finish the state before it is folded into one value.
 */
#include "base/siphash.h"

#include <cstring>

namespace base {

namespace {

// b must lie in 1..63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

inline uint64_t load64le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, ByteSpan data) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    const size_t n = data.size();
    const uint8_t* p = data.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = load64le(p + i);
        v3 ^= m;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The length mod 256 takes the top byte and the 0 to 7 tail bytes the ones below, so they
    // never overlap: n = 15 puts 0x0f on top of bytes 8..14.
    uint64_t last = uint64_t(n & 0xff) << 56;
    for (size_t j = 0; i + j < n; ++j) last |= uint64_t(p[i + j]) << (8 * j);
    v3 ^= last;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace base
