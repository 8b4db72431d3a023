#include "vornec/multiset.h"

#include <gtest/gtest.h>

#include <thread>

namespace vornec {
namespace {

chainhash::Hash digestOf(std::initializer_list<std::string_view> elems) {
    Multiset m(S256());
    for (auto e : elems) m.Add(base::AsBytes(e));
    return m.Hash();
}

TEST(Multiset, EmptyIsZero) { EXPECT_EQ(digestOf({}), chainhash::Hash{}); }

TEST(Multiset, OrderAndMergeIndependent) {
    auto ab = digestOf({"a", "b"});
    EXPECT_EQ(ab, digestOf({"b", "a"}));
    Multiset ma(S256()), mb(S256());
    ma.Add(base::AsBytes("a"));
    mb.Add(base::AsBytes("b"));
    mb.Merge(ma);
    EXPECT_EQ(mb.Hash(), ab);
    EXPECT_NE(digestOf({"a"}), digestOf({"a", "a"}));
    EXPECT_NE(digestOf({"a"}), chainhash::Hash{});
    // Elements added from several threads give the same digest.
    Multiset par(S256());
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&, t] { par.Add(base::AsBytes(t % 2 ? "a" : "b")); });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(par.Hash(), digestOf({"a", "a", "b", "b"}));
}

// The digest is SHA-256 of the minimal bytes of x and y, reversed.
TEST(Multiset, DigestForm) {
    auto [x, y] = hashToPoint(S256(), {});  // the empty element is allowed
    EXPECT_TRUE(S256()->IsOnCurve(x, y));
    EXPECT_FALSE(bit_test(y, 0));
    EXPECT_LT(x, S256()->params.N);
    base::Bytes buf = BigBytes(x), yb = BigBytes(y);
    buf.insert(buf.end(), yb.begin(), yb.end());
    chainhash::Hash h = chainhash::HashH(buf), want;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), want.bytes.begin());
    EXPECT_EQ(digestOf({""}), want);
}

// A sum whose x has a leading zero byte hashes fewer than 64 bytes: found by
// adding a fixed element repeatedly until the running x drops below 2^248.
TEST(Multiset, ShortCoordinate) {
    Multiset m(S256());
    auto [px, py] = hashToPoint(S256(), base::AsBytes("x"));
    BigInt x = 0, y = 0;
    for (int i = 0; i < 2000; i++) {
        m.Add(base::AsBytes("x"));
        std::tie(x, y) = S256()->Add(x, y, px, py);
        if (x < (BigInt(1) << 248)) break;
    }
    ASSERT_LT(x, BigInt(1) << 248);
    base::Bytes buf = BigBytes(x), yb = BigBytes(y);
    ASSERT_LT(buf.size(), 32u);
    buf.insert(buf.end(), yb.begin(), yb.end());
    chainhash::Hash h = chainhash::HashH(buf), want;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), want.bytes.begin());
    EXPECT_EQ(m.Hash(), want);
}

}  // namespace
}  // namespace vornec
