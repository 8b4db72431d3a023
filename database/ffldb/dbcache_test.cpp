/*
 * Runs the write cache against a real LevelDB store and block store in a temporary directory,
 * checking when commits stay in memory, when they reach the store and what older snapshots go on
 * showing. The fixture gives the cache a small size limit and a clock that stands still until a
 * test moves it. Tests commit through commit() and tell a cached change from a written one by
 * comparing stored(), which asks LevelDB directly, with cachedSize() or a snapshot. The last two
 * tests swap in a cache with a far larger limit, so that their commits all take the in-place
 * merge.
 */
#include <fmt/format.h>
#include <leveldb/db.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;

// A cache over a real store and block store, with a clock the test moves.
struct cacheFixture : ::testing::Test {
    void SetUp() override {
        leveldb::Options o;
        o.create_if_missing = true;
        leveldb::DB* raw = nullptr;
        ASSERT_TRUE(leveldb::DB::Open(o, (dir.path / "metadata").string(), &raw).ok());
        ldb = raw;
        store = std::move(*blockStore::newBlockStore(dir.path, testNet));
        // Stands in for the block file sync and counts the calls, which lets a test see that a
        // flush synced the blocks.
        store->syncFileFunc = [this](int, uint32_t) {
            syncs++;
            return base::Error();
        };
        cache = std::make_unique<dbCache>(ldb, store.get(), 1000, 60, [this] { return now; });
    }
    // Close deletes ldb, so a snapshot must be gone by now. Those the tests take are locals of the
    // test body, which ends before this runs.
    void TearDown() override { cache->Close(); }

    // Commits one transaction that sets the keys (value sizes chosen by the caller).
    void commit(std::vector<std::pair<std::string, std::string>> puts,
                std::vector<std::string> dels = {}) {
        // Each commit needs a snapshot of its own, because needsFlush measures the cache through
        // it and commitTx may let go of its treaps.
        auto snap = std::move(*cache->Snapshot());
        treap::Mutable keys, removes;
        for (auto& [k, v] : puts) keys.Put(bs(k), bs(v));
        for (auto& k : dels) removes.Put(bs(k), {});
        ASSERT_FALSE(cache->commitTx(*snap, keys, removes, {}));
    }
    // Bypasses the cache, so a committed but unflushed key reads as "<nil>" here.
    std::string stored(const std::string& k) {
        std::string v;
        return ldb->Get({}, k, &v).ok() ? v : "<nil>";
    }

    tempDir dir;
    leveldb::DB* ldb = nullptr;
    std::unique_ptr<blockStore> store;
    std::unique_ptr<dbCache> cache;
    std::chrono::steady_clock::time_point now{};
    int syncs = 0;
};

using WriteCache = cacheFixture;

TEST_F(WriteCache, FlushesBySize) {
    struct {
        size_t firstEntrySize;  // key + value + 72 accounting bytes
        bool flushes;
    } cases[] = {{700, true}, {666, false}};
    for (const auto& c : cases) {
        TearDown();
        std::filesystem::remove_all(dir.path / "metadata");
        SetUp();
        // For 700 the value gets 627 bytes, which with 1 for the key and 72 of accounting make the
        // entry. The snapshot of this commit is empty, so nothing flushes yet.
        commit({{"a", std::string(c.firstEntrySize - 72 - 1, 'v')}});
        EXPECT_EQ(cache->cachedSize(), c.firstEntrySize);
        EXPECT_EQ(stored("a"), "<nil>");
        // This commit's snapshot holds the first entry: 700 scales to 1050, over the limit of
        // 1000, while 666 scales to 999 and stays under it.
        commit({{"b", "1"}});
        if (c.flushes) {
            EXPECT_EQ(cache->cachedSize(), 0u)
                << c.firstEntrySize;  // flushed, then written directly
            EXPECT_EQ(stored("a").size(), c.firstEntrySize - 73);
            EXPECT_EQ(stored("b"), "1");
        } else {
            // The second entry adds 74: one byte of key, one of value and 72 of accounting.
            EXPECT_EQ(cache->cachedSize(), c.firstEntrySize + 74) << c.firstEntrySize;
            EXPECT_EQ(stored("b"), "<nil>");
        }
    }
}

TEST_F(WriteCache, ALargeTransactionIsWrittenAtOnceAfterWhatIsCached) {
    commit({{"a", "1"}});
    const std::string big(directCommitSize, 'v');
    // The value alone reaches directCommitSize, so the cached a is flushed first and b then goes
    // out in a batch of its own, along with the removal of c.
    commit({{"b", big}}, {"c"});
    EXPECT_EQ(cache->cachedSize(), 0u);
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("b"), big);
    // One short of the size stays cached.
    commit({{"d", std::string(directCommitSize - 1 - 72 - 1, 'v')}});
    // A value of 8388534 bytes, 1 for the key and 72 of accounting make 8388607, one below
    // 8388608. The limit of 1000 does not force it out either, as needsFlush weighs the snapshot
    // taken before the commit, which was empty.
    EXPECT_EQ(stored("d"), "<nil>");
    EXPECT_EQ(cache->cachedSize(), directCommitSize - 1);
}

TEST_F(WriteCache, FlushesByAge) {
    commit({{"a", "1"}});
    now += std::chrono::seconds(60);
    commit({{"b", "2"}});
    EXPECT_EQ(stored("a"), "<nil>");  // exactly the interval is not more than it
    // Now 61 seconds have passed since the cache was built. The flush writes a and b, and c
    // follows directly, which leaves the cache empty.
    now += std::chrono::seconds(1);
    commit({{"c", "3"}});
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("c"), "3");
    EXPECT_EQ(cache->cachedSize(), 0u);
}

TEST_F(WriteCache, RemovalHidesAnOlderStoredValue) {
    // This row stays in LevelDB for the whole test, so the key can read as absent only through the
    // recorded removal.
    ldb->Put({}, "k", "old");
    commit({{"k", "new"}});
    commit({}, {"k"});
    auto snap = std::move(*cache->Snapshot());
    EXPECT_EQ(str(snap->Get(bs("k"))), "<nil>");
    EXPECT_FALSE(*snap->Has(bs("k")));
    EXPECT_FALSE(snap->pendingKeys().Has(bs("k")));
    EXPECT_TRUE(snap->pendingRemove().Has(bs("k")));
    auto it = newCacheIterator(*snap, keyRange{{}, std::nullopt});
    EXPECT_FALSE(it->First());
}

TEST_F(WriteCache, OldSnapshotOutlivesAFlush) {
    commit({{"a", "1"}});
    auto snap = std::move(*cache->Snapshot());
    now += std::chrono::seconds(61);
    // The flush writes a=1, then b and the changed a go straight to the store. The snapshot still
    // finds a=1 in its own treaps, and its LevelDB snapshot predates b.
    commit({{"b", "2"}, {"a", "changed"}});
    EXPECT_EQ(cache->cachedSize(), 0u);
    EXPECT_EQ(str(snap->Get(bs("a"))), "1");
    EXPECT_EQ(str(snap->Get(bs("b"))), "<nil>");
}

TEST_F(WriteCache, EmptyFlushStillSyncsAndMovesTheClock) {
    auto blk = makeBlock(1, 10);
    ASSERT_TRUE(store->writeBlock(blk.bytes, 1));
    now += std::chrono::seconds(61);
    commit({{"a", "1"}});  // flush by age with nothing cached
    EXPECT_EQ(syncs, 1);
    // If the empty flush had not moved lastFlush_, 91 seconds would have passed at the next commit
    // and it would flush too.
    now += std::chrono::seconds(30);
    commit({{"b", "2"}});  // the interval counts from that flush
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(stored("b"), "<nil>");
}

// Everything a snapshot shows, through Get and through a full iteration, which must
// agree.
std::map<std::string, std::string> contents(const dbCacheSnapshot& snap,
                                            const std::vector<std::string>& universe) {
    std::map<std::string, std::string> got;
    for (const auto& k : universe) {
        auto v = snap.Get(bs(k));
        EXPECT_TRUE(v);
        // Absent keys are left out, as the iterator does not yield them either; otherwise the two
        // maps could not be compared.
        if (v && *v) got[k] = str(*v);
    }
    std::map<std::string, std::string> walked;
    auto it = newCacheIterator(snap, keyRange{{}, std::nullopt});
    for (bool ok = it->First(); ok; ok = it->Next()) {
        walked[std::string(reinterpret_cast<const char*>(it->Key().data()), it->Key().size())] =
            std::string(reinterpret_cast<const char*>(it->Value().data()), it->Value().size());
    }
    // Holds only if universe lists every key in the snapshot, since the walk also finds keys that
    // Get was not asked for.
    EXPECT_EQ(got, walked);
    return got;
}

// Commits change the cache's versions in place where no one else holds them: every
// snapshot and iterator opened earlier still shows exactly what it showed, removals
// keep shadowing stored rows, and the newest snapshot shows the model.
TEST_F(WriteCache, CommitsInPlaceLeaveEveryHeldSnapshotAsItWas) {
    // Replacing the fixture's cache without Close leaves ldb open for the new one. With a limit of
    // 1 GiB and a clock that stands still, neither size nor age causes a flush.
    cache =
        std::make_unique<dbCache>(ldb, store.get(), uint64_t(1) << 30, 60, [this] { return now; });
    std::vector<std::string> universe;
    for (int i = 0; i < 300; i++) universe.push_back(fmt::format("k{:03}", i));
    std::map<std::string, std::string> model;
    for (int i = 0; i < 300; i += 3) {
        // Every third key gets a row in the store, so that removals have something to hide and
        // puts something to replace.
        ldb->Put({}, universe[i], "stored");
        model[universe[i]] = "stored";
    }
    std::mt19937 rng(7);
    struct held {
        // Held by pointer, so moving a held into the vector leaves the treaps where the iterator's
        // predicate looks for them.
        std::unique_ptr<dbCacheSnapshot> snap;
        std::unique_ptr<kvIter> it;  // stands halfway through when taken
        std::map<std::string, std::string> seen;
        std::string itKey;
    };
    std::vector<held> holds;
    for (int round = 0; round < 60; round++) {
        std::vector<std::pair<std::string, std::string>> puts;
        std::vector<std::string> dels;
        for (int n = 0; n < 40; n++) {
            const auto& k = universe[rng() % universe.size()];
            if (rng() % 3 == 0) {
                dels.push_back(k);
                model.erase(k);
                // The last operation on a key wins and takes it out of the other list, because
                // commitTx relies on puts and removals having no key in common.
                std::erase_if(puts, [&](const auto& p) { return p.first == k; });
            } else {
                auto v = fmt::format("r{}n{}", round, n);
                std::erase(dels, k);
                std::erase_if(puts, [&](const auto& p) { return p.first == k; });
                puts.emplace_back(k, v);
                model[k] = v;
            }
        }
        commit(puts, dels);
        if (round % 7 == 0) {
            held h;
            h.snap = std::move(*cache->Snapshot());
            h.seen = contents(*h.snap, universe);
            EXPECT_EQ(h.seen, model) << round;
            h.it = newCacheIterator(*h.snap, keyRange{{}, std::nullopt});
            ASSERT_TRUE(h.it->Seek(bs("k150")));
            h.itKey =
                std::string(reinterpret_cast<const char*>(h.it->Key().data()), h.it->Key().size());
            holds.push_back(std::move(h));
        }
        // Rounds 0, 7 and on to 56 take nine snapshots, and rounds 10, 21, 32, 43 and 54 each
        // release the oldest. The four from rounds 35 to 56 are left for the final check.
        if (round % 11 == 10 && !holds.empty()) holds.erase(holds.begin());
    }
    ASSERT_EQ(stored("k001"), "<nil>");  // all of it stayed in the cache
    auto last = std::move(*cache->Snapshot());
    EXPECT_EQ(contents(*last, universe), model);
    for (auto& h : holds) {
        EXPECT_EQ(contents(*h.snap, universe), h.seen);
        // The iterator taken halfway goes on over the old version.
        std::map<std::string, std::string> rest;
        for (auto it = h.seen.lower_bound(h.itKey); it != h.seen.end(); ++it) rest.insert(*it);
        std::map<std::string, std::string> walked;
        for (bool ok = h.it->Valid(); ok; ok = h.it->Next()) {
            walked[std::string(reinterpret_cast<const char*>(h.it->Key().data()),
                               h.it->Key().size())] =
                std::string(reinterpret_cast<const char*>(h.it->Value().data()),
                            h.it->Value().size());
        }
        EXPECT_EQ(walked, rest);
    }
}

// Readers take snapshots while one writer commits: each commit sets every key to the
// same generation, so a snapshot that saw a merge half done would show two.
TEST_F(WriteCache, SnapshotsTakenDuringCommitsSeeWholeCommits) {
    cache =
        std::make_unique<dbCache>(ldb, store.get(), uint64_t(1) << 30, 60, [this] { return now; });
    constexpr int numKeys = 64, commits = 300;
    std::vector<std::string> universe;
    for (int i = 0; i < numKeys; i++) universe.push_back(fmt::format("g{:02}", i));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, checked{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto snap = std::move(*cache->Snapshot());
                std::set<std::string> gens;
                for (const auto& k : universe) gens.insert(str(snap->Get(bs(k))));
                auto it = newCacheIterator(*snap, keyRange{{}, std::nullopt});
                int n = 0;
                for (bool ok = it->First(); ok; ok = it->Next()) {
                    gens.insert(std::string(reinterpret_cast<const char*>(it->Value().data()),
                                            it->Value().size()));
                    n++;
                }
                // Before the first commit each Get gives "<nil>" and the walk finds nothing, so
                // one value and n of 0 is a whole state too. Afterwards a whole state is one
                // generation over all 64 keys.
                if (gens.size() != 1 || (n != 0 && n != numKeys)) torn++;
                checked++;
            }
        });
    }
    for (int g = 0; g < commits; g++) {
        std::vector<std::pair<std::string, std::string>> puts;
        for (const auto& k : universe) puts.emplace_back(k, fmt::format("gen{}", g));
        commit(puts);
    }
    done = true;
    // The readers' snapshots call into ldb, so the threads must end before TearDown deletes it.
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // If no reader had completed a pass, a torn count of zero would prove nothing.
    EXPECT_GT(checked.load(), 0);
    auto snap = std::move(*cache->Snapshot());
    EXPECT_EQ(str(snap->Get(bs("g00"))), fmt::format("gen{}", commits - 1));
}

}  // namespace
}  // namespace ffldb
