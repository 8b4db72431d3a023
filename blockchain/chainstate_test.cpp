/*
 * Exercises initChainState on real databases: creating the state, loading it again, failing on
 * damaged rows, and the special cases for ABLA state, missing valid flags and fast sync. Most
 * tests build a short chain through one harness, then open a second harness on the same database,
 * which plays the part of a restart. Where the stored data must differ from what normal use leaves
 * behind, it is edited through the fixture between the two.
 */
#include <gtest/gtest.h>

#include "blockchain/chainio.h"
#include "blockchain/dberrors.h"
#include "blockchain/utxochain_test.h"
#include "database/error.h"

namespace blockchain {
namespace {

using namespace utxotest;

const chaincfg::Params& regtest() { return chaincfg::RegressionNetParams(); }

// Owns the directory and the database that several harnesses may share. dir is declared before db,
// so the database is closed and destroyed before its directory goes away.
struct stateFixture {
    stateFixture() { db = createDB(dir.path); }
    ~stateFixture() { (void)db->Close(); }

    // Returns a harness with nothing loaded: the caller still has to call open or initChainState.
    // Harnesses from the same fixture see the same stored data.
    std::unique_ptr<chainHarness> fresh(const chaincfg::Params& params = regtest()) {
        return std::make_unique<chainHarness>(*db, params, uint64_t(1) << 30);
    }
    base::Error update(const std::function<base::Error(database::Tx&)>& fn) {
        return db->Update(fn);
    }
    // Reads one value in its own transaction; an empty bucket name means the metadata bucket
    // itself. A missing bucket, a failed read and an absent key all give nullopt, so a test cannot
    // tell them apart by the result.
    std::optional<base::Bytes> get(std::string_view bucket, base::ByteSpan key) {
        std::optional<base::Bytes> v;
        (void)db->View([&](database::Tx& tx) -> base::Error {
            auto* b = tx.Metadata();
            // Declared outside the if because b points to the nested bucket afterwards and needs
            // it alive until the Get.
            std::unique_ptr<database::Bucket> nested;
            if (!bucket.empty()) {
                nested = b->NestedBucket(base::AsBytes(bucket));
                if (!nested) return {};
                b = nested.get();
            }
            auto r = b->Get(key);
            if (r) v = *r;
            return {};
        });
        return v;
    }

    scratchDir dir;
    std::unique_ptr<database::DB> db;
    // The fixed seed makes the generator give the same numbers in each run.
    std::mt19937 rng{7};
};

TEST(ChainState, CreatedInANewDatabase) {
    stateFixture f;
    auto h = f.fresh();
    ASSERT_FALSE(h->chain->initChainState(false));
    const auto& genesis = regtest().GenesisHash;

    std::vector<std::string> buckets;
    ASSERT_FALSE(f.db->View([&](database::Tx& tx) {
        return tx.Metadata()->ForEachBucket([&](base::ByteSpan name) {
            buckets.emplace_back(name.begin(), name.end());
            return base::Error();
        });
    }));
    // Only asks that these buckets exist; others may be present without failing the test.
    for (auto name : {blockIndexBucketName, hashIndexBucketName, heightIndexBucketName,
                      ablaStateIndexBucketName, spendJournalBucketName, utxoSetBucketName}) {
        EXPECT_NE(std::find(buckets.begin(), buckets.end(), name), buckets.end()) << name;
    }
    // Versions are four bytes, little-endian: 2 for the UTXO set and 1 for the spend journal.
    EXPECT_EQ(f.get("", base::AsBytes(utxoSetVersionKeyName)), (base::Bytes{2, 0, 0, 0}));
    EXPECT_EQ(f.get("", base::AsBytes(spendJournalVersionKeyName)), (base::Bytes{1, 0, 0, 0}));
    auto state = deserializeBestChainState(*f.get("", base::AsBytes(chainStateKeyName)));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->hash, genesis);
    EXPECT_EQ(state->height, 0u);
    EXPECT_EQ(state->totalTxns, 1u);
    // Genesis has no parent, so the chain's work sum is just its own work.
    EXPECT_EQ(state->workSum, CalcWork(regtest().GenesisBlock->Header.Bits));

    auto row = f.get(blockIndexBucketName, blockIndexKey(genesis, 0));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size(), 81u);
    EXPECT_EQ(row->back(), statusDataStored | statusValid);
    // The two indexes mirror each other: hash to height here, height to hash below. Height 0 is
    // four zero bytes in either byte order, so this does not pin the order down.
    EXPECT_EQ(f.get(hashIndexBucketName, genesis), (base::Bytes{0, 0, 0, 0}));
    EXPECT_EQ(f.get(heightIndexBucketName, base::Bytes{0, 0, 0, 0}), genesis.CloneBytes());
    bool stored = false;
    ASSERT_FALSE(f.db->View([&](database::Tx& tx) -> base::Error {
        stored = *tx.HasBlock(genesis);
        return {};
    }));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(chainHarness::stored(*f.db).empty());  // the genesis output is never added

    auto snap = h->chain->BestSnapshot();
    EXPECT_EQ(snap->Hash, genesis);
    EXPECT_EQ(snap->NumTxns, 1u);
    EXPECT_EQ(snap->TotalTxns, 1u);
    EXPECT_EQ(snap->BlockSize, uint64_t(regtest().GenesisBlock->SerializeSize()));
}

// Builds a main chain of height 4 and a side chain up to height 7, then checks that a reload
// restores each side node's status, keeps the stored tip and still serves blocks by hash and
// height.
TEST(ChainState, LoadsEveryRowWithItsStatus) {
    stateFixture f;
    std::vector<std::pair<chainhash::Hash, blockStatus>> want;
    chainhash::Hash tipHash;
    uint64_t tipSize = 0, totalTxns = 0;
    {
        auto h = f.fresh();
        ASSERT_FALSE(h->open());
        for (int i = 0; i < 4; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
        tipHash = h->tip()->hash;
        tipSize = h->chain->BestSnapshot()->BlockSize;
        totalTxns = h->chain->BestSnapshot()->TotalTxns;
        // A longer side chain from height 2: headers only, one with data, one invalid.
        blockNode* n = h->chain->bestChain.NodeByHeight(2);
        // The new nodes have heights 3 to 7. i == 1 is the one at height 4 with data, i == 3 the
        // one at height 6 marked invalid. The copied header keeps the difficulty bits, so five
        // such blocks outweigh the two of the main chain above height 2.
        for (int i = 0; i < 5; i++) {
            wire::BlockHeader hdr = n->Header();
            // Must name the parent's hash, because the load links rows through this field and
            // would otherwise attach the node elsewhere or fail.
            hdr.PrevBlock = n->hash;
            hdr.Nonce = 1000 + i;
            n = h->chain->index.AddNode(newBlockNode(hdr, n));
            blockStatus s = i == 1 ? statusDataStored : i == 3 ? statusValidateFailed : statusNone;
            // statusNone is zero, so there is no flag to set for the plain headers.
            if (s) h->chain->index.SetStatusFlags(n, s);
            want.emplace_back(n->hash, s);
        }
        // The side nodes were added straight to the index, so they reach the database only through
        // this flush.
        ASSERT_FALSE(h->chain->index.flushToDB());
    }
    auto h = f.fresh();
    ASSERT_FALSE(h->chain->initChainState(false));
    for (const auto& [hash, status] : want) {
        blockNode* n = h->chain->index.LookupNode(hash);
        ASSERT_TRUE(n);
        EXPECT_EQ(h->chain->index.NodeStatus(n), status);
    }
    // The height is not read from the row's value; it follows from the chain of parents, so 7
    // shows that all the links were restored.
    EXPECT_EQ(h->chain->index.LookupNode(want.back().first)->height, 7);
    // The stored tip holds, although the side chain has more work.
    EXPECT_EQ(h->tip()->hash, tipHash);
    EXPECT_EQ(h->tip()->height, 4);
    auto snap = h->chain->BestSnapshot();
    EXPECT_EQ(snap->BlockSize, tipSize);
    EXPECT_EQ(snap->TotalTxns, totalTxns);
    EXPECT_EQ(snap->MedianTime, h->tip()->CalcPastMedianTime());

    // This side header is marked as having data and is level with the tip, yet the lookup refuses
    // it for not being in the main chain.
    auto side = h->chain->BlockByHash(want[1].first);
    ASSERT_FALSE(side);
    EXPECT_TRUE(isNotInMainChainErr(side.error()));
    EXPECT_EQ(side.error().Message(),
              "block " + want[1].first.String() + " is not in the main chain");
    // The side chain has a block at height 5, but heights refer to the main chain, which ends at
    // 4.
    auto beyond = h->chain->BlockByHeight(5);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().Message(), "no block at height 5 exists");
    auto b3 = h->chain->BlockByHeight(3);
    ASSERT_TRUE(b3) << b3.error().Message();
    EXPECT_EQ((*b3)->Height(), 3);
    auto byHash = h->chain->BlockByHash((*b3)->Hash());
    ASSERT_TRUE(byHash);
    EXPECT_EQ((*byHash)->Hash(), (*b3)->Hash());
    auto stxos = h->chain->FetchSpendJournal(**b3);
    ASSERT_TRUE(stxos) << stxos.error().Message();
    // The journal holds one entry for each output the block spends.
    EXPECT_EQ(stxos->size(), countSpentOutputs(**b3));
}

// Each case damages the database after three blocks are connected, then loads it with a second
// harness. The first harness stays alive because the expected texts take block hashes from its
// memory, where the damage does not show.
TEST(ChainState, LoadFailures) {
    struct {
        std::string name;
        std::function<void(stateFixture&, chainHarness&)> damage;
        std::function<std::string(chainHarness&)> text;
    } cases[] = {
        {"first row not the genesis block",
         [](stateFixture& f, chainHarness&) {
             // With the height 0 row gone, the cursor meets the block at height 1 first, and that
             // is the hash the message must name.
             ASSERT_FALSE(f.update([&](database::Tx& tx) {
                 return tx.Metadata()
                     ->NestedBucket(base::AsBytes(blockIndexBucketName))
                     ->Delete(blockIndexKey(regtest().GenesisHash, 0));
             }));
         },
         [](chainHarness& h) {
             return "assertion failed: initChainState: Expected first entry in block index to be "
                    "genesis block, found " +
                    h.chain->bestChain.NodeByHeight(1)->hash.String();
         }},
        {"missing parent",
         [](stateFixture& f, chainHarness& h) {
             // Genesis still loads, but the row at height 2 then names a previous block that is in
             // neither lastNode nor the index.
             blockNode* n = h.chain->bestChain.NodeByHeight(1);
             ASSERT_FALSE(f.update([&](database::Tx& tx) {
                 return tx.Metadata()
                     ->NestedBucket(base::AsBytes(blockIndexBucketName))
                     ->Delete(blockIndexKey(n->hash, 1));
             }));
         },
         [](chainHarness& h) {
             return "assertion failed: initChainState: Could not find parent for block " +
                    h.chain->bestChain.NodeByHeight(2)->hash.String();
         }},
        {"unknown tip",
         [](stateFixture& f, chainHarness& h) {
             // Works on a copy of the snapshot and changes just the hash, so the rows load without
             // error and the failure comes only at the tip lookup.
             auto snap = *h.chain->BestSnapshot();
             snap.Hash = hashOf(0x66);
             ASSERT_FALSE(f.update([&](database::Tx& tx) { return dbPutBestState(tx, snap, 0); }));
         },
         [](chainHarness&) {
             return "assertion failed: initChainState: cannot find chain tip " +
                    hashOf(0x66).String() + " in block index";
         }},
        {"corrupt best state",
         [](stateFixture& f, chainHarness&) {
             ASSERT_FALSE(f.update([&](database::Tx& tx) {
                 // The value is replaced and not removed: without the key, the database would
                 // count as new and createChainState would run instead.
                 return tx.Metadata()->Put(base::AsBytes(chainStateKeyName), repeat(1, 47));
             }));
         },
         [](chainHarness&) { return std::string("corrupt best chain state"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stateFixture f;
        auto h = f.fresh();
        ASSERT_FALSE(h->open());
        for (int i = 0; i < 3; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
        c.damage(f, *h);
        auto again = f.fresh();
        auto err = again->chain->initChainState(false);
        EXPECT_EQ(err.Message(), c.text(*h));
    }
}

// Follows the tip across a fork height of 2: a missing row is accepted at 2 and refused at 3, and
// once a row for 3 exists it is the one used.
TEST(ChainState, ABLAStateAtTheForkHeight) {
    chaincfg::Params params = regtest();
    params.ABLAForkHeight = 2;
    stateFixture f;
    {
        auto h = f.fresh(params);
        ASSERT_FALSE(h->open());
        for (int i = 0; i < 2; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
    }
    // Taken from a chain that never loads anything, so it is the state set at construction. It is
    // copied out, as the harness ends with this statement.
    ABLAState initial = f.fresh(params)->chain->ablaState;
    {
        // At the fork height without a row: the initial state.
        auto h = f.fresh(params);
        ASSERT_FALSE(h->chain->initChainState(false));
        EXPECT_EQ(h->chain->ablaState, initial);
        // Moves the stored tip to height 3, just past the fork, without leaving an ABLA row for
        // it, as the next block shows.
        ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
    }
    {
        auto h = f.fresh(params);
        EXPECT_EQ(h->chain->initChainState(false).Message(),
                  "assertion failed: initChainState: cannot find ABLA state index for block at "
                  "height: 3");
    }
    // The row's values are given here by hand, so an equal state after loading can only have been
    // read from the database.
    ABLAState row{3, 600000, 700000};
    ASSERT_FALSE(f.update([&](database::Tx& tx) { return dbPutABLAStateIndex(tx, row, 3); }));
    auto h = f.fresh(params);
    ASSERT_FALSE(h->chain->initChainState(false));
    EXPECT_EQ(h->chain->ablaState, row);
}

TEST(ChainState, TipAncestorsBecomeValid) {
    stateFixture f;
    chainhash::Hash h2;
    {
        auto h = f.fresh();
        ASSERT_FALSE(h->open());
        for (int i = 0; i < 3; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
        blockNode* n = h->chain->bestChain.NodeByHeight(2);
        h2 = n->hash;
        // Clears the flag on a block in the middle and writes it out, so that the next load meets
        // a valid tip above an unmarked ancestor.
        h->chain->index.UnsetStatusFlags(n, statusValid);
        ASSERT_FALSE(h->chain->index.flushToDB());
    }
    EXPECT_EQ(f.get(blockIndexBucketName, blockIndexKey(h2, 2))->back(), statusDataStored);
    // Set up before the load, so that it sees the lines logged by it.
    traceLog log;
    auto h = f.fresh();
    ASSERT_FALSE(h->chain->initChainState(false));
    // Exactly one line: the other ancestors were already valid and must be passed over in silence.
    EXPECT_EQ(log.count("ancestor of chain tip not marked as valid"), 1u);
    EXPECT_TRUE(log.has("Block " + h2.String() +
                        " (height=2) ancestor of chain tip not marked as valid, upgrading to valid "
                        "for consistency\n"));
    // Read from the database and not from the index, which shows that initChainState flushed the
    // repaired status itself.
    EXPECT_EQ(f.get(blockIndexBucketName, blockIndexKey(h2, 2))->back(),
              statusDataStored | statusValid);
}

TEST(ChainState, FastSyncBelowTheLastCheckpoint) {
    stateFixture f;
    {
        auto h = f.fresh();
        ASSERT_FALSE(h->open());
        for (int i = 0; i < 2; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), f.rng)));
    }
    chaincfg::Checkpoint cp;
    // The checkpoint lies above the tip at height 2, which is the condition for skipping the tip
    // block. Its hash matches no block, but the load compares only heights.
    cp.Height = 5;
    cp.Hash = hashOf(1);
    for (bool fastSync : {true, false}) {
        chainHarness h(*f.db, regtest(), 1 << 20);
        // The harness's chain is replaced by one that knows the checkpoint, and the new chain
        // needs its own UTXO cache.
        h.chain = testing::makeChain(regtest(), *f.db, {cp});
        h.chain->utxoCache = newUtxoCache(f.db.get(), 1 << 20);
        ASSERT_FALSE(h.chain->initChainState(fastSync));
        auto snap = h.chain->BestSnapshot();
        // Size and count are zero only with fastSync; the same database loaded without it reads
        // the block and fills in both.
        EXPECT_EQ(snap->BlockSize == 0, fastSync);
        EXPECT_EQ(snap->NumTxns == 0, fastSync);
        // The height comes from the tip's node, so it is known even when the block is not read.
        EXPECT_EQ(snap->Height, 2);
    }
}

}  // namespace
}  // namespace blockchain
