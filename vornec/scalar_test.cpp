/*
 * Checks scalarVal against plain BigInt arithmetic modulo N. Values pass between the two forms as
 * 32 big-endian bytes through big and fromBig, so the comparisons exercise SetBytes and PutBytes
 * as well. The random generators have fixed seeds, so a failing case comes back on the next run.
 */
#include "vornec/scalar.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vornec/curve.h"

namespace vornec {
namespace {

BigInt big(const scalarVal& s) {
    uint8_t b[32];
    s.PutBytes(b);
    return BigFromBytes(base::ByteSpan(b, 32));
}

// Expects v below N: the flag from SetBytes is dropped, and a larger value would come back
// reduced.
scalarVal fromBig(const BigInt& v) {
    uint8_t b[32];
    BigPutBytes(v, b, 32);
    scalarVal s;
    s.SetBytes(b);
    return s;
}

TEST(Scalar, RandomAgainstBigInt) {
    const BigInt& N = S256()->params.N;
    std::mt19937_64 rng(17);
    // Indices 0 to 2 give the edge values. Since b is drawn with i + 5, these reach a alone; a = 2
    // at i = 2 meets a short b (index 7).
    auto rand = [&](int i) -> BigInt {
        if (i == 0) return N - 1;
        if (i == 1) return BigInt(1);
        if (i == 2) return BigInt(2);
        uint8_t b[32];
        for (auto& x : b) x = uint8_t(rng());
        if (i % 7 == 0) std::fill(b, b + 16, 0);  // a short value
        return BigFromBytes(base::ByteSpan(b, 32)) % N;
    };
    for (int i = 0; i < 300; i++) {
        BigInt a = rand(i), b = rand(i + 5);
        scalarVal sa = fromBig(a), sb = fromBig(b);
        ASSERT_EQ(big(scalarVal::Mul(sa, sb)), (a * b) % N);
        ASSERT_EQ(big(scalarVal::Add(sa, sb)), (a + b) % N);
        ASSERT_EQ(big(scalarVal::Negate(sa)), (N - a) % N);
        if (a != 0) {
            ASSERT_EQ(big(scalarVal::Inverse(sa)), *BigModInverse(a, N)) << a;
        }
        ASSERT_EQ(sa.IsHigh(), a > (N >> 1));
    }
    EXPECT_TRUE(scalarVal::Inverse(scalarVal{}).IsZero());
    uint8_t nb[32];
    BigPutBytes(N + 3, nb, 32);
    scalarVal over;
    EXPECT_TRUE(over.SetBytes(nb));
    EXPECT_EQ(big(over), 3);
}

// Inverses of structured values: powers of two and their distance to N, runs of
// ones, single limbs, and many random ones.
TEST(Scalar, InverseAgainstBigInt) {
    const BigInt& N = S256()->params.N;
    std::vector<BigInt> cases;
    for (int k = 0; k < 256; k++) {
        BigInt p2 = BigInt(1) << k;
        cases.push_back(p2 % N);
        cases.push_back((N - p2 % N) % N);
        // At k = 255 this is 2^256 - 1, the one case of this loop that a reduction changes.
        cases.push_back(((p2 << 1) - 1) % N);
    }
    for (uint64_t v : {uint64_t(3), ~uint64_t(0), uint64_t(0x8000000000000001)}) {
        for (int limb = 0; limb < 4; limb++) cases.push_back((BigInt(v) << (64 * limb)) % N);
    }
    std::mt19937_64 rng(23);
    for (int i = 0; i < 1000; i++) {
        uint8_t b[32];
        for (auto& x : b) x = uint8_t(rng());
        cases.push_back(BigFromBytes(base::ByteSpan(b, 32)) % N);
    }
    for (const BigInt& a : cases) {
        // Zero has no inverse for BigModInverse to be compared on.
        if (a == 0) continue;
        scalarVal inv = scalarVal::Inverse(fromBig(a));
        ASSERT_EQ(big(inv), *BigModInverse(a, N)) << a;
    }
}

}  // namespace
}  // namespace vornec
