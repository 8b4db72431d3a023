/*
 * Drives the orphan store through filing, eviction, expiry and removal, and has several tests
 * check afterwards that its two maps still agree. Transactions are linked by hand, a child
 * spending output 0 of its parent, so a test knows which redeemers a removal must take along.
 * Every test builds its own pool; the logger that the expiry test installs is shared, so that test
 * disables it at its end. Time matters only there, and comes from a clock the test moves.
 */
#include "mempool/orphan.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "mempool/error.h"
#include "mempool/log.h"
#include "mempool/testutil_test.h"

namespace mempool {
namespace {

using namespace std::chrono_literals;
using TxPtr = std::shared_ptr<vornutil::Tx>;
using testing::NewTx;

Policy orphanPolicy(int maxOrphans) {
    Policy p;
    p.MaxOrphanTxs = maxOrphans;
    p.MaxOrphanTxSize = 100'000;
    return p;
}

// A clock the test moves by hand.
struct fakeClock {
    base::TimePoint t = base::TimePoint(1000h);
    // The function reads t through this, so the clock must outlive the pool and must not move.
    orphanPool::clockFunc fn() {
        return [this] { return t; };
    }
};

// orphansByPrev must hold exactly the inputs of the current orphans.
void checkIndex(const orphanPool& op) {
    // Finding every input under its outpoint would miss leftover entries; the matching totals rule
    // those out. This assumes that no orphan spends one outpoint twice, which would count 2 inputs
    // against 1 entry.
    size_t inputs = 0;
    for (const auto& [hash, otx] : op.orphans) {
        for (const auto& in : otx.tx->MsgTx()->TxIn) {
            const auto* s = op.spenders(in.PreviousOutPoint);
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(s->contains(hash));
            ++inputs;
        }
    }
    size_t indexed = 0;
    for (const auto& [prev, spenders] : op.orphansByPrev) {
        EXPECT_FALSE(spenders.empty());
        indexed += spenders.size();
    }
    EXPECT_EQ(indexed, inputs);
}

// Orphans each spending output 0 of the one before; the first spends `root`.
std::vector<TxPtr> chainOf(size_t n, const wire::OutPoint& root) {
    std::vector<TxPtr> txs;
    wire::OutPoint prev = root;
    for (size_t i = 0; i < n; ++i) {
        txs.push_back(NewTx({prev}, 1, uint32_t(i)));
        // The next link needs this hash, so parents come before their children in the result.
        prev = wire::OutPoint{txs.back()->Hash(), 0};
    }
    return txs;
}

class captureWriter final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        text.append(p.begin(), p.end());
        return {};
    }
    std::string text;
};

TEST(OrphanPool, FilesUpToTheSizeLimit) {
    struct Case {
        int size;
        const char* err;
    } cases[] = {
        {100'000, nullptr},
        {100'001,
         "orphan transaction size of 100001 bytes is larger than max allowed size of 100000 bytes"},
    };
    for (const auto& c : cases) {
        orphanPool op(orphanPolicy(10));
        auto msg = testing::NewMsgTx({testing::Op(1)}, 1);
        testing::PadTo(*msg, c.size);
        // One byte decides the outcome, so a padding that missed its target must stop the test.
        ASSERT_EQ(msg->SerializeSize(), c.size);
        auto tx = vornutil::NewTx(msg);
        auto err = op.maybeAddOrphan(tx, 1);
        if (!c.err) {
            EXPECT_FALSE(err);
            EXPECT_TRUE(op.isOrphan(tx->Hash()));
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Message(), c.err);
            EXPECT_EQ(extractRejectCode(err).code, wire::RejectNonstandard);
            EXPECT_TRUE(op.orphans.empty());
            EXPECT_TRUE(op.orphansByPrev.empty());
        }
    }
}

TEST(OrphanPool, KeepsNoneWhenTheLimitIsZero) {
    for (int limit : {0, -1}) {
        orphanPool op(orphanPolicy(limit));
        EXPECT_FALSE(op.maybeAddOrphan(NewTx({testing::Op(1)}, 1), 1));
        EXPECT_TRUE(op.orphans.empty());
    }
}

TEST(OrphanPool, EvictsExactlyOneAtTheLimit) {
    orphanPool op(orphanPolicy(100));
    // A chain, so evicting one with its redeemers would take more than one.
    for (const auto& tx : chainOf(100, testing::Op(1))) op.addOrphan(tx, 1);
    ASSERT_EQ(op.orphans.size(), 100u);
    auto extra = NewTx({testing::Op(2)}, 1);
    op.addOrphan(extra, 2);
    // Evicting the first link with its redeemers would empty the chain and leave 1 orphan;
    // evicting one link alone leaves 99 + 1.
    EXPECT_EQ(op.orphans.size(), 100u);
    // Room is made before the filing, so the new orphan cannot be the victim.
    EXPECT_TRUE(op.isOrphan(extra->Hash()));
    checkIndex(op);
}

TEST(OrphanPool, ExpiresAtTheFirstFilingAfterTheScanInterval) {
    auto w = std::make_shared<captureWriter>();
    auto backend = std::make_shared<vornlog::Backend>(w, 0);
    auto logger = backend->Logger("TXMP");
    logger->SetLevel(vornlog::LevelDebug);
    UseLogger(logger);

    fakeClock clk;
    const auto t0 = clk.t;
    orphanPool op(orphanPolicy(100), clk.fn());
    auto a = NewTx({testing::Op(1)}, 1);
    op.addOrphan(a, 1);
    clk.t = t0 + 10min;
    auto b = NewTx({wire::OutPoint{a->Hash(), 0}}, 1);  // redeems a; not expired itself
    // The scan due since t0 + 5min runs here and finds nothing expired, as a lasts until t0 +
    // 15min. b lasts until t0 + 25min.
    op.addOrphan(b, 1);
    clk.t = t0 + 15min;
    auto c = NewTx({testing::Op(3)}, 1);
    op.addOrphan(c, 1);
    EXPECT_TRUE(op.isOrphan(a->Hash()));  // exactly 15 minutes old
    clk.t = t0 + 16min;
    auto d = NewTx({testing::Op(4)}, 1);
    // This filing scans first: a has expired, and b goes with it as its redeemer. Only c remains
    // at that point, as d is stored after the scan.
    op.addOrphan(d, 1);
    EXPECT_FALSE(op.isOrphan(a->Hash()));
    EXPECT_FALSE(op.isOrphan(b->Hash()));
    EXPECT_TRUE(op.isOrphan(c->Hash()));
    EXPECT_TRUE(op.isOrphan(d->Hash()));
    checkIndex(op);
    EXPECT_NE(w->text.find("Expired 2 orphans (remaining: 1)"), std::string::npos) << w->text;

    // The next scan may run after t0 + 21min: c is due, d exactly at its time is not.
    clk.t = t0 + 31min;
    op.addOrphan(NewTx({testing::Op(5)}, 1), 1);
    EXPECT_FALSE(op.isOrphan(c->Hash()));
    EXPECT_TRUE(op.isOrphan(d->Hash()));
    EXPECT_NE(w->text.find("Expired 1 orphan (remaining: 1)"), std::string::npos) << w->text;
    clk.t = t0 + 60min;
    // d was due at t0 + 31min and the orphan filed then at t0 + 46min, so both go.
    op.addOrphan(NewTx({testing::Op(6)}, 1), 1);
    EXPECT_NE(w->text.find("Expired 2 orphans (remaining: 0)"), std::string::npos) << w->text;
    EXPECT_NE(w->text.find("Stored orphan transaction " + a->Hash().String() + " (total: 1)"),
              std::string::npos);
    DisableLog();
}

TEST(OrphanPool, RemoveOrphanWithAndWithoutRedeemers) {
    orphanPool op(orphanPolicy(100));
    auto chain = chainOf(3, testing::Op(1));
    for (const auto& tx : chain) op.addOrphan(tx, 1);

    op.removeOrphan(*NewTx({testing::Op(9)}, 1), true);  // no orphan: nothing happens
    EXPECT_EQ(op.orphans.size(), 3u);

    op.removeOrphan(*chain[0], false);
    EXPECT_FALSE(op.isOrphan(chain[0]->Hash()));
    EXPECT_EQ(op.orphans.size(), 2u);
    EXPECT_EQ(op.spenders(testing::Op(1)), nullptr);
    checkIndex(op);

    op.removeOrphan(*chain[1], true);
    EXPECT_TRUE(op.orphans.empty());
    EXPECT_TRUE(op.orphansByPrev.empty());
}

TEST(OrphanPool, DoubleSpendsAndSharedOutpoints) {
    orphanPool op(orphanPolicy(100));
    const auto shared = testing::Op(1);
    auto x = NewTx({shared}, 1, 1), y = NewTx({shared, testing::Op(2)}, 1, 2);
    auto child = NewTx({wire::OutPoint{y->Hash(), 0}}, 1, 3);
    for (const auto& tx : {x, y, child}) op.addOrphan(tx, 1);
    ASSERT_NE(op.spenders(shared), nullptr);
    EXPECT_EQ(op.spenders(shared)->size(), 2u);

    op.removeOrphan(*x, false);
    ASSERT_NE(op.spenders(shared), nullptr);  // y still spends it
    EXPECT_EQ(op.spenders(shared)->size(), 1u);
    op.addOrphan(x, 1);

    // A transaction spending the shared outpoint was admitted: both orphans go,
    // and y's child with it.
    op.removeOrphanDoubleSpends(*NewTx({shared}, 1, 4));
    EXPECT_TRUE(op.orphans.empty());
    // y also spent Op(2), so an empty index shows that its other input was cleared as well.
    EXPECT_TRUE(op.orphansByPrev.empty());
}

TEST(OrphanPool, RemoveOrphansByTag) {
    orphanPool op(orphanPolicy(100));
    // Cut to 32 bits this is 7, the tag of low, so a pool that narrowed tags would remove low too.
    const Tag tag = 0x0000'0100'0000'0007;
    auto p1 = NewTx({testing::Op(1)}, 1), p2 = NewTx({testing::Op(2)}, 1);
    auto child = NewTx({{p1->Hash(), 0}, {p2->Hash(), 0}}, 1);  // redeems both parents
    auto low = NewTx({testing::Op(3)}, 1);                      // tag with the high bits cut
    op.addOrphan(p1, tag);
    op.addOrphan(p2, tag);
    op.addOrphan(child, 9);
    op.addOrphan(low, Tag(uint32_t(tag)));

    EXPECT_EQ(op.removeOrphansByTag(12345), 0u);
    // p1 and p2 count, the child does not. It goes with whichever parent is removed first, so the
    // second removal meets a redeemer that is already gone.
    EXPECT_EQ(op.removeOrphansByTag(tag), 2u);
    EXPECT_FALSE(op.isOrphan(child->Hash()));
    EXPECT_TRUE(op.isOrphan(low->Hash()));
    EXPECT_EQ(op.orphans.size(), 1u);
    checkIndex(op);
}

// Runs f on a thread with a small stack.
void onSmallStack(std::function<void()> f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, run, &f), 0);
    // The thread uses f by address, so it must end before this function returns.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(OrphanPool, RemovesADeepChainWithoutRecursion) {
    orphanPool op(orphanPolicy(100'000));
    auto chain = chainOf(20'000, testing::Op(1));
    for (const auto& tx : chain) op.addOrphan(tx, 1);
    // The stack of 262,144 bytes spread over 20,000 links is about 13 bytes each, too little for a
    // call frame, so one recursion per link would overflow it.
    onSmallStack([&] { op.removeOrphan(*chain[0], true); });
    EXPECT_TRUE(op.orphans.empty());
    EXPECT_TRUE(op.orphansByPrev.empty());
}

}  // namespace
}  // namespace mempool
