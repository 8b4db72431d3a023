/*
 * Converts between big-endian bytes and arbitrary-precision integers, and computes modular
 * inverses and Jacobi symbols. Both exports read the integer's limbs through the same byte helper,
 * one for the minimal length and one for a fixed length.
 */
#include "vornec/bigint.h"

namespace vornec {

BigInt BigFromBytes(base::ByteSpan b) {
    BigInt v;
    if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
    return v;
}

namespace {
// Byte i (0 the least significant) of the magnitude, read from the limbs.
inline uint8_t byteAt(const BigInt& v, size_t i) {
    const auto& be = v.backend();
    constexpr size_t limbBytes = sizeof(*be.limbs());
    const size_t limb = i / limbBytes;
    // Past the last limb the value reads as zero, which pads the front of a BigPutBytes result.
    if (limb >= be.size()) return 0;
    return uint8_t(be.limbs()[limb] >> (8 * (i % limbBytes)));
}

// The number of bytes of the magnitude without leading zeros.
inline size_t byteLength(const BigInt& v) {
    if (v.is_zero()) return 0;
    const auto& be = v.backend();
    constexpr size_t limbBytes = sizeof(*be.limbs());
    size_t top = be.size() - 1;
    while (top > 0 && be.limbs()[top] == 0) top--;
    size_t n = top * limbBytes;
    for (auto l = be.limbs()[top]; l != 0; l >>= 8) n++;
    return n;
}
}  // namespace

base::Bytes BigBytes(const BigInt& v) {
    const size_t n = byteLength(v);
    base::Bytes out(n);
    for (size_t i = 0; i < n; i++) out[n - 1 - i] = byteAt(v, i);
    return out;
}

void BigPutBytes(const BigInt& v, uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[len - 1 - i] = byteAt(v, i);
}

// Extended Euclid that keeps r0 = t0 * a and r1 = t1 * a modulo m, so t0 is the inverse once r0
// ends as 1. For a = 3, m = 7 it ends with t0 = -2, returned as 5.
std::optional<BigInt> BigModInverse(const BigInt& a, const BigInt& m) {
    BigInt r0 = m, r1 = a % m;
    if (r1 < 0) r1 += m;
    BigInt t0 = 0, t1 = 1;
    while (r1 != 0) {
        BigInt q = r0 / r1;
        BigInt r2 = r0 - q * r1;
        r0 = std::move(r1);
        r1 = std::move(r2);
        BigInt t2 = t0 - q * t1;
        t0 = std::move(t1);
        t1 = std::move(t2);
    }
    if (r0 != 1) return std::nullopt;
    if (t0 < 0) t0 += m;
    return t0;
}

int BigJacobi(BigInt a, BigInt n) {
    a %= n;
    if (a < 0) a += n;
    int result = 1;
    while (a != 0) {
        while ((a & 1) == 0) {
            a >>= 1;
            // Each factor 2 taken out of a flips the sign exactly when n is 3 or 5 modulo 8.
            unsigned r = static_cast<unsigned>(n & 7);
            if (r == 3 || r == 5) result = -result;
        }
        std::swap(a, n);
        if ((a & 3) == 3 && (n & 3) == 3) result = -result;
        a %= n;
    }
    return n == 1 ? result : 0;
}

}  // namespace vornec
