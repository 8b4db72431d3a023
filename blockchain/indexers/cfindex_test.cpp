/*
 * Tests the compact filter index by connecting hand-made blocks straight to it and comparing what
 * it stores with filters and headers computed here. The fixture gives each test an empty database
 * and an index with its buckets created, and blocks then go in parent first, because a header is
 * hashed from the one before it. Lookups go by block hash and report an absent entry as an empty
 * value, not an error. The later tests cover filters prepared ahead, refused requests and blocks,
 * and the rebuild after a version change.
 */
#include "blockchain/indexers/cfindex.h"

#include "base/endian.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/testutil_test.h"
#include "vornutil/gcs/builder/builder.h"

namespace indexers {
namespace {

using namespace indexers::testing;

struct cfFixture : ::testing::Test {
    void SetUp() override {
        idx = NewCfIndex(t.db.get(), chaincfg::RegressionNetParams());
        // An error converts to true, so ASSERT_FALSE means the update succeeded. The zero hash
        // with height -1 records that no block is indexed yet; a first block would have height 0.
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            if (auto err = idx->Create(tx)) return err;
            return dbPutIndexerTip(tx, cfIndexParentBucketKey, {}, -1);
        }));
    }
    // Runs ConnectBlock in its own transaction and passes no spent outputs, which is enough for
    // blocks that hold only a coinbase.
    base::Error connect(const vornutil::Block& b) {
        return t.update([&](database::Tx& tx) { return idx->ConnectBlock(tx, b, {}); });
    }
    // A failed EXPECT does not end the test, so the size is checked again before the copy. A
    // missing header therefore fails the test and yields the default hash instead of reading past
    // a short buffer.
    chainhash::Hash header(const chainhash::Hash& h) {
        auto r = idx->FilterHeaderByBlockHash(h, wire::GCSFilterRegular);
        EXPECT_TRUE(r && r->size() == 32);
        chainhash::Hash out;
        if (r && r->size() == 32) std::memcpy(out.data(), r->data(), 32);
        return out;
    }
    // Recomputes a header independently of the index: the double hash of 64 bytes, filter hash
    // first and previous header second. Swapping the halves would give another header.
    static chainhash::Hash chained(const chainhash::Hash& filterHash, const chainhash::Hash& prev) {
        uint8_t buf[64];
        std::memcpy(buf, filterHash.data(), 32);
        std::memcpy(buf + 32, prev.data(), 32);
        return chainhash::DoubleHashH(buf);
    }
    // Declared before idx so that it is destroyed after it: idx was built on a raw pointer to this
    // database.
    testDB t;
    std::shared_ptr<CfIndex> idx;
};

using CfIndexStore = cfFixture;

TEST_F(CfIndexStore, HeadersChainFromGenesis) {
    auto genesis = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    auto next = makeBlock(genesis->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(2)))});
    ASSERT_FALSE(connect(*genesis));
    ASSERT_FALSE(connect(*next));

    auto filterOf = [](const vornutil::Block& b) {
        return *builder::BuildBasicFilter(*b.MsgBlock());
    };
    for (const auto* b : {genesis.get(), next.get()}) {
        auto f = filterOf(*b);
        EXPECT_EQ(*idx->FilterByBlockHash(b->Hash(), wire::GCSFilterRegular), *f.NBytes());
        auto h = *idx->FilterHashByBlockHash(b->Hash(), wire::GCSFilterRegular);
        EXPECT_EQ(h, (*builder::GetFilterHash(f)).CloneBytes());
    }
    auto gHeader = header(genesis->Hash());
    // Genesis has no predecessor, so 32 zero bytes stand in for the previous header.
    EXPECT_EQ(gHeader, chained(*builder::GetFilterHash(filterOf(*genesis)), chainhash::Hash{}));
    EXPECT_EQ(header(next->Hash()), chained(*builder::GetFilterHash(filterOf(*next)), gHeader));

    // Another genesis filter changes the next block's header too.
    testDB other;
    auto idx2 = NewCfIndex(other.db.get(), chaincfg::RegressionNetParams());
    auto genesis2 = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(7)))});
    // The same transactions under another parent give a different block hash, yet the filter hash
    // is expected to match. The two headers can then differ only through the previous header.
    auto next2 = makeBlock(genesis2->Hash(), 1, next->MsgBlock()->Transactions);
    ASSERT_FALSE(other.update([&](database::Tx& tx) -> base::Error {
        if (auto err = idx2->Create(tx)) return err;
        if (auto err = idx2->ConnectBlock(tx, *genesis2, {})) return err;
        return idx2->ConnectBlock(tx, *next2, {});
    }));
    auto h2 = *idx2->FilterHeaderByBlockHash(next2->Hash(), wire::GCSFilterRegular);
    EXPECT_NE(h2, header(next->Hash()).CloneBytes());
    EXPECT_EQ(*idx2->FilterHashByBlockHash(next2->Hash(), wire::GCSFilterRegular),
              *idx->FilterHashByBlockHash(next->Hash(), wire::GCSFilterRegular));
}

// A filter built ahead on a worker is stored only for its own block, byte for byte
// the one the block builds itself; one never taken is waited for and dropped.
TEST_F(CfIndexStore, AFilterPreparedAheadIsStoredOnlyForItsOwnBlock) {
    auto genesis = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    auto next = makeBlock(genesis->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(2)))});
    // Same parent and height as next, with only the paid script changed, so a prepared filter
    // matched by height or parent alone would be taken wrongly.
    auto side = makeBlock(genesis->Hash(), 1, {makeCoinbase(2, p2pkh(hash20(3)))});
    auto stored = [&](const vornutil::Block& b) {
        return *idx->FilterByBlockHash(b.Hash(), wire::GCSFilterRegular);
    };
    auto own = [](const vornutil::Block& b) {
        return *builder::BuildBasicFilter(*b.MsgBlock())->NBytes();
    };

    idx->Prepare(genesis);
    ASSERT_FALSE(connect(*genesis));
    EXPECT_EQ(stored(*genesis), own(*genesis));

    // Prepared for another block: that block's filter is not taken for this one.
    idx->Prepare(side);
    ASSERT_FALSE(connect(*next));
    EXPECT_EQ(stored(*next), own(*next));
    idx->EndPrepared();
    // Both children of genesis can be connected in turn, since entries are keyed by block hash and
    // the parent header is still there.
    ASSERT_FALSE(connect(*side));
    EXPECT_EQ(stored(*side), own(*side));

    // A preparation replaced by the next, or left when the index goes, is waited for.
    idx->Prepare(next);
    // Nothing is asserted from here on: the test passes if both calls and the reset return.
    idx->Prepare(side);
    idx.reset();
}

TEST_F(CfIndexStore, MissingEntriesUnsupportedTypesAndAMissingParentHeader) {
    auto genesis = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    ASSERT_FALSE(connect(*genesis));
    chainhash::Hash unknown;
    unknown[0] = 9;

    EXPECT_TRUE(idx->FilterByBlockHash(unknown, wire::GCSFilterRegular)->empty());
    // Results keep the order of the request, with an empty slot for each miss, and a hash asked
    // for twice is answered twice. Callers can thus pair results with hashes by position.
    auto list = idx->FilterHeadersByBlockHashes(std::vector{unknown, genesis->Hash(), unknown},
                                                wire::GCSFilterRegular);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE((*list)[0].empty());
    EXPECT_EQ((*list)[1], header(genesis->Hash()).CloneBytes());
    EXPECT_TRUE((*list)[2].empty());

    auto type1 = static_cast<wire::FilterType>(1);
    EXPECT_EQ(idx->FilterByBlockHash(genesis->Hash(), type1).error().Message(),
              "unsupported filter type");
    EXPECT_EQ(idx->FilterHashesByBlockHashes(std::vector{genesis->Hash()}, type1).error(),
              errUnsupportedFilterType);
    auto f = *builder::BuildBasicFilter(*genesis->MsgBlock());
    // The error returned inside the transaction comes back unchanged from the update.
    EXPECT_EQ(t.update([&](database::Tx& tx) { return storeFilter(tx, *genesis, f, type1); }),
              errUnsupportedFilterType);

    // A block whose parent has no header is refused, and nothing of it stays.
    auto orphan = makeBlock(unknown, 5, {makeCoinbase(5, p2pkh(hash20(5)))});
    // The parent's header lookup finds nothing, hence the length of 0 in the message. Returning
    // the error makes the update discard its writes, which the next line checks for the filter.
    EXPECT_EQ(connect(*orphan).Message(), "invalid hash length of 0, want 32");
    EXPECT_TRUE(idx->FilterByBlockHash(orphan->Hash(), wire::GCSFilterRegular)->empty());

    // Disconnecting a block without entries is no error.
    EXPECT_FALSE(t.update([&](database::Tx& tx) { return idx->DisconnectBlock(tx, *orphan, {}); }));
    EXPECT_FALSE(
        t.update([&](database::Tx& tx) { return idx->DisconnectBlock(tx, *genesis, {}); }));
    EXPECT_TRUE(idx->FilterHeaderByBlockHash(genesis->Hash(), wire::GCSFilterRegular)->empty());
}

TEST_F(CfIndexStore, AnOlderLayoutIsDroppedAndCreatedAfresh) {
    auto genesis = makeBlock({}, 0, {makeCoinbase(1, p2pkh(hash20(1)))});
    ASSERT_FALSE(connect(*genesis));
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        return dbPutIndexerTip(tx, cfIndexParentBucketKey, genesis->Hash(), 0);
    }));
    struct versionCase {
        std::optional<base::Bytes> stored;  // none: no version key
        bool migrates;
    };
    // The version is four bytes, most significant first: 0, 0, 0, 2 reads as 2, the current
    // version, and is left alone.
    const std::vector<versionCase> cases = {
        {base::Bytes{0, 0, 0, 2}, false},
        {base::Bytes{0, 0, 0, 1}, true},
        {base::Bytes{0, 0, 2}, true},  // not 4 bytes: version 0
        {std::nullopt, true},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            if (auto err = dbPutIndexerTip(tx, cfIndexParentBucketKey, genesis->Hash(), 0))
                return err;
            // Puts the entries back after a round that dropped them. Genesis needs no stored
            // parent header, so it can be connected again in every round.
            if (auto err = idx->ConnectBlock(tx, *genesis, {})) return err;
            auto parent = metaBucket(tx, cfIndexParentBucketKey);
            auto k = base::AsBytes(cfIndexMigrationVersionKey);
            return c.stored ? parent->Put(k, *c.stored) : parent->Delete(k);
        }));
        // A new capture for each case keeps a migration message from an earlier round from
        // counting in this one.
        capturedLog log;
        ASSERT_FALSE(idx->Migrate(*t.db, nullptr));
        EXPECT_EQ(log.has("Migrating CfIndex to version 2"), c.migrates);
        EXPECT_EQ(idx->FilterByBlockHash(genesis->Hash(), wire::GCSFilterRegular)->empty(),
                  c.migrates);
        ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
            EXPECT_EQ(*dbFetchMigrationVersion(tx), 2u);
            auto tip = dbFetchIndexerTip(tx, cfIndexParentBucketKey);
            // A migrated index is back at -1, so genesis counts as not yet indexed; otherwise the
            // tip written above stays at 0.
            EXPECT_EQ(tip->Height, c.migrates ? -1 : 0);
            return {};
        }));
    }
}

}  // namespace
}  // namespace indexers
