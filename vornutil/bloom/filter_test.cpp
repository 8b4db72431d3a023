/*
 * Checks the filter against messages built in memory: insertion and lookup, the byte form of
 * outpoints, the edge cases of missing bits or functions, and replacing the message. Tests keep a
 * pointer to the message where they need to see that insertions reach its bytes.
 */
#include "vornutil/bloom/filter.h"

#include <gtest/gtest.h>

#include "wire/msgtx.h"

namespace bloom {
namespace {

// The array starts all zero, so with at least one hash function nothing matches until something is
// added.
std::shared_ptr<wire::MsgFilterLoad> Msg(size_t bytes, uint32_t funcs, uint32_t tweak = 0,
                                         wire::BloomUpdateType flags = wire::BloomUpdateNone) {
    auto m = std::make_shared<wire::MsgFilterLoad>();
    m->Filter.assign(bytes, 0);
    m->HashFuncs = funcs;
    m->Tweak = tweak;
    m->Flags = flags;
    return m;
}

TEST(BloomFilter, AddThenMatches) {
    auto f = LoadFilter(Msg(1, 1));
    auto data = base::ToBytes("some data");
    EXPECT_FALSE(f->Matches(data));
    f->Add(data);
    EXPECT_TRUE(f->Matches(data));
    EXPECT_TRUE(f->IsLoaded());

    // A larger filter with several functions and a tweak: insertions are found, and
    // the bytes live in the held message itself.
    auto msg = Msg(64, 10, 0x1234);
    Filter g(msg);
    std::vector<base::Bytes> items;
    for (int i = 0; i < 20; ++i) items.push_back(base::ToBytes("item" + std::to_string(i)));
    for (const auto& it : items) g.Add(it);
    for (const auto& it : items) EXPECT_TRUE(g.Matches(it));
    EXPECT_EQ(g.MsgFilterLoad(), msg);
    EXPECT_NE(msg->Filter, base::Bytes(64, 0));
    int misses = 0;
    for (int i = 0; i < 50; ++i) misses += !g.Matches(base::ToBytes("other" + std::to_string(i)));
    // Twenty items with ten functions set at most 200 of the 512 bits. A foreign item needs all
    // ten of its bits set, at odds of roughly 0.39 to the tenth power, so nearly all 50 should
    // miss.
    EXPECT_GT(misses, 40);
}

TEST(BloomFilter, HashAndOutPoint) {
    Filter f(Msg(32, 5));
    chainhash::Hash h;
    h[0] = 7;
    wire::OutPoint op{h, 3};
    EXPECT_FALSE(f.MatchesOutPoint(op));
    f.AddOutPoint(op);
    EXPECT_TRUE(f.MatchesOutPoint(op));
    base::Bytes form(h.bytes.begin(), h.bytes.end());
    // Index 3 as four little-endian bytes after the hash. Matching this plain byte string pins
    // down the form that outpoints are hashed in.
    form.insert(form.end(), {3, 0, 0, 0});
    EXPECT_TRUE(f.Matches(form));
    f.AddHash(h);
    EXPECT_TRUE(f.Matches(h));
}

TEST(BloomFilter, NotLoadedEmptyAndZeroFunctions) {
    Filter none(nullptr);
    auto data = base::ToBytes("x");
    none.Add(data);
    EXPECT_FALSE(none.Matches(data));
    EXPECT_FALSE(none.IsLoaded());
    EXPECT_EQ(none.MsgFilterLoad(), nullptr);

    // Zero bytes with hash functions: no bit to index, so nothing matches and
    // insertions do nothing (instead of a modulo by zero).
    auto emptyMsg = Msg(0, 3);
    Filter empty(emptyMsg);
    empty.Add(data);
    empty.AddOutPoint(wire::OutPoint{});
    EXPECT_FALSE(empty.Matches(data));
    EXPECT_FALSE(empty.MatchesOutPoint(wire::OutPoint{}));
    EXPECT_TRUE(emptyMsg->Filter.empty());

    // Zero hash functions match everything.
    Filter all(Msg(4, 0));
    EXPECT_TRUE(all.Matches(data));
    // No bits and no functions: no position is ever computed, so the empty array does no harm and
    // everything matches.
    Filter allEmpty(Msg(0, 0));
    EXPECT_TRUE(allEmpty.Matches(data));
}

TEST(BloomFilter, ReloadAndUnload) {
    Filter f(Msg(8, 2));
    auto data = base::ToBytes("abc");
    f.Add(data);
    ASSERT_TRUE(f.Matches(data));
    // The new message has the same shape but clear bits, so the earlier insertion must be gone
    // with the old one.
    f.Reload(Msg(8, 2));
    EXPECT_FALSE(f.Matches(data));
    f.Unload();
    EXPECT_FALSE(f.IsLoaded());
    EXPECT_FALSE(f.Matches(data));
}

}  // namespace
}  // namespace bloom
