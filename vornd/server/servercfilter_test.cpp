/*
 * Sends compact-filter requests to a running node through a connected peer and compares the
 * replies with the node's own filter index, or with a filter built on the spot. Each test builds
 * its chain first, then starts the server, then connects. Replies are gathered up to a pong, which
 * is how a missing answer is detected, and log text shows which path the server took. The long
 * test is one sequence over shared state: the checkpoint cache goes from empty to filled, altered
 * and outdated, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "vornd/server/servernodetest_test.h"
#include "vornutil/gcs/builder/builder.h"
#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcfilter.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetcfmempool.h"

namespace vornd::server {
namespace {

using namespace nodetest;

chainhash::Hash asHash(const base::Result<base::Bytes>& b) {
    EXPECT_TRUE(b && b->size() == 32);
    chainhash::Hash h;
    // The check is repeated because EXPECT_TRUE records a failure without returning; a failed
    // lookup must not be dereferenced, nor a wrong length copied.
    if (b && b->size() == 32) std::copy(b->begin(), b->end(), h.bytes.begin());
    return h;
}

class CompactFilters : public NodeTest {
  protected:
    // Blocks spaced so that the tip ends close to the chain's clock: current.
    void extendCurrent(int n) {
        for (int i = 0; i < n; ++i) c.connect({}, {.timeOffset = 280});
    }
    // Reads the chain as it is at the call, so after a reorganisation the same height can give
    // another hash. The result is dereferenced unchecked: the height must exist.
    chainhash::Hash at(int32_t height) { return *c.chain->BlockHashByHeight(height); }
    chainhash::Hash headerOf(const chainhash::Hash& block) {
        return asHash(cf->FilterHeaderByBlockHash(block, wire::GCSFilterRegular));
    }
    // Returns a copy, so callers can inspect it after the lock is released. It uses find because
    // operator[] would insert a missing entry, a write that a shared lock does not permit.
    std::vector<cfHeaderKV> cache() {
        std::shared_lock lk(s->cfCheckptCachesMtx);
        auto it = s->cfCheckptCaches.find(wire::GCSFilterRegular);
        return it == s->cfCheckptCaches.end() ? std::vector<cfHeaderKV>{} : it->second;
    }
    // The type is a raw byte so that a test can also ask for type 1, which the server treats as
    // unknown.
    static wire::MsgGetCFilters getCFilters(uint32_t start, const chainhash::Hash& stop,
                                            uint8_t type = 0) {
        wire::MsgGetCFilters m;
        m.FilterType = wire::FilterType(type);
        m.StartHeight = start;
        m.StopHash = stop;
        return m;
    }
    static wire::MsgGetCFHeaders getCFHeaders(uint32_t start, const chainhash::Hash& stop,
                                              uint8_t type = 0) {
        wire::MsgGetCFHeaders m;
        m.FilterType = wire::FilterType(type);
        m.StartHeight = start;
        m.StopHash = stop;
        return m;
    }
    static wire::MsgGetCFCheckpt getCFCheckpt(const chainhash::Hash& stop, uint8_t type = 0) {
        wire::MsgGetCFCheckpt m;
        m.FilterType = wire::FilterType(type);
        m.StopHash = stop;
        return m;
    }
};

TEST_F(CompactFilters, RequestsWhileSyncingGetNoAnswerAndNoLog) {
    c.extend(5);  // an old tip: not current
    start();
    auto& p = connect();
    ASSERT_FALSE(sm->IsCurrent());
    const auto tip = c.chain->BestSnapshot()->Hash;
    p.r().Send(getCFilters(0, tip));
    p.r().Send(getCFHeaders(0, tip));
    p.r().Send(getCFCheckpt(tip));
    // On a current node an unknown type is logged. The silence checked below therefore shows that
    // the sync check comes before the type check.
    p.r().Send(getCFilters(0, tip, 1));
    for (const auto& m : untilPong(p.r())) {
        const auto cmd = m->Command();
        EXPECT_TRUE(cmd != "cfilter" && cmd != "cfheaders" && cmd != "cfcheckpt") << cmd;
    }
    EXPECT_FALSE(logs->Contains("Filter request"));
    EXPECT_FALSE(logs->Contains("getcf"));
}

// One chain of 2,010 blocks serves every case: building it is the cost.
TEST_F(CompactFilters, FiltersHeadersAndCheckpointsOfTheChain) {
    // Enough for checkpoints at 1,000 and 2,000 and a 2,000-hash headers request, with ten blocks
    // to spare for the reorganisation.
    extendCurrent(2010);
    start();
    auto& p = connect();
    ASSERT_TRUE(sm->IsCurrent());

    {  // 1,000 blocks are served in height order; 1,001 are refused.
        // Both ends count: heights 0 to 999 are 1,000 blocks, and a stop at 1,000 makes 1,001.
        p.r().Send(getCFilters(0, at(999)));
        auto got = ofType<wire::MsgCFilter>(untilPong(p.r()));
        ASSERT_EQ(got.size(), 1000u);
        for (int32_t h : {0, 500, 999}) {
            EXPECT_EQ(got[h]->BlockHash, at(h));
            EXPECT_EQ(got[h]->Data, *cf->FilterByBlockHash(at(h), wire::GCSFilterRegular));
        }
        p.r().Send(getCFilters(0, at(1000)));
        EXPECT_TRUE(ofType<wire::MsgCFilter>(untilPong(p.r())).empty());
        EXPECT_TRUE(logs->Contains("Invalid getcfilters request: "));
        // Eleven blocks are well within the limit, so only the type can be the reason for refusal.
        p.r().Send(getCFilters(0, at(10), 1));
        EXPECT_TRUE(ofType<wire::MsgCFilter>(untilPong(p.r())).empty());
        EXPECT_TRUE(logs->Contains("Filter request for unknown filter: 1"));
    }

    struct headersCase {
        uint32_t start;
        int32_t stop;
        size_t hashes;   // 0: no answer
        // Otherwise the height just before start, whose filter header the reply must carry. Unused
        // when hashes is 0.
        int32_t prevOf;  // -1: an all-zero previous header
    };
    // Ranges include both ends, so 1500 to 1600 gives 101 hashes. The last row starts above its
    // stop and so selects nothing.
    const headersCase hcases[] = {
        {0, 1999, 2000, -1},
        {1, 1999, 1999, 0},
        {1500, 1600, 101, 1499},
        {2000, 1999, 0, 0},
    };
    for (const auto& hc : hcases) {
        p.r().Send(getCFHeaders(hc.start, at(hc.stop)));
        auto got = ofType<wire::MsgCFHeaders>(untilPong(p.r()));
        if (hc.hashes == 0) {
            EXPECT_TRUE(got.empty()) << hc.start;
            EXPECT_TRUE(logs->Contains("No results for getcfheaders request"));
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << hc.start;
        const auto& m = *got[0];
        EXPECT_EQ(m.StopHash, at(hc.stop));
        // Must stop the test on a mismatch, since front() and back() below need a non-empty list.
        ASSERT_EQ(m.FilterHashes.size(), hc.hashes) << hc.start;
        EXPECT_EQ(m.PrevFilterHeader, hc.prevOf < 0 ? chainhash::Hash{} : headerOf(at(hc.prevOf)));
        EXPECT_EQ(m.FilterHashes.front(),
                  asHash(cf->FilterHashByBlockHash(at(int32_t(hc.start)), wire::GCSFilterRegular)));
        EXPECT_EQ(m.FilterHashes.back(),
                  asHash(cf->FilterHashByBlockHash(at(hc.stop), wire::GCSFilterRegular)));
    }

    // Below the first checkpoint: an empty answer and an untouched cache.
    p.r().Send(getCFCheckpt(at(999)));
    auto empty = ofType<wire::MsgCFCheckpt>(untilPong(p.r()));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0]->FilterHeaders.empty());
    // The growth message expected next, "from 0 to 2", depends on this.
    EXPECT_TRUE(cache().empty());

    // The first request grows the cache and fills it from the index.
    const auto tip = c.chain->BestSnapshot()->Hash;
    // The tip is at 2,010, so two whole intervals of 1,000 fit below it. Taken before the
    // reorganisation, which leaves the first value valid.
    const std::vector<chainhash::Hash> want{headerOf(at(1000)), headerOf(at(2000))};
    p.r().Send(getCFCheckpt(tip));
    auto first = ofType<wire::MsgCFCheckpt>(untilPong(p.r()));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->FilterHeaders, want);
    EXPECT_TRUE(logs->Contains("Growing size of checkpoint cache from 0 to 2 block hashes"));
    auto grown = cache();
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[1].blockHash, at(2000));
    EXPECT_EQ(grown[1].filterHeader, want[1]);

    // The second is served from the cache alone: a marked entry comes back as it is.
    chainhash::Hash mark;
    mark[0] = 0xee;
    {
        // The scope drops the exclusive lock before the request goes out, so the test does not
        // hold it while waiting for the server.
        std::unique_lock lk(s->cfCheckptCachesMtx);
        s->cfCheckptCaches[wire::GCSFilterRegular][1].filterHeader = mark;
    }
    p.r().Send(getCFCheckpt(tip));
    auto second = ofType<wire::MsgCFCheckpt>(untilPong(p.r()));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->FilterHeaders, (std::vector<chainhash::Hash>{want[0], mark}));
    EXPECT_TRUE(logs->Contains("Serving stale cache of size 2"));

    // A reorganisation from height 1,995 on: the first checkpoint still comes from
    // the cache, the replaced one from the index, and the cache keeps its entry.
    const auto old2000 = at(2000);
    // Height 1,994 is the last shared block. Twenty blocks on top reach 2,014, past the old tip at
    // 2,010, so the new branch takes over.
    const blockchain::blockNode* parent = c.node(at(1994));
    for (int i = 0; i < 20; ++i) {
        auto b = c.makeBlock(parent, {}, {.tag = 77, .timeOffset = 281});
        ASSERT_TRUE(c.process(b));
        parent = c.node(b->Hash());
    }
    ASSERT_NE(at(2000), old2000);
    p.r().Send(getCFCheckpt(at(2010)));
    auto after = ofType<wire::MsgCFCheckpt>(untilPong(p.r()));
    ASSERT_EQ(after.size(), 1u);
    // The mark is gone from the answer because its cached block hash no longer matches the chain
    // at 2,000.
    EXPECT_EQ(after[0]->FilterHeaders, (std::vector<chainhash::Hash>{want[0], headerOf(at(2000))}));
    EXPECT_EQ(cache()[1].blockHash, old2000);

    // With compact filters turned off (or fast sync on) there is no index: ignored.
    s->cfIndex = nullptr;
    auto& q = connect();
    // The range is short and valid, and the cache still holds the header for 1,000, so only the
    // missing index explains the silence.
    const auto stop = at(1500);
    q.r().Send(getCFilters(1400, stop));
    q.r().Send(getCFHeaders(1400, stop));
    q.r().Send(getCFCheckpt(stop));
    for (const auto& m : untilPong(q.r())) {
        const auto cmd = m->Command();
        EXPECT_TRUE(cmd != "cfilter" && cmd != "cfheaders" && cmd != "cfcheckpt") << cmd;
    }
}

TEST_F(CompactFilters, MempoolFilter) {
    c.extend(15);
    start();
    auto cb = c.matureCoinbase();
    // The output is 10,000 below the input; the difference is the fee.
    auto tx = vornutil::NewTx(c.spend({cb}, {cb.value - 10'000}));
    ASSERT_TRUE(pool->ProcessTransaction(tx, false, false, 0));

    auto& p = connect();
    p.r().Send(wire::MsgGetCFMempool{});
    auto got = ofType<wire::MsgCFilter>(untilPong(p.r()));
    ASSERT_EQ(got.size(), 1u);
    // A mempool filter belongs to no block, hence the zero hash.
    EXPECT_EQ(got[0]->BlockHash, chainhash::Hash{});
    auto want = builder::BuildMempoolFilter({tx->MsgTx()});
    ASSERT_TRUE(want);
    EXPECT_EQ(got[0]->Data, *want->NBytes());
    EXPECT_NEAR(p.sp->banScore.Int(), 33, 1);  // one may have decayed

    wire::MsgGetCFMempool other;
    other.FilterType = wire::FilterType(1);
    p.r().Send(other);
    EXPECT_TRUE(ofType<wire::MsgCFilter>(untilPong(p.r())).empty());
    EXPECT_TRUE(logs->Contains("Mempool filter request for unknown filter: 1"));
    // The refused request is scored too: 33 + 33 = 66, with some room left for decay.
    EXPECT_GT(p.sp->banScore.Int(), 60u);

    // Without the service: disconnected before any score.
    s->services = wire::ServiceFlag(s->services & ~wire::SFNodeCF);
    // A new peer starts without the points gathered above, so the zero score below shows that the
    // service check runs before scoring.
    auto& q = connect();
    q.r().Send(wire::MsgGetCFMempool{});
    EXPECT_TRUE(q.r().WaitClosed());
    EXPECT_EQ(q.sp->banScore.Int(), 0u);
    EXPECT_TRUE(logs->Contains("sent getcfmempool request with NodeCF disabled -- disconnecting"));
}

}  // namespace
}  // namespace vornd::server
