/*
 * Exercises the cache through its public methods: LRU eviction, the refusal of size 0, the
 * interplay of pool map and entry LRU, the pool map's limit, the independence of returned copies,
 * and use from several threads. The tests build their keys and records with two small helpers, in
 * which a single byte decides both the token hash and the script, so that a record can be checked
 * against the key it was stored under.
 */
#include "blockchain/indexers/slpcache.h"

#include <gtest/gtest.h>

#include <thread>

#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace indexers {
namespace {

// The byte goes into position 0, where the tests can read it back as hash[0].
chainhash::Hash h(uint8_t b) {
    chainhash::Hash out;
    out[0] = b;
    return out;
}

// A number of 0 makes the record look like a pool transaction's. The token hash is h(token), which
// the later tests compare with the key.
SlpTxEntry entry(uint32_t number, uint8_t token) {
    return SlpTxEntry{number, h(token), 1, base::Bytes{0x6a, token}};
}

TEST(SlpCache, EntriesEvictTheLeastRecentlyUsed) {
    auto c = *InitSlpCache(2);
    c->AddSlpTxEntry(h(1), entry(1, 1));
    c->AddSlpTxEntry(h(2), entry(2, 2));
    ASSERT_TRUE(c->GetSlpTxEntry(h(1)));  // 2 is now the oldest
    c->AddSlpTxEntry(h(3), entry(3, 3));
    EXPECT_TRUE(c->GetSlpTxEntry(h(1)));
    EXPECT_FALSE(c->GetSlpTxEntry(h(2)));
    EXPECT_EQ(c->GetSlpTxEntry(h(3)), entry(3, 3));

    c->AddTempTokenMetadata(PlainTokenMetadata(h(1), 1));
    c->AddTempTokenMetadata(PlainTokenMetadata(h(2), 1));
    c->AddTempTokenMetadata(PlainTokenMetadata(h(3), 1));
    // Nothing read h(1) in between, so with a limit of 2 the third token pushed it out.
    EXPECT_FALSE(c->GetTokenMetadata(h(1)));
    c->RemoveTokenMetadata(h(3));
    EXPECT_FALSE(c->GetTokenMetadata(h(3)));
    EXPECT_TRUE(c->GetTokenMetadata(h(2)));
}

TEST(SlpCache, SizeZeroIsRefused) {
    auto c = InitSlpCache(0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ErrSlpCacheSize);
    EXPECT_EQ(c.error().Message(), "slp cache size must be at least 1");
}

TEST(SlpCache, PoolEntries) {
    auto c = *InitSlpCache(10);
    // A hash held as a confirmed entry adds nothing to the pool map.
    c->AddSlpTxEntry(h(1), entry(7, 1));
    c->AddMempoolSlpTxEntry(h(1), entry(0, 1));
    EXPECT_EQ(c->MempoolSize(), 0u);
    // The confirmed number 7 stays; the pool entry's 0 did not replace it.
    EXPECT_EQ(c->GetSlpTxEntry(h(1))->TokenID, 7u);

    c->AddMempoolSlpTxEntry(h(2), entry(0, 2));
    ASSERT_EQ(c->MempoolSize(), 1u);
    EXPECT_EQ(*c->GetMempoolItem(h(2)), entry(0, 2));

    // Removed from the pool map, still found through the LRU cache.
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->LockTime = 5;
    auto wrapped = std::make_shared<vornutil::Tx>(tx);
    c->AddMempoolSlpTxEntry(wrapped->Hash(), entry(0, 3));
    c->RemoveMempoolSlpTxItems(std::vector{wrapped});
    c->RemoveMempoolSlpTxHashes(std::vector{h(2)});
    EXPECT_EQ(c->MempoolSize(), 0u);
    EXPECT_FALSE(c->GetMempoolItem(h(2)));
    EXPECT_EQ(c->GetSlpTxEntry(h(2)), entry(0, 2));
    EXPECT_EQ(c->GetSlpTxEntry(wrapped->Hash()), entry(0, 3));

    // Confirmed entries go on their own; pool entries stay.
    c->AddMempoolSlpTxEntry(h(4), entry(0, 4));
    // Both hashes leave the LRU. h(2) had already left the pool map and is gone for good, while
    // h(4) is still found there.
    c->RemoveSlpTxEntries(std::vector{h(2), h(4)});
    EXPECT_FALSE(c->GetSlpTxEntry(h(2)));
    EXPECT_TRUE(c->GetSlpTxEntry(h(4)));
}

TEST(SlpCache, PoolMapIsBoundedDroppingTheOldest) {
    auto c = *InitSlpCache(3);
    for (uint8_t i = 1; i <= 10; ++i) {
        c->AddMempoolSlpTxEntry(h(i), entry(0, i));
        EXPECT_LE(c->MempoolSize(), 3u);
    }
    int seen = 0;
    EXPECT_FALSE(c->ForEachMempoolItem([&](const chainhash::Hash& hash, const SlpTxEntry& e) {
        // Ten adds with a limit of 3 leave the hashes 8, 9 and 10.
        EXPECT_GE(hash[0], 8);
        EXPECT_EQ(e.TokenIDHash, hash);
        ++seen;
        return base::Error{};
    }));
    EXPECT_EQ(seen, 3);
    // A removal frees a place without dropping anything else.
    c->RemoveMempoolSlpTxHashes(std::vector{h(9)});
    // With 9 removed the map holds 8 and 10, so 11 takes the third place and 8, though the oldest,
    // stays.
    c->AddMempoolSlpTxEntry(h(11), entry(0, 11));
    EXPECT_TRUE(c->GetMempoolItem(h(8)));
    EXPECT_TRUE(c->GetMempoolItem(h(10)));
    EXPECT_TRUE(c->GetMempoolItem(h(11)));

    auto stop = base::Errorf("stop");
    int calls = 0;
    EXPECT_EQ(c->ForEachMempoolItem([&](const chainhash::Hash&, const SlpTxEntry&) {
        ++calls;
        return stop;
    }),
              stop);
    // Three entries were there to visit, but the first error ended the walk.
    EXPECT_EQ(calls, 1);
}

TEST(SlpCache, HandsOutCopies) {
    auto c = *InitSlpCache(4);
    c->AddSlpTxEntry(h(1), entry(1, 1));
    auto got = *c->GetSlpTxEntry(h(1));
    got.SlpOpReturn.push_back(0xff);
    got.TokenID = 99;
    EXPECT_EQ(c->GetSlpTxEntry(h(1)), entry(1, 1));

    TokenMetadata md{h(1), 1, std::nullopt, h(5), 2};
    c->AddTempTokenMetadata(md);
    auto m = *c->GetTokenMetadata(h(1));
    m.MintBatonHash.reset();
    m.MintBatonVout = 0;
    EXPECT_EQ(c->GetTokenMetadata(h(1)), md);
}

TEST(SlpCache, ConcurrentUse) {
    auto c = *InitSlpCache(64);
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // 7 and 200 share no factor, so 2000 rounds take each task through all 200 keys,
                // well over the limit of 64. For example, i = 3 and t = 1 give key 22 and
                // operation 4, a lookup.
                auto k = h(static_cast<uint8_t>((i * 7 + t) % 200));
                switch ((i + t) % 5) {
                    case 0:
                        c->AddMempoolSlpTxEntry(k, entry(0, k[0]));
                        break;
                    case 1:
                        c->AddSlpTxEntry(k, entry(1, k[0]));
                        break;
                    case 2:
                        c->RemoveMempoolSlpTxHashes(std::vector{k});
                        break;
                    case 3:
                        (void)c->ForEachMempoolItem([](const chainhash::Hash&, const SlpTxEntry&) {
                            return base::Error{};
                        });
                        break;
                    default:
                        if (auto e = c->GetSlpTxEntry(k)) {
                            // Both writers store under k an entry whose token hash is k, so a hit
                            // from either one must match.
                            EXPECT_EQ(e->TokenIDHash, k);
                        }
                }
            }
        });
    }
    // Destroying the jthreads joins them, so the size is read after the last change.
    tasks.clear();
    EXPECT_LE(c->MempoolSize(), 64u);
}

}  // namespace
}  // namespace indexers
