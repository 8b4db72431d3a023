// The chain queries over a short best chain: ranges, intervals, locators and the
// relative lock of a transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "blockchain/enginetest_test.h"
#include "blockchain/validate.h"

namespace blockchain {
namespace {

using namespace enginetest;

// Each test starts with 12 blocks on top of genesis: the tip is at 12 and there are 13 heights, 0
// to 12.
class QueriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(t.open());
        t.extend(12);
    }
    // Reads the best chain as it is now, so after a reorganisation the same height may give
    // another hash. The height must not be above the tip, since the node is dereferenced
    // unchecked.
    chainhash::Hash at(int32_t h) { return t.chain->bestChain.nodeByHeight(h)->hash; }
    std::vector<chainhash::Hash> heights(int32_t from, int32_t to) {  // [from, to]
        std::vector<chainhash::Hash> v;
        for (int32_t h = from; h <= to; h++) v.push_back(at(h));
        return v;
    }
    testChain t;
};

// HeightRange leaves out its end while HeightToHashRange includes it, so the same two numbers give
// lists of different length.
TEST_F(QueriesTest, Ranges) {
    struct tc {
        int32_t start, end;
        std::vector<chainhash::Hash> want;
    } cases[] = {{5, 5, {}}, {0, 3, heights(0, 2)}, {10, 100, heights(10, 12)}, {13, 20, {}}};
    for (const auto& c : cases) {
        auto r = t.chain->HeightRange(c.start, c.end);
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, c.want) << c.start << ".." << c.end;
    }
    EXPECT_EQ(t.chain->HeightRange(-1, 3).error().Message(),
              "start height of fetch range must not be less than zero - got -1");
    EXPECT_EQ(t.chain->HeightRange(4, 3).error().Message(),
              "end height of fetch range must not be less than the start height - got start 4, "
              "end 3");

    auto one = t.chain->HeightToHashRange(7, at(7), 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, heights(7, 7));
    // Thirteen results against a maximum of 13 is the largest request allowed; the same range with
    // 12 is refused below.
    auto all = t.chain->HeightToHashRange(0, at(12), 13);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, heights(0, 12));
    EXPECT_EQ(t.chain->HeightToHashRange(0, at(12), 12).error().Message(),
              "number of results (13) would exceed max (12)");
    EXPECT_EQ(t.chain->HeightToHashRange(8, at(7), 10).error().Message(),
              "start height (8) is past end height (7)");
}

TEST_F(QueriesTest, Intervals) {
    auto r = t.chain->IntervalBlockHashes(at(12), 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector{at(5), at(10)}));
    // An end off the best chain walks its own ancestors above the fork.
    auto oldTen = at(10), oldTip = at(12);
    // The side branch starts on block 9, so its four blocks reach height 13 and overtake the old
    // tip at 12. The old blocks 10 to 12 then lie off the best chain.
    const blockNode* parent = t.chain->bestChain.nodeByHeight(9);
    std::vector<std::shared_ptr<vornutil::Block>> side;
    for (int i = 0; i < 4; i++) {
        side.push_back(t.makeBlock(parent, {}, {.tag = 1}));
        ASSERT_TRUE(t.process(side.back()));
        parent = t.node(side.back()->Hash());
    }
    // Without the reorganisation the query below would only use the best chain lookup and prove
    // nothing about side chains.
    ASSERT_EQ(t.tip()->hash, side.back()->Hash());
    r = t.chain->IntervalBlockHashes(oldTip, 5);
    ASSERT_TRUE(r) << r.error().Message();
    // Height 5 lies below the fork and is shared, while height 10 must come from the old branch.
    // That is why oldTen was saved earlier: at(10) now gives the new branch's block.
    EXPECT_EQ(*r, (std::vector{at(5), oldTen}));
    for (int interval : {0, -3}) {
        auto bad = t.chain->IntervalBlockHashes(at(12), interval);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().Message(),
                  fmt::format("interval must be positive - got {}", interval));
    }
}

TEST_F(QueriesTest, Locators) {
    chainhash::Hash unknown;
    unknown.bytes.fill(0x5a);
    // No locator hash matches, so the search starts at genesis, which is itself left out of the
    // answer.
    auto hashes = t.chain->LocateBlocks({unknown}, chainhash::Hash{}, 500);
    EXPECT_EQ(hashes, heights(1, 12));
    EXPECT_EQ(t.chain->LocateBlocks({unknown}, at(4), 500), heights(1, 4));
    // The first locator hash on the best chain wins, so the start is 9 and not 3, and the limit of
    // 2 cuts the answer to 10 and 11.
    EXPECT_EQ(t.chain->LocateBlocks({at(9), at(3)}, chainhash::Hash{}, 2), heights(10, 11));
    // The start is the tip, so nothing follows it; the later, lower hash is not tried.
    EXPECT_TRUE(t.chain->LocateBlocks({at(12), at(3)}, chainhash::Hash{}, 500).empty());
    // With no locator the stop hash asks for that one block, and an unknown stop gives nothing.
    auto headers = t.chain->LocateHeaders({}, at(6));
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].BlockHash(), at(6));
    EXPECT_TRUE(t.chain->LocateHeaders({}, unknown).empty());

    auto latest = t.chain->LatestBlockLocator();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->front(), at(12));
    EXPECT_EQ(latest->back(), at(0));
}

TEST_F(QueriesTest, SequenceLocks) {
    UtxoViewpoint view;
    wire::OutPoint op;
    op.Hash.bytes.fill(3);
    // The output is at height 10, so a lock of n blocks ends at 10 + n - 1, and time locks count
    // from the median time of block 9.
    view.Entries()[op] =
        std::make_shared<UtxoEntry>(1000, wire::Script{0x51}, 10, wire::TokenData{}, txoFlags(0));
    // All inputs spend the same output, so one view entry serves every case; the lock calculation
    // does not look for duplicate inputs.
    auto tx = [&](int32_t version, std::vector<uint32_t> sequences) {
        auto m = std::make_shared<wire::MsgTx>(version);
        for (uint32_t s : sequences) {
            m->AddTxIn(wire::NewTxIn(op, {}));
            m->TxIn.back().Sequence = s;
        }
        m->AddTxOut(wire::NewTxOut(1, {0x51}));
        return vornutil::NewTx(m);
    };
    const int64_t mtpBelow =
        t.chain->bestChain.nodeByHeight(9)->CalcPastMedianTime().time_since_epoch().count();
    struct tc {
        std::string name;
        std::shared_ptr<vornutil::Tx> tx;
        SequenceLock want;
    } cases[] = {
        {"version 1", tx(1, {10}), {-1, -1}},
        {"coinbase", vornutil::NewTx(t.coinbaseTx(13, 0, 0)), {-1, -1}},
        {"disabled", tx(2, {(1u << 31) | 10}), {-1, -1}},
        {"ten blocks", tx(2, {10}), {-1, 19}},
        {"one unit of time", tx(2, {wire::SequenceLockTimeIsSeconds | 1}), {mtpBelow + 511, -1}},
        {"the larger of each",
         tx(2, {3, 10, wire::SequenceLockTimeIsSeconds | 1}),
         {mtpBelow + 511, 19}},
    };
    // A block's caller and the pool's (with the deployment active) get the same.
    for (bool mempool : {false, true}) {
        for (const auto& c : cases) {
            auto lock = t.chain->CalcSequenceLock(*c.tx, view, mempool);
            ASSERT_TRUE(lock) << c.name << ": " << lock.error().Message();
            EXPECT_EQ(lock->Seconds, c.want.Seconds) << c.name << ", mempool " << mempool;
            EXPECT_EQ(lock->BlockHeight, c.want.BlockHeight) << c.name << ", mempool " << mempool;
        }
        // The view has no entry for this outpoint, so the lookup must fail with or without the
        // pool's flag.
        wire::OutPoint missing;
        auto lost = tx(2, {1});
        lost->MsgTx()->TxIn[0].PreviousOutPoint = missing;
        auto r = t.chain->CalcSequenceLock(*vornutil::NewTx(lost->MsgTx()), view, mempool);
        ASSERT_FALSE(r);
        EXPECT_TRUE(IsErrorCode(r.error(), ErrMissingTxOut));
    }

    // The pool's call only reads the chain, so a reader holding the chain lock does
    // not hold it up.
    auto timed = tx(2, {wire::SequenceLockTimeIsSeconds | 1});
    // The reader is held on this thread and the call runs on another, because locking a shared
    // mutex again on the thread that already holds it is undefined.
    std::shared_lock reader(t.chain->chainLock);
    auto answer = std::async(std::launch::async,
                             [&] { return t.chain->CalcSequenceLock(*timed, view, true); });
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion: the future from std::async waits for its task when destroyed,
    // so returning early with the lock still held would hang a blocked call instead of failing the
    // test.
    reader.unlock();
    ASSERT_TRUE(answered) << "the pool's call waited for a reader of the chain";
    auto lock = answer.get();
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(lock->Seconds, mtpBelow + 511);
}

}  // namespace
}  // namespace blockchain
