#include "peer/mruinvmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "peer/mrunoncemap.h"

namespace peer {
namespace {

wire::InvVect tx(uint8_t n) {
    chainhash::Hash h;
    h[0] = n;
    return wire::NewInvVect(wire::InvTypeTx, h);
}

TEST(MruInventoryMap, EvictionOrder) {
    // Each case: operations on X=1, Y=2, Z=3 ('+' Add, '?' Exists, '-' Delete) with a
    // limit, and which of them are held afterwards.
    struct {
        size_t limit;
        std::string ops;
        std::string held;
    } cases[] = {
        {2, "+1+2+1+3", "13"},  // re-adding X refreshes it: Y is evicted
        {2, "+1+2?1+3", "23"},  // Exists does not refresh X
        {2, "+1+2-1+3", "23"},  // a freed place is used without eviction
        {2, "-3+1", "1"},       // deleting an absent vector changes nothing
        {0, "+1+2", ""},        // limit 0 holds nothing
        {3, "+1+2+3+1+1+2", "123"},
        {1, "+1+2+3", "3"},
    };
    for (const auto& c : cases) {
        mruInventoryMap m(c.limit);
        for (size_t i = 0; i < c.ops.size(); i += 2) {
            auto iv = tx(static_cast<uint8_t>(c.ops[i + 1] - '0'));
            if (c.ops[i] == '+') m.Add(iv);
            if (c.ops[i] == '-') m.Delete(iv);
            if (c.ops[i] == '?') (void)m.Exists(iv);
        }
        std::string held;
        for (char x : std::string("123")) {
            if (m.Exists(tx(static_cast<uint8_t>(x - '0')))) held += x;
        }
        EXPECT_EQ(held, c.held) << c.ops;
        EXPECT_EQ(m.Size(), c.held.size()) << c.ops;
    }
}

TEST(MruInventoryMap, KindsTxHashesAndText) {
    mruInventoryMap m(10);
    auto t = tx(1);
    auto b = wire::NewInvVect(wire::InvTypeBlock, t.Hash);  // same hash, other kind
    m.Add(t);
    EXPECT_FALSE(m.Exists(b));
    m.Add(b);
    m.Add(tx(2));
    EXPECT_EQ(m.Size(), 3u);
    auto txs = m.TxHashes();
    EXPECT_EQ(txs.size(), 2u);
    EXPECT_TRUE(txs.count(tx(1).Hash));
    EXPECT_TRUE(txs.count(tx(2).Hash));

    mruInventoryMap one(5);
    one.Add(b);
    EXPECT_EQ(one.String(), fmt::format("<5>[MSG_BLOCK {}]", b.Hash));
    EXPECT_EQ(mruInventoryMap(7).String(), "<7>[]");
}

// The table and the recency list against a plain model, through many adds and
// deletes that force collisions, evictions and the moves of deletion.
TEST(MruInventoryMap, MatchesModel) {
    std::mt19937 rng(7);
    for (size_t limit : {1u, 5u, 64u, 500u}) {
        internal::mruSet<uint64_t, internal::nonceHash> set(limit);
        std::list<uint64_t> model;  // most recent first
        for (int op = 0; op < 20000; op++) {
            uint64_t k = rng() % (limit * 3 + 2);
            auto it = std::find(model.begin(), model.end(), k);
            switch (rng() % 3) {
                case 0:
                case 1:
                    set.Add(k);
                    if (it != model.end())
                        model.erase(it);
                    else if (model.size() == limit)
                        model.pop_back();
                    model.push_front(k);
                    break;
                case 2:
                    set.Delete(k);
                    if (it != model.end()) model.erase(it);
                    break;
            }
            ASSERT_EQ(set.Size(), model.size());
            ASSERT_EQ(set.Exists(k), std::find(model.begin(), model.end(), k) != model.end());
        }
        std::vector<uint64_t> order;
        set.ForEach([&](uint64_t k) { order.push_back(k); });
        EXPECT_EQ(order, std::vector<uint64_t>(model.begin(), model.end())) << limit;
    }
}

TEST(MruNonceMap, KeepsTheLastFifty) {
    mruNonceMap m(50);
    for (uint64_t n = 1; n <= 50; n++) m.Add(n);
    EXPECT_TRUE(m.Exists(1));
    m.Add(51);  // the 51st evicts the oldest
    EXPECT_FALSE(m.Exists(1));
    EXPECT_TRUE(m.Exists(2));
    EXPECT_TRUE(m.Exists(51));
}

}  // namespace
}  // namespace peer
