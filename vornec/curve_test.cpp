/*
 * Checks the secp256k1 code from the outside in: the affine interface of the curve object, the
 * scalar recodings beneath it, and the Jacobian formulas and combined multiplication. Results are
 * compared with group identities, with a slow double-and-add built on Add and Double, and with
 * OpenSSL's own secp256k1. Points are compared in affine form, because one point has many Jacobian
 * triples. Random inputs come from generators with fixed seeds, so a failing case repeats on the
 * next run.
 */
#include "vornec/curve.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <random>

#include "vornec/jacobian.h"

namespace vornec {
namespace {

const KoblitzCurve* C() { return S256(); }

// The width is fixed at 32 bytes, so even N + 1 passed through here stays within the length that
// ScalarBaseMult takes without first reducing modulo N.
base::Bytes bytes32(const BigInt& v) {
    base::Bytes b(32);
    BigPutBytes(v, b.data(), 32);
    return b;
}

// Plain double-and-add on the affine interface.
AffinePair naiveMult(const BigInt& x, const BigInt& y, BigInt k) {
    // The sum starts at infinity, so the first set bit relies on Add treating (0, 0) as neutral.
    // For k = 6 (binary 110) bit 0 adds nothing, bit 1 adds 2P and bit 2 adds 4P, giving 6P.
    AffinePair acc{0, 0}, p{x, y};
    while (k > 0) {
        if (bit_test(k, 0)) acc = C()->Add(acc.first, acc.second, p.first, p.second);
        p = C()->Double(p.first, p.second);
        k >>= 1;
    }
    return acc;
}

TEST(Curve, GeneratorAndOrder) {
    const auto& p = C()->Params();
    EXPECT_TRUE(C()->IsOnCurve(p.Gx, p.Gy));
    // Adding 1 to y changes y^2 by 2y + 1, which is not zero modulo P for this y, so the equation
    // must fail.
    EXPECT_FALSE(C()->IsOnCurve(p.Gx, p.Gy + 1));
    EXPECT_EQ(C()->ScalarBaseMult(bytes32(p.N)), AffinePair(0, 0));
    // N + 1 still fits in 32 bytes, so the wrap-around to G has to come out of the multiplication
    // itself.
    EXPECT_EQ(C()->ScalarBaseMult(bytes32(p.N + 1)), AffinePair(p.Gx, p.Gy));
    EXPECT_EQ(C()->ScalarMult(p.Gx, p.Gy, bytes32(p.N)), AffinePair(0, 0));
    EXPECT_EQ(C()->ScalarMult(p.Gx, p.Gy, bytes32(p.N + 1)), AffinePair(p.Gx, p.Gy));
    // An empty scalar counts as zero, like one made of zero bytes, and gives infinity.
    EXPECT_EQ(C()->ScalarBaseMult({}), AffinePair(0, 0));
    EXPECT_EQ(C()->ScalarBaseMult(base::Bytes{0, 0}), AffinePair(0, 0));
    EXPECT_EQ(C()->ScalarMult(p.Gx, p.Gy, {}), AffinePair(0, 0));
    // P is 3 modulo 4, so P + 1 divides by 4 without remainder.
    EXPECT_EQ(C()->QPlus1Div4(), (p.P + 1) / 4);
    EXPECT_EQ(C()->halfOrder, p.N >> 1);
}

TEST(Curve, LongScalarsAreReduced) {
    const auto& p = C()->Params();
    // N + 5 fits in 32 bytes; the extra zero byte makes the scalar long by length, not by value.
    // Reduction must leave 5.
    base::Bytes k33 = bytes32(p.N + 5);
    k33.insert(k33.begin(), 0x00);  // 33 bytes, value N + 5
    // Here the value itself is far above N, as it fills 320 bits.
    base::Bytes k40(40, 0xAB);
    BigInt v40 = BigFromBytes(k40) % p.N;
    EXPECT_EQ(C()->ScalarBaseMult(k33), C()->ScalarBaseMult(base::Bytes{5}));
    EXPECT_EQ(C()->ScalarBaseMult(k40), C()->ScalarBaseMult(bytes32(v40)));
    EXPECT_EQ(C()->ScalarMult(p.Gx, p.Gy, k40), C()->ScalarBaseMult(bytes32(v40)));
}

TEST(Curve, AffineEdges) {
    const auto& p = C()->Params();
    auto g2 = C()->Double(p.Gx, p.Gy);
    // Equal inputs have no chord slope, since x2 - x1 is zero, so Add has to give the doubling
    // instead.
    EXPECT_EQ(C()->Add(p.Gx, p.Gy, p.Gx, p.Gy), g2);
    // (Gx, P - Gy) is -G: same x, opposite y, so the sum is infinity.
    EXPECT_EQ(C()->Add(p.Gx, p.Gy, p.Gx, p.P - p.Gy), AffinePair(0, 0));
    EXPECT_EQ(C()->Add(0, 0, p.Gx, p.Gy), AffinePair(p.Gx, p.Gy));
    EXPECT_EQ(C()->Add(p.Gx, p.Gy, 0, 0), AffinePair(p.Gx, p.Gy));
    // With y = 0 the tangent is vertical and its slope would divide by 2y = 0; the expected answer
    // is infinity, even though this point is not on the curve.
    EXPECT_EQ(C()->Double(p.Gx, 0), AffinePair(0, 0));
    EXPECT_EQ(C()->ScalarBaseMult(base::Bytes{2}), g2);
    EXPECT_TRUE(C()->IsOnCurve(g2.first, g2.second));
}

// Points off the curve take the plain path of ScalarMult; small multiples still
// follow the group law's formulas, which do not involve the curve constant.
TEST(Curve, OffCurvePoints) {
    const auto& p = C()->Params();
    BigInt x = p.Gx, y = p.Gy + 1;
    ASSERT_FALSE(C()->IsOnCurve(x, y));
    EXPECT_EQ(C()->ScalarMult(x, y, base::Bytes{1}), AffinePair(x, y));
    // The three calls after this one drop their results. They only exercise a full-length scalar
    // on an off-curve point, on one with y = 0 and on infinity.
    EXPECT_EQ(C()->ScalarMult(x, y, base::Bytes{2}), C()->Double(x, y));
    (void)C()->ScalarMult(x, y, base::Bytes(32, 0xC3));
    (void)C()->ScalarMult(x, 0, base::Bytes(32, 0xC3));
    (void)C()->ScalarMult(0, 0, base::Bytes(32, 0xC3));
}

// Each case gives k as pos - neg: 7 is 8 - 1, and 0xFF is 256 - 1, whose carry makes both outputs
// one byte longer. The comparison covers length too, so empty input and a single zero byte are
// separate cases.
TEST(Curve, NAF) {
    struct Case {
        base::Bytes in, pos, neg;
    } cases[] = {
        {{0x07}, {0x08}, {0x01}},
        {{0xFF}, {0x01, 0x00}, {0x00, 0x01}},
        {{}, {}, {}},
        {{0x00}, {0x00}, {0x00}},
    };
    for (const auto& c : cases) {
        auto [pos, neg] = NAF(c.in);
        EXPECT_EQ(pos, c.pos) << base::HexEncode(c.in);
        EXPECT_EQ(neg, c.neg) << base::HexEncode(c.in);
    }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 50; i++) {
        // Lengths run from 1 to 33 bytes, so the recoding is also tried beyond the 32 bytes of a
        // curve scalar.
        base::Bytes k(1 + rng() % 33);
        for (auto& b : k) b = uint8_t(rng());
        auto [pos, neg] = NAF(k);
        ASSERT_EQ(BigFromBytes(pos) - BigFromBytes(neg), BigFromBytes(k));
        // A digit is +1, -1 or 0, so no bit position may be set in both outputs.
        for (size_t j = 0; j < pos.size(); j++) ASSERT_EQ(pos[j] & neg[j], 0);
    }
}

TEST(Curve, SplitAndWNAF) {
    const auto& p = C()->Params();
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; i++) {
        uint8_t b[32];
        for (auto& x : b) x = uint8_t(rng());
        // The first round uses 2^256 - 1, which is above N, to cover the top of the input range.
        if (i == 0) std::fill(b, b + 32, 0xFF);
        scalarVal k, k1, k2;
        k.SetBytes(b);
        bool n1, n2;
        // The split returns two magnitudes with separate sign flags, such that k = ±k1 + lambda *
        // ±k2 modulo N.
        scalarVal::SplitLambda(k, k1, n1, k2, n2);
        auto big = [](const scalarVal& s) {
            uint8_t o[32];
            s.PutBytes(o);
            return BigFromBytes(base::ByteSpan(o, 32));
        };
        BigInt v1 = n1 ? -big(k1) : big(k1), v2 = n2 ? -big(k2) : big(k2);
        // The sum can be negative, but a multiple of N leaves remainder zero with either sign.
        BigInt sum = (v1 + C()->lambda * v2 - big(k)) % p.N;
        ASSERT_EQ(sum, 0);
        // Both halves must stay below about 2^130, or the split would not shorten the
        // multiplication. Adding 1 keeps the argument of msb non-zero, as zero has no highest bit.
        ASSERT_LT(msb(big(k1) + 1), 130);
        ASSERT_LT(msb(big(k2) + 1), 130);
        // The recoding is tested on a full-width scalar and on a short half.
        for (const scalarVal* s : {&k, &k1}) {
            int8_t digits[264];
            int n = wnaf(digits, *s, 5);
            BigInt acc = 0;
            // Digits are stored lowest first, so the value is rebuilt from the top: {-1, 0, 0, 1}
            // would run through 1, 2, 4 and end at 7.
            for (int j = n - 1; j >= 0; j--) {
                acc = acc * 2 + digits[j];
                // Non-zero digits must be odd, because the tables hold odd multiples only. The bit
                // test also works for negative digits: -3 & 1 is 1.
                ASSERT_TRUE(digits[j] == 0 || (digits[j] & 1));
            }
            ASSERT_EQ(acc, big(*s));
        }
    }
}

TEST(Curve, JacobianTriples) {
    const auto& p = C()->Params();
    fieldVal gx, gy, X, Y, Z, zero;
    bigAffineToField(p.Gx, p.Gy, gx, gy);
    zero.Zero();
    // G + infinity, infinity given as (0, 0, 0) and as (x, y, 0).
    addJacobian(gx, gy, fieldOne, zero, zero, zero, X, Y, Z);
    EXPECT_EQ(fieldJacobianToBigAffine(X, Y, Z), AffinePair(p.Gx, p.Gy));
    addJacobian(zero, zero, zero, gx, gy, fieldOne, X, Y, Z);
    EXPECT_EQ(fieldJacobianToBigAffine(X, Y, Z), AffinePair(p.Gx, p.Gy));
    // With Z = 1 the affine coordinates serve directly as a Jacobian triple, since x = X / Z^2 and
    // y = Y / Z^3.
    doubleJacobian(gx, gy, fieldOne, X, Y, Z);
    EXPECT_EQ(fieldJacobianToBigAffine(X, Y, Z), C()->Double(p.Gx, p.Gy));
    // G + G through the addition becomes a doubling; G - G is infinity.
    addJacobian(gx, gy, fieldOne, gx, gy, fieldOne, X, Y, Z);
    EXPECT_EQ(fieldJacobianToBigAffine(X, Y, Z), C()->Double(p.Gx, p.Gy));
    fieldVal ny;
    ny.NegateVal(gy, 1).Normalize();
    addJacobian(gx, gy, fieldOne, gx, ny, fieldOne, X, Y, Z);
    // Z = 0 marks infinity whatever X and Y hold, and the conversion must turn it into (0, 0).
    EXPECT_TRUE(Z.IsZero());
    EXPECT_EQ(fieldJacobianToBigAffine(X, Y, Z), AffinePair(0, 0));
}

// ScalarMult and ScalarBaseMult against double-and-add and against OpenSSL.
TEST(Curve, ScalarMultCrossCheck) {
    const auto& p = C()->Params();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* pt = EC_POINT_new(group);
    EC_POINT* base = EC_POINT_new(group);
    BIGNUM *k = BN_new(), *x = BN_new(), *y = BN_new(), *bx = BN_new(), *by = BN_new();
    auto toBN = [](const BigInt& v, BIGNUM* bn) {
        auto b = BigBytes(v);
        BN_bin2bn(b.data(), int(b.size()), bn);
    };
    auto fromBN = [](const BIGNUM* bn) {
        // BN_bn2bin writes exactly BN_num_bytes bytes without leading zeros, so the buffer needs
        // this size.
        base::Bytes b(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        return BigFromBytes(b);
    };
    std::mt19937_64 rng(11);
    auto randScalar = [&](size_t len) {
        base::Bytes b(len);
        for (auto& v : b) v = uint8_t(rng());
        return b;
    };
    // A random base point: a random multiple of G.
    auto basePt = C()->ScalarBaseMult(randScalar(32));
    toBN(basePt.first, bx);
    toBN(basePt.second, by);
    // OpenSSL rejects coordinates that are off the curve, so this also checks the point computed
    // above.
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group, base, bx, by, ctx), 1);
    for (int i = 0; i < 24; i++) {
        // The first four scalars are 1 to 4 bytes long, the rest 32.
        base::Bytes kb = randScalar(i < 4 ? size_t(1 + i) : 32);
        BigInt kv = BigFromBytes(kb);
        BN_bin2bn(kb.data(), int(kb.size()), k);

        // EC_POINT_mul computes n * G + m * Q; without Q it gives k * G, and further down, without
        // n, k * base.
        ASSERT_EQ(EC_POINT_mul(group, pt, k, nullptr, nullptr, ctx), 1);
        // This call fails for infinity, so the loop needs scalars that are not multiples of N.
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group, pt, x, y, ctx), 1);
        auto ours = C()->ScalarBaseMult(kb);
        ASSERT_EQ(ours, AffinePair(fromBN(x), fromBN(y)));
        ASSERT_EQ(C()->ScalarMult(p.Gx, p.Gy, kb), ours);

        ASSERT_EQ(EC_POINT_mul(group, pt, nullptr, base, k, ctx), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group, pt, x, y, ctx), 1);
        auto mult = C()->ScalarMult(basePt.first, basePt.second, kb);
        ASSERT_EQ(mult, AffinePair(fromBN(x), fromBN(y)));
        // The slow reference covers the four short scalars and two full-length ones.
        if (i < 6) {
            ASSERT_EQ(mult, naiveMult(basePt.first, basePt.second, kv % p.N));
        }
    }
    BN_free(k), BN_free(x), BN_free(y), BN_free(bx), BN_free(by);
    EC_POINT_free(pt), EC_POINT_free(base);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
}

// k * P + g * G in one pass against OpenSSL, over the classes of scalars that
// split differently (zero, one, small, around 2^128, lambda, N - 1, random) and
// points that make the pass meet a doubling or infinity (P = G, P = -G).
TEST(Curve, CombinedMultCrossCheck) {
    const auto& p = C()->Params();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT *pt = EC_POINT_new(group), *base = EC_POINT_new(group);
    BIGNUM *kb = BN_new(), *gb = BN_new(), *x = BN_new(), *y = BN_new();
    auto toBN = [](const BigInt& v, BIGNUM* bn) {
        auto b = BigBytes(v);
        BN_bin2bn(b.data(), int(b.size()), bn);
    };
    auto fromBN = [](const BIGNUM* bn) {
        base::Bytes b(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        return BigFromBytes(b);
    };
    auto scalar = [](const BigInt& v) {
        scalarVal s;
        s.SetBytes(bytes32(v).data());
        return s;
    };
    std::mt19937_64 rng(31);
    auto rnd = [&] {
        base::Bytes b(32);
        for (auto& v : b) v = uint8_t(rng());
        return BigFromBytes(b) % p.N;
    };
    // G's table has one part for G and one for 2^128 * G, so the scalars on either side of 2^128
    // exercise the low part, the high part and both together.
    const BigInt two128 = BigInt(1) << 128;
    std::vector<BigInt> scalars = {0,          1,       2,          3,
                                   two128 - 1, two128,  two128 + 1, C()->lambda,
                                   p.N - 1,    p.N - 2, p.N >> 1,   (p.N >> 1) + 1};
    // With 12 fixed and 6 random scalars, the 3 points give 3 * 18 * 18 = 972 combinations.
    for (int i = 0; i < 6; i++) scalars.push_back(rnd());
    auto g = C()->ScalarBaseMult(bytes32(rnd()));
    std::vector<AffinePair> points = {{p.Gx, p.Gy}, {p.Gx, p.P - p.Gy}, g};

    for (const auto& P : points) {
        // x and y are scratch numbers: base takes the point from them here, before the inner loop
        // overwrites them with results.
        toBN(P.first, x);
        toBN(P.second, y);
        ASSERT_EQ(EC_POINT_set_affine_coordinates(group, base, x, y, ctx), 1);
        affinePoint ap;
        bigAffineToField(P.first, P.second, ap.x, ap.y);
        for (const BigInt& k : scalars) {
            for (const BigInt& gs : scalars) {
                toBN(k, kb);
                toBN(gs, gb);
                ASSERT_EQ(EC_POINT_mul(group, pt, gb, base, kb, ctx), 1);
                AffinePair want{0, 0};
                // Infinity has no affine coordinates to read, so want keeps (0, 0). This happens
                // for P = G with k = 1 and g = N - 1, or for P = -G with k = g.
                if (!EC_POINT_is_at_infinity(group, pt)) {
                    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, pt, x, y, ctx), 1);
                    want = {fromBN(x), fromBN(y)};
                }
                jacobianPoint r;
                combinedMult(r, ap, scalar(k), scalar(gs));
                ASSERT_EQ(jacobianToBigAffine(r), want) << "k " << k << " g " << gs;
            }
        }
    }
    // Off the curve the result is the two products of the plain path added.
    affinePoint off;
    // (1, 1) is off the curve, since 1 is not 1 + 7.
    bigAffineToField(BigInt(1), BigInt(1), off.x, off.y);
    for (const BigInt& k : {BigInt(1), BigInt(5), rnd()}) {
        jacobianPoint r, want;
        combinedMult(r, off, scalar(k), scalar(7));
        scalarMultPoint(want, off, scalar(k));
        // The second call adds 7 * G onto the k * off already held in want.
        addScalarBaseMult(want, bytes32(7));
        EXPECT_EQ(jacobianToBigAffine(r), jacobianToBigAffine(want));
    }
    BN_free(kb), BN_free(gb), BN_free(x), BN_free(y);
    EC_POINT_free(pt), EC_POINT_free(base);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
}

}  // namespace
}  // namespace vornec
