// Fakes of the server's adapters and a call helper for the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vornd/rpc/rpcserver.h"

namespace vornd::rpc {

// The reply's "result" or "error" member as JSON text.
inline std::string callServer(rpcServer& srv, std::string_view method, std::string_view params) {
    // Created on the first call and shared by the later ones.
    static const closeChan closed = newCloseChan();
    // params is pasted in as it is, so it must be JSON text such as ["00"]. The doubled braces are
    // how fmt writes a literal brace.
    auto body =
        fmt::format(R"({{"jsonrpc":"1.0","id":1,"method":"{}","params":{}}})", method, params);
    std::string reply = srv.jsonRPCReply(body, true, closed);
    const std::string okTail = R"(,"error":null,"id":1})";
    const std::string errHead = R"({"jsonrpc":"1.0","result":null,"error":)";
    const std::string resHead = R"({"jsonrpc":"1.0","result":)";
    // The error form is tested first because its head also begins with resHead. The 8 cut off at
    // the end is the length of ,"id":1}. A null result with a null error matches here as well and
    // yields "null", the same text the second branch would give.
    if (reply.starts_with(errHead) && reply.ends_with(R"(,"id":1})"))
        return reply.substr(errHead.size(), reply.size() - errHead.size() - 8);
    if (reply.ends_with(okTail) && reply.starts_with(resHead))
        return reply.substr(resHead.size(), reply.size() - resHead.size() - okTail.size());
    // A reply of neither shape fails the test and shows its text; the empty return lets the
    // caller's own comparison go on.
    ADD_FAILURE() << reply;
    return "";
}

// The message is inserted without escaping, so quotes in it must already be written as \" by the
// caller.
inline std::string err(int code, std::string_view msg) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, msg);
}

// A pool that answers what the test tells it to.
struct fakePool final : rpcserverTxPool {
    base::Result<txDescs> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx, bool allowOrphans,
                                             bool rateLimit, uint64_t tag) override {
        // These checks pin the arguments a handler passes: no orphans, no rate limit and tag 0.
        EXPECT_FALSE(allowOrphans);
        EXPECT_FALSE(rateLimit);
        EXPECT_EQ(tag, 0u);
        // A set refusal wins over acceptOther, so a test that sets both sees the error.
        if (refuse) return base::Fail(refuse);
        auto d = std::make_shared<mempool::TxDesc>();
        // acceptOther replaces the submitted transaction in the answer, which lets a test produce
        // an accepted list that starts with the wrong one.
        d->Tx = acceptOther ? acceptOther : tx;
        return txDescs{d};
    }
    base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& h) override {
        // Looks in txs alone, so a hash held just in orphans is reported as present by
        // HaveTransaction() and still cannot be fetched.
        if (auto it = txs.find(h); it != txs.end()) return it->second;
        return base::Fail(base::New("transaction is not in the pool"));
    }
    bool HaveTransaction(const chainhash::Hash& h) override {
        return txs.contains(h) || orphans.contains(h);
    }
    std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint&) override { return nullptr; }
    void RemoveTransaction(const vornutil::Tx& tx, bool redeemers) override {
        // Records the hash and leaves txs, orphans and descs as they are.
        removed.push_back(tx.Hash());
        EXPECT_TRUE(redeemers);
    }
    // A fixed time, so tests can compare against it exactly.
    int64_t LastUpdated() override { return 1234; }
    // Counts descs and not txs. The two are filled separately, so a test that needs fetching and
    // counting to agree must set both.
    int Count() override { return int(descs.size()); }
    mempool::TxDescList TxDescs() override { return descs; }
    std::map<std::string, zoltjson::GetRawMempoolVerboseResult> RawMempoolVerbose() override {
        return verbose;
    }

    base::Error refuse;
    std::shared_ptr<vornutil::Tx> acceptOther;
    std::unordered_map<chainhash::Hash, std::shared_ptr<vornutil::Tx>> txs;
    std::unordered_set<chainhash::Hash> orphans;
    std::vector<chainhash::Hash> removed;
    mempool::TxDescList descs;
    std::map<std::string, zoltjson::GetRawMempoolVerboseResult> verbose;
};

// Records relays and rebroadcasts; everything else is unused here.
struct fakeConnMgr final : rpcserverConnManager {
    // Keeps the inventory vector and ignores the data that comes with it.
    void AddRebroadcastInventory(const wire::InvVect& iv, std::any) override {
        rebroadcast.push_back(iv);
    }
    void BroadcastMessage(std::shared_ptr<wire::Message>) override {}
    base::Error Connect(std::string_view, bool) override { return {}; }
    int32_t ConnectedCount() override { return 0; }
    rpcserverPeers ConnectedPeers() override { return {}; }
    base::Error DisconnectByAddr(std::string_view) override { return {}; }
    base::Error DisconnectByID(int32_t) override { return {}; }
    std::pair<uint64_t, uint64_t> NetTotals() override { return {}; }
    rpcserverPeers PersistentPeers() override { return {}; }
    // Adds the number of transactions, so one call with three of them counts as 3.
    void RelayTransactions(const txDescs& txns) override { relayed += txns.size(); }
    base::Error RemoveByAddr(std::string_view) override { return {}; }
    base::Error RemoveByID(int32_t) override { return {}; }

    size_t relayed = 0;
    std::vector<wire::InvVect> rebroadcast;
};

// Block submissions are recorded and header lookups can be scripted; the other methods give fixed
// or preset answers.
struct fakeSyncMgr final : rpcserverSyncManager {
    bool IsCurrent() override { return true; }
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>& locator,
                                                 const chainhash::Hash& stop) override {
        // Calling an empty std::function would throw, so an unset locate answers with no headers.
        return locate ? locate(locator, stop) : std::vector<wire::BlockHeader>{};
    }
    base::ChanPtr<std::monostate> Pause() override { return base::MakeChan<std::monostate>(0); }
    base::Result<bool> SubmitBlock(std::shared_ptr<vornutil::Block> b,
                                   blockchain::BehaviorFlags f) override {
        EXPECT_EQ(f, blockchain::BFNone);
        // Recorded before the refusal is looked at, so refused blocks appear in the list too.
        submitted.push_back(b->Hash());
        if (refuse) return base::Fail(refuse);
        return true;  // an orphan, and still "accepted"
    }
    uint64_t SyncHeight() override { return syncHeight; }
    int32_t SyncPeerID() override { return 0; }

    base::Error refuse;
    std::vector<chainhash::Hash> submitted;
    uint64_t syncHeight = 0;
    std::function<std::vector<wire::BlockHeader>(const std::vector<chainhash::Hash>&,
                                                 const chainhash::Hash&)>
        locate;
};

}  // namespace vornd::rpc
