/*
 * Builds chains of made-up headers, puts their nodes straight into a chain's index and best-chain
 * view, and checks the checkpoint rules and the test for being up to date against them. The
 * headers are made once, and load can then be called again with greater heights to move the tip
 * between checks. Most checkpoints are taken from the same headers, so their hashes match the
 * loaded nodes; a few tests set a hash by hand to get one that the index lacks.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "blockchain/chain.h"
#include "blockchain/testutil_test.h"
#include "txscript/opcode.h"

namespace blockchain {
namespace {

using namespace std::chrono;

// Block headers for heights 0..tip whose nodes go into a chain's index and best
// chain. Heights listed in `blocks` get a real block behind their header.
struct headerChain {
    headerChain(int32_t tip, std::map<int32_t, bool> blocks = {},
                std::map<int32_t, int64_t> times = {}) {
        chainhash::Hash prev;
        for (int32_t h = 0; h <= tip; h++) {
            wire::BlockHeader hdr;
            hdr.Version = 1;
            // Each header holds the hash of the one before, so a change to one header changes the
            // hashes of all that follow.
            hdr.PrevBlock = prev;
            // Blocks are 600 seconds apart unless a time is given: height 70 gets 1600042000.
            int64_t t = times.contains(h) ? times[h] : 1600000000 + int64_t(h) * 600;
            hdr.Timestamp = wire::Timestamp(seconds(t));
            hdr.Bits = 0x207fffff;
            hdr.Nonce = static_cast<uint32_t>(h);
            if (auto it = blocks.find(h); it != blocks.end()) {
                auto tx = std::make_shared<wire::MsgTx>(1);
                tx->TxIn.push_back(wire::TxIn{});
                base::Bytes script = {txscript::OP_DUP, txscript::OP_HASH160, 20};
                // Three bytes plus a 20-byte hash of zeros make 23. With the two opcodes below
                // this is a standard 25-byte pay-to-pubkey-hash script.
                script.resize(23);
                script.push_back(txscript::OP_EQUALVERIFY);
                script.push_back(txscript::OP_CHECKSIG);
                if (!it->second) script = {txscript::OP_NOP};  // of no standard form
                tx->TxOut.push_back(wire::TxOut{5000, script, {}});
                // The merkle root of a single transaction is that transaction's hash. It must be
                // set before the block is made and the header hashed, so that the block's hash
                // leads to the node built from this header.
                hdr.MerkleRoot = tx->TxHash();
                auto msg = std::make_shared<wire::MsgBlock>(wire::NewMsgBlock(hdr));
                msg->AddTransaction(tx);
                auto b = vornutil::NewBlock(msg);
                b->SetHeight(h);
                block[h] = b;
            }
            headers.push_back(hdr);
            prev = hdr.BlockHash();
        }
    }

    // Adds nodes up to `height` into the chain's index and makes the last the tip.
    void load(BlockChain& chain, int32_t height) {
        // Goes on from the present tip, so a later call adds only the heights above it.
        blockNode* parent = chain.bestChain.Tip();
        for (int32_t h = parent ? parent->height + 1 : 0; h <= height; h++) {
            parent = chain.index.AddNode(newBlockNode(headers[h], parent));
        }
        chain.bestChain.SetTip(parent);
    }

    chainhash::Hash hash(int32_t h) const { return headers[h].BlockHash(); }
    chaincfg::Checkpoint checkpoint(int32_t h) const {
        chaincfg::Checkpoint cp;
        cp.Height = h;
        cp.Hash = hash(h);
        return cp;
    }

    std::vector<wire::BlockHeader> headers;
    std::map<int32_t, std::shared_ptr<vornutil::Block>> block;
};

TEST(Checkpoints, Verify) {
    testing::nullDB db;
    headerChain hc(20);
    auto none = testing::makeChain(chaincfg::RegressionNetParams(), db);
    // Without checkpoints any hash passes at any height.
    EXPECT_TRUE(none->verifyCheckpoint(10, chainhash::Hash{}));
    EXPECT_FALSE(none->HasCheckpoints());

    auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db, {hc.checkpoint(10)});
    EXPECT_TRUE(chain->HasCheckpoints());
    EXPECT_EQ(chain->LatestCheckpoint()->Height, 10);
    {
        // Held in a block of its own so that this capture ends before the next one starts.
        testing::capturedLog logs;
        EXPECT_FALSE(chain->verifyCheckpoint(10, hc.hash(9)));
        // The same hash passes one height further up, where no checkpoint exists. Neither call may
        // log, as only a match does.
        EXPECT_TRUE(chain->verifyCheckpoint(11, hc.hash(9)));
        EXPECT_EQ(logs.text(), "");
    }
    testing::capturedLog logs;
    EXPECT_TRUE(chain->verifyCheckpoint(10, hc.hash(10)));
    EXPECT_TRUE(logs.has("[INF] CHAN: Verified checkpoint at height 10/block " +
                         hc.hash(10).String() + "\n"))
        << logs.text();
}

TEST(Checkpoints, PreviousCheckpointMovesAlongTheList) {
    testing::nullDB db;
    headerChain hc(30);
    auto empty = testing::makeChain(chaincfg::RegressionNetParams(), db);
    hc.load(*empty, 0);
    auto r = empty->findPreviousCheckpoint();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);

    auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db,
                                    {hc.checkpoint(5), hc.checkpoint(10)});
    // Raises the tip, then asks again. The order of the calls matters, since the chain remembers
    // its place in the list between them.
    auto step = [&](int32_t tip) -> blockNode* {
        hc.load(*chain, tip);
        auto got = chain->findPreviousCheckpoint();
        EXPECT_TRUE(got) << got.error().Message();
        return got ? *got : nullptr;
    };
    // The first call finds no checkpoint in the chain and makes the one at 5 the next. The answer
    // then changes only when the tip reaches 5 and 10; at 4 and 9 it stays as it was.
    EXPECT_EQ(step(0), nullptr);
    EXPECT_EQ(chain->nextCheckpoint, &chain->checkpoints[0]);
    EXPECT_EQ(step(4), nullptr);
    EXPECT_EQ(step(5)->height, 5);
    EXPECT_EQ(chain->nextCheckpoint, &chain->checkpoints[1]);
    EXPECT_EQ(step(9)->height, 5);
    EXPECT_EQ(step(10)->height, 10);
    EXPECT_EQ(chain->nextCheckpoint, nullptr);
    // With the list used up, the last checkpoint stays the answer however far the tip moves.
    EXPECT_EQ(step(30)->height, 10);

    // A chain that already holds checkpoints starts from the last one it holds.
    // The last checkpoint lies above the generated headers, so it gets a hash of its own.
    chaincfg::Checkpoint above;
    above.Height = 40;
    above.Hash[0] = 0x40;
    auto loaded = testing::makeChain(chaincfg::RegressionNetParams(), db,
                                     {hc.checkpoint(5), hc.checkpoint(10), above});
    hc.load(*loaded, 30);
    // The first call searches from the end of the list: 40 is not in the index, so 10 is found and
    // 40 becomes the next.
    auto got = loaded->findPreviousCheckpoint();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->height, 10);
    EXPECT_EQ(loaded->nextCheckpoint, &loaded->checkpoints[2]);

    // A checkpoint whose block the index lacks once the tip passes its height.
    chaincfg::Checkpoint unknown;
    unknown.Height = 3;
    unknown.Hash[0] = 0x42;
    auto broken = testing::makeChain(chaincfg::RegressionNetParams(), db, {unknown});
    hc.load(*broken, 0);
    // This call at height 0 is needed: it makes the unknown checkpoint the next one. Were the
    // first call made at height 3, the search would just skip the missing node and report no
    // error.
    ASSERT_TRUE(broken->findPreviousCheckpoint());
    hc.load(*broken, 3);
    auto err = broken->findPreviousCheckpoint();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(),
              "assertion failed: findPreviousCheckpoint failed lookup of known good block node " +
                  unknown.Hash.String());
}

TEST(Checkpoints, Candidates) {
    testing::nullDB db;
    const int32_t tip = 2100;
    int64_t base = 1600000000;
    // The changed times each break or touch one rule: 69 is one second later than its child 70, 61
    // is one second earlier than its parent 60, and 49 has the same time as 50. The false at 80
    // gives that block a script of no standard form.
    headerChain hc(tip,
                   {{0, true},
                    {84, true},
                    {85, true},
                    {80, false},
                    {70, true},
                    {60, true},
                    {50, true},
                    {tip, true}},
                   {{69, base + 70 * 600 + 1}, {61, base + 60 * 600 - 1}, {49, base + 50 * 600}});
    auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db);
    hc.load(*chain, tip);
    struct {
        int32_t height;
        bool want;
    } cases[] = {
        {84, true},    // exactly 2016 below the tip
        {85, false},   // 2015 below
        {80, false},   // a transaction of no standard form
        {70, false},   // the parent is timestamped after the block
        {60, false},   // the next block is timestamped before it
        {50, true},    // equal times are in order
        {0, false},    // no parent
        {tip, false},  // not deep enough, and nothing follows
    };
    for (auto c : cases) {
        auto got = chain->IsCheckpointCandidate(*hc.block[c.height]);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.height;
    }

    // The height is not part of the header, so the block is still found by its hash, and only the
    // comparison of heights fails.
    hc.block[84]->SetHeight(5);
    auto err = chain->IsCheckpointCandidate(*hc.block[84]);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(),
              "passed block height of 5 does not match the main chain height of 84");

    // Another time at height 0 changes that hash and so every hash above it. Block 3 of this chain
    // is therefore unknown to the index, which gives false and not an error.
    headerChain other(3, {{3, true}}, {{0, 1}});
    auto unknown = chain->IsCheckpointCandidate(*other.block[3]);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
}

TEST(Checkpoints, IsCurrentAtTwentyFourHours) {
    testing::nullDB db;
    // Passed to the chain as its present time, so the 24-hour limit can be tested to the second.
    const int64_t now = 1700000000;
    struct {
        int64_t tipTime;
        bool checkpointAbove;
        bool want;
    } cases[] = {
        {now - 86400, false, true},
        {now - 86401, false, false},
        {now, true, false},  // the tip is below the last checkpoint
    };
    for (auto c : cases) {
        headerChain hc(10, {}, {{10, c.tipTime}});
        std::vector<chaincfg::Checkpoint> cps;
        // The checkpoint lies one above the tip at 10. Only its height is compared, so it may come
        // from a separate chain of headers, and even a tip timestamped now is not current.
        if (c.checkpointAbove) cps.push_back(headerChain(11).checkpoint(11));
        auto chain = testing::makeChain(chaincfg::RegressionNetParams(), db, cps, now);
        hc.load(*chain, 10);
        EXPECT_EQ(chain->IsCurrent(), c.want) << c.tipTime;
    }
}

}  // namespace
}  // namespace blockchain
