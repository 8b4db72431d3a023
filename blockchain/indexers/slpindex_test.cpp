#include "blockchain/indexers/slpindex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/io.h"
#include "blockchain/indexers/slptestutil_test.h"
#include "database/error.h"

namespace indexers {
namespace {

using namespace slptesting;
constexpr auto T1 = slp::TokenTypeFungible;
constexpr auto Group = slp::TokenTypeNft1Group;
constexpr auto Child = slp::TokenTypeNft1Child;

base::Bytes number(uint32_t n) {
    auto b = serializeTokenNumber(n);
    return base::Bytes(b.begin(), b.end());
}

// Adds and erases against a reference map, with hashes whose first bytes collide
// in few slots, around the end of a table of 64 or 128 slots, so that runs wrap
// around and erasures shift them back.
TEST(HashMap, FollowsAReferenceMapThroughCollidingRuns) {
    hashMap<int> m;
    std::map<std::pair<uint64_t, uint8_t>, int> ref;
    auto hashOf = [](uint64_t prefix, uint8_t tail) {
        chainhash::Hash h;
        std::memcpy(h.bytes.data(), &prefix, sizeof prefix);
        h.bytes[31] = tail;
        return h;
    };
    uint64_t seed = 7;
    auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
    for (int step = 0; step < 20000; ++step) {
        // Prefixes near the table's end, some equal: equal prefixes differ in the tail.
        const uint64_t prefix = 124 + next() % 8;
        const uint8_t tail = static_cast<uint8_t>(next() % 4);
        const auto h = hashOf(prefix, tail);
        const auto key = std::make_pair(prefix, tail);
        if (next() % 3 == 0) {
            m.erase(h);
            ref.erase(key);
        } else if (!m.find(h)) {
            m.add(h, step);
            ref[key] = step;
        }
        if (step % 97 == 0) {
            for (uint64_t p = 124; p < 132; ++p) {
                for (uint8_t t = 0; t < 4; ++t) {
                    auto it = ref.find({p, t});
                    const int* got = m.find(hashOf(p, t));
                    ASSERT_EQ(got != nullptr, it != ref.end()) << step;
                    if (got) {
                        ASSERT_EQ(*got, it->second);
                    }
                }
            }
        }
        if (step == 10000) {
            m.clear();
            ref.clear();
        }
    }
}

TEST(SlpIndex, FirstTokenRecords) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 1000, 2), {}, 1);
    ASSERT_FALSE(f.connect({g}));
    auto id = tokenIDOf(*g);
    // The genesis hash reversed.
    auto hash = g->TxHash();
    std::reverse(hash.bytes.begin(), hash.bytes.end());
    EXPECT_EQ(id, hash);
    EXPECT_EQ(f.raw(tokenIDByHashIndexBucketName, id), number(1));
    auto md = f.raw(tokenMetadataByIDIndexBucketName, number(1));
    ASSERT_TRUE(md);
    ASSERT_EQ(md->size(), 70u);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(*md).first(32)), base::HexEncode(id));
    EXPECT_EQ(base::HexEncode(base::ByteSpan(*md).last(36)),
              base::HexEncode(g->TxHash()) + "02000000");
    auto rec = f.raw(slpIndexKey, g->TxHash());
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(*rec).first(6)), "010000000100");
    EXPECT_EQ(base::ByteSpan(*rec).subspan(6).size(), g->TxOut[0].PkScript.size());
    EXPECT_EQ(f.index->CurTokenID(), 1u);
}

TEST(SlpIndex, MetadataFollowsGenesisMintAndSend) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 1000, 2), {}, 1);
    auto plain = tokenTx(genesisMsg(T1, 5), {}, 2);
    auto group = tokenTx(genesisMsg(Group, 10), {}, 3);
    ASSERT_FALSE(f.connect({g, plain, group}));
    auto id = tokenIDOf(*g);
    EXPECT_EQ(f.raw(tokenMetadataByIDIndexBucketName, number(2))->size(), 34u);

    auto child = tokenTx(genesisMsg(Child, 1), {op(group, 1)}, 4);
    auto m1 = tokenTx(mintMsg(T1, id, 50, 3), {op(g, 2)}, 5);
    ASSERT_FALSE(f.connect({child, m1}));
    auto childMd = f.raw(tokenMetadataByIDIndexBucketName, number(4));
    ASSERT_TRUE(childMd);
    ASSERT_EQ(childMd->size(), 66u);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(*childMd).subspan(34)),
              base::HexEncode(tokenIDOf(*group)));
    auto md = f.metadata(m1->TxHash());
    ASSERT_TRUE(md) << md.error().Message();
    EXPECT_EQ(md->MintBatonHash, m1->TxHash());
    EXPECT_EQ(md->MintBatonVout, 3u);

    // A SEND writes its own record only.
    auto before = f.raw(tokenMetadataByIDIndexBucketName, number(1));
    auto s = tokenTx(sendMsg(T1, id, {1000}), {op(g, 1)}, 6);
    ASSERT_FALSE(f.connect({s}));
    EXPECT_EQ(f.raw(tokenMetadataByIDIndexBucketName, number(1)), before);
    EXPECT_EQ(f.entry(s->TxHash())->TokenID, 1u);
    EXPECT_EQ(f.index->CurTokenID(), 4u);

    // A MINT without a new baton ends it; a later MINT is invalid.
    auto m2 = tokenTx(mintMsg(T1, id, 50, 0), {op(m1, 3)}, 7);
    ASSERT_FALSE(f.connect({m2}));
    EXPECT_EQ(f.raw(tokenMetadataByIDIndexBucketName, number(1))->size(), 34u);
    md = f.metadata(m2->TxHash());
    ASSERT_TRUE(md);
    EXPECT_FALSE(md->MintBatonHash);
    auto m3 = tokenTx(mintMsg(T1, id, 50, 2), {op(m2, 2)}, 8);
    ASSERT_FALSE(f.connect({m3}));
    EXPECT_FALSE(f.valid(m3));
}

TEST(SlpIndex, BlockOrderAndBurns) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 1000, 2), {}, 1);
    auto id = tokenIDOf(*g);
    auto s = tokenTx(sendMsg(T1, id, {600, 400}), {op(g, 1)}, 2);
    // The SEND stands before the GENESIS it spends.
    ASSERT_FALSE(f.connect({s, g}));
    EXPECT_TRUE(f.valid(s));

    // A valid GENESIS spending the baton burns nothing.
    auto other = tokenTx(genesisMsg(T1, 1), {op(g, 2)}, 3);
    ASSERT_FALSE(f.connect({other}));
    EXPECT_EQ(f.raw(tokenMetadataByIDIndexBucketName, number(1))->size(), 70u);
    EXPECT_EQ(f.raw(tokenMetadataByIDIndexBucketName, number(2))->size(), 34u);
}

TEST(SlpIndex, BatonsEndWhenBurned) {
    struct {
        const char* name;
        bool sendValid;  // else a plain payment
        uint64_t amount;
    } cases[] = {
        {"plain payment", false, 0},
        {"valid send of the baton", true, 100},
        {"invalid send of the baton", true, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slpFixture f;
        auto g = tokenTx(genesisMsg(T1, 100, 2), {}, 1);
        ASSERT_FALSE(f.connect({g}));
        auto spender =
            c.sendValid ? tokenTx(sendMsg(T1, tokenIDOf(*g), {c.amount}), {op(g, 1), op(g, 2)}, 2)
                        : paymentTx({op(g, 1), op(g, 2)}, 2);
        ASSERT_FALSE(f.connect({spender}));
        auto md = f.raw(tokenMetadataByIDIndexBucketName, number(1));
        ASSERT_TRUE(md);
        EXPECT_EQ(md->size(), 34u);
        EXPECT_EQ(f.valid(spender), c.sendValid && c.amount == 100);
    }
}

// Every row of the three buckets, hex key to hex value.
std::map<std::string, std::string> allRows(slpFixture& f) {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(f.t.view([&](database::Tx& tx) -> base::Error {
        for (auto name :
             {slpIndexKey, tokenIDByHashIndexBucketName, tokenMetadataByIDIndexBucketName}) {
            auto err = metaBucket(tx, name)->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
                out[std::string(name) + ":" + base::HexEncode(k)] = base::HexEncode(v);
                return base::Error{};
            });
            if (err) return err;
        }
        return {};
    }));
    return out;
}

// Later transactions of a block read what earlier ones of it wrote: a SEND its
// parent's record, an NFT1 child its group's, a payment the record it burns.
TEST(SlpIndex, OneBlockWritesWhatABlockPerTransactionWrites) {
    auto grp = tokenTx(genesisMsg(Group, 10), {}, 1);
    auto child = tokenTx(genesisMsg(Child, 1), {op(grp, 1)}, 2);
    auto g = tokenTx(genesisMsg(T1, 1000, 2), {}, 3);
    auto id = tokenIDOf(*g);
    auto s1 = tokenTx(sendMsg(T1, id, {600, 400}), {op(g, 1)}, 4);
    auto s2 = tokenTx(sendMsg(T1, id, {600}), {op(s1, 1)}, 5);
    auto pay = paymentTx({op(s1, 2)}, 6);
    auto m = tokenTx(mintMsg(T1, id, 5, 3), {op(g, 2)}, 7);
    auto all = {g, grp, s1, m, child, s2, pay};  // the order one block judges them in

    slpFixture one;
    ASSERT_FALSE(one.connect({s2, pay, s1, m, child, g, grp}));
    slpFixture each;
    for (const auto& tx : all) ASSERT_FALSE(each.connect({tx}));

    EXPECT_EQ(allRows(one), allRows(each));
    EXPECT_EQ(one.raw(tokenMetadataByIDIndexBucketName, number(2))->size(), 34u);  // grp
    EXPECT_EQ(one.raw(tokenMetadataByIDIndexBucketName, number(3))->size(), 66u);  // child
    for (const auto& tx : all) {
        auto a = one.entry(tx->TxHash());
        auto b = each.entry(tx->TxHash());
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            EXPECT_EQ(*a, *b);
        }
    }
    EXPECT_TRUE(one.valid(s2));
    EXPECT_FALSE(one.valid(pay));
}

// A block of many records, a score of whose ids share their first bits: the block's
// records are ordered and put at once, and still store what single blocks store.
TEST(SlpIndex, ABlockOfManyRecordsWritesWhatABlockPerTransactionWrites) {
    std::vector<std::shared_ptr<wire::MsgTx>> geneses, sends;
    int alike = 0, others = 0;
    for (uint32_t tag = 100; alike < 20 || others < 20; ++tag) {
        auto g = tokenTx(genesisMsg(T1, 50), {}, tag);
        // With 50 records the first 6 bits of an id place it.
        const bool isAlike =
            geneses.empty() || (g->TxHash()[0] >> 2) == (geneses[0]->TxHash()[0] >> 2);
        if (isAlike ? alike++ >= 20 : others++ >= 20) continue;
        geneses.push_back(g);
    }
    for (size_t i = 0; i < 10; ++i) {
        sends.push_back(tokenTx(sendMsg(T1, tokenIDOf(*geneses[i]), {20, 30}), {op(geneses[i], 1)},
                                1000 + static_cast<uint32_t>(i)));
    }
    std::vector<std::shared_ptr<wire::MsgTx>> listed(sends.begin(), sends.end());
    listed.insert(listed.end(), geneses.begin(), geneses.end());

    slpFixture one;
    ASSERT_FALSE(one.connect(listed));
    slpFixture each;
    for (const auto& g : geneses) ASSERT_FALSE(each.connect({g}));
    for (const auto& s : sends) ASSERT_FALSE(each.connect({s}));

    EXPECT_EQ(allRows(one), allRows(each));
    for (const auto& s : sends) EXPECT_TRUE(one.valid(s));
}

// Blocks whose inputs name no transaction of their own block, and one whose input
// names a transaction of its block by an output that transaction lacks (a SEND may
// give amounts to outputs it does not have): each stores what the same transactions
// store one block each, and a later transaction still reads an earlier one's record.
TEST(SlpIndex, ABlockStoresWhatItsTransactionsStoreAloneWhereverItsInputsPoint) {
    auto g1 = tokenTx(genesisMsg(T1, 100), {}, 1);
    auto g2 = tokenTx(genesisMsg(T1, 200), {}, 2);
    auto id1 = tokenIDOf(*g1), id2 = tokenIDOf(*g2);
    auto s1 = tokenTx(sendMsg(T1, id1, {60, 40}), {op(g1, 1)}, 3, 1);  // no output 2
    auto s2 = tokenTx(sendMsg(T1, id2, {200}), {op(g2, 1)}, 4);
    auto past = tokenTx(sendMsg(T1, id1, {40}), {wire::OutPoint{s1->TxHash(), 2}}, 5);
    struct {
        const char* name;
        std::vector<std::shared_ptr<wire::MsgTx>> block;
    } cases[] = {
        {"no input names a transaction of the block", {s2, s1}},
        {"an input names an output its parent lacks", {s1, past, s2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slpFixture one, each;
        for (auto* f : {&one, &each}) ASSERT_FALSE(f->connect({g1, g2}));
        ASSERT_FALSE(one.connect(c.block));
        for (const auto& tx : c.block) ASSERT_FALSE(each.connect({tx}));
        EXPECT_EQ(allRows(one), allRows(each));
        for (const auto& tx : c.block) EXPECT_TRUE(one.valid(tx));
    }
}

TEST(SlpIndex, DisconnectAndReconnectKeepNumbers) {
    slpFixture f;
    auto a = tokenTx(genesisMsg(T1, 10), {}, 1);
    ASSERT_FALSE(f.connect({a}));
    auto b = tokenTx(genesisMsg(T1, 20), {}, 2);
    auto s = tokenTx(sendMsg(T1, tokenIDOf(*a), {10}), {op(a, 1)}, 3);
    ASSERT_FALSE(f.connect({b, s}));
    ASSERT_TRUE(f.entry(s->TxHash()));  // cached now
    auto blk = f.blocks.back();
    ASSERT_FALSE(f.disconnectLast());
    EXPECT_FALSE(f.raw(slpIndexKey, b->TxHash()));
    EXPECT_FALSE(f.entry(s->TxHash()));  // nor answered from the cache
    EXPECT_TRUE(f.raw(tokenIDByHashIndexBucketName, tokenIDOf(*b)));
    EXPECT_EQ(f.index->CurTokenID(), 2u);

    ASSERT_FALSE(f.t.update([&](database::Tx& tx) { return f.index->ConnectBlock(tx, *blk, {}); }));
    EXPECT_EQ(f.entry(b->TxHash())->TokenID, 2u);
    auto c = tokenTx(genesisMsg(T1, 30), {}, 4);
    ASSERT_FALSE(f.connect({c}));
    EXPECT_EQ(f.entry(c->TxHash())->TokenID, 3u);
}

// Within one update the entries of spent transactions are read once; a block
// disconnected in the same update must not leave them to a later block.
TEST(SlpIndex, SpentEntriesOfOneUpdateFollowItsDisconnects) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 100), {}, 1);
    auto s = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(g, 1)}, 2);
    auto s2 = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(s, 1)}, 3);
    auto s3 = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(s, 1)}, 4);
    auto block = [&](std::shared_ptr<wire::MsgTx> tx) {
        // The height moves first: the order of a call's arguments is unspecified.
        const auto h = ++f.height;
        auto b = makeBlock(f.prev, h, {makeCoinbase(h, p2pkh(hash20(0xcb))), std::move(tx)}, h);
        f.prev = b->Hash();
        return b;
    };
    auto b1 = block(g), b2 = block(s), b3 = block(s2);
    f.prev = b1->Hash();
    f.height = 1;
    auto b2again = block(s3);
    ASSERT_FALSE(f.t.update([&](database::Tx& tx) -> base::Error {
        for (const auto& b : {b1, b2, b3}) {
            if (auto err = f.index->ConnectBlock(tx, *b, {})) return err;
        }
        if (!f.index->GetSlpIndexEntry(tx, s2->TxHash())) return base::Errorf("s2 not valid");
        for (const auto& b : {b3, b2}) {
            if (auto err = f.index->DisconnectBlock(tx, *b, {})) return err;
        }
        return f.index->ConnectBlock(tx, *b2again, {});
    }));
    EXPECT_TRUE(f.valid(g));
    EXPECT_FALSE(f.valid(s));
    EXPECT_FALSE(f.valid(s2));
    EXPECT_FALSE(f.valid(s3));  // spends s, no longer a token transaction
}

TEST(SlpIndex, SendOfATokenWithoutNumber) {
    for (uint16_t type : {T1, Child}) {
        SCOPED_TRACE(type);
        slpFixture f;
        chainhash::Hash unknown;
        unknown.bytes.fill(0x5c);
        auto s = tokenTx(sendMsg(type, unknown, {0}), {}, 1);
        ASSERT_FALSE(f.connect({s}));
        auto e = f.entry(s->TxHash());
        ASSERT_TRUE(e) << e.error().Message();
        EXPECT_EQ(e->TokenIDHash, unknown);
        EXPECT_EQ(e->TokenID, 1u);
        // The next new token does not share its number.
        auto g = tokenTx(genesisMsg(T1, 1), {}, 2);
        ASSERT_FALSE(f.connect({g}));
        EXPECT_EQ(f.entry(g->TxHash())->TokenID, 2u);
        EXPECT_EQ(f.entry(g->TxHash())->TokenIDHash, tokenIDOf(*g));
        ASSERT_FALSE(f.index->Init());
        EXPECT_EQ(f.index->CurTokenID(), 2u);
    }
}

TEST(SlpIndex, InitFindsTheHighestNumber) {
    slpFixture f;
    ASSERT_FALSE(f.index->Init());
    EXPECT_EQ(f.index->CurTokenID(), 0u);
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    for (uint32_t i = 1; i <= 5; ++i) txs.push_back(tokenTx(genesisMsg(T1, i), {}, i));
    ASSERT_FALSE(f.connect(txs));
    auto fresh = NewSlpIndex(f.t.db.get(), {}, *InitSlpCache(10));
    ASSERT_FALSE(fresh->Init());
    EXPECT_EQ(fresh->CurTokenID(), 5u);

    // A number that cannot be read fails start-up instead of ending the scan.
    ASSERT_FALSE(f.t.update([&](database::Tx& tx) {
        return metaBucket(tx, tokenMetadataByIDIndexBucketName)->Put(number(3), base::Bytes(66, 0));
    }));
    auto err = fresh->Init();
    EXPECT_EQ(err.Message(),
              "could not init slp index: cannot have this stored data length if not nft1 child, "
              "drop and add slpindex");
}

TEST(SlpIndex, AFailedUpdateLeavesTheCommittedState) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 100, 2), {}, 1);
    ASSERT_FALSE(f.connect({g}));
    auto id = tokenIDOf(*g);
    ASSERT_TRUE(f.metadata(g->TxHash()));  // the baton is cached

    auto g2 = tokenTx(genesisMsg(T1, 1), {}, 2);
    auto s = tokenTx(sendMsg(T1, id, {100}), {op(g, 1), op(g, 2)}, 3);
    auto blk = makeBlock(f.prev, 2, {makeCoinbase(99, p2pkh(hash20(1))), g2, s});
    auto later = base::Errorf("a later step failed");
    EXPECT_EQ(f.t.update([&](database::Tx& tx) -> base::Error {
        if (auto err = f.index->ConnectBlock(tx, *blk, {})) return err;
        return later;
    }),
              later);
    EXPECT_EQ(f.index->CurTokenID(), 1u);
    EXPECT_FALSE(f.raw(slpIndexKey, g2->TxHash()));
    EXPECT_FALSE(f.entry(s->TxHash()));
    EXPECT_EQ(f.metadata(g->TxHash())->MintBatonVout, 2u);

    ASSERT_FALSE(f.t.update([&](database::Tx& tx) { return f.index->ConnectBlock(tx, *blk, {}); }));
    EXPECT_EQ(f.entry(g2->TxHash())->TokenID, 2u);
    EXPECT_EQ(f.index->CurTokenID(), 2u);
    // The burned baton is gone from the cache too.
    EXPECT_FALSE(f.metadata(g->TxHash())->MintBatonHash);
}

TEST(SlpIndex, PoolEntries) {
    slpFixture f;
    auto g = tokenTx(genesisMsg(T1, 100, 2), {}, 1);
    ASSERT_FALSE(f.connect({g}));
    auto id = tokenIDOf(*g);

    // A pool MINT's baton shows before it is mined.
    auto m = tokenTx(mintMsg(T1, id, 10, 2), {op(g, 2)}, 2);
    ASSERT_EQ(f.addPool(*m), true);
    auto md = f.metadata(g->TxHash());
    ASSERT_TRUE(md);
    EXPECT_EQ(md->MintBatonHash, m->TxHash());
    EXPECT_EQ(md->MintBatonVout, 2u);
    auto e = f.entry(m->TxHash());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->TokenID, 0u);
    // Pool transactions may spend each other.
    auto s = tokenTx(sendMsg(T1, id, {10}), {op(m, 1)}, 3);
    ASSERT_EQ(f.addPool(*s), true);
    auto bad = tokenTx(sendMsg(T1, id, {11}), {op(m, 1)}, 4);
    ASSERT_EQ(f.addPool(*bad), false);
    EXPECT_EQ(f.cache->MempoolSize(), 2u);
    // A pool GENESIS's metadata.
    auto pg = tokenTx(genesisMsg(T1, 1, 3), {}, 5);
    ASSERT_EQ(f.addPool(*pg), true);
    EXPECT_EQ(f.metadata(pg->TxHash())->MintBatonVout, 3u);

    // Mined: its pool entry goes and the stored one answers.
    ASSERT_FALSE(f.connect({m}));
    EXPECT_FALSE(f.cache->GetMempoolItem(m->TxHash()));
    EXPECT_EQ(f.entry(m->TxHash())->TokenID, 1u);
    EXPECT_EQ(f.metadata(m->TxHash())->MintBatonHash, m->TxHash());

    // Left the pool unmined: entry and the metadata it set go.
    f.index->RemoveMempoolTxs(std::vector{s->TxHash(), pg->TxHash()});
    EXPECT_EQ(f.cache->MempoolSize(), 0u);
    EXPECT_FALSE(f.cache->GetTokenMetadata(tokenIDOf(*pg)));
}

TEST(SlpIndex, PoolEntriesStayUntilTheGraphLoads) {
    SlpConfig cfg;
    cfg.SlpGraphSearchEnabled = true;
    slpFixture f(cfg);
    auto g = tokenTx(genesisMsg(T1, 100), {}, 1);
    ASSERT_EQ(f.addPool(*g), true);
    ASSERT_FALSE(f.connect({g}));
    EXPECT_TRUE(f.cache->GetMempoolItem(g->TxHash()));

    f.index->LoadSlpGraphSearchDb(
        [](const chainhash::Hash&) {
            return base::Result<base::Bytes>(base::Fail(base::Errorf("none")));
        },
        nullptr, nullptr);
    auto s = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(g, 1)}, 2);
    ASSERT_EQ(f.addPool(*s), true);
    ASSERT_FALSE(f.connect({s}));
    EXPECT_FALSE(f.cache->GetMempoolItem(s->TxHash()));
}

struct graphFixture : slpFixture {
    graphFixture() : slpFixture(enabled()) {}
    static SlpConfig enabled() {
        SlpConfig c;
        c.SlpGraphSearchEnabled = true;
        return c;
    }
    // Stored transactions by hash, as the block store would serve them.
    base::Result<base::Bytes> fetch(const chainhash::Hash& h) {
        std::lock_guard lock(mu);
        auto it = stored.find(h);
        if (it == stored.end()) return base::Fail(base::Errorf("not stored"));
        return it->second;
    }
    void store(const wire::MsgTx& tx) {
        base::BytesWriter w;
        ASSERT_FALSE(tx.Serialize(w));
        std::lock_guard lock(mu);
        stored[tx.TxHash()] = w.Take();
    }
    std::mutex mu;
    std::unordered_map<chainhash::Hash, base::Bytes, chainhash::Hasher> stored;
};

TEST(SlpGraphSearch, LoadAndFollow) {
    capturedLog log;
    graphFixture f;
    EXPECT_EQ(f.index->GetGraphSearchDb().Err.Message(),
              "an internal error has occurred, slp graph search db has not been created yet");
    auto g = tokenTx(genesisMsg(T1, 100), {}, 1);
    auto s = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(g, 1)}, 2);
    ASSERT_FALSE(f.connect({g, s}));
    f.store(*g);
    f.store(*s);
    auto pool = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(s, 1)}, 3);
    ASSERT_EQ(f.addPool(*pool), true);
    f.store(*pool);
    // The connected block's graph additions run on the queue's thread; one that landed
    // after the load would mark the graph ready before any next block.
    f.index->WaitGraphQueue();

    base::WaitGroup wg;
    wg.Add(1);
    GraphSearchDbState during;
    f.index->LoadSlpGraphSearchDb(
        [&](const chainhash::Hash& h) {
            if (!during.Db) during = f.index->GetGraphSearchDb();
            return f.fetch(h);
        },
        &wg, nullptr);
    wg.Wait();
    EXPECT_EQ(during.Err.Message(), "graph search db is loading");
    auto after = f.index->GetGraphSearchDb();
    EXPECT_EQ(after.Err.Message(), "graph search db is waiting on the next block");
    ASSERT_TRUE(after.Db);
    auto found = after.Db->Find(pool->TxHash(), tokenIDOf(*g), {});
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), 3u);

    // A connected block's token transactions reach the graph through the queue.
    auto s2 = tokenTx(sendMsg(T1, tokenIDOf(*g), {100}), {op(pool, 1)}, 4);
    ASSERT_FALSE(f.connect({pool, s2}));
    f.index->WaitGraphQueue();
    auto ready = f.index->GetGraphSearchDb();
    EXPECT_FALSE(ready.Err);
    found = ready.Db->Find(s2->TxHash(), tokenIDOf(*g), {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 4u);

    SlpConfig off;
    auto disabled = NewSlpIndex(f.t.db.get(), off, f.cache);
    EXPECT_EQ(disabled->GetGraphSearchDb().Err.Message(), "slp graph search is not enabled");
}

TEST(SlpGraphSearch, LoadConcurrencyFollowsTheCPUCount) {
    for (size_t listed : {12u, 13u}) {
        SCOPED_TRACE(listed);
        graphFixture f;
        f.index->SetGraphLoadCPUs(4);
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        for (uint32_t i = 0; i < listed; ++i) {
            txs.push_back(tokenTx(genesisMsg(T1, i + 1), {}, i + 1));
            f.store(*txs.back());
        }
        ASSERT_FALSE(f.connect(txs));
        std::mutex mu;
        std::set<std::thread::id> threads;
        std::atomic<int> running{0}, most{0};
        f.index->LoadSlpGraphSearchDb(
            [&](const chainhash::Hash& h) {
                int now = ++running;
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                {
                    std::lock_guard lock(mu);
                    threads.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                return f.fetch(h);
            },
            nullptr, nullptr);
        EXPECT_TRUE(f.index->GetGraphSearchDb().Db->IsLoaded());
        if (listed == 12) {
            EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
        } else {
            EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
            EXPECT_LE(most.load(), 12);
        }
        for (const auto& tx : txs) {
            EXPECT_TRUE(f.index->GetGraphSearchDb().Db->Find(tx->TxHash(), tokenIDOf(*tx), {}));
        }
    }
}

TEST(SlpGraphSearch, InterruptAndCorruptList) {
    capturedLog log;
    {
        graphFixture f;
        auto g = tokenTx(genesisMsg(T1, 1), {}, 1);
        ASSERT_FALSE(f.connect({g}));
        std::atomic<int32_t> interrupt{1};
        int fetched = 0;
        f.index->LoadSlpGraphSearchDb(
            [&](const chainhash::Hash& h) {
                ++fetched;
                return f.fetch(h);
            },
            nullptr, &interrupt);
        EXPECT_EQ(fetched, 0);
        EXPECT_TRUE(log.has("slp graph search loading interupted signal received"));
        EXPECT_TRUE(f.index->GetGraphSearchDb().Db->IsLoaded());
    }
    graphFixture f;
    chainhash::Hash bad;
    bad[0] = 1;
    ASSERT_FALSE(f.t.update([&](database::Tx& tx) {
        return metaBucket(tx, slpIndexKey)->Put(bad, base::Bytes{1, 0, 0});
    }));
    f.index->LoadSlpGraphSearchDb([&](const chainhash::Hash& h) { return f.fetch(h); }, nullptr,
                                  nullptr);
    EXPECT_TRUE(log.has("slp graph search failed to load with error: corrupt slp index entry for " +
                        bad.String()))
        << log.text();
    EXPECT_EQ(f.index->GetGraphSearchDb().Err.Message(), "graph search db is loading");
}

// Pool judgements and lookups on several tasks while blocks connect and the graph
// loads and grows.
TEST(SlpIndex, ConcurrentUse) {
    graphFixture f;
    auto g = tokenTx(genesisMsg(T1, 1'000'000, 2), {}, 1);
    ASSERT_FALSE(f.connect({g}));
    f.store(*g);
    auto id = tokenIDOf(*g);

    std::atomic<bool> done{false};
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 3; ++t) {
        tasks.emplace_back([&, t] {
            uint32_t tag = 1000 * (t + 1);
            while (!done.load()) {
                auto s = tokenTx(sendMsg(T1, id, {1}), {op(g, 1)}, ++tag);
                EXPECT_TRUE(f.addPool(*s));
                auto md = f.metadata(g->TxHash());
                EXPECT_TRUE(md);
                f.index->RemoveMempoolTxs(std::vector{s->TxHash()});
                // No transaction has this hash: the lookup reaches past the cache while
                // blocks connect.
                uint8_t seed[4] = {uint8_t(t), uint8_t(tag), uint8_t(tag >> 8), 0xee};
                EXPECT_FALSE(f.entry(chainhash::DoubleHashH(seed)));
            }
        });
    }
    tasks.emplace_back([&] {
        f.index->LoadSlpGraphSearchDb([&](const chainhash::Hash& h) { return f.fetch(h); }, nullptr,
                                      nullptr);
    });
    auto prev = g;
    for (uint32_t i = 0; i < 30; ++i) {
        auto s = tokenTx(sendMsg(T1, id, {1'000'000}), {op(prev, 1)}, 10 + i);
        // The load may read the block's records before the graph exists, and then
        // fetches the transaction from the store, as the node's block store serves it.
        f.store(*s);
        ASSERT_FALSE(f.connect({s}));
        prev = s;
    }
    done = true;
    tasks.clear();
    f.index->WaitGraphQueue();
    auto gs = f.index->GetGraphSearchDb().Db;
    ASSERT_TRUE(gs);
    EXPECT_TRUE(gs->Find(prev->TxHash(), id, {}));
}

// Token blocks connect in a child process that is killed at a random moment; each
// restart finds the counter and every record resolving to its own token.
TEST(SlpIndex, SurvivesAKill) {
    tempDir dir;
    auto path = (dir.path / "db").string();
    // A write cache of one byte: every update reaches the store, so a kill can land
    // inside one.
    auto open = [&] {
        database::Args args{path, chaincfg::RegressionNetParams().Net, uint64_t{1}};
        auto d = database::Open(ffldb::dbType, args);
        if (!d) d = database::Create(ffldb::dbType, args);
        return std::move(*d);
    };
    // As the index manager does at start-up: the buckets of an index without tip,
    // then Init.
    auto prepare = [](database::DB& db, SlpIndex& idx) -> base::Error {
        auto err = db.Update([&](database::Tx& tx) {
            return metaBucket(tx, slpIndexKey) ? base::Error{} : idx.Create(tx);
        });
        return err ? err : idx.Init();
    };
    for (int round = 0; round < 4; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            auto db = open();
            auto idx = NewSlpIndex(db.get(), {}, *InitSlpCache(100));
            if (prepare(*db, *idx)) _exit(3);
            for (uint32_t i = 0;; ++i) {
                uint32_t tag = static_cast<uint32_t>(round) << 24 | i;
                auto g = tokenTx(genesisMsg(T1, 100), {}, tag);
                auto s = tokenTx(sendMsg(T1, tokenIDOf(*g), {60, 40}), {op(g, 1)}, tag);
                auto blk = makeBlock({}, static_cast<int32_t>(i),
                                     {makeCoinbase(tag, p2pkh(hash20(1))), s, g});
                if (db->Update([&](database::Tx& tx) { return idx->ConnectBlock(tx, *blk, {}); }))
                    _exit(4);
                if (i == 2) (void)!write(ready[1], "r", 1);  // a few blocks are in
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 60 * round));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        auto db = open();
        auto idx = NewSlpIndex(db.get(), {}, *InitSlpCache(100));
        auto initErr = prepare(*db, *idx);
        ASSERT_FALSE(initErr) << initErr.Message();
        uint32_t records = 0;
        ASSERT_FALSE(db->View([&](database::Tx& tx) -> base::Error {
            return metaBucket(tx, slpIndexKey)->ForEach([&](base::ByteSpan key, base::ByteSpan) {
                auto hash = *chainhash::NewHash(key);
                auto e = dbFetchSlpIndexEntry(tx, hash);
                EXPECT_TRUE(e);
                if (!e) return base::Error{};
                EXPECT_LE(e->TokenID, idx->CurTokenID());
                auto msg = slp::ParseSlpScript(e->SlpOpReturn);
                EXPECT_TRUE(msg);
                // A SEND names its token; a GENESIS's token is its own hash reversed.
                if (msg->AsSend()) {
                    EXPECT_EQ(e->TokenIDHash, *msg->TokenID());
                } else {
                    auto h = hash;
                    std::reverse(h.bytes.begin(), h.bytes.end());
                    EXPECT_EQ(e->TokenIDHash, h);
                }
                ++records;
                return base::Error{};
            });
        }));
        EXPECT_GE(idx->CurTokenID(), 3u);
        EXPECT_EQ(records, 2 * idx->CurTokenID());
        ASSERT_FALSE(db->Close());
    }
}

}  // namespace
}  // namespace indexers
