// The narrow interfaces through which the JSON-RPC handlers reach the node's peers,
// its sync manager, the memory pool and the optional indexes. The node server
// implements them over its own tasks and records; tests use fakes.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "blockchain/chain.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "mempool/mempool.h"
#include "vornutil/address.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/blockheader.h"
#include "wire/invvect.h"
#include "wire/message.h"
#include "wire/msgcfilter.h"
#include "wire/msgtx.h"

namespace peer {
class Peer;
}

namespace vornd::rpc {

// A connected peer as the handlers see it.
class rpcserverPeer {
  public:
    virtual ~rpcserverPeer() = default;
    virtual uint32_t BanScore() const = 0;
    // Satoshi per kilobyte, read atomically.
    virtual int64_t FeeFilter() const = 0;
    virtual bool IsTxRelayDisabled() const = 0;
    virtual bool IsWhitelisted() const = 0;
    // Null for a missing record.
    virtual peer::Peer* ToPeer() const = 0;
};

using rpcserverPeers = std::vector<std::shared_ptr<rpcserverPeer>>;
using txDescs = std::vector<std::shared_ptr<mempool::TxDesc>>;

// The peer server's operations. Each call waits for the owning task's answer; the
// errors are the peer server's texts ("peer not found", "max peers reached").
class rpcserverConnManager {
  public:
    virtual ~rpcserverConnManager() = default;
    // Nothing once the node is shutting down.
    virtual void AddRebroadcastInventory(const wire::InvVect& iv, std::any data) = 0;
    virtual void BroadcastMessage(std::shared_ptr<wire::Message> msg) = 0;
    virtual base::Error Connect(std::string_view addr, bool permanent) = 0;
    virtual int32_t ConnectedCount() = 0;
    virtual rpcserverPeers ConnectedPeers() = 0;
    virtual base::Error DisconnectByAddr(std::string_view addr) = 0;
    virtual base::Error DisconnectByID(int32_t id) = 0;
    // Bytes received and sent by all peers since start.
    virtual std::pair<uint64_t, uint64_t> NetTotals() = 0;
    virtual rpcserverPeers PersistentPeers() = 0;
    virtual void RelayTransactions(const txDescs& txns) = 0;
    virtual base::Error RemoveByAddr(std::string_view addr) = 0;
    virtual base::Error RemoveByID(int32_t id) = 0;
};

// The sync manager's operations.
class rpcserverSyncManager {
  public:
    virtual ~rpcserverSyncManager() = default;
    virtual bool IsCurrent() = 0;
    virtual std::vector<wire::BlockHeader> LocateHeaders(
        const std::vector<chainhash::Hash>& locator, const chainhash::Hash& hashStop) = 0;
    // The sync manager processes nothing until the returned signal is closed.
    virtual base::ChanPtr<std::monostate> Pause() = 0;
    // Whether the block became an orphan, or the chain's error.
    virtual base::Result<bool> SubmitBlock(std::shared_ptr<vornutil::Block> block,
                                           blockchain::BehaviorFlags flags) = 0;
    // 0 without a sync peer.
    virtual uint64_t SyncHeight() = 0;
    virtual int32_t SyncPeerID() = 0;
};

// What the handlers use of the memory pool. Every call takes the pool's lock.
class rpcserverTxPool {
  public:
    virtual ~rpcserverTxPool() = default;
    // The accepted entries, the transaction's own first; a RuleError wrapping the
    // pool's or the chain's rule error on refusal.
    virtual base::Result<txDescs> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx,
                                                     bool allowOrphans, bool rateLimit,
                                                     uint64_t tag) = 0;
    // From the main pool (orphans excluded); "transaction is not in the pool".
    virtual base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& hash) = 0;
    // Main pool or orphan pool.
    virtual bool HaveTransaction(const chainhash::Hash& hash) = 0;
    // The pool transaction spending the outpoint, or null.
    virtual std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) = 0;
    // Removes the transaction and, with removeRedeemers, every pool transaction
    // spending its outputs.
    virtual void RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) = 0;
    // Seconds since 1970 of the pool's last change; read without the lock.
    virtual int64_t LastUpdated() = 0;
    // Main-pool entries, orphans excluded.
    virtual int Count() = 0;
    virtual mempool::TxDescList TxDescs() = 0;
    // Keyed by transaction id text.
    virtual std::map<std::string, zoltjson::GetRawMempoolVerboseResult> RawMempoolVerbose() = 0;
};

// The transaction index.
class rpcserverTxIndex {
  public:
    virtual ~rpcserverTxIndex() = default;
    // The region of a confirmed transaction; none when the index has no entry.
    virtual base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& hash) = 0;
};

// The address index.
class rpcserverAddrIndex {
  public:
    virtual ~rpcserverAddrIndex() = default;
    struct regions {
        std::vector<database::BlockRegion> Regions;
        uint32_t Skipped = 0;
    };
    // The address's confirmed transactions in index order (newest first with reverse).
    virtual base::Result<regions> TxRegionsForAddress(database::Tx& dbTx,
                                                      const vornutil::Address& addr,
                                                      uint32_t numToSkip, uint32_t numRequested,
                                                      bool reverse) = 0;
    // The pool's transactions that involve the address, in no defined order.
    virtual std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& addr) = 0;
};

// The compact-filter index. A block it does not hold gives an empty entry.
class rpcserverCfIndex {
  public:
    virtual ~rpcserverCfIndex() = default;
    virtual base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& hash,
                                                        wire::FilterType type) = 0;
    virtual base::Result<base::Bytes> FilterHeaderByBlockHash(const chainhash::Hash& hash,
                                                              wire::FilterType type) = 0;
};

}  // namespace vornd::rpc
