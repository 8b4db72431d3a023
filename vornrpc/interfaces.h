// What the gRPC service reads of the node's components. The node hands adapters over
// its chain, pool, indexes and server; tests hand fakes. Each operation keeps the
// contract of the component it stands for, and may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "blockchain/chain.h"
#include "blockchain/mediantime.h"
#include "blockchain/notifications.h"
#include "blockchain/slpgraphsearch/slpgraphsearch.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "database/interface.h"
#include "mempool/mempool.h"
#include "vornutil/address.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/blockheader.h"
#include "wire/invvect.h"

namespace vornrpc {

// One pool entry as the pool hands it out.
using TxDesc = mempool::TxDesc;

// The node server's relay operations.
class NetManager {
  public:
    virtual ~NetManager() = default;
    virtual void AddRebroadcastInventory(const wire::InvVect& iv,
                                         std::shared_ptr<const void> data) = 0;
    virtual void AnnounceNewTransactions(
        const std::vector<std::shared_ptr<const TxDesc>>& txns) = 0;
};

// One output a block spent, as its spend journal keeps it.
struct SpentTxOut {
    int64_t Amount = 0;
    base::Bytes PkScript;  // with any CashTokens prefix
};

// The chain's queries. Lookups by height are of the main chain.
class Chain {
  public:
    virtual ~Chain() = default;
    virtual void Subscribe(blockchain::NotificationCallback callback) = 0;
    virtual std::shared_ptr<const blockchain::BestState> BestSnapshot() = 0;
    virtual bool MainChainHasBlock(const chainhash::Hash& hash) = 0;
    // With its height set.
    virtual base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(
        const chainhash::Hash& hash) = 0;
    virtual base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t height) = 0;
    virtual base::Result<chainhash::Hash> BlockHashByHeight(int32_t height) = 0;
    // The main-chain height of a block; an error off the main chain.
    virtual base::Result<int32_t> BlockHeightByHash(const chainhash::Hash& hash) = 0;
    virtual base::Result<wire::BlockHeader> HeaderByHeight(int32_t height) = 0;
    virtual base::Result<wire::BlockHeader> HeaderByHash(const chainhash::Hash& hash) = 0;
    virtual base::Result<std::chrono::sys_seconds> MedianTimeByHash(
        const chainhash::Hash& hash) = 0;
    // The headers after the locator's first main-chain block, up to stop, at most 2000.
    virtual std::vector<wire::BlockHeader> LocateHeaders(
        const std::vector<chainhash::Hash>& locator, const chainhash::Hash& stop) = 0;
    // One entry per input of every transaction but the coinbase, in block order.
    virtual base::Result<std::vector<SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) = 0;
    // The unspent-output set's entry of an outpoint; null when there is none.
    virtual base::Result<blockchain::UtxoEntryRef> FetchUtxoEntry(const wire::OutPoint& op) = 0;
    // The entries of the transaction's inputs and outputs.
    virtual base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) = 0;
};

class TxPool {
  public:
    virtual ~TxPool() = default;
    // The accepted entries: the transaction first, then the orphans it made acceptable.
    virtual base::Result<std::vector<std::shared_ptr<const TxDesc>>> ProcessTransaction(
        std::shared_ptr<vornutil::Tx> tx, bool allowOrphan, bool rateLimit, uint64_t tag) = 0;
    virtual void RemoveTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                   bool removeRedeemers) = 0;
    virtual int Count() = 0;
    virtual std::vector<std::shared_ptr<const TxDesc>> TxDescs() = 0;
    // The entries as the block template sees them.
    virtual std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() = 0;
    virtual base::Result<std::shared_ptr<const TxDesc>> FetchTxDesc(const chainhash::Hash& h) = 0;
    virtual base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& h) = 0;
    // In the pool or among its orphans.
    virtual bool HaveTransaction(const chainhash::Hash& h) = 0;
    // The pool transaction spending the outpoint, or null.
    virtual std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) = 0;
    // The outputs the transaction spends, from the chain and the pool.
    virtual base::Result<blockchain::UtxoViewpoint> FetchInputUtxos(const vornutil::Tx& tx) = 0;
    // The chain's view of the transaction's inputs and outputs, with pool outputs at
    // height 2147483647 and outputs that pool transactions spend marked spent.
    virtual base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) = 0;
};

class TxIndex {
  public:
    virtual ~TxIndex() = default;
    // Where a confirmed transaction is stored; none when the index does not hold it.
    virtual base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& hash) = 0;
    // The stored bytes, read in one read-only database transaction.
    virtual base::Result<base::Bytes> FetchBlockRegion(const database::BlockRegion& region) = 0;
};

class AddrIndex {
  public:
    virtual ~AddrIndex() = default;
    // Up to count of the address's confirmed transactions, newest first, after skipping
    // skip, all read in one read-only database transaction.
    virtual base::Result<std::vector<database::BlockRegion>> TxRegionsForAddress(
        const vornutil::Address& addr, uint32_t skip, uint32_t count) = 0;
    // The stored bytes of each region, in the order given.
    virtual base::Result<std::vector<base::Bytes>> FetchBlockRegions(
        std::span<const database::BlockRegion> regions) = 0;
    // The pool transactions filed under the address, in no particular order.
    virtual std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& addr) = 0;
};

class CfIndex {
  public:
    virtual ~CfIndex() = default;
    // The stored filter of the type for a block; empty when the index holds none.
    virtual base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& hash,
                                                        uint8_t filterType) = 0;
};

// The token index's entry of one valid token transaction.
struct SlpTxEntry {
    uint32_t TokenID = 0;         // the index's number of the token
    chainhash::Hash TokenIDHash;  // the token id, in token-message byte order
    uint16_t SlpVersionType = 0;  // the token type
    base::Bytes SlpOpReturn;      // the locking script of output 0
};

// The token index's record of one token.
struct TokenMetadata {
    uint32_t TokenID = 0;
    uint16_t SlpVersion = 0;
    std::optional<chainhash::Hash> NftGroupID;     // an NFT1 child's group token id
    std::optional<chainhash::Hash> MintBatonHash;  // the transaction holding the baton
    uint32_t MintBatonVout = 0;
};

class SlpIndex {
  public:
    virtual ~SlpIndex() = default;
    // The entry of a transaction, read in one read-only database transaction; an error
    // when the transaction is no valid token transaction.
    virtual base::Result<SlpTxEntry> GetSlpIndexEntry(const chainhash::Hash& txHash) = 0;
    // The record of the entry's token.
    virtual base::Result<TokenMetadata> GetTokenMetadata(const SlpTxEntry& entry) = 0;
    // Whether the token graph search is kept.
    virtual bool GraphSearchEnabled() const = 0;
    // The graph search database; an error while it is not loaded or not ready.
    virtual base::Result<std::shared_ptr<slpgraphsearch::Db>> GetGraphSearchDb() = 0;
};

}  // namespace vornrpc
