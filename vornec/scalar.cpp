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
// The inverse by Bernstein and Yang's divide steps, in batches of 62 on signed
// integers of five 62-bit limbs (the top limb takes the sign and the rest); the
// steps of a batch are found from the low 64 bits alone and applied to the full
// values as one matrix. Variable time: verification handles only public data.
constexpr int kLimbBits = 62;
constexpr int64_t kLimbMask = (int64_t(1) << kLimbBits) - 1;
using s62 = std::array<int64_t, 5>;

constexpr s62 toS62(const uint64_t d[4]) {
    return {int64_t(d[0] & kLimbMask), int64_t(((d[0] >> 62) | (d[1] << 2)) & kLimbMask),
            int64_t(((d[1] >> 60) | (d[2] << 4)) & kLimbMask),
            int64_t(((d[2] >> 58) | (d[3] << 6)) & kLimbMask), int64_t(d[3] >> 56)};
}

constexpr s62 kNS62 = toS62(kN);

// N^-1 modulo 2^62, by Newton's iteration.
constexpr uint64_t invN62() {
    uint64_t x = 1;
    for (int i = 0; i < 7; i++) x *= 2 - kN[0] * x;
    return x & uint64_t(kLimbMask);
}
constexpr uint64_t kNInv62 = invN62();

struct transition {
    int64_t u, v, q, r;
};

// 62 divide steps on (delta, f, g) from the low 64 bits of f (odd) and g; returns
// the new delta and sets t so that 2^62 (f', g') = t (f, g). After j steps the low
// 64 - j bits of f and g are still exact, which is all that the remaining steps
// read. |u| + |v| and |q| + |r| stay at most 2^62.
int64_t divsteps62(int64_t delta, uint64_t f, uint64_t g, transition& t) {
    int64_t u = 1, v = 0, q = 0, r = 1;
    int left = kLimbBits;
    for (;;) {
        // Even g: halving steps, which only scale the f row.
        int z = __builtin_ctzll(g | (uint64_t(1) << left));
        g >>= z;
        u = int64_t(uint64_t(u) << z);
        v = int64_t(uint64_t(v) << z);
        delta += z;
        left -= z;
        if (left == 0) break;
        if (delta > 0) {
            // (delta, f, g) <- (1 - delta, g, (g - f) / 2)
            delta = 1 - delta;
            uint64_t of = f;
            f = g;
            g = (g - of) >> 1;
            int64_t ou = u, ov = v;
            u = 2 * q;
            v = 2 * r;
            q -= ou;
            r -= ov;
        } else {
            // (delta, f, g) <- (1 + delta, f, (g + f) / 2)
            delta = 1 + delta;
            g = (g + f) >> 1;
            q += u;
            r += v;
            u *= 2;
            v *= 2;
        }
        left--;
    }
    t = {u, v, q, r};
    return delta;
}

// (f, g) <- t (f, g) / 2^62, an exact division.
void updateFG(s62& f, s62& g, const transition& t) {
    __int128 cf = __int128(t.u) * f[0] + __int128(t.v) * g[0];
    __int128 cg = __int128(t.q) * f[0] + __int128(t.r) * g[0];
    cf >>= kLimbBits;
    cg >>= kLimbBits;
    for (int i = 1; i < 5; i++) {
        cf += __int128(t.u) * f[i] + __int128(t.v) * g[i];
        cg += __int128(t.q) * f[i] + __int128(t.r) * g[i];
        f[i - 1] = int64_t(cf) & kLimbMask;
        g[i - 1] = int64_t(cg) & kLimbMask;
        cf >>= kLimbBits;
        cg >>= kLimbBits;
    }
    f[4] = int64_t(cf);
    g[4] = int64_t(cg);
}

// (d, e) <- t (d, e) / 2^62 modulo N: the multiple of N that clears the low 62
// bits is added first. Each batch grows |d| and |e| by less than N.
void updateDE(s62& d, s62& e, const transition& t) {
    __int128 cd = __int128(t.u) * d[0] + __int128(t.v) * e[0];
    __int128 ce = __int128(t.q) * d[0] + __int128(t.r) * e[0];
    const int64_t md = int64_t((uint64_t(0) - uint64_t(cd)) * kNInv62 & uint64_t(kLimbMask));
    const int64_t me = int64_t((uint64_t(0) - uint64_t(ce)) * kNInv62 & uint64_t(kLimbMask));
    cd += __int128(md) * kNS62[0];
    ce += __int128(me) * kNS62[0];
    cd >>= kLimbBits;
    ce >>= kLimbBits;
    for (int i = 1; i < 5; i++) {
        cd += __int128(t.u) * d[i] + __int128(t.v) * e[i] + __int128(md) * kNS62[i];
        ce += __int128(t.q) * d[i] + __int128(t.r) * e[i] + __int128(me) * kNS62[i];
        d[i - 1] = int64_t(cd) & kLimbMask;
        e[i - 1] = int64_t(ce) & kLimbMask;
        cd >>= kLimbBits;
        ce >>= kLimbBits;
    }
    d[4] = int64_t(cd);
    e[4] = int64_t(ce);
}

bool isZeroS62(const s62& a) { return (a[0] | a[1] | a[2] | a[3] | a[4]) == 0; }

// a + sign * N with the carries propagated (limbs 0 to 3 in [0, 2^62)).
void addN(s62& a, int sign) {
    int64_t carry = 0;
    for (int i = 0; i < 5; i++) {
        int64_t v = a[i] + sign * kNS62[i] + carry;
        if (i < 4) {
            a[i] = v & kLimbMask;
            carry = v >> kLimbBits;
        } else {
            a[i] = v;
        }
    }
}

// a >= N for a with limbs 0 to 3 in [0, 2^62) and a top limb >= 0.
bool geqN(const s62& a) {
    for (int i = 4; i >= 0; i--) {
        if (a[i] != kNS62[i]) return a[i] > kNS62[i];
    }
    return true;
}
}  // namespace

scalarVal scalarVal::Inverse(const scalarVal& a) {
    if (a.IsZero()) return a;
    // Invariants: f = d * a and g = e * a (mod N); g reaches 0 with f = +-1.
    s62 f = kNS62, g = toS62(a.d), d = {0, 0, 0, 0, 0}, e = {1, 0, 0, 0, 0};
    int64_t delta = 1;
    while (!isZeroS62(g)) {
        transition t;
        const uint64_t flow = uint64_t(f[0]) | (uint64_t(f[1]) << kLimbBits);
        const uint64_t glow = uint64_t(g[0]) | (uint64_t(g[1]) << kLimbBits);
        delta = divsteps62(delta, flow, glow, t);
        updateDE(d, e, t);
        updateFG(f, g, t);
    }
    // f is +-1: its top limb is -1 (with the low limbs all set) for -1.
    const bool negative = f[4] < 0;
    if (negative) {
        for (int i = 0; i < 5; i++) d[i] = -d[i];
        addN(d, 0);  // propagates the carries of the negation
    }
    while (d[4] < 0) addN(d, 1);
    while (geqN(d)) addN(d, -1);
    scalarVal r;
    r.d[0] = uint64_t(d[0]) | (uint64_t(d[1]) << 62);
    r.d[1] = (uint64_t(d[1]) >> 2) | (uint64_t(d[2]) << 60);
    r.d[2] = (uint64_t(d[2]) >> 4) | (uint64_t(d[3]) << 58);
    r.d[3] = (uint64_t(d[3]) >> 6) | (uint64_t(d[4]) << 56);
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
