#pragma once

// Integers modulo the group order N of secp256k1 in four 64-bit limbs, for the
// arithmetic inside verification. Private to the package; none of it runs in
// constant time, since verification handles only public data.

#include <array>
#include <cstdint>
#include <span>

namespace vornec {

struct scalarVal {
    uint64_t d[4] = {0, 0, 0, 0};  // little-endian limbs, always below N

    // The 32 bytes big-endian, reduced modulo N; true when the value was N or more.
    bool SetBytes(const uint8_t b[32]);
    // A big-endian sequence of at most 32 bytes, right-aligned, reduced modulo N.
    bool SetByteSlice(std::span<const uint8_t> b);
    void PutBytes(uint8_t out[32]) const;

    bool IsZero() const { return (d[0] | d[1] | d[2] | d[3]) == 0; }
    // True when the value exceeds N / 2.
    bool IsHigh() const;
    bool operator==(const scalarVal&) const = default;

    static scalarVal Add(const scalarVal& a, const scalarVal& b);
    static scalarVal Mul(const scalarVal& a, const scalarVal& b);
    static scalarVal Negate(const scalarVal& a);
    // Inverse modulo N (N is prime); zero gives zero.
    static scalarVal Inverse(const scalarVal& a);

    // Splits k into k1 + k2 * lambda (mod N) with both halves of about 128 bits
    // in absolute value: the halves come back as magnitudes with their signs.
    static void SplitLambda(const scalarVal& k, scalarVal& k1, bool& neg1, scalarVal& k2,
                            bool& neg2);

    // Bits [pos, pos + count) of the value, count at most 32.
    uint32_t Bits(int pos, int count) const {
        int limb = pos >> 6, off = pos & 63;
        if (limb >= 4) return 0;
        uint64_t v = d[limb] >> off;
        if (off + count > 64 && limb + 1 < 4) v |= d[limb + 1] << (64 - off);
        return uint32_t(v & ((uint64_t(1) << count) - 1));
    }
};

}  // namespace vornec
