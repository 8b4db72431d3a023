/*
 * Carries calls made through the narrow RPC interfaces over to the server, its sync manager,
 * transaction pool and address index. Peer listing, connecting, disconnecting and removing go
 * through server_->askQuery: a message holding a reply channel is sent, and the caller blocks
 * until the answer arrives or the handler is gone. The remaining calls go straight to the
 * component that owns the data. What the adapters add is mostly conversion, of list types, result
 * types and time units, with errors passed through unchanged. They keep no state of their own
 * beyond pointers to those components.
 */
#include "vornd/server/serveradapters.h"

#include "base/select.h"

namespace vornd::server {

using vornd::rpc::rpcserverAddrIndex;
using vornd::rpc::rpcserverPeers;
using vornd::rpc::txDescs;

namespace {

// Built once on first use and shared afterwards; initialization of a function-local static is
// thread-safe, so concurrent RPC calls may arrive here together.
const base::Error& errShuttingDown() {
    static const base::Error e = base::Errorf("server is shutting down");
    return e;
}

// A vector does not convert to a vector of another element type, so the pointers are converted one
// at a time, in the same order.
rpcserverPeers toRPCPeers(const std::vector<serverPeerPtr>& sps) {
    rpcserverPeers out;
    out.reserve(sps.size());
    for (const auto& sp : sps) out.push_back(sp);
    return out;
}

}  // namespace

rpcConnManager::rpcConnManager(server* s) : server_(s) {}

void rpcConnManager::AddRebroadcastInventory(const wire::InvVect& iv, std::any data) {
    server_->AddRebroadcastInventory(iv, std::move(data));
}

void rpcConnManager::BroadcastMessage(std::shared_ptr<wire::Message> msg) {
    server_->BroadcastMessage(std::move(msg));
}

// Two kinds of failure share the return type: an error the handler sent back, and the shutdown
// error that value_or puts in when no answer came.
base::Error rpcConnManager::Connect(std::string_view addr, bool permanent) {
    auto reply = base::MakeChan<base::Error>(1);
    // The same channel goes into the message and to askQuery: the handler answers on the one the
    // caller is waiting on. The address is copied into a string because the message must not
    // depend on the caller's view.
    return server_->askQuery(connectNodeMsg{std::string(addr), permanent, reply}, reply)
        .value_or(errShuttingDown());
}

int32_t rpcConnManager::ConnectedCount() { return server_->ConnectedCount(); }

// A handler that has ended yields an empty list here, not an error, so the caller cannot tell
// shutdown from having no peers.
rpcserverPeers rpcConnManager::ConnectedPeers() {
    auto reply = base::MakeChan<std::vector<serverPeerPtr>>(1);
    return toRPCPeers(
        server_->askQuery(getPeersMsg{reply}, reply).value_or(std::vector<serverPeerPtr>{}));
}

rpcserverPeers rpcConnManager::PersistentPeers() {
    auto reply = base::MakeChan<std::vector<serverPeerPtr>>(1);
    return toRPCPeers(
        server_->askQuery(getAddedNodesMsg{reply}, reply).value_or(std::vector<serverPeerPtr>{}));
}

// The predicate travels inside the message and picks the peer, so the ByAddr and ByID forms share
// one query. It must own whatever it compares against.
base::Error rpcConnManager::disconnect(std::function<bool(const serverPeer&)> cmp) {
    auto reply = base::MakeChan<base::Error>(1);
    return server_->askQuery(disconnectNodeMsg{std::move(cmp), reply}, reply)
        .value_or(errShuttingDown());
}

// Works as disconnect does but sends removeNodeMsg, so the handler can treat the two requests
// differently.
base::Error rpcConnManager::remove(std::function<bool(const serverPeer&)> cmp) {
    auto reply = base::MakeChan<base::Error>(1);
    return server_->askQuery(removeNodeMsg{std::move(cmp), reply}, reply)
        .value_or(errShuttingDown());
}

base::Error rpcConnManager::DisconnectByAddr(std::string_view addr) {
    // Captures its own copy of the text, since the string_view may refer to a buffer that is gone
    // when the predicate runs. The match is exact string equality, so another spelling of the same
    // endpoint does not match.
    return disconnect(
        [a = std::string(addr)](const serverPeer& sp) { return sp.Peer->Addr() == a; });
}

base::Error rpcConnManager::DisconnectByID(int32_t id) {
    return disconnect([id](const serverPeer& sp) { return sp.Peer->ID() == id; });
}

base::Error rpcConnManager::RemoveByAddr(std::string_view addr) {
    return remove([a = std::string(addr)](const serverPeer& sp) { return sp.Peer->Addr() == a; });
}

base::Error rpcConnManager::RemoveByID(int32_t id) {
    return remove([id](const serverPeer& sp) { return sp.Peer->ID() == id; });
}

std::pair<uint64_t, uint64_t> rpcConnManager::NetTotals() { return server_->NetTotals(); }

void rpcConnManager::RelayTransactions(const txDescs& txns) {
    // The pool's and the sync manager's list types differ, so a new list is built from the range.
    server_->relayTransactions(netsync::TxDescList(txns.begin(), txns.end()));
}

rpcSyncMgr::rpcSyncMgr(server* s, netsync::SyncManager* sm) : server_(s), syncMgr_(sm) {}

bool rpcSyncMgr::IsCurrent() { return syncMgr_->IsCurrent(); }

std::vector<wire::BlockHeader> rpcSyncMgr::LocateHeaders(
    const std::vector<chainhash::Hash>& locator, const chainhash::Hash& hashStop) {
    // The one call here answered by the chain through server_; the others in this class use
    // syncMgr_.
    return server_->chain->LocateHeaders(locator, hashStop);
}

base::ChanPtr<std::monostate> rpcSyncMgr::Pause() { return syncMgr_->Pause(); }

base::Result<bool> rpcSyncMgr::SubmitBlock(std::shared_ptr<vornutil::Block> block,
                                           blockchain::BehaviorFlags flags) {
    return syncMgr_->ProcessBlock(std::move(block), flags);
}

uint64_t rpcSyncMgr::SyncHeight() { return syncMgr_->SyncHeight(); }

int32_t rpcSyncMgr::SyncPeerID() { return syncMgr_->SyncPeerID(); }

// Returns the pool's descriptors in the pool's order. The const_pointer_cast shares ownership with
// the original pointer instead of copying, so a write through a returned descriptor would change
// the pool's own object.
base::Result<txDescs> rpcTxPool::ProcessTransaction(std::shared_ptr<vornutil::Tx> tx,
                                                    bool allowOrphans, bool rateLimit,
                                                    uint64_t tag) {
    auto r = pool_->ProcessTransaction(tx, allowOrphans, rateLimit, tag);
    if (!r) return std::unexpected(r.error());
    txDescs out;
    out.reserve(r->size());
    // Pool entries never change once inserted.
    for (const auto& d : *r) out.push_back(std::const_pointer_cast<mempool::TxDesc>(d));
    return out;
}

base::Result<std::shared_ptr<vornutil::Tx>> rpcTxPool::FetchTransaction(
    const chainhash::Hash& hash) {
    return pool_->FetchTransaction(hash);
}

bool rpcTxPool::HaveTransaction(const chainhash::Hash& hash) {
    return pool_->HaveTransaction(hash);
}

std::shared_ptr<vornutil::Tx> rpcTxPool::CheckSpend(const wire::OutPoint& op) {
    return pool_->CheckSpend(op);
}

void rpcTxPool::RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) {
    pool_->RemoveTransaction(tx, removeRedeemers);
}

// Whole seconds since the clock's epoch; the cast truncates, so 12.9 s is reported as 12.
int64_t rpcTxPool::LastUpdated() {
    return std::chrono::duration_cast<std::chrono::seconds>(pool_->LastUpdated().time_since_epoch())
        .count();
}

base::Result<rpcserverAddrIndex::regions> rpcAddrIndex::TxRegionsForAddress(
    database::Tx& dbTx, const vornutil::Address& addr, uint32_t numToSkip, uint32_t numRequested,
    bool reverse) {
    auto r = idx_->TxRegionsForAddress(dbTx, addr, numToSkip, numRequested, reverse);
    if (!r) return std::unexpected(r.error());
    // The region list is moved out of the local result to avoid a copy; the skipped count is a
    // separate member and is unaffected by the move.
    return regions{std::move(r->regions), r->skipped};
}

}  // namespace vornd::server
