// What the sync manager needs of its neighbours: the server, through which it
// relays and announces, and the memory pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "mempool/mempool.h"
#include "mempool/orphan.h"
#include "peer/peer.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/invvect.h"

namespace netsync {

// Pool entries, in the order the pool accepted them.
using TxDescList = mempool::TxDescList;

// Implemented by the server. Every operation may be called from any task (the
// chain's notifications arrive on whichever task changed the chain) and must not
// wait for the sync manager.
class PeerNotifier {
  public:
    virtual ~PeerNotifier() = default;
    // Transactions newly accepted into the pool.
    virtual void AnnounceNewTransactions(const TxDescList& txns) = 0;
    // Relays one vector to every peer; data is what it names (for a block, the
    // wire::MsgBlock).
    virtual void RelayInventory(const wire::InvVect& invVect, std::shared_ptr<const void> data) = 0;
    // The transaction was included in a connected block.
    virtual void TransactionConfirmed(const vornutil::Tx& tx) = 0;
    // Peers that announced the block now have at least this height; the given
    // peer is the one that sent it.
    virtual void UpdatePeerHeights(const chainhash::Hash& latestBlkHash, int32_t latestHeight,
                                   const peer::PeerPtr& updateSource) = 0;
};

// The memory pool's operations the sync manager calls. Each is one locked step of
// the pool and may be called from any task.
class TxMemPool {
  public:
    virtual ~TxMemPool() = default;
    // A transaction from a peer: the entries accepted (the transaction's own first,
    // then the orphans it unlocked), none when it was filed as an orphan.
    virtual base::Result<TxDescList> ProcessTransaction(std::shared_ptr<vornutil::Tx> tx,
                                                        bool allowOrphan, bool rateLimit,
                                                        mempool::Tag tag) = 0;
    // True for a pool entry or an orphan.
    virtual bool HaveTransaction(const chainhash::Hash& hash) = 0;
    virtual void RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers) = 0;
    // Removes pool transactions, other than tx itself, that spend what tx spends.
    virtual void RemoveDoubleSpends(const vornutil::Tx& tx) = 0;
    virtual void RemoveOrphan(const vornutil::Tx& tx) = 0;
    // Admits the orphans that tx, just added or mined, unlocks.
    virtual TxDescList ProcessOrphans(const vornutil::Tx& tx) = 0;
    // Offers a transaction of a disconnected block again; only the error is used.
    virtual base::Error MaybeAcceptTransaction(std::shared_ptr<vornutil::Tx> tx, bool isNew,
                                               bool rateLimit) = 0;
};

}  // namespace netsync
