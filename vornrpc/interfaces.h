// What the gRPC service reads of the node's components. The node hands adapters over
// its chain, pool, indexes and server; tests hand fakes. Each operation keeps the
// contract of the component it stands for, and may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "blockchain/chain.h"
#include "blockchain/mediantime.h"
#include "blockchain/notifications.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "database/interface.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/invvect.h"

namespace vornrpc {

// One pool entry as the pool hands it out.
struct TxDesc {
    std::shared_ptr<vornutil::Tx> Tx;
    std::chrono::system_clock::time_point Added;
    int32_t Height = 0;  // best height when the pool accepted it
    int64_t Fee = 0;     // satoshi
    int64_t FeePerKB = 0;
    double StartingPriority = 0;
};

// The node server's relay operations.
class NetManager {
  public:
    virtual ~NetManager() = default;
    virtual void AddRebroadcastInventory(const wire::InvVect& iv, std::shared_ptr<void> data) = 0;
    virtual void AnnounceNewTransactions(
        const std::vector<std::shared_ptr<const TxDesc>>& txns) = 0;
};

// The chain's queries.
class Chain {
  public:
    virtual ~Chain() = default;
    virtual void Subscribe(blockchain::NotificationCallback callback) = 0;
    virtual std::shared_ptr<const blockchain::BestState> BestSnapshot() = 0;
};

class TxPool {
  public:
    virtual ~TxPool() = default;
};

class TxIndex {
  public:
    virtual ~TxIndex() = default;
};

class AddrIndex {
  public:
    virtual ~AddrIndex() = default;
};

class CfIndex {
  public:
    virtual ~CfIndex() = default;
};

// The token index's entry of one valid token transaction.
struct SlpTxEntry {
    uint32_t TokenID = 0;         // the index's number of the token
    chainhash::Hash TokenIDHash;  // the token id, in token-message byte order
    uint16_t SlpVersionType = 0;  // the token type
    base::Bytes SlpOpReturn;      // the locking script of output 0
};

class SlpIndex {
  public:
    virtual ~SlpIndex() = default;
    // The entry of a transaction, read in one read-only database transaction; an error
    // when the transaction is no valid token transaction.
    virtual base::Result<SlpTxEntry> GetSlpIndexEntry(const chainhash::Hash& txHash) = 0;
    // Whether the token graph search is kept.
    virtual bool GraphSearchEnabled() const = 0;
};

}  // namespace vornrpc
