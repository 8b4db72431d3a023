// The server's components as the JSON-RPC server and the memory pool see them: the
// narrow interfaces of rpcadapters.h over the server's own tasks, pool and indexes.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "vornd/rpc/rpcadapters.h"
#include "vornd/server/server.h"

namespace vornd::server {

using vornd::rpc::rpcserverAddrIndex;
using vornd::rpc::rpcserverCfIndex;
using vornd::rpc::rpcserverConnManager;
using vornd::rpc::rpcserverPeers;
using vornd::rpc::rpcserverSyncManager;
using vornd::rpc::rpcserverTxIndex;
using vornd::rpc::rpcserverTxPool;
using vornd::rpc::txDescs;

// Peer operations through the peer handler's queries; each waits for its answer, or
// fails with "server is shutting down" once the handler has ended.
class rpcConnManager final : public rpcserverConnManager {
  public:
    explicit rpcConnManager(server* s);
    void AddRebroadcastInventory(const wire::InvVect& iv, std::any data) override;
    void BroadcastMessage(std::shared_ptr<wire::Message> msg) override;
    base::Error Connect(std::string_view addr, bool permanent) override;
    int32_t ConnectedCount() override;
    rpcserverPeers ConnectedPeers() override;
    base::Error DisconnectByAddr(std::string_view addr) override;
    base::Error DisconnectByID(int32_t id) override;
    std::pair<uint64_t, uint64_t> NetTotals() override;
    rpcserverPeers PersistentPeers() override;
    void RelayTransactions(const txDescs& txns) override;
    base::Error RemoveByAddr(std::string_view addr) override;
    base::Error RemoveByID(int32_t id) override;

  private:
    base::Error disconnect(std::function<bool(const serverPeer&)> cmp);
    base::Error remove(std::function<bool(const serverPeer&)> cmp);
    // Not owned, and dereferenced without a test: the server must be non-null and outlive this
    // adapter.
    server* server_;
};

// Answers sync questions from two sources: header lookup from the server's chain, everything else
// from the sync manager. Both pointers are borrowed.
class rpcSyncMgr final : public rpcserverSyncManager {
  public:
    rpcSyncMgr(server* s, netsync::SyncManager* sm);
    bool IsCurrent() override;
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>& locator,
                                                 const chainhash::Hash& hashStop) override;
    base::ChanPtr<std::monostate> Pause() override;
    base::Result<bool> SubmitBlock(std::shared_ptr<vornutil::Block> block,
                                   blockchain::BehaviorFlags flags) override;
    uint64_t SyncHeight() override;
    int32_t SyncPeerID() override;

  private:
    // Used for its chain member only, and read at call time, so the chain must be set before
    // LocateHeaders is called.
    server* server_;
    // Borrowed like server_; the sync manager has to live at least as long as the adapter.
    netsync::SyncManager* syncMgr_;
};

// Forwards to the shared pool. Two methods do more than forward: ProcessTransaction rebuilds the
// descriptor list in the interface's type, and LastUpdated turns a time point into seconds.
class rpcTxPool final : public rpcserverTxPool {
  public:
    explicit rpcTxPool(std::shared_ptr<mempool::TxPool> pool) : pool_(std::move(pool)) {}
    base::Result<txDescs> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx, bool allowOrphans,
                                             bool rateLimit, uint64_t tag) override;
    base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& hash) override;
    bool HaveTransaction(const chainhash::Hash& hash) override;
    std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) override;
    void RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) override;
    int64_t LastUpdated() override;
    int Count() override { return pool_->Count(); }
    // Keeps the pool's own list type, so no conversion or const cast is needed here, unlike in
    // ProcessTransaction.
    mempool::TxDescList TxDescs() override { return pool_->TxDescs(); }
    std::map<std::string, zoltjson::GetRawMempoolVerboseResult> RawMempoolVerbose() override {
        return pool_->RawMempoolVerbose();
    }

  private:
    // Shared ownership keeps the pool alive for as long as the adapter exists. The pointer must be
    // set, as each method dereferences it untested.
    std::shared_ptr<mempool::TxPool> pool_;
};

// Exposes a transaction index to the RPC side. It holds a share of the index, so the index
// outlives the adapter.
class rpcTxIndex final : public rpcserverTxIndex {
  public:
    explicit rpcTxIndex(std::shared_ptr<indexers::TxIndex> idx) : idx_(std::move(idx)) {}
    // There are two ways to come back without a region: an error in the Result, or a success
    // holding an empty optional. Callers have to check both before reading the region.
    base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& hash) override {
        return idx_->TxBlockRegion(hash);
    }

  private:
    std::shared_ptr<indexers::TxIndex> idx_;
};

// Joins the two halves of the address index for RPC: regions in stored blocks, read through a
// database transaction the caller supplies, and transactions that are still unconfirmed.
class rpcAddrIndex final : public rpcserverAddrIndex {
  public:
    explicit rpcAddrIndex(std::shared_ptr<indexers::AddrIndex> idx) : idx_(std::move(idx)) {}
    // The caller owns dbTx and must keep it open for the call. Errors from the index come back
    // unchanged.
    base::Result<regions> TxRegionsForAddress(database::Tx& dbTx, const vornutil::Address& addr,
                                              uint32_t numToSkip, uint32_t numRequested,
                                              bool reverse) override;
    // Needs no database transaction. It sees what poolAddrIndex has added and not yet removed,
    // provided both adapters were given the same index.
    std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& addr) override {
        return idx_->UnconfirmedTxnsForAddress(addr);
    }

  private:
    std::shared_ptr<indexers::AddrIndex> idx_;
};

// The server's own cfIndex may be null, which servesFilters tests for, but this class dereferences
// its pointer untested. Create it only when the index exists.
class rpcCfIndex final : public rpcserverCfIndex {
  public:
    explicit rpcCfIndex(std::shared_ptr<indexers::CfIndex> idx) : idx_(std::move(idx)) {}
    // Success can still carry an empty byte string. The peer handlers in servercfilter.cpp treat
    // empty data from the index as not available, and callers here need the same check.
    base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& hash,
                                                wire::FilterType type) override {
        return idx_->FilterByBlockHash(hash, type);
    }
    // Takes the same key as FilterByBlockHash but yields the filter header, the value that
    // OnGetCFHeaders sends as PrevFilterHeader.
    base::Result<base::Bytes> FilterHeaderByBlockHash(const chainhash::Hash& hash,
                                                      wire::FilterType type) override {
        return idx_->FilterHeaderByBlockHash(hash, type);
    }

  private:
    // A share of the index, taken by value in the constructor and moved in, which avoids one more
    // reference count change.
    std::shared_ptr<indexers::CfIndex> idx_;
};

// The address index's unconfirmed half as the pool drives it.
class poolAddrIndex final : public mempool::UnconfirmedAddrIndex {
  public:
    // Holds the same kind of index as rpcAddrIndex. Give both the same object, or RPC lookups will
    // not see the pool's additions.
    explicit poolAddrIndex(std::shared_ptr<indexers::AddrIndex> idx) : idx_(std::move(idx)) {}
    void AddUnconfirmedTx(const std::shared_ptr<vornutil::Tx>& tx,
                          const blockchain::UtxoViewpoint& view) override {
        idx_->AddUnconfirmedTx(tx, view);
    }
    // Removal goes by hash alone, so the pool needs neither the transaction nor its view at this
    // point.
    void RemoveUnconfirmedTx(const chainhash::Hash& hash) override {
        idx_->RemoveUnconfirmedTx(hash);
    }

  private:
    std::shared_ptr<indexers::AddrIndex> idx_;
};

}  // namespace vornd::server
