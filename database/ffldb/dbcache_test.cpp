#include <leveldb/db.h>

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
        store->syncFileFunc = [this](int, uint32_t) {
            syncs++;
            return base::Error();
        };
        cache = std::make_unique<dbCache>(ldb, store.get(), 1000, 60, [this] { return now; });
    }
    void TearDown() override { cache->Close(); }

    // Commits one transaction that sets the keys (value sizes chosen by the caller).
    void commit(std::vector<std::pair<std::string, std::string>> puts,
                std::vector<std::string> dels = {}) {
        auto snap = std::move(*cache->Snapshot());
        treap::Mutable keys, removes;
        for (auto& [k, v] : puts) keys.Put(bs(k), bs(v));
        for (auto& k : dels) removes.Put(bs(k), {});
        ASSERT_FALSE(cache->commitTx(*snap, keys, removes, {}));
    }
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
        commit({{"a", std::string(c.firstEntrySize - 72 - 1, 'v')}});
        EXPECT_EQ(cache->cachedSize(), c.firstEntrySize);
        EXPECT_EQ(stored("a"), "<nil>");
        commit({{"b", "1"}});
        if (c.flushes) {
            EXPECT_EQ(cache->cachedSize(), 0u)
                << c.firstEntrySize;  // flushed, then written directly
            EXPECT_EQ(stored("a").size(), c.firstEntrySize - 73);
            EXPECT_EQ(stored("b"), "1");
        } else {
            EXPECT_EQ(cache->cachedSize(), c.firstEntrySize + 74) << c.firstEntrySize;
            EXPECT_EQ(stored("b"), "<nil>");
        }
    }
}

TEST_F(WriteCache, ALargeTransactionIsWrittenAtOnceAfterWhatIsCached) {
    commit({{"a", "1"}});
    const std::string big(directCommitSize, 'v');
    commit({{"b", big}}, {"c"});
    EXPECT_EQ(cache->cachedSize(), 0u);
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("b"), big);
    // One short of the size stays cached.
    commit({{"d", std::string(directCommitSize - 1 - 72 - 1, 'v')}});
    EXPECT_EQ(stored("d"), "<nil>");
    EXPECT_EQ(cache->cachedSize(), directCommitSize - 1);
}

TEST_F(WriteCache, FlushesByAge) {
    commit({{"a", "1"}});
    now += std::chrono::seconds(60);
    commit({{"b", "2"}});
    EXPECT_EQ(stored("a"), "<nil>");  // exactly the interval is not more than it
    now += std::chrono::seconds(1);
    commit({{"c", "3"}});
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("c"), "3");
    EXPECT_EQ(cache->cachedSize(), 0u);
}

TEST_F(WriteCache, RemovalHidesAnOlderStoredValue) {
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
    now += std::chrono::seconds(30);
    commit({{"b", "2"}});  // the interval counts from that flush
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(stored("b"), "<nil>");
}

}  // namespace
}  // namespace ffldb
