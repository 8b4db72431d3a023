// Bringing the stored unspent-output set to the tip at start, after clean and
// unclean stops. An unclean stop is a harness dropped without a flush: what its
// cache held never reached the database.
#include <gtest/gtest.h>

#include "blockchain/interrupt.h"
#include "blockchain/utxochain_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

// Every database here is of the regression-test network, and each harness gets the same
// parameters, so a restart sees the chain it left.
const chaincfg::Params& params() { return chaincfg::RegressionNetParams(); }
constexpr uint64_t bigCache = uint64_t(1) << 40;  // never flushes by itself

// A database whose chain has `blocks` blocks on the genesis block, with the stored
// set flushed at height `flushedAt`; nothing after that reached the set.
struct crashedChain {
    // The harness lives only inside this constructor, so whatever its cache holds past height
    // `flushedAt` is lost when it goes. With (5, 125) the set stays at height 5 under a chain of
    // 125 blocks, a gap of 120. With `flushedAt` equal to `blocks` the flush happens at the tip,
    // which makes a clean stop.
    crashedChain(int flushedAt, int blocks, uint32_t seed = 1) : rng(seed) {
        db = createDB(dir.path);
        chainHarness h(*db, params(), bigCache);
        EXPECT_FALSE(h.open());
        for (int i = 0; i < blocks; i++) {
            EXPECT_FALSE(h.connect(h.nextBlock(h.tip(), rng)));
            if (h.tip()->height == flushedAt) {
                EXPECT_FALSE(h.chain->FlushCachedState(FlushRequired));
            }
        }
        // Copied out before the harness dies, since restart() hands it to the next harness, which
        // goes on building blocks from it.
        wal = h.wal;
    }
    ~crashedChain() {
        // The handle is null when createDB failed, and that failure is already recorded.
        if (db) (void)db->Close();
    }

    // A new start over the database.
    std::unique_ptr<chainHarness> restart() {
        // Loads the chain but leaves the stored set and its record as the stop left them. Each
        // test calls InitConsistentState itself, and can look at the record or start a log before
        // it does.
        auto h = std::make_unique<chainHarness>(*db, params(), bigCache);
        EXPECT_FALSE(h->chain->initChainState(false));
        h->wal = wal;
        return h;
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed last,
    // after the database handle inside it is gone.
    scratchDir dir;
    std::unique_ptr<database::DB> db;
    // One generator serves the constructor and the test body, so later blocks continue the same
    // sequence, and a fixed seed makes a run repeatable.
    std::mt19937 rng;
    wallet wal;
};

// The flush at height 3 is at the tip, so neither start has anything to rebuild. Both must leave
// the set as it is.
TEST(UtxoRecovery, CleanStarts) {
    crashedChain c(3, 3);
    {
        // Consistent at the tip: nothing to do.
        auto h = c.restart();
        traceLog log;
        ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
        EXPECT_TRUE(log.has("UTXO state consistent (3:" + h->tip()->hash.String() + ")"));
        EXPECT_FALSE(log.has("Reconstructing"));
        EXPECT_EQ(h->cache().LastFlushHash(), h->tip()->hash);
    }
    // Only the record goes; the entries stay those of height 3. That is why taking the set as
    // consistent at the tip gives the right result in the comparison below.
    ASSERT_FALSE(c.db->Update([](database::Tx& tx) {
        return tx.Metadata()->Delete(base::AsBytes(utxoStateConsistencyKeyName));
    }));
    {
        // No record: taken as consistent at the tip, which is recorded.
        auto h = c.restart();
        traceLog log;
        ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
        EXPECT_TRUE(
            log.has("Database didn't specify UTXO state consistency: consistent to best "
                    "chain tip (" +
                    h->tip()->hash.String() + ")"));
        EXPECT_EQ(h->record().code, ucsConsistent);
        EXPECT_EQ(h->record().hash, h->tip()->hash);
        EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
    }
}

// The set is at height 5 and the tip at 125, so 120 blocks are rolled back and the same 120
// replayed. The gap is wide enough to need several batches in each direction.
TEST(UtxoRecovery, RollsBackAndReplaysInBatches) {
    crashedChain c(5, 125);
    auto h = c.restart();
    // Shows that the stop really lost something. Without it the final comparison could pass with
    // no recovery at all.
    ASSERT_NE(chainHarness::stored(*c.db), h->recompute());
    traceLog log;
    ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
    EXPECT_TRUE(
        log.has("Reconstructing UTXO state after unclean shutdown. This may take a long "
                "time...\n"));
    EXPECT_TRUE(log.has("Rolling back 120 blocks to rebuild the UTXO state...\n"));
    EXPECT_TRUE(log.has("Replaying 120 blocks to rebuild UTXO state...\n"));
    // A progress line comes before each batch of 50 and names what is left: 120, then 120 - 50 =
    // 70, then 70 - 50 = 20. Each must appear exactly once.
    for (int left : {120, 70, 20}) {
        EXPECT_EQ(log.count(fmt::format(": Rolling back {} more blocks...\n", left)), 1u) << left;
        EXPECT_EQ(log.count(fmt::format(": Replaying {} more blocks...\n", left)), 1u) << left;
    }
    // Three lines for rolling back and three for replaying; a seventh would mean an extra batch,
    // possibly an empty one.
    EXPECT_EQ(log.count("more blocks...\n"), 6u);
    EXPECT_TRUE(log.has("UTXO state reconstruction done\n"));
    EXPECT_EQ(h->record().code, ucsConsistent);
    EXPECT_EQ(h->record().hash, h->tip()->hash);
    EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
}

// The first start brings the set from height 2 to 12, and four more blocks then live only in the
// cache. A flush of that cache breaks off between its entries and its final record, and the next
// start has to repair the result.
TEST(UtxoRecovery, FlushCutShort) {
    crashedChain c(2, 12);
    {
        // The flush writes every entry, then fails before recording the tip.
        auto h = c.restart();
        ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
        for (int i = 0; i < 4; i++) ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), c.rng)));
        c.wal = h->wal;
        utxoCache& cache = h->cache();
        // Forwards everything to the real database but fails the third update. The first two go
        // through, which leaves the entries written and the record still saying that a flush is
        // under way.
        struct lastFails final : database::DB {
            explicit lastFails(database::DB& d) : inner(d) {}
            base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override {
                return inner.Begin(w);
            }
            base::Error Close() override { return inner.Close(); }
            std::string Type() const override { return inner.Type(); }
            base::Error Update(const database::TxFunc& fn) override {
                if (++n == 3) return base::New("power cut");
                return inner.Update(fn);
            }
            base::Error View(const database::TxFunc& fn) override { return inner.View(fn); }
            database::DB& inner;
            int n = 0;
        } db(*c.db);
        // The harness's own cache is bound to the real database, so a second cache over the
        // failing one takes over its state. The last flush hash, the entries and their memory
        // total belong together and are copied as one.
        utxoCache partial(&db, bigCache);
        partial.lastFlushHash = cache.lastFlushHash;
        partial.cachedEntries = cache.cachedEntries;
        partial.totalEntryMemory = cache.totalEntryMemory;
        EXPECT_EQ(partial.Flush(FlushRequired, *h->chain->BestSnapshot()).Message(), "power cut");
        // Read from the real database: the mark of the unfinished flush was committed and the
        // final record was not.
        EXPECT_EQ(h->record().code, ucsFlushOngoing);
    }
    // The stored entries now run ahead of the last finished flush. Rebuilding must reach the tip's
    // set even where an output was already written or already removed.
    auto h = c.restart();
    ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
    EXPECT_EQ(h->record().code, ucsConsistent);
    EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
}

TEST(UtxoRecovery, RecordedBlockOnADetachedBranch) {
    // Both cases fork at height 5 from a set recorded at height 10. With 0 the tip is at 5, below
    // the recorded block; with 7 it is at 12 on another branch.
    for (int attach : {0, 7}) {
        SCOPED_TRACE(fmt::format("{} blocks attached after the fork", attach));
        crashedChain c(10, 10, 3);
        {
            // Reorganise (or invalidate) back to height 5, then stop uncleanly.
            auto h = c.restart();
            ASSERT_FALSE(
                h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
            // Takes the tip from height 10 to 5 without a flush, so the record keeps naming the
            // old block at height 10.
            for (int i = 0; i < 5; i++) ASSERT_FALSE(h->disconnect());
            for (int i = 0; i < attach; i++)
                ASSERT_FALSE(h->connect(h->nextBlock(h->tip(), c.rng)));
            c.wal = h->wal;
        }
        auto h = c.restart();
        EXPECT_EQ(h->record().code, ucsConsistent);
        // Checks the setup: the recorded block must be off the best chain, or the test would only
        // repeat the plain unclean stop.
        EXPECT_FALSE(h->chain->bestChain.Contains(h->chain->index.LookupNode(*h->record().hash)));
        traceLog log;
        auto err = h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr);
        ASSERT_FALSE(err) << err.Message();
        // Blocks on both sides of the fork count: the 5 detached ones and those attached since.
        // That gives 5 for the first case and 5 + 7 = 12 for the second.
        EXPECT_TRUE(log.has(
            fmt::format("Rolling back {} blocks to rebuild the UTXO state...", 5 + attach)));
        EXPECT_EQ(h->record().hash, h->tip()->hash);
        EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
    }
}

// The cases run in order on one database. An interrupted rebuild must be resumable, while a record
// with an unknown hash or in a bad form must stop the start with an error.
TEST(UtxoRecovery, Failures) {
    crashedChain c(2, 6);
    {
        auto h = c.restart();
        auto interrupt = base::MakeChan<std::monostate>(0);
        // Closed before the call, so the interrupt is already pending when the rebuild starts.
        interrupt->Close();
        traceLog log;
        auto err = h->cache().InitConsistentState(h->tip(), &h->chain->index, false, interrupt);
        EXPECT_EQ(err, errInterruptRequested);
        EXPECT_EQ(err.Message(), "interrupt requested");
        EXPECT_TRUE(log.has("[WRN] CHAN: UTXO state reconstruction interrupted\n"));
        EXPECT_EQ(h->record().code, ucsConsistent);
        // Four parents back from height 6 is height 2, the block of the last flush. The
        // interrupted run has not moved the record.
        EXPECT_EQ(h->record().hash, h->tip()->parent->parent->parent->parent->hash);
    }
    {
        // The next start finishes.
        auto h = c.restart();
        ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr));
        EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
    }
    // A well-formed record whose hash belongs to no block, so there is no point to roll back to.
    ASSERT_FALSE(c.db->Update([](database::Tx& tx) {
        return dbPutUtxoStateConsistency(tx, ucsConsistent, hashOf(0x77));
    }));
    {
        auto h = c.restart();
        auto err = h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr);
        EXPECT_EQ(err.Message(),
                  "assertion failed: last utxo consistency status contains hash that is not in "
                  "best chain: " +
                      hashOf(0x77).String());
        // The failed start leaves the record as it found it and does not move it to the tip.
        EXPECT_EQ(h->record().hash, hashOf(0x77));
    }
    // These bytes are no valid record. Unlike a missing record, which CleanStarts sees accepted,
    // one that cannot be read is reported as corruption.
    ASSERT_FALSE(c.db->Update([](database::Tx& tx) {
        return tx.Metadata()->Put(base::AsBytes(utxoStateConsistencyKeyName), base::Bytes(32, 1));
    }));
    {
        auto h = c.restart();
        auto err = h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr);
        EXPECT_TRUE(database::IsErrorCode(err, database::ErrCorruption));
        EXPECT_EQ(err.Message(), "corrupt utxo state consistency status");
    }
}

// With fast sync asked for, the stored set is thrown away whatever the record says. What remains
// is an empty set, recorded as consistent at the all-zero hash, which stands for no block.
TEST(UtxoRecovery, FastSyncStart) {
    for (bool zeroHash : {false, true}) {
        // A load that was cut short is not continued: every load starts from nothing.
        SCOPED_TRACE(zeroHash ? "snapshot load under way" : "any other record");
        crashedChain c(3, 3);
        if (zeroHash) {
            ASSERT_FALSE(c.db->Update([](database::Tx& tx) {
                return dbPutUtxoStateConsistency(tx, ucsFlushOngoing, chainhash::Hash{});
            }));
        }
        auto h = c.restart();
        auto before = chainHarness::stored(*c.db);
        // The set must hold something first, or the check that it was emptied would prove nothing.
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, true, nullptr));
        EXPECT_EQ(chainHarness::stored(*c.db), utxoSet{});
        EXPECT_EQ(h->cache().LastFlushHash(), chainhash::Hash{});
        EXPECT_EQ(h->record().code, ucsConsistent);
        EXPECT_EQ(h->record().hash, chainhash::Hash{});
    }
}

// A fast sync that failed or was killed leaves a record with an all-zero hash and a
// partial set of no block. A start without fast sync rebuilds the set from genesis.
TEST(UtxoRecovery, UnfinishedFastSyncThenPlainStart) {
    // Either code can stand beside the zero hash, and both must lead to a rebuild: the hash
    // decides, not the code.
    for (auto code : {ucsConsistent, ucsFlushOngoing}) {
        SCOPED_TRACE(int(code));
        crashedChain c(60, 60);
        {
            auto h = c.restart();
            // The fast-sync start empties the set first, so the entry added below is all it holds.
            ASSERT_FALSE(h->cache().InitConsistentState(h->tip(), &h->chain->index, true, nullptr));
        }
        // A partial snapshot load: one output of no block of this chain.
        ASSERT_FALSE(c.db->Update([&](database::Tx& tx) -> base::Error {
            utxoEntryMap m;
            // This output comes from no block, so replaying could never spend it. The rebuild has
            // to clear the set before it starts from genesis, or the last comparison fails.
            m[wire::OutPoint{hashOf(0x99), 0}] = std::make_shared<UtxoEntry>(
                5000, wire::Script{0x51}, 1, wire::TokenData{}, tfModified);
            if (auto err = dbPutUtxoEntries(tx, m)) return err;
            return dbPutUtxoStateConsistency(tx, code, chainhash::Hash{});
        }));
        auto h = c.restart();
        traceLog log;
        auto err = h->cache().InitConsistentState(h->tip(), &h->chain->index, false, nullptr);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(log.has("Rebuilding the UTXO state left by an unfinished fast sync"));
        EXPECT_EQ(h->record().code, ucsConsistent);
        EXPECT_EQ(h->record().hash, h->tip()->hash);
        EXPECT_EQ(h->cache().LastFlushHash(), h->tip()->hash);
        EXPECT_EQ(chainHarness::stored(*c.db), h->recompute());
    }
}

}  // namespace
}  // namespace blockchain
