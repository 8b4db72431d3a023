/*
 * Loads small snapshot files into a utxo cache over a store on disk and checks the returned
 * multiset hash, the byte count, the cached entries and the error text. The load tests build a
 * snapshotFixture, turn records into a file with write and run loadUtxoSnapshot on the fixture's
 * cache. The expected hash is worked out apart from the loader, by multisetHash over the same
 * records. Failure tests also show that the call returns, as a worker left waiting would hang the
 * test.
 */
#include "blockchain/fastsync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/endian.h"
#include "blockchain/chainstateio.h"
#include "blockchain/fastsynctest_test.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "blockchain/utxotestutil_test.h"
#include "vornec/multiset.h"

namespace blockchain {
namespace {

using namespace utxotest;

// Members are destroyed in reverse order: the cache goes before the databases under it, and the
// directory last, after the destructor has closed raw. Reordering the fields would break this.
struct snapshotFixture {
    explicit snapshotFixture(uint64_t limit = 100000000) {
        raw = createDB(dir.path);
        // Runs on raw before the countingDB exists, so this update does not show in db->updates,
        // which tests compare.
        auto err = raw->Update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(utxoSetBucketName));
            return b ? base::Error() : b.error();
        });
        EXPECT_FALSE(err) << err.Message();
        db = std::make_unique<countingDB>(*raw);
        cache = newUtxoCache(db.get(), limit);
    }
    ~snapshotFixture() { (void)raw->Close(); }

    // Joins the records and drops the last cut bytes, so only the end of the file is damaged. cut
    // must not exceed the joined size, or the unsigned subtraction wraps. A fixture has one
    // snapshot path, so a second call replaces the first file.
    std::string write(const std::vector<base::Bytes>& recs, size_t cut = 0) {
        base::Bytes all;
        for (const auto& r : recs) all.insert(all.end(), r.begin(), r.end());
        all.resize(all.size() - cut);
        std::string path = (dir.path / "utxoset.snapshot").string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
        return path;
    }

    scratchDir dir;
    std::unique_ptr<database::DB> raw;
    std::unique_ptr<countingDB> db;
    std::shared_ptr<utxoCache> cache;
};

std::vector<base::Bytes> sampleRecords() {
    std::vector<base::Bytes> recs;
    recs.push_back(record(1, 0, 100, true, 5000000000, p2pkh(7)));
    recs.push_back(record(2, 3, 200, false, 1, {}));  // empty script
    // Exactly the longest script allowed; ReadFailuresEndTheLoad uses one byte more.
    recs.push_back(record(3, 1, 300, false, 42, repeat(0x51, maxSnapshotScriptLen)));
    for (uint8_t i = 0; i < 40; ++i) recs.push_back(record(10 + i, i, 400 + i, false, i, p2sh(i)));
    return recs;
}

TEST(FastSync, LoadsSnapshotAndHashesIt) {
    auto recs = sampleRecords();
    chainhash::Hash want = multisetHash(recs);
    // Several workers may add records in another order than the file has them, and the multiset
    // hash must still come out the same. A new fixture each time keeps entries of the first load
    // from satisfying the second.
    for (int workers : {1, 4}) {
        snapshotFixture f;
        std::string path = f.write(recs);
        std::atomic<uint64_t> count{0};
        auto got = loadUtxoSnapshot(*f.cache, path, workers, count);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, want) << workers;
        EXPECT_EQ(count.load(), std::filesystem::file_size(path));

        auto e = f.cache->FetchEntry(wire::OutPoint{hashOf(1), 0});
        ASSERT_TRUE(e && *e);
        EXPECT_EQ((*e)->Amount(), 5000000000);
        EXPECT_TRUE((*e)->IsCoinBase());
        EXPECT_EQ((*e)->BlockHeight(), 100);
        auto empty = f.cache->FetchEntry(wire::OutPoint{hashOf(2), 3});
        ASSERT_TRUE(empty && *empty);
        EXPECT_TRUE((*empty)->PkScript().empty());
    }
}

TEST(FastSync, EmptySnapshotHashesToZero) {
    snapshotFixture f;
    std::atomic<uint64_t> count{0};
    auto got = loadUtxoSnapshot(*f.cache, f.write({}), 3, count);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, chainhash::Hash{});
}

TEST(FastSync, ReadFailuresEndTheLoad) {
    auto longScript = record(5, 0, 1, false, 1, repeat(0x51, maxSnapshotScriptLen + 1));
    struct {
        const char* name;
        std::vector<base::Bytes> recs;
        size_t cut;
        std::string err;
    } cases[] = {
        {"inside a head", {record(1, 0, 1, false, 1, p2pkh(1))}, 30, "unexpected EOF"},
        {"inside a script", {record(1, 0, 1, false, 1, p2pkh(1))}, 3, "unexpected EOF"},
        {"script too long",
         {record(1, 0, 1, false, 1, {}), longScript},
         0,
         "invalid script length"},
    };
    for (auto& c : cases) {
        snapshotFixture f;
        // More records than workers ahead of the failure, so a hung worker would show.
        std::vector<base::Bytes> recs;
        for (uint8_t i = 0; i < 20; ++i) recs.push_back(record(100 + i, i, 1, false, 1, p2sh(i)));
        recs.insert(recs.end(), c.recs.begin(), c.recs.end());
        std::atomic<uint64_t> count{0};
        // The cut falls on the case's own last record. With a 25-byte P2PKH script, 30 takes the
        // script and 5 bytes of the head, while 3 leaves a whole head that announces 25 bytes with
        // only 22 behind it.
        auto got = loadUtxoSnapshot(*f.cache, f.write(recs, c.cut), 4, count);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
    snapshotFixture f;
    std::atomic<uint64_t> count{0};
    auto missing = loadUtxoSnapshot(*f.cache, (f.dir.path / "none").string(), 2, count);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Message().find("none"), std::string::npos);
}

TEST(FastSync, EveryWorkerFailingDoesNotHang) {
    // A cache that must flush after every entry into a database whose updates fail;
    // records enough for many more batches than the workers and the channel hold.
    snapshotFixture f(1);
    f.db->failUpdates = true;
    std::vector<base::Bytes> recs;
    // The fill byte repeats after 256 records, but the index keeps counting, so all 5000 outpoints
    // differ.
    for (uint32_t i = 0; i < 5000; ++i) {
        recs.push_back(record(uint8_t(i), i, 1, false, 1, p2sh(uint8_t(i))));
    }
    std::atomic<uint64_t> count{0};
    auto got = loadUtxoSnapshot(*f.cache, f.write(recs), 3, count);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "injected failure");
    // The reader must stop early once the workers have failed, not read the file to its end.
    EXPECT_LT(count.load(), std::filesystem::file_size(f.dir.path / "utxoset.snapshot"));
}

// Entries handed over together land as one at a time would: with a cache that
// must flush after every entry, the same flushes happen and every entry is found.
// A load of more records than one batch holds caches them all.
TEST(FastSync, SnapshotEntriesInBatches) {
    snapshotFixture batched(1), single(1);
    std::vector<std::pair<wire::OutPoint, UtxoEntryRef>> entries;
    for (uint8_t i = 0; i < 5; ++i) {
        auto c = deserializeUtxoCommitmentFormat(record(i, i, 7, false, 100 + i, p2pkh(i)));
        ASSERT_TRUE(c);
        // Decoded a second time so that the two caches do not share one entry object.
        auto copy = deserializeUtxoCommitmentFormat(record(i, i, 7, false, 100 + i, p2pkh(i)));
        ASSERT_FALSE(single.cache->AddEntry(copy->outpoint, std::move(copy->entry), true));
        ASSERT_FALSE(single.cache->Flush(FlushIfNeeded, BestState{}));
        entries.emplace_back(c->outpoint, std::move(c->entry));
    }
    ASSERT_FALSE(batched.cache->AddSnapshotEntries(entries));
    // Without this, the comparison below would also pass if neither cache flushed.
    EXPECT_GT(single.db->updates, 0);
    EXPECT_EQ(batched.db->updates, single.db->updates);
    for (uint8_t i = 0; i < 5; ++i) {
        auto e = batched.cache->FetchEntry(wire::OutPoint{hashOf(i), i});
        ASSERT_TRUE(e && *e) << int(i);
        EXPECT_EQ((*e)->Amount(), 100 + i);
    }

    std::vector<base::Bytes> recs;
    for (uint32_t i = 0; i < 600; ++i) recs.push_back(record(uint8_t(i), i, 1, false, 1, p2sh(1)));
    snapshotFixture g;
    std::atomic<uint64_t> count{0};
    auto got = loadUtxoSnapshot(*g.cache, g.write(recs), 2, count);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, multisetHash(recs));
    EXPECT_EQ(g.cache->cachedEntries.size(), 600u);
}

// The MiB figures are whole MiB plus one, for the total too: 4194304 bytes are exactly 4 MiB and
// show as 5, and 0 read shows as 1. The percentage comes from the bytes themselves and stops at
// 100, as with 4000000000 read of 2931107971.
TEST(FastSync, VerificationProgressText) {
    struct {
        uint64_t read;
        uint32_t size;
        const char* want;
    } cases[] = {
        {0, 2931107971u, "1/2796 MiB (0.00%)"},
        {2931107971u, 2931107971u, "2796/2796 MiB (100.00%)"},
        {4000000000u, 2931107971u, "3815/2796 MiB (100.00%)"},
        {1048576, 4194304, "2/5 MiB (25.00%)"},
    };
    for (auto& c : cases) EXPECT_EQ(verificationProgressText(c.read, c.size), c.want);
}

}  // namespace
}  // namespace blockchain
