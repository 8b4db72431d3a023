#include "vornec/scalar.h"

#include <gtest/gtest.h>

#include <random>

#include "vornec/curve.h"

namespace vornec {
namespace {

BigInt big(const scalarVal& s) {
    uint8_t b[32];
    s.PutBytes(b);
    return BigFromBytes(base::ByteSpan(b, 32));
}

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

}  // namespace
}  // namespace vornec
