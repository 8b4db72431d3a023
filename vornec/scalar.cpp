#include "vornec/scalar.h"

#include <algorithm>

namespace vornec {

namespace {
using u128 = unsigned __int128;

constexpr uint64_t kN[4] = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                            0xFFFFFFFFFFFFFFFFULL};
// 2^256 - N.
constexpr uint64_t kNC[3] = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};
constexpr uint64_t kHalfN[4] = {0xDFE92F46681B20A0ULL, 0x5D576E7357A4501DULL, 0xFFFFFFFFFFFFFFFFULL,
                                0x7FFFFFFFFFFFFFFFULL};

// a >= b over n limbs.
bool geq(const uint64_t* a, const uint64_t* b, int n) {
    for (int i = n - 1; i >= 0; i--) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// a -= b over 4 limbs, returning the borrow.
uint64_t sub4(uint64_t a[4], const uint64_t b[4]) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        u128 t = u128(a[i]) - b[i] - borrow;
        a[i] = uint64_t(t);
        borrow = uint64_t(t >> 64) & 1;
    }
    return borrow;
}

// Reduces a number of len limbs (len <= 8) modulo N by folding the limbs above
// 2^256 with 2^256 = N + NC until four remain.
scalarVal reduceLimbs(uint64_t* x, int len) {
    while (len > 4) {
        uint64_t y[8] = {0};
        for (int i = 0; i < 4; i++) y[i] = x[i];
        int hiLen = len - 4;
        for (int i = 0; i < hiLen; i++) {
            uint64_t carry = 0;
            for (int j = 0; j < 3; j++) {
                u128 t = u128(x[4 + i]) * kNC[j] + y[i + j] + carry;
                y[i + j] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
            for (int k = i + 3; carry && k < 8; k++) {
                u128 t = u128(y[k]) + carry;
                y[k] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
        }
        int newLen = 8;
        while (newLen > 4 && y[newLen - 1] == 0) newLen--;
        for (int i = 0; i < 8; i++) x[i] = y[i];
        len = newLen;
    }
    scalarVal r;
    for (int i = 0; i < 4; i++) r.d[i] = x[i];
    if (geq(r.d, kN, 4)) sub4(r.d, kN);
    return r;
}

void mul512(uint64_t out[8], const uint64_t a[4], const uint64_t b[4]) {
    for (int i = 0; i < 8; i++) out[i] = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; j++) {
            u128 t = u128(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        out[i + 4] = carry;
    }
}

// round(a * b / 2^384), b a 256-bit constant.
scalarVal mulShift384(const scalarVal& a, const uint64_t b[4]) {
    uint64_t l[8];
    mul512(l, a.d, b);
    scalarVal r;
    r.d[0] = l[6];
    r.d[1] = l[7];
    // Round by the bit just below 2^384.
    uint64_t round = l[5] >> 63;
    u128 t = u128(r.d[0]) + round;
    r.d[0] = uint64_t(t);
    r.d[1] += uint64_t(t >> 64);
    return r;
}

// Constants of the endomorphism split: lambda, -b1, -b2 modulo N, and
// g1 = round(2^384 * b2 / N), g2 = round(2^384 * -b1 / N).
constexpr scalarVal kLambda = {
    {0xDF02967C1B23BD72ULL, 0x122E22EA20816678ULL, 0xA5261C028812645AULL, 0x5363AD4CC05C30E0ULL}};
constexpr scalarVal kMinusB1 = {{0x6F547FA90ABFE4C3ULL, 0xE4437ED6010E8828ULL, 0, 0}};
constexpr scalarVal kMinusB2 = {
    {0xD765CDA83DB1562CULL, 0x8A280AC50774346DULL, 0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL}};
constexpr uint64_t kG1[4] = {0xE893209A45DBB031ULL, 0x3DAA8A1471E8CA7FULL, 0xE86C90E49284EB15ULL,
                             0x3086D221A7D46BCDULL};
constexpr uint64_t kG2[4] = {0x1571B4AE8AC47F71ULL, 0x221208AC9DF506C6ULL, 0x6F547FA90ABFE4C4ULL,
                             0xE4437ED6010E8828ULL};
}  // namespace

bool scalarVal::SetBytes(const uint8_t b[32]) {
    for (int i = 0; i < 4; i++) {
        uint64_t v = 0;
        for (int j = 0; j < 8; j++) v = (v << 8) | b[(3 - i) * 8 + j];
        d[i] = v;
    }
    if (geq(d, kN, 4)) {
        sub4(d, kN);
        return true;
    }
    return false;
}

bool scalarVal::SetByteSlice(std::span<const uint8_t> b) {
    uint8_t buf[32] = {0};
    if (b.size() > 32) b = b.first(32);
    for (size_t i = 0; i < b.size(); i++) buf[32 - b.size() + i] = b[i];
    return SetBytes(buf);
}

void scalarVal::PutBytes(uint8_t out[32]) const {
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 8; j++) out[(3 - i) * 8 + j] = uint8_t(d[i] >> (56 - 8 * j));
    }
}

bool scalarVal::IsHigh() const {
    for (int i = 3; i >= 0; i--) {
        if (d[i] != kHalfN[i]) return d[i] > kHalfN[i];
    }
    return false;
}

scalarVal scalarVal::Add(const scalarVal& a, const scalarVal& b) {
    uint64_t x[5];
    uint64_t carry = 0;
    for (int i = 0; i < 4; i++) {
        u128 t = u128(a.d[i]) + b.d[i] + carry;
        x[i] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
    x[4] = carry;
    uint64_t y[8] = {x[0], x[1], x[2], x[3], x[4], 0, 0, 0};
    return reduceLimbs(y, x[4] ? 5 : 4);
}

scalarVal scalarVal::Mul(const scalarVal& a, const scalarVal& b) {
    uint64_t l[8];
    mul512(l, a.d, b.d);
    return reduceLimbs(l, 8);
}

scalarVal scalarVal::Negate(const scalarVal& a) {
    if (a.IsZero()) return a;
    scalarVal r;
    for (int i = 0; i < 4; i++) r.d[i] = kN[i];
    sub4(r.d, a.d);
    return r;
}

namespace {
// -N^-1 mod 2^64, by Newton's iteration.
constexpr uint64_t negInvN0() {
    uint64_t x = 1;
    for (int i = 0; i < 7; i++) x *= 2 - kN[0] * x;
    return ~x + 1;
}
constexpr uint64_t kNegInvN0 = negInvN0();

// w >>= k over 4 limbs, 0 < k < 64.
inline void shr4(uint64_t w[4], int k) {
    w[0] = (w[0] >> k) | (w[1] << (64 - k));
    w[1] = (w[1] >> k) | (w[2] << (64 - k));
    w[2] = (w[2] >> k) | (w[3] << (64 - k));
    w[3] >>= k;
}

// x becomes x / 2^k modulo N (x below N, 0 < k < 64): adding the multiple of N
// that clears the low k bits keeps the quotient below N.
inline void divPow2ModN(uint64_t x[4], int k) {
    const uint64_t m = (x[0] * kNegInvN0) & ((uint64_t(1) << k) - 1);
    uint64_t y[5], carry = 0;
    for (int i = 0; i < 4; i++) {
        u128 t = u128(m) * kN[i] + x[i] + carry;
        y[i] = uint64_t(t);
        carry = uint64_t(t >> 64);
    }
    y[4] = carry;
    for (int i = 0; i < 4; i++) x[i] = (y[i] >> k) | (y[i + 1] << (64 - k));
}

// x = x - y modulo N, both below N.
inline void subModN(uint64_t x[4], const uint64_t y[4]) {
    if (sub4(x, y)) {
        uint64_t carry = 0;
        for (int i = 0; i < 4; i++) {
            u128 t = u128(x[i]) + kN[i] + carry;
            x[i] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
    }
}

// Strips the factors of two of w (non-zero), dividing x by the same power.
inline void stripTwos(uint64_t w[4], uint64_t x[4]) {
    while ((w[0] & 1) == 0) {
        int k = w[0] == 0 ? 63 : std::min(__builtin_ctzll(w[0]), 63);
        shr4(w, k);
        divPow2ModN(x, k);
    }
}
}  // namespace

scalarVal scalarVal::Inverse(const scalarVal& a) {
    // Binary extended Euclid with the invariants x1 * a = u and x2 * a = v (mod N).
    if (a.IsZero()) return a;
    uint64_t u[4], v[4], x1[4] = {1, 0, 0, 0}, x2[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++) u[i] = a.d[i], v[i] = kN[i];
    auto isOne = [](const uint64_t* w) { return w[0] == 1 && (w[1] | w[2] | w[3]) == 0; };
    stripTwos(u, x1);
    while (!isOne(u) && !isOne(v)) {
        // Both odd here.
        if (geq(u, v, 4)) {
            sub4(u, v);
            subModN(x1, x2);
            stripTwos(u, x1);
        } else {
            sub4(v, u);
            subModN(x2, x1);
            stripTwos(v, x2);
        }
    }
    scalarVal r;
    const uint64_t* x = isOne(u) ? x1 : x2;
    for (int i = 0; i < 4; i++) r.d[i] = x[i];
    return r;
}

void scalarVal::SplitLambda(const scalarVal& k, scalarVal& k1, bool& neg1, scalarVal& k2,
                            bool& neg2) {
    scalarVal c1 = mulShift384(k, kG1);
    scalarVal c2 = mulShift384(k, kG2);
    // k2 = -c1*b1 - c2*b2, k1 = k - lambda*k2.
    k2 = Add(Mul(c1, kMinusB1), Mul(c2, kMinusB2));
    k1 = Add(k, Negate(Mul(k2, kLambda)));
    neg1 = k1.IsHigh();
    if (neg1) k1 = Negate(k1);
    neg2 = k2.IsHigh();
    if (neg2) k2 = Negate(k2);
}

}  // namespace vornec
