/*
 * Runs SubmitTransaction against a fake pool and a fake network and checks what reaches each of
 * them. A table gives the request bytes, a hook that adjusts the pool, and the expected status,
 * pool calls and announcements. Every case gets its own pool, network and server, so the counters
 * start at zero, while the chain and the token index are shared. The token index knows one token
 * output, which is what the refused case burns.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "slp/slptest.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

// Replaces the pool's intake with a scripted result: an error, the submitted transaction, or a
// list that lacks it. The counters record how the server called it.
struct fakePool : fakeTxPool {
    base::Result<std::vector<std::shared_ptr<const TxDesc>>> ProcessTransaction(
        std::shared_ptr<vornutil::Tx> tx, bool allowOrphan, bool, uint64_t) override {
        ++processed;
        EXPECT_FALSE(allowOrphan);
        // Counted above before the refusal, so a rejected transaction still shows processed == 1,
        // unlike one stopped before the pool.
        if (reject) return std::unexpected(reject);
        std::vector<std::shared_ptr<const TxDesc>> out;
        if (!acceptOther) {
            auto d = std::make_shared<TxDesc>();
            d->Tx = tx;
            out.push_back(d);
        }
        // Adds foreign transactions after the submitted one: orphans = 2 gives a list of 3, while
        // acceptOther alone gives a list of 1 without it. Heights from 100 up keep their hashes
        // distinct.
        for (int i = 0; i < orphans + (acceptOther ? 1 : 0); ++i) {
            auto d = std::make_shared<TxDesc>();
            d->Tx = testBlock(100 + i)->Transactions()[0];
            out.push_back(d);
        }
        return out;
    }
    void RemoveTransaction(const std::shared_ptr<vornutil::Tx>&, bool redeemers) override {
        // Adds one only when redeemers is true, so the count also checks the flag the server
        // passes.
        removed += redeemers;
    }
    int processed = 0, removed = 0, orphans = 0;
    bool acceptOther = false;
    base::Error reject;
};

struct fakeNet : NetManager {
    void AddRebroadcastInventory(const wire::InvVect& iv, std::shared_ptr<const void>) override {
        rebroadcast.push_back(iv);
    }
    void AnnounceNewTransactions(const std::vector<std::shared_ptr<const TxDesc>>& t) override {
        // Stores the size of each announced list, so {3} means one call with three transactions,
        // not three calls.
        announced.push_back(t.size());
    }
    std::vector<wire::InvVect> rebroadcast;
    std::vector<size_t> announced;
};

std::string encode(const wire::MsgTx& tx) {
    base::BytesWriter w;
    EXPECT_FALSE(tx.Serialize(w));
    return std::string(w.Data().begin(), w.Data().end());
}

TEST(Submit, PoolAndTokenCheck) {
    fakeChain chain;
    fakeSlpIndex idx;
    chainhash::Hash gen;
    gen[0] = 1;
    chainhash::Hash prev;
    prev[0] = 2;
    // Makes output 1 of prev carry 100 units of a token. The spender below has no token message of
    // its own, so spending it burns them.
    idx.add(prev, slp::Message(
                      1, slp::Send{slp::TokenIDOf(slp::Message(1, slp::Genesis{}), gen), {100}}));

    wire::MsgTx spendsToken(1);  // a plain transaction burning a token output
    spendsToken.AddTxIn(wire::NewTxIn({prev, 1}, {}));
    spendsToken.AddTxOut(wire::NewTxOut(1000, wire::Script{0x51}));
    wire::MsgTx plain(1);
    plain.AddTxIn(wire::NewTxIn({chainhash::Hash{}, 7}, {}));
    plain.AddTxOut(wire::NewTxOut(1000, wire::Script{0x51}));

    // An empty pool hook leaves the default, which accepts the transaction. An expected processed
    // of 0 shows that the request was stopped before the pool.
    struct {
        const char* name;
        std::string bytes;
        bool skipCheck;
        std::function<void(fakePool&)> pool;
        grpc::StatusCode code;
        std::string msg;
        int processed;
        std::vector<size_t> announced;
    } cases[] = {
        {"truncated",
         encode(plain).substr(0, 20),
         false,
         {},
         grpc::INVALID_ARGUMENT,
         "unable to deserialize transaction",
         0,
         {}},
        {"trailing bytes are ignored", encode(plain) + "zz", false, {}, grpc::OK, "", 1, {1}},
        {"token check refuses",
         encode(spendsToken),
         false,
         {},
         grpc::ABORTED,
         "token burn from wrong token id",
         0,
         {}},
        {"check skipped", encode(spendsToken), true, {}, grpc::OK, "", 1, {1}},
        {"pool rejects",
         encode(plain),
         false,
         [](fakePool& p) { p.reject = base::Errorf("already have transaction {}", 1); },
         grpc::INVALID_ARGUMENT,
         "tx rejected: already have transaction 1",
         1,
         {}},
        {"orphans announced with it",
         encode(plain),
         false,
         [](fakePool& p) { p.orphans = 2; },
         grpc::OK,
         "",
         1,
         {3}},
        {"not first in the accepted list",
         encode(plain),
         false,
         [](fakePool& p) { p.acceptOther = true; },
         grpc::INTERNAL,
         fmt::format("transaction {} is not in accepted list", plain.TxHash()),
         1,
         {}},
    };
    for (const auto& c : cases) {
        fakePool pool;
        fakeNet net;
        // The hook must run before the request, and an empty std::function would throw if called.
        if (c.pool) c.pool(pool);
        GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.SlpIndex = &idx;
        cfg.TxMemPool = &pool;
        cfg.NetMgr = &net;
        auto s = NewGrpcServer(cfg);
        pb::SubmitTransactionRequest req;
        req.set_transaction(c.bytes);
        req.set_skip_slp_validity_check(c.skipCheck);
        pb::SubmitTransactionResponse resp;
        auto st = s->SubmitTransaction(CallContext{}, req, &resp);
        EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
        EXPECT_EQ(st.error_message(), c.msg) << c.name;
        EXPECT_EQ(pool.processed, c.processed) << c.name;
        EXPECT_EQ(net.announced, c.announced) << c.name;
        if (st.ok()) {
            // ASSERT stops the test here, because the lines below index the first element.
            ASSERT_EQ(net.rebroadcast.size(), 1u) << c.name;
            EXPECT_EQ(net.rebroadcast[0].Type, wire::InvTypeTx);
            EXPECT_EQ(resp.hash().size(), 32u);
            EXPECT_EQ(std::memcmp(resp.hash().data(), net.rebroadcast[0].Hash.data(), 32), 0);
        }
        // Removal is expected in just the one case where the pool accepted something other than
        // the submitted transaction.
        EXPECT_EQ(pool.removed, c.code == grpc::INTERNAL ? 1 : 0) << c.name;
    }
}

}  // namespace
}  // namespace vornrpc
