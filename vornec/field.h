#pragma once

// Elements of the secp256k1 prime field, p = 2^256 - 2^32 - 977, as five 52-bit
// limbs held in 64-bit words. Reduction is postponed: the caller tracks how far a
// value is from normalised (its magnitude) and normalises before comparing or
// writing it out. Private to the package.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vornec {

inline constexpr int fieldWords = 5;
inline constexpr int fieldBase = 52;
inline constexpr uint64_t fieldBaseMask = 0xFFFFFFFFFFFFFULL;
inline constexpr int fieldMSBBits = 48;
inline constexpr uint64_t fieldMSBMask = 0xFFFFFFFFFFFFULL;
inline constexpr uint64_t fieldPrimeWordZero = 0xFFFFEFFFFFC2FULL;
// 2^256 mod p, and 2^260 mod p (the weight of a limb just above the top one).
inline constexpr uint64_t fieldReduce256 = 0x1000003D1ULL;
inline constexpr uint64_t fieldReduce260 = 0x1000003D10ULL;

// A magnitude m bounds every limb by 2m times the largest normalised limb. Products,
// squares and inverses have magnitude 1; Mul2 and SquareVal accept at most 8;
// Normalize and NormalizeWeak accept at most 32.
struct fieldVal {
    uint64_t n[5];

    fieldVal& Zero() {
        n[0] = n[1] = n[2] = n[3] = n[4] = 0;
        return *this;
    }
    fieldVal& Set(const fieldVal& v) {
        *this = v;
        return *this;
    }
    fieldVal& SetInt(uint64_t v) {
        Zero();
        n[0] = v;
        return *this;
    }

    // The 32 bytes big-endian; not reduced modulo p (magnitude 1).
    fieldVal& SetBytes(const uint8_t b[32]);
    // Right-aligned in 32 zero bytes; of a longer sequence only the first 32 bytes.
    fieldVal& SetByteSlice(std::span<const uint8_t> b);
    // Hex text, for built-in constants only.
    fieldVal& SetHex(std::string_view hex);

    // Canonical form: every limb within its width and the value below p.
    fieldVal& Normalize();
    // Magnitude 1 without the final subtraction of p: cheaper, not canonical.
    inline fieldVal& NormalizeWeak();

    // Writes the normalised value as 32 big-endian bytes.
    void PutBytes(uint8_t out[32]) const;
    std::array<uint8_t, 32> Bytes() const;

    bool IsZero() const { return (n[0] | n[1] | n[2] | n[3] | n[4]) == 0; }
    bool IsOdd() const { return n[0] & 1; }
    bool Equals(const fieldVal& v) const {
        return ((n[0] ^ v.n[0]) | (n[1] ^ v.n[1]) | (n[2] ^ v.n[2]) | (n[3] ^ v.n[3]) |
                (n[4] ^ v.n[4])) == 0;
    }
    // True when the value, whatever its representation, is zero modulo p.
    bool NormalizesToZero() const {
        // After one fold of the top the value lies below 2p, so it is zero modulo
        // p only as 0 or p; the low limb rules out nearly every other value early.
        const uint64_t low = (n[0] + (n[4] >> 48) * fieldReduce256) & fieldBaseMask;
        if (low != 0 && low != fieldPrimeWordZero) return false;
        fieldVal t = *this;
        t.Normalize();
        return t.IsZero();
    }

    // The receiver becomes 2(m+1)p - v, where m is v's magnitude; magnitude m + 1.
    fieldVal& NegateVal(const fieldVal& v, uint32_t m) {
        const uint64_t k = 2 * (uint64_t(m) + 1);
        n[0] = k * fieldPrimeWordZero - v.n[0];
        n[1] = k * fieldBaseMask - v.n[1];
        n[2] = k * fieldBaseMask - v.n[2];
        n[3] = k * fieldBaseMask - v.n[3];
        n[4] = k * fieldMSBMask - v.n[4];
        return *this;
    }
    fieldVal& Negate(uint32_t m) { return NegateVal(*this, m); }

    fieldVal& AddInt(uint64_t v) {
        n[0] += v;
        return *this;
    }
    fieldVal& Add(const fieldVal& v) {
        n[0] += v.n[0];
        n[1] += v.n[1];
        n[2] += v.n[2];
        n[3] += v.n[3];
        n[4] += v.n[4];
        return *this;
    }
    fieldVal& Add2(const fieldVal& a, const fieldVal& b) {
        n[0] = a.n[0] + b.n[0];
        n[1] = a.n[1] + b.n[1];
        n[2] = a.n[2] + b.n[2];
        n[3] = a.n[3] + b.n[3];
        n[4] = a.n[4] + b.n[4];
        return *this;
    }
    fieldVal& MulInt(uint64_t k) {
        n[0] *= k;
        n[1] *= k;
        n[2] *= k;
        n[3] *= k;
        n[4] *= k;
        return *this;
    }

    fieldVal& Mul(const fieldVal& v) { return Mul2(*this, v); }
    inline fieldVal& Mul2(const fieldVal& a, const fieldVal& b);
    fieldVal& Square() { return SquareVal(*this); }
    inline fieldVal& SquareVal(const fieldVal& a);

    // Multiplicative inverse by Fermat's little theorem; zero stays zero.
    fieldVal& Inverse();
    // The receiver becomes a^((p+1)/4), a square root of a when one exists.
    fieldVal& SqrtVal(const fieldVal& a);
    // The Jacobi symbol (value / p) of a normalised value: 1 for a non-zero
    // square, -1 for a non-square, 0 for zero. Not constant time.
    int Jacobi() const;

    // 64 lower-case hex digits of a normalised copy.
    std::string String() const;
};

extern const fieldVal fieldOne;

namespace internal {
using u128 = unsigned __int128;

// Folds the columns of weight 2^260 and up back into the low five (2^260 is
// 0x1000003D10 modulo p), splitting each high column at bit 64 so the products
// fit, then carries once and folds what passed 2^256.
__attribute__((always_inline)) inline void fieldReduceColumns(uint64_t r[5], u128 c0, u128 c1,
                                                              u128 c2, u128 c3, u128 c4, u128 c5,
                                                              u128 c6, u128 c7, u128 c8) {
    const uint64_t M = fieldBaseMask;
    const uint64_t R = fieldReduce260, R12 = fieldReduce260 << 12;
    c0 += u128(uint64_t(c5)) * R;
    c1 += u128(uint64_t(c6)) * R + u128(uint64_t(c5 >> 64)) * R12;
    c2 += u128(uint64_t(c7)) * R + u128(uint64_t(c6 >> 64)) * R12;
    c3 += u128(uint64_t(c8)) * R + u128(uint64_t(c7 >> 64)) * R12;
    c4 += u128(uint64_t(c8 >> 64)) * R12;
    uint64_t r0 = uint64_t(c0) & M;
    c1 += c0 >> 52;
    uint64_t r1 = uint64_t(c1) & M;
    c2 += c1 >> 52;
    r[2] = uint64_t(c2) & M;
    c3 += c2 >> 52;
    r[3] = uint64_t(c3) & M;
    c4 += c3 >> 52;
    r[4] = uint64_t(c4) & fieldMSBMask;
    u128 t = (c4 >> 48) * fieldReduce256 + r0;
    r[0] = uint64_t(t) & M;
    r[1] = r1 + uint64_t(t >> 52);
}
}  // namespace internal

__attribute__((always_inline)) inline fieldVal& fieldVal::Mul2(const fieldVal& x,
                                                               const fieldVal& y) {
    using internal::u128;
    const uint64_t a0 = x.n[0], a1 = x.n[1], a2 = x.n[2], a3 = x.n[3], a4 = x.n[4];
    const uint64_t b0 = y.n[0], b1 = y.n[1], b2 = y.n[2], b3 = y.n[3], b4 = y.n[4];
    u128 c0 = u128(a0) * b0;
    u128 c1 = u128(a0) * b1 + u128(a1) * b0;
    u128 c2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0;
    u128 c3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0;
    u128 c4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
    u128 c5 = u128(a1) * b4 + u128(a2) * b3 + u128(a3) * b2 + u128(a4) * b1;
    u128 c6 = u128(a2) * b4 + u128(a3) * b3 + u128(a4) * b2;
    u128 c7 = u128(a3) * b4 + u128(a4) * b3;
    u128 c8 = u128(a4) * b4;
    internal::fieldReduceColumns(n, c0, c1, c2, c3, c4, c5, c6, c7, c8);
    return *this;
}

__attribute__((always_inline)) inline fieldVal& fieldVal::SquareVal(const fieldVal& x) {
    using internal::u128;
    const uint64_t a0 = x.n[0], a1 = x.n[1], a2 = x.n[2], a3 = x.n[3], a4 = x.n[4];
    const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
    u128 c0 = u128(a0) * a0;
    u128 c1 = u128(d0) * a1;
    u128 c2 = u128(d0) * a2 + u128(a1) * a1;
    u128 c3 = u128(d0) * a3 + u128(d1) * a2;
    u128 c4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
    u128 c5 = u128(d1) * a4 + u128(d2) * a3;
    u128 c6 = u128(d2) * a4 + u128(a3) * a3;
    u128 c7 = u128(d3) * a4;
    u128 c8 = u128(a4) * a4;
    internal::fieldReduceColumns(n, c0, c1, c2, c3, c4, c5, c6, c7, c8);
    return *this;
}

inline fieldVal& fieldVal::NormalizeWeak() {
    uint64_t t = n[4] >> 48;
    n[4] &= fieldMSBMask;
    n[0] += t * fieldReduce256;
    n[1] += n[0] >> 52;
    n[0] &= fieldBaseMask;
    n[2] += n[1] >> 52;
    n[1] &= fieldBaseMask;
    n[3] += n[2] >> 52;
    n[2] &= fieldBaseMask;
    n[4] += n[3] >> 52;
    n[3] &= fieldBaseMask;
    return *this;
}

}  // namespace vornec
