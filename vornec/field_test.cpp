/*
 * Checks the field type against hand-picked edge values and against arbitrary-precision integers.
 * fromBig loads a big integer into limbs without reducing it, and toBig reads one back in
 * canonical form, so expected values can be worked out modulo kP on the integer side. The edge
 * tests set limbs directly where a value such as p itself is wanted in unreduced form. The random
 * test then drives products, squares, inverses, roots and Jacobi symbols through both kinds of
 * arithmetic.
 */
#include "vornec/field.h"

#include <gtest/gtest.h>

#include <random>

#include "vornec/bigint.h"

namespace vornec {
namespace {

const BigInt kP = BigFromBytes(
    *base::HexDecode("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"));

// Takes its argument by value, so normalising here leaves the caller's limbs and magnitude as they
// were.
BigInt toBig(fieldVal f) {
    f.Normalize();
    auto b = f.Bytes();
    return BigFromBytes(b);
}

// v must stay below 2^256: SetByteSlice pads short input on the left but drops the bytes after the
// 32nd. Values from p upwards stay unreduced.
fieldVal fromBig(const BigInt& v) {
    fieldVal f;
    f.SetByteSlice(BigBytes(v));
    return f;
}

// With p = 2^256 - 2^32 - 977, the remainder is (2^256 - 1) - p = 2^32 + 976, so one subtraction
// of p must take place.
TEST(Field, AllOnesNormalisesTo2Pow32Plus976) {
    uint8_t ff[32];
    std::fill(ff, ff + 32, 0xFF);
    fieldVal f;
    f.SetBytes(ff).Normalize();
    EXPECT_EQ(toBig(f), BigInt(4294968272ULL));  // 2^32 + 976
}

TEST(Field, PrimeNormalisesToZero) {
    fieldVal f;
    f.n[0] = fieldPrimeWordZero;
    f.n[1] = f.n[2] = f.n[3] = fieldBaseMask;
    f.n[4] = fieldMSBMask;
    // IsZero looks at the raw limbs, so p counts as non-zero until it is normalised.
    EXPECT_FALSE(f.IsZero());
    f.Normalize();
    EXPECT_TRUE(f.IsZero());
}

// Zero in any of its forms, and values one away from it.
TEST(Field, NormalizesToZero) {
    fieldVal p;
    p.n[0] = fieldPrimeWordZero;
    p.n[1] = p.n[2] = p.n[3] = fieldBaseMask;
    p.n[4] = fieldMSBMask;
    fieldVal x = fromBig(BigInt(123456789)), negX, sum, twoP = p, pPlus1 = p, pMinus1 = p;
    // x has magnitude 1, so this is 2(1+1)p - x = 4p - x.
    negX.NegateVal(x, 1);
    sum.Add2(x, negX);  // 4p in magnitude 3
    twoP.MulInt(2);
    pPlus1.AddInt(1);
    // The low limb of p is not zero, so no borrow from the next limb is needed.
    pMinus1.n[0] -= 1;
    fieldVal zero, one = fieldOne;
    zero.Zero();
    struct tc {
        const char* name;
        fieldVal v;
        bool zero;
    } cases[] = {{"0", zero, true},         {"p", p, true},    {"x - x", sum, true},
                 {"2p", twoP, true},        {"1", one, false}, {"p + 1", pPlus1, false},
                 {"p - 1", pMinus1, false}, {"x", x, false},   {"-x", negX, false}};
    for (const auto& c : cases) EXPECT_EQ(c.v.NormalizesToZero(), c.zero) << c.name;
}

TEST(Field, InverseEdges) {
    fieldVal z;
    z.Zero().Inverse().Normalize();
    EXPECT_TRUE(z.IsZero());
    fieldVal one = fieldOne;
    one.Inverse().Normalize();
    EXPECT_TRUE(one.Equals(fieldOne));
    fieldVal a = fromBig(BigInt(123456789)), inv = a;
    inv.Inverse();
    a.Mul(inv).Normalize();
    EXPECT_TRUE(a.Equals(fieldOne));
}

TEST(Field, ByteSlicesAndText) {
    base::Bytes b33(33, 0);
    b33[31] = 0x01;  // the first 32 bytes end ...01, the 33rd is dropped
    b33[32] = 0x55;
    fieldVal f;
    f.SetByteSlice(b33).Normalize();
    EXPECT_EQ(toBig(f), BigInt(1));
    f.SetByteSlice({}).Normalize();
    EXPECT_TRUE(f.IsZero());
    EXPECT_EQ(fieldOne.String(), std::string(63, '0') + "1");
}

TEST(Field, JacobiEdges) {
    fieldVal f;
    EXPECT_EQ(f.Zero().Jacobi(), 0);
    EXPECT_EQ(fieldOne.Jacobi(), 1);
    EXPECT_EQ(f.SetInt(7).Jacobi(), -1);  // 7 is no square modulo p
    EXPECT_EQ(f.SetInt(4).Jacobi(), 1);
    EXPECT_EQ(fromBig(kP - 1).Jacobi(), -1);  // p = 3 mod 4
}

TEST(Field, NegateAddsToZero) {
    // After normalising, x is p - 5; negation gives 4p - (p - 5) = 3p + 5, and adding x gives 4p,
    // which must reduce to zero.
    fieldVal x = fromBig(kP - 5), n;
    x.Normalize();
    n.NegateVal(x, 1).Add(x).Normalize();
    EXPECT_TRUE(n.IsZero());
}

// Random products, squares, sums of unnormalised values, inverses and square
// roots against arbitrary-precision arithmetic.
TEST(Field, RandomAgainstBigInt) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(7);
    auto rand256 = [&] {
        uint8_t b[32];
        for (auto& x : b) x = uint8_t(rng());
        return BigFromBytes(base::ByteSpan(b, 32));
    };
    for (int i = 0; i < 300; i++) {
        BigInt a = rand256(), b = rand256();
        if (i % 10 == 0) a = kP - 1 - (a % 3);  // values just below p
        fieldVal fa = fromBig(a), fb = fromBig(b);
        fieldVal m;
        m.Mul2(fa, fb);
        ASSERT_EQ(toBig(m), (a * b) % kP);
        fieldVal s;
        s.SquareVal(fa);
        ASSERT_EQ(toBig(s), (a * a) % kP);
        // Magnitude 8 inputs: (a + a + ... ) eight times, times b negated (mag 2).
        fieldVal big = fa;
        // Seven additions to the first copy give 8a at magnitude 8, the most that Mul2 and
        // SquareVal accept.
        for (int k = 1; k < 8; k++) big.Add(fa);
        fieldVal nb;
        nb.NegateVal(fb, 1);
        m.Mul2(big, nb);
        ASSERT_EQ(toBig(m), ((8 * a % kP) * ((kP - b % kP) % kP)) % kP);
        s.SquareVal(big);
        ASSERT_EQ(toBig(s), (64 * a * a) % kP);
        // The inverse exists in the edge rounds too, where a is p - 1, p - 2 or p - 3.
        fieldVal inv = fa;
        inv.Inverse();
        ASSERT_EQ(toBig(inv), *BigModInverse(a % kP, kP));
        fieldVal r;
        // SqrtVal yields a power of a even when no root exists. The square of that power is then
        // -a instead of a, so the comparison below must agree with the Jacobi symbol both ways.
        r.SqrtVal(fa);
        fieldVal r2;
        r2.SquareVal(r);
        bool isSquare = BigJacobi(a, kP) == 1;
        ASSERT_EQ(toBig(r2) == a % kP, isSquare);
        fieldVal norm = fa;
        // Jacobi expects a normalised value, and the random a may lie at or above p.
        norm.Normalize();
        ASSERT_EQ(norm.Jacobi(), BigJacobi(a, kP));
    }
}

}  // namespace
}  // namespace vornec
