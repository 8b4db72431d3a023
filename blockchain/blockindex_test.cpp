/*
 * Exercises the in-memory chain structures on small hand-built chains: single nodes, the chainView
 * over a best chain, and the blockIndex with its hash table and flushing. The node tests check
 * values derived through parent links. The view tests move one view between two branches that part
 * at height 20 and compare what it reports. The index tests push the table through several growths
 * and make a database write fail, then read the stored rows back to see that nothing was lost.
 */
#include "blockchain/blockindex.h"

#include <gtest/gtest.h>

#include "blockchain/chainio.h"
#include "blockchain/chainview.h"
#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

using testing::nodeChain;

TEST(BlockNode, AncestorBounds) {
    nodeChain c;
    blockNode* genesis = c.add(nullptr, 0, 0x207fffff);
    blockNode* tip = c.extend(genesis, 20, 600, 600, 0x207fffff);
    ASSERT_EQ(tip->height, 20);
    EXPECT_EQ(tip->Ancestor(21), nullptr);
    EXPECT_EQ(tip->Ancestor(-1), nullptr);
    EXPECT_EQ(tip->Ancestor(20), tip);
    EXPECT_EQ(tip->Ancestor(0), genesis);
    EXPECT_EQ(tip->RelativeAncestor(5)->height, 15);
    // One more than the height, so the request falls just below genesis.
    EXPECT_EQ(tip->RelativeAncestor(21), nullptr);
    // Heights 0 to 20 are 21 blocks, as a node's sum includes its own work.
    EXPECT_EQ(tip->workSum, 21 * CalcWork(0x207fffff));
}

TEST(BlockNode, PastMedianTime) {
    // Out of order on purpose: the median is taken over sorted times.
    const int64_t times[] = {100, 300, 200, 900, 800, 700, 600, 500, 400, 1100, 1000, 50, 2000};
    nodeChain c;
    std::vector<blockNode*> n;
    blockNode* parent = nullptr;
    for (int64_t t : times) n.push_back(parent = c.add(parent, t, 0x207fffff));
    auto pmt = [](const blockNode* b) {
        return b->CalcPastMedianTime().time_since_epoch().count();
    };
    EXPECT_EQ(pmt(n[0]), 100);   // genesis: its own time
    EXPECT_EQ(pmt(n[1]), 300);   // two times: the larger
    EXPECT_EQ(pmt(n[3]), 300);   // 100 200 300 900: the upper middle
    EXPECT_EQ(pmt(n[10]), 600);  // eleven times 100..1100: the 6th smallest
    EXPECT_EQ(pmt(n[11]), 600);  // 50 joins, 100 leaves the window
    // 2000 joins and 300 leaves; sorted, the window starts 50, 200, 400, 500, 600, 700, and the
    // 6th is the median.
    EXPECT_EQ(pmt(n[12]), 700);
}

TEST(BlockNode, HeaderRoundTrips) {
    nodeChain c;
    blockNode* g = c.add(nullptr, 1231006505, 0x1d00ffff, 1);
    blockNode* n = c.add(g, 1231469665, 0x1d00ffff, 0x20000000);
    wire::BlockHeader h = n->Header();
    EXPECT_EQ(h.PrevBlock, g->hash);
    // The hash covers the whole header, so equality here shows that no field was lost or altered
    // in the node.
    EXPECT_EQ(h.BlockHash(), n->hash);
    EXPECT_EQ(g->Header().PrevBlock, chainhash::Hash{});
    EXPECT_EQ(g->Header().BlockHash(), g->hash);
}

// Main chain 0..30 and a side chain forking off it at height 20, up to height 25.
struct viewTest : ::testing::Test {
    void SetUp() override {
        main.push_back(c.add(nullptr, 0, 0x207fffff));
        for (int i = 1; i <= 30; i++) main.push_back(c.add(main.back(), i * 600, 0x207fffff));
        side.push_back(main[20]);
        // The factor 601 instead of 600 gives the side blocks other timestamps than the main
        // blocks of equal height, for example 12621 against 12600 at height 21.
        for (int i = 21; i <= 25; i++) side.push_back(c.add(side.back(), i * 601, 0x207fffff));
    }
    nodeChain c;
    std::vector<blockNode*> main, side;  // side[k] is at height 20 + k
};

TEST_F(viewTest, SetTipOntoASideChain) {
    chainView v(main[30]);
    EXPECT_EQ(v.Height(), 30);
    EXPECT_EQ(v.Genesis(), main[0]);
    EXPECT_EQ(v.Next(main[30]), nullptr);
    EXPECT_EQ(v.Next(main[10]), main[11]);

    // The new tip is lower than the old one, so the view must both swap heights 21 to 25 and drop
    // 26 to 30. Heights up to 20 are shared and stay the same.
    v.SetTip(side[5]);
    EXPECT_EQ(v.Height(), 25);
    EXPECT_EQ(v.Tip(), side[5]);
    for (int h = 0; h <= 20; h++) EXPECT_EQ(v.NodeByHeight(h), main[h]) << h;
    for (int h = 21; h <= 25; h++) EXPECT_EQ(v.NodeByHeight(h), side[h - 20]) << h;
    EXPECT_EQ(v.NodeByHeight(26), nullptr);
    EXPECT_EQ(v.NodeByHeight(-1), nullptr);
    EXPECT_FALSE(v.Contains(main[30]));
    EXPECT_FALSE(v.Contains(main[21]));
    EXPECT_TRUE(v.Contains(main[20]));
    EXPECT_EQ(v.Next(main[22]), nullptr);  // not in the view

    // Now the other way, where the view has to grow again and let go of the side blocks.
    v.SetTip(main[30]);
    EXPECT_TRUE(v.Contains(main[30]));
    EXPECT_FALSE(v.Contains(side[3]));

    v.SetTip(nullptr);
    EXPECT_EQ(v.Height(), -1);
    EXPECT_EQ(v.Tip(), nullptr);
    EXPECT_EQ(v.Genesis(), nullptr);
}

TEST_F(viewTest, FindForkAndEquals) {
    chainView v(main[30]);
    nodeChain other;
    // This chain has a root of its own and shares no node with the view, so the search for a fork
    // has to end in null.
    blockNode* foreign = other.extend(nullptr, 5, 7, 600, 0x207fffff);
    // Forty blocks on genesis reach height 40 while the view ends at 30, so the heights above the
    // view have to be passed before anything can match.
    blockNode* fromGenesis = c.extend(main[0], 40, 9, 600, 0x207fffff);  // taller than the view
    struct {
        blockNode* node;
        blockNode* want;
    } cases[] = {
        {main[12], main[12]}, {side[5], main[20]}, {fromGenesis, main[0]},
        {foreign, nullptr},   {nullptr, nullptr},
    };
    for (auto c : cases) EXPECT_EQ(v.FindFork(c.node), c.want);
    chainView empty;
    EXPECT_EQ(empty.FindFork(main[3]), nullptr);

    chainView same(main[30]), shorter(main[29]);
    EXPECT_TRUE(v.Equals(same));
    EXPECT_FALSE(v.Equals(shorter));
    EXPECT_TRUE(empty.Equals(chainView()));
    EXPECT_TRUE(v.Equals(v));
}

TEST(ChainView, Locators) {
    nodeChain c;
    blockNode* tip = c.extend(nullptr, 101, 0, 600, 0x207fffff);  // heights 0..100
    chainView v(tip);
    // Translates hashes to heights by walking down from tip. A hash that is not on that chain is
    // silently left out, so a wrong entry shows up as a missing height.
    auto heights = [&](const BlockLocator& loc) {
        std::vector<int32_t> hs;
        for (const auto& h : loc) {
            for (blockNode* n = tip; n; n = n->parent) {
                if (n->hash == h) {
                    hs.push_back(n->height);
                    break;
                }
            }
        }
        return hs;
    };
    // A locator from genesis is genesis alone. From 13 it lists twelve consecutive heights, 13 to
    // 2, and the next step of two lands on 0.
    EXPECT_EQ(heights(v.BlockLocator(tip->Ancestor(0))), (std::vector<int32_t>{0}));
    EXPECT_EQ(heights(v.BlockLocator(tip->Ancestor(13))),
              (std::vector<int32_t>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0}));
    // A null node means the view's tip. Heights 100 to 89 fill the first twelve places, then the
    // gaps double: 2, 4, 8, 16 and 32 lead to 87, 83, 75, 59 and 27. A gap of 64 would pass
    // genesis, so the last entry is 0, which makes 18.
    auto loc100 = heights(v.BlockLocator(nullptr));
    ASSERT_EQ(loc100.size(), 18u);
    EXPECT_EQ(std::vector<int32_t>(loc100.begin() + 12, loc100.end()),
              (std::vector<int32_t>{87, 83, 75, 59, 27, 0}));
    EXPECT_TRUE(chainView().BlockLocator(nullptr).empty());

    // Off the view the node's own ancestors are used.
    blockNode* sideTip = c.extend(tip->Ancestor(90), 20, 5, 600, 0x207fffff);  // to 110
    // From 110 the twelve consecutive entries end at 99, so entry 12 is height 97, still on the
    // side branch above the fork at 90. The hashes are compared directly because the heights
    // helper knows only the tip's chain.
    auto loc = v.BlockLocator(sideTip);
    ASSERT_EQ(loc.size(), 18u);
    EXPECT_EQ(loc.front(), sideTip->hash);
    EXPECT_EQ(loc[12], sideTip->Ancestor(97)->hash);
    EXPECT_EQ(loc.back(), tip->Ancestor(0)->hash);
}

TEST(BlockIndex, StatusAndLookups) {
    blockIndex idx(nullptr, &chaincfg::RegressionNetParams());
    nodeChain c;
    blockNode* n = idx.AddNode(newBlockNode(c.add(nullptr, 0, 0x207fffff)->Header(), nullptr));
    EXPECT_TRUE(idx.HaveBlock(n->hash));
    EXPECT_EQ(idx.LookupNode(n->hash), n);
    EXPECT_EQ(idx.LookupNode(chainhash::Hash{}), nullptr);
    idx.SetStatusFlags(n, statusDataStored | statusValid);
    EXPECT_EQ(idx.NodeStatus(n), statusDataStored | statusValid);
    idx.UnsetStatusFlags(n, statusValid);
    idx.SetStatusFlags(n, statusInvalidAncestor);
    // What remains is statusDataStored with statusInvalidAncestor: clearing one flag left the
    // other in place, and an invalid ancestor alone is enough for KnownInvalid.
    blockStatus s = idx.NodeStatus(n);
    EXPECT_TRUE(HaveData(s));
    EXPECT_FALSE(KnownValid(s));
    EXPECT_TRUE(KnownInvalid(s));
    EXPECT_TRUE(KnownInvalid(statusValidateFailed));
    EXPECT_FALSE(KnownInvalid(statusValid | statusDataStored));
}

TEST(BlockIndex, MapFindsEveryNodeThroughGrowthAndSharedPrefixes) {
    blockIndex idx(nullptr, &chaincfg::RegressionNetParams());
    std::vector<blockNode*> nodes;
    // 5000 nodes take the table from 1024 slots through four doublings to 16384, the last one at
    // the 4097th node.
    for (uint32_t i = 0; i < 5000; i++) {
        auto n = std::make_unique<blockNode>();
        // Pairs share their first eight bytes and differ further on.
        n->hash[0] = static_cast<uint8_t>(i >> 1);
        // Together with byte 0 this stores i / 2, so nodes 2k and 2k + 1 get the same tag, and
        // byte 20 tells them apart.
        n->hash[1] = static_cast<uint8_t>(i >> 9);
        n->hash[20] = static_cast<uint8_t>(i & 1);
        n->height = static_cast<int32_t>(i);
        nodes.push_back(idx.AddNode(std::move(n)));
    }
    for (blockNode* n : nodes) EXPECT_EQ(idx.LookupNode(n->hash), n) << n->height;
    chainhash::Hash absent = nodes[7]->hash;
    // The tag still equals that of nodes 6 and 7, so only the comparison of full hashes can reject
    // this one.
    absent[20] = 2;
    EXPECT_FALSE(idx.HaveBlock(absent));

    // The same hash again takes the place of the first node.
    auto again = std::make_unique<blockNode>();
    again->hash = nodes[42]->hash;
    blockNode* replacement = idx.AddNode(std::move(again));
    EXPECT_EQ(idx.LookupNode(nodes[42]->hash), replacement);
    // Node 43 shares its tag with the replaced node 42, so a replacement decided by the tag alone
    // could have hit the wrong entry.
    EXPECT_EQ(idx.LookupNode(nodes[43]->hash), nodes[43]);
}

// The rows stored under "blockheaderidx", by key.
std::map<base::Bytes, base::Bytes> storedRows(database::DB& db) {
    std::map<base::Bytes, base::Bytes> rows;
    auto err = db.View([&](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->NestedBucket(base::AsBytes(blockIndexBucketName));
        return b->ForEach([&](base::ByteSpan k, base::ByteSpan v) -> base::Error {
            // Key and value are copied because the map is used after the view has ended.
            rows[base::Bytes(k.begin(), k.end())] = base::Bytes(v.begin(), v.end());
            return {};
        });
    });
    EXPECT_FALSE(err) << err.Message();
    return rows;
}

TEST(BlockIndex, FailedFlushKeepsEveryNodeDirty) {
    testing::testDB store;
    // The index writes through the wrapper that can be made to fail, while the test reads store.db
    // directly.
    testing::failingDB db(*store.db);
    blockIndex idx(&db, &chaincfg::RegressionNetParams());
    nodeChain c;
    std::vector<blockNode*> nodes;
    blockNode* parent = nullptr;
    for (int i = 0; i < 5; i++) {
        auto h = c.add(parent, i * 600, 0x207fffff)->Header();
        parent = idx.AddNode(newBlockNode(h, parent));
        nodes.push_back(parent);
    }
    // The node is already dirty from AddNode. It must not be listed twice, and its row has to
    // carry the new status.
    idx.SetStatusFlags(nodes[2], statusValid);

    db.fail = true;
    auto err = idx.flushToDB();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "injected failure");
    // The failed flush must leave no partial batch behind, not even the first rows.
    EXPECT_TRUE(storedRows(*store.db).empty());

    db.fail = false;
    // No node was touched in between, so the five rows can come only from the batch that was
    // marked dirty again.
    ASSERT_FALSE(idx.flushToDB());
    auto rows = storedRows(*store.db);
    ASSERT_EQ(rows.size(), 5u);
    for (blockNode* n : nodes) {
        auto key = blockIndexKey(n->hash, n->height);
        auto it = rows.find(base::Bytes(key.begin(), key.end()));
        ASSERT_NE(it, rows.end()) << n->height;
        auto row = deserializeBlockRow(it->second);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->first, n->Header());
        // Node 2 should come back with statusValid and the others with statusNone, which shows
        // that rows and nodes are matched correctly.
        EXPECT_EQ(row->second, n->status);
    }

    // Nothing dirty: no update at all.
    int before = db.updates;
    // With an empty dirty list flushToDB returns before it reaches the database, so the update
    // counter stands still.
    ASSERT_FALSE(idx.flushToDB());
    EXPECT_EQ(db.updates, before);
}

}  // namespace
}  // namespace blockchain
