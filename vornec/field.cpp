/*
 * Converts, normalizes and raises to powers the elements of the secp256k1 prime field, held as
 * five limbs of 52 bits with 48 in the top one. Bytes go in through SetBytes, which does not
 * reduce, and come out through PutBytes, which expects a normalized value. Inverse and SqrtVal
 * share one chain of powers, while Jacobi leaves the limb form and works on four 64-bit words.
 */
#include "vornec/field.h"

#include <fmt/format.h>

#include <utility>

#include "base/bytes.h"

namespace vornec {

const fieldVal fieldOne = {{1, 0, 0, 0, 0}};

fieldVal& fieldVal::SetBytes(const uint8_t b[32]) {
    // Bit k of the big-endian number is bit k mod 52 of limb k / 52.
    uint64_t w[4];
    // w[0] is the least significant word and comes from the last eight bytes, b[24] to b[31].
    for (int i = 0; i < 4; i++) {
        uint64_t v = 0;
        for (int j = 0; j < 8; j++) v = (v << 8) | b[(3 - i) * 8 + j];
        w[i] = v;
    }
    n[0] = w[0] & fieldBaseMask;
    n[1] = ((w[0] >> 52) | (w[1] << 12)) & fieldBaseMask;
    n[2] = ((w[1] >> 40) | (w[2] << 24)) & fieldBaseMask;
    n[3] = ((w[2] >> 28) | (w[3] << 36)) & fieldBaseMask;
    // The top limb gets the remaining 48 bits. A value from p up to 2^256 - 1 is stored as it is
    // until Normalize.
    n[4] = w[3] >> 16;
    return *this;
}

// Short input is padded with zeros on the left, so {5} means 5; from longer input only the first
// 32 bytes count, and empty input gives zero.
fieldVal& fieldVal::SetByteSlice(std::span<const uint8_t> b) {
    uint8_t buf[32] = {0};
    if (b.size() > 32) b = b.first(32);
    if (!b.empty()) std::memcpy(buf + 32 - b.size(), b.data(), b.size());
    return SetBytes(buf);
}

fieldVal& fieldVal::SetHex(std::string_view hex) {
    std::string s(hex);
    // An odd digit count gets a leading zero, so "abc" reads as 0x0abc.
    if (s.size() % 2 == 1) s.insert(s.begin(), '0');
    auto b = base::HexDecode(s);
    if (!b) {
        fmt::print(stderr, "invalid hex in source file: {}\n", hex);
        std::abort();
    }
    return SetByteSlice(*b);
}

fieldVal& fieldVal::Normalize() {
    NormalizeWeak();
    // The value is now below 2^256 plus a little; one subtraction of p (adding
    // 2^256 - p and dropping bit 256) makes it canonical when it reached p.
    uint64_t over =
        (n[4] >> 48) | uint64_t(n[4] == fieldMSBMask && (n[3] & n[2] & n[1]) == fieldBaseMask &&
                                n[0] >= fieldPrimeWordZero);
    // For the value p itself, limb 0 becomes exactly 2^52, the carry ripples through the all-ones
    // limbs and the last mask drops it, leaving 0.
    if (over) {
        n[0] += fieldReduce256;
        n[1] += n[0] >> 52;
        n[0] &= fieldBaseMask;
        n[2] += n[1] >> 52;
        n[1] &= fieldBaseMask;
        n[3] += n[2] >> 52;
        n[2] &= fieldBaseMask;
        n[4] += n[3] >> 52;
        n[3] &= fieldBaseMask;
        n[4] &= fieldMSBMask;
    }
    return *this;
}

void fieldVal::PutBytes(uint8_t out[32]) const {
    uint64_t w[4];
    // Neighbouring limbs are joined by OR, so a limb with bits beyond its width would corrupt the
    // next one; normalize first.
    w[0] = n[0] | (n[1] << 52);
    w[1] = (n[1] >> 12) | (n[2] << 40);
    w[2] = (n[2] >> 24) | (n[3] << 28);
    w[3] = (n[3] >> 36) | (n[4] << 16);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 8; j++) out[(3 - i) * 8 + j] = uint8_t(w[i] >> (56 - 8 * j));
    }
}

std::array<uint8_t, 32> fieldVal::Bytes() const {
    std::array<uint8_t, 32> b;
    PutBytes(b.data());
    return b;
}

namespace {
// x^(2^k) times m.
inline void sqrN(fieldVal& x, int k) {
    for (int i = 0; i < k; i++) x.Square();
}

// The shared head of the inversion and square-root chains: x_k = a^(2^k - 1).
struct powChain {
    fieldVal x2, x3, x22, x223;
    explicit powChain(const fieldVal& a) {
        // Squaring x_j k times and multiplying by x_k appends k one bits to the exponent, giving
        // x_(j+k): x3 turns into x6 this way, then x9 and x11.
        x2.SquareVal(a).Mul(a);
        x3.SquareVal(x2).Mul(a);
        fieldVal x6 = x3;
        sqrN(x6, 3);
        x6.Mul(x3);
        fieldVal x9 = x6;
        sqrN(x9, 3);
        x9.Mul(x3);
        fieldVal x11 = x9;
        sqrN(x11, 2);
        x11.Mul(x2);
        x22 = x11;
        sqrN(x22, 11);
        x22.Mul(x11);
        fieldVal x44 = x22;
        sqrN(x44, 22);
        x44.Mul(x22);
        fieldVal x88 = x44;
        sqrN(x88, 44);
        x88.Mul(x44);
        fieldVal x176 = x88;
        sqrN(x176, 88);
        x176.Mul(x88);
        fieldVal x220 = x176;
        sqrN(x220, 44);
        x220.Mul(x44);
        x223 = x220;
        sqrN(x223, 3);
        x223.Mul(x3);
    }
};
}  // namespace

// Raises to p - 2 by Fermat. After 223 ones, the steps append 0 and 22 ones, then 00001, 011 and
// 01, which makes 256 bits. Zero stays zero.
fieldVal& fieldVal::Inverse() {
    const fieldVal a = *this;
    powChain c(a);
    fieldVal t = c.x223;
    sqrN(t, 23);
    t.Mul(c.x22);
    sqrN(t, 5);
    t.Mul(a);
    sqrN(t, 3);
    t.Mul(c.x2);
    sqrN(t, 2);
    t.Mul(a);
    *this = t;
    return *this;
}

// Raises a to (p + 1) / 4, which is a root only if a is a square; otherwise the result squares to
// -a, so callers must square and compare. The result is stored last, so a may be this same object.
fieldVal& fieldVal::SqrtVal(const fieldVal& a) {
    powChain c(a);
    fieldVal t = c.x223;
    sqrN(t, 23);
    t.Mul(c.x22);
    sqrN(t, 6);
    t.Mul(c.x2);
    sqrN(t, 2);
    *this = t;
    return *this;
}

namespace {
// The prime p, least significant word first.
constexpr uint64_t kPrimeLimbs[4] = {0xFFFFFFFEFFFFFC2FULL, ~0ULL, ~0ULL, ~0ULL};

bool isZero4(const uint64_t w[4]) { return (w[0] | w[1] | w[2] | w[3]) == 0; }

bool less4(const uint64_t a[4], const uint64_t b[4]) {
    for (int i = 3; i >= 0; i--) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// Needs a >= b, as a final borrow is dropped; Jacobi swaps first to ensure it.
void sub4(uint64_t a[4], const uint64_t b[4]) {
    unsigned char borrow = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t d = a[i] - b[i] - borrow;
        borrow = (a[i] < b[i]) || (a[i] == b[i] && borrow);
        a[i] = d;
    }
}

// w >>= k for 0 <= k < 64.
void shr4(uint64_t w[4], int k) {
    // Without this return, the shift by 64 - k would be a shift by 64, which is undefined.
    if (k == 0) return;
    w[0] = (w[0] >> k) | (w[1] << (64 - k));
    w[1] = (w[1] >> k) | (w[2] << (64 - k));
    w[2] = (w[2] >> k) | (w[3] << (64 - k));
    w[3] >>= k;
}
}  // namespace

// Gives 1 for a non-zero square, -1 for a non-square and 0 for zero. The value must be normalized,
// since it is read through PutBytes.
int fieldVal::Jacobi() const {
    // Binary Jacobi: strip twos (each pair flips with n = 3, 5 mod 8), swap by
    // reciprocity (flip when both are 3 mod 4), subtract.
    uint8_t b[32];
    PutBytes(b);
    uint64_t a[4], n[4];
    for (int i = 0; i < 4; i++) {
        uint64_t v = 0;
        for (int j = 0; j < 8; j++) v = (v << 8) | b[(3 - i) * 8 + j];
        a[i] = v;
        n[i] = kPrimeLimbs[i];
    }
    int result = 1;
    while (!isZero4(a)) {
        while (a[0] == 0) {
            // 64 factors of two: an even count, no sign change.
            a[0] = a[1], a[1] = a[2], a[2] = a[3], a[3] = 0;
        }
        // a[0] is non-zero after the loop above, as the count of trailing zeros requires.
        int tz = __builtin_ctzll(a[0]);
        shr4(a, tz);
        const uint64_t n8 = n[0] & 7;
        if ((tz & 1) && (n8 == 3 || n8 == 5)) result = -result;
        if (less4(a, n)) {
            std::swap(a, n);
            if ((a[0] & 3) == 3 && (n[0] & 3) == 3) result = -result;
        }
        // Both numbers are odd here, so the difference is even or zero and the next round can
        // halve it again.
        sub4(a, n);
    }
    // At the end n holds the greatest common divisor. For input zero the loop never runs, n is
    // still p and the result is 0.
    const bool nIsOne = n[0] == 1 && (n[1] | n[2] | n[3]) == 0;
    return nIsOne ? result : 0;
}

std::string fieldVal::String() const {
    // Works on a copy, so printing leaves the limbs of this object unchanged.
    fieldVal t = *this;
    t.Normalize();
    return base::HexEncode(t.Bytes());
}

}  // namespace vornec
