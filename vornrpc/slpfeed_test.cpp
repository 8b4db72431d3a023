/*
 * Checks the token pool feed from outside, by running a GrpcServer over a fake chain and a fake
 * token index and pushing pool transactions into it. The feed works on its own thread, so a test
 * first waits until the server counts one subscription, then sends transactions, then waits on the
 * index's record of loads, offers and graph additions. Stop comes before the final checks, because
 * something that must not happen is settled once the feed has wound up. The last test looks at the
 * end of the feed's thread itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "slp/slptest.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

// Wraps out0 as output 0, the place of a token message, in an otherwise ordinary transaction. The
// salt goes into both the spent outpoint and the second output's script, so two calls with
// different salts give different transaction hashes even for equal out0.
std::shared_ptr<const TxDesc> descOf(base::Bytes out0, uint8_t salt) {
    auto m = std::make_shared<wire::MsgTx>(1);
    wire::OutPoint o;
    o.Hash.bytes[0] = salt;
    m->AddTxIn(wire::NewTxIn(o, wire::Script{}));
    m->AddTxOut(wire::NewTxOut(0, wire::Script(out0.begin(), out0.end())));
    m->AddTxOut(wire::NewTxOut(546, wire::Script(p2pkh(salt))));
    auto d = std::make_shared<TxDesc>();
    d->Tx = vornutil::NewTx(m);
    return d;
}

// A fungible send of one unit. The fill byte sets the whole token ID, so tokenScript(7) and
// tokenScript(8) name different tokens.
base::Bytes tokenScript(uint8_t fill) {
    chainhash::Hash id;
    id.bytes.fill(fill);
    return slp::slptest::Encode(slp::Message(1, slp::Send{id, {1}}));
}

// The config takes the addresses of chain and slp, so both are declared before s: members are
// destroyed in reverse order, and the fixture lets go of the server before the fakes it points to.
struct feedFixture {
    fakeChain chain;
    fakeSlpIndex slp;
    std::shared_ptr<GrpcServer> s;
    explicit feedFixture(bool graph) {
        slp.graphEnabled = graph;
        GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        cfg.SlpIndex = &slp;
        s = NewGrpcServer(cfg);
    }
    // Starts the service and waits (bounded) until the feed has subscribed.
    void start() {
        s->Start();
        // 4000 polls of 5 ms give the feed's thread at least 20 seconds to subscribe, after which
        // the assertion below fails instead of the test hanging.
        for (int i = 0; i < 4000 && s->Subscriptions() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(s->Subscriptions(), 1);
    }
};

TEST(TokenPoolFeed, LoadsOnFirstPoolTxAndAddsOnceTheDatabaseExists) {
    feedFixture f(true);
    // Holds the fake load open, so the test can look at the feed while the graph database is still
    // missing. It is set before the service starts, while no feed thread can read it.
    f.slp.releaseLoad = false;
    f.start();
    // A block is skipped; the first pool transaction starts the load even though it
    // is no token transaction, and is never offered to the index.
    f.s->handleBlockchainNotification({blockchain::NTBlockConnected, testBlock(1)});
    auto plain = descOf(base::Bytes{0x6a, 0x04, 'S', 'L', 'P', 0x01}, 1);
    f.s->NotifyNewTransactions({plain});
    ASSERT_TRUE(f.slp.waitFeed([&] { return f.slp.loads == 1; }));
    auto token = descOf(tokenScript(7), 2);
    // The fake's verdict has to be in place before the notification, since the feed may offer the
    // transaction at once.
    f.slp.validPool.insert(token->Tx->Hash());
    f.s->NotifyNewTransactions({token});
    ASSERT_TRUE(f.slp.waitFeed([&] { return f.slp.offered.size() == 1; }));
    {
        std::lock_guard lk(f.slp.feedMu);
        // With one offer recorded, the front being the token shows that the plain transaction sent
        // earlier was passed over.
        EXPECT_EQ(f.slp.offered.front(), token->Tx->Hash());
        // The feed waits for the database before adding.
        EXPECT_TRUE(f.slp.graphAdds.empty());
        // Checking for no additions and releasing the load happen under one lock, so no addition
        // can slip in between. Changing the flag under the mutex also keeps a waiter from testing
        // it and then missing the wake-up.
        f.slp.releaseLoad = true;
        f.slp.feedCv.notify_all();
    }
    ASSERT_TRUE(f.slp.waitFeed([&] { return f.slp.graphAdds.size() == 1; }));
    // An invalid token transaction is offered but not added; the load runs once.
    auto invalid = descOf(tokenScript(8), 3);
    f.s->NotifyNewTransactions({invalid});
    ASSERT_TRUE(f.slp.waitFeed([&] { return f.slp.offered.size() == 2; }));
    // Stop returns an error that reads false when there is none. The feed drains its submitted
    // work before it ends, so a wrongly queued addition would be on record by now, and the fields
    // can be read without the lock.
    EXPECT_FALSE(f.s->Stop());
    EXPECT_EQ(f.slp.loads, 1);
    EXPECT_EQ(f.slp.graphAdds, std::vector<chainhash::Hash>{token->Tx->Hash()});
}

// Covers a server that was never started and one whose feed has seen a block and no pool
// transaction. In both, the load has no cause to start.
TEST(TokenPoolFeed, StopBeforeAnyPoolTxNeverLoads) {
    for (bool started : {false, true}) {
        feedFixture f(true);
        if (started) {
            f.start();
            f.s->handleBlockchainNotification({blockchain::NTBlockConnected, testBlock(1)});
        }
        EXPECT_FALSE(f.s->Stop());
        EXPECT_EQ(f.slp.loads, 0);
        EXPECT_TRUE(f.slp.offered.empty());
    }
}

// With graph search off, a valid token transaction still reaches the index, but neither the load
// nor the addition that would follow it is submitted.
TEST(TokenPoolFeed, WithoutGraphSearchOnlyOffers) {
    feedFixture f(false);
    f.start();
    auto token = descOf(tokenScript(7), 2);
    f.slp.validPool.insert(token->Tx->Hash());
    f.s->NotifyNewTransactions({token});
    ASSERT_TRUE(f.slp.waitFeed([&] { return f.slp.offered.size() == 1; }));
    EXPECT_FALSE(f.s->Stop());
    EXPECT_EQ(f.slp.loads, 0);
    EXPECT_TRUE(f.slp.graphAdds.empty());
}

// A thread's own clean-up (its thread-local objects, a library's per-thread state)
// runs after its task has returned; Stop must not return before that is over, or it
// races the process's exit-time clean-up.
TEST(TokenPoolFeed, StopReturnsOnceTheFeedThreadHasEnded) {
    // Static, because the destructor of a local class cannot use the automatic variables of the
    // function around it.
    static std::atomic<bool> threadEnded{false};
    struct endMarker {
        ~endMarker() {
            // The pause widens the gap between the end of the task and the end of the thread. A
            // Stop that waited just for the task would return within these 100 ms, and the final
            // check would read false.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            threadEnded.store(true);
        }
    };
    struct markingIndex : fakeSlpIndex {
        base::Result<bool> AddPotentialSlpEntries(const wire::MsgTx& tx) override {
            // Built when a thread first gets here and destroyed when that thread exits. The feed
            // calls this method directly from its event loop, not through the shared workers, so
            // the marker belongs to the feed's thread.
            thread_local endMarker marker;
            (void)marker;
            return fakeSlpIndex::AddPotentialSlpEntries(tx);
        }
    };
    // Statics outlive one run of the test, so a repeated run in the same process must start from
    // false again.
    threadEnded.store(false);
    fakeChain chain;
    markingIndex slp;
    GrpcServerConfig cfg;
    cfg.Chain = &chain;
    cfg.ChainParams = &chaincfg::RegressionNetParams();
    cfg.SlpIndex = &slp;
    auto s = NewGrpcServer(cfg);
    s->Start();
    for (int i = 0; i < 4000 && s->Subscriptions() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(s->Subscriptions(), 1);
    auto token = descOf(tokenScript(7), 2);
    s->NotifyNewTransactions({token});
    ASSERT_TRUE(slp.waitFeed([&] { return slp.offered.size() == 1; }));
    EXPECT_FALSE(s->Stop());
    EXPECT_TRUE(threadEnded.load());
}

}  // namespace
}  // namespace vornrpc
