/*
 * Exercises the partial tree in both directions: Tree builds a proof from numbered ids and a
 * selection, and PartialBlock reads it back. Root computes the expected merkle root level by
 * level, without the recursive code under test, so an error shared by the two walks would still
 * show. The worked examples pin exact bits and hashes for tiny trees, the round trips vary size
 * and selection, and the last test covers refusals and the limits of what is accepted.
 */
#include "vornutil/merkleblock/partialtree.h"

#include <gtest/gtest.h>

#include "blockchain/merkle/merkle.h"

namespace merkleblock {
namespace {

using blockchain::HashMerkleBranches;

chainhash::Hash Id(uint32_t i) {
    // Distinct ids matter: equal sibling hashes make the reader reject a proof.
    return chainhash::DoubleHashH(base::AsBytes("tx" + std::to_string(i)));
}

MerkleBlock Tree(uint32_t n, std::vector<uint32_t> selected) {
    MerkleBlock mb;
    mb.numTx = n;
    mb.matchedBits.assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) mb.allHashes.push_back(Id(i));
    // Each selected position must be below n, the size matchedBits was just given.
    for (auto s : selected) mb.matchedBits[s] = 1;
    mb.Build();
    return mb;
}

// The merkle root the usual way, level by level.
chainhash::Hash Root(uint32_t n) {
    std::vector<chainhash::Hash> level;
    for (uint32_t i = 0; i < n; ++i) level.push_back(Id(i));
    while (level.size() > 1) {
        std::vector<chainhash::Hash> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            next.push_back(
                HashMerkleBranches(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
        }
        level = next;
    }
    // Needs n of at least 1; with no leaves there is no level[0].
    return level[0];
}

TEST(PartialTree, WorkedExamples) {
    // One transaction, selected.
    auto one = Tree(1, {0});
    EXPECT_EQ(one.bits, (std::vector<uint8_t>{1}));
    EXPECT_EQ(one.finalHashes, (std::vector<chainhash::Hash>{Id(0)}));
    EXPECT_EQ(one.Flags(), (std::vector<uint8_t>{0x01}));
    PartialBlock p1(1, one.finalHashes, one.Flags());
    EXPECT_EQ(p1.ExtractMatches(), Id(0));
    EXPECT_EQ(p1.GetMatches(), (std::vector<chainhash::Hash>{Id(0)}));
    EXPECT_EQ(p1.GetItems(), (std::vector<uint32_t>{0}));

    // Two transactions, the second selected.
    auto two = Tree(2, {1});
    // The root is a parent of a match, leaf 0 is not selected, leaf 1 is. Both leaves give their
    // hash, since the walk stops at height 0 either way.
    EXPECT_EQ(two.bits, (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(two.finalHashes, (std::vector<chainhash::Hash>{Id(0), Id(1)}));
    EXPECT_EQ(two.Flags(), (std::vector<uint8_t>{0x05}));
    PartialBlock p2(2, two.finalHashes, two.Flags());
    EXPECT_EQ(p2.ExtractMatches(), HashMerkleBranches(Id(0), Id(1)));
    EXPECT_EQ(p2.GetItems(), (std::vector<uint32_t>{1}));

    // Three transactions, the third selected.
    EXPECT_EQ(calcTreeHeight(3), 2u);
    auto three = Tree(3, {2});
    // In visiting order: the root, the left pair with no match, the right pair, then leaf 2. The
    // left pair is not entered, so its combined hash stands for both leaves.
    EXPECT_EQ(three.bits, (std::vector<uint8_t>{1, 0, 1, 1}));
    // The first bit is the lowest: 1 + 4 + 8 = 0x0D.
    EXPECT_EQ(three.Flags(), (std::vector<uint8_t>{0x0D}));
    auto left = HashMerkleBranches(Id(0), Id(1));
    EXPECT_EQ(three.finalHashes, (std::vector<chainhash::Hash>{left, Id(2)}));
    PartialBlock p3(3, three.finalHashes, three.Flags());
    // Leaf 2 has no sibling, so it is hashed with itself.
    EXPECT_EQ(p3.ExtractMatches(), HashMerkleBranches(left, HashMerkleBranches(Id(2), Id(2))));
    EXPECT_EQ(p3.GetMatches(), (std::vector<chainhash::Hash>{Id(2)}));

    // No transactions: no tree rather than a read past the end.
    auto empty = Tree(0, {});
    EXPECT_TRUE(empty.bits.empty());
    EXPECT_TRUE(empty.finalHashes.empty());

    // Nothing selected: one 0 bit and the root itself.
    auto none = Tree(5, {});
    EXPECT_EQ(none.bits, (std::vector<uint8_t>{0}));
    EXPECT_EQ(none.finalHashes, (std::vector<chainhash::Hash>{Root(5)}));
}

TEST(PartialTree, RoundTripSelections) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 16u, 33u, 100u}) {
        for (uint32_t stride : {1u, 2u, 3u, 7u, 1000u}) {
            std::vector<uint32_t> sel;
            // Starting at n % stride varies the first position: 33 by 7 selects 5, 12, 19 and 26.
            // A stride of 1000 starts at n itself and selects nothing.
            for (uint32_t i = n % stride; i < n; i += stride) sel.push_back(i);
            auto t = Tree(n, sel);
            PartialBlock p(n, t.finalHashes, t.Flags());
            ASSERT_EQ(p.ExtractMatches(), Root(n)) << n << "/" << stride;
            EXPECT_FALSE(p.BadTree());
            // The walk goes left before right, so positions come back ascending, as sel was
            // filled.
            EXPECT_EQ(p.GetItems(), sel);
            ASSERT_EQ(p.GetMatches().size(), sel.size());
            for (size_t i = 0; i < sel.size(); ++i) EXPECT_EQ(p.GetMatches()[i], Id(sel[i]));
        }
    }
}

TEST(PartialTree, MalformedProofs) {
    auto t = Tree(4, {1, 2});
    auto flags = t.Flags();

    // Right subtree repeating the left one's hash.
    {
        MerkleBlock dup;
        dup.numTx = 2;
        dup.allHashes = {Id(0), Id(0)};
        // Both leaves are selected so that the walk reaches them and compares the two equal
        // children.
        dup.matchedBits = {1, 1};
        dup.Build();
        PartialBlock p(2, dup.finalHashes, dup.Flags());
        EXPECT_EQ(p.ExtractMatches(), std::nullopt);
        EXPECT_TRUE(p.BadTree());
    }
    // The tree t uses 7 flag bits and 4 hashes. An extra flag byte therefore fails the byte
    // comparison, 2 against 1, while a single hash runs out at the second leaf. Nine hashes are
    // within 16 transactions but exceed the 8 bits of one flag byte.
    struct Case {
        const char* name;
        uint32_t numTx;
        std::vector<chainhash::Hash> hashes;
        std::vector<uint8_t> flags;
    } cases[] = {
        {"extra flag byte", 4, t.finalHashes, {flags[0], 0}},
        {"unused hash", 4,
         [&] {
             auto h = t.finalHashes;
             h.push_back(Id(9));
             return h;
         }(),
         flags},
        {"too few hashes", 4, {t.finalHashes[0]}, flags},
        {"no flags", 4, t.finalHashes, {}},
        {"zero transactions", 0, {}, {0}},
        {"too many transactions", MaxTxnCount + 1, {Id(0)}, {0}},
        {"more hashes than transactions", 1, {Id(0), Id(1)}, {0xff}},
        {"fewer bits than hashes", 16, std::vector<chainhash::Hash>(9, Id(1)), {0xff}},
    };
    for (const auto& c : cases) {
        PartialBlock p(c.numTx, c.hashes, c.flags);
        EXPECT_EQ(p.ExtractMatches(), std::nullopt) << c.name;
    }
    // 128,000,000 / 61, with the fraction dropped.
    EXPECT_EQ(MaxTxnCount, 2'098'360u);
    // The largest claim is accepted and walked.
    PartialBlock big(MaxTxnCount, {Id(0)}, {0});
    // The single 0 bit stops the walk at the root, so the one hash supplied is returned as the
    // root.
    EXPECT_EQ(big.ExtractMatches(), Id(0));
    // Padding bits inside the last flag byte are fine.
    PartialBlock padded(4, t.finalHashes, {static_cast<uint8_t>(flags[0])});
    // Seven of the eight bits are used; the eighth is never read.
    EXPECT_TRUE(padded.ExtractMatches());
}

}  // namespace
}  // namespace merkleblock
