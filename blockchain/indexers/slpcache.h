// The token index's records and the in-memory cache of them: token transaction
// entries by transaction hash and token metadata by token ID, each in a size-limited
// LRU cache, plus the entries of token transactions in the memory pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"
#include "base/lru.h"
#include "chaincfg/chainhash/chainhash.h"

namespace vornutil {
class Tx;
}

namespace indexers {

// One token transaction the index judged valid. TokenID is the token's number in the
// index, 0 for an entry of a pool transaction.
struct SlpTxEntry {
    uint32_t TokenID = 0;
    chainhash::Hash TokenIDHash;  // as the token messages carry it
    uint16_t SlpVersionType = 0;
    base::Bytes SlpOpReturn;  // the locking script of output 0

    friend bool operator==(const SlpTxEntry&, const SlpTxEntry&) = default;
};

// One token: where its mint baton is and, for an NFT1 child, its group.
struct TokenMetadata {
    chainhash::Hash TokenID;
    uint16_t SlpVersion = 0;
    std::optional<chainhash::Hash> NftGroupID;
    std::optional<chainhash::Hash> MintBatonHash;
    uint32_t MintBatonVout = 0;  // 0 without a baton

    friend bool operator==(const TokenMetadata&, const TokenMetadata&) = default;
};

// The metadata of a token without group or baton.
inline TokenMetadata PlainTokenMetadata(const chainhash::Hash& tokenID, uint16_t type) {
    return TokenMetadata{tokenID, type, std::nullopt, std::nullopt, 0};
}

// Every operation may run from any task. Records go in and come out as copies,
// except the pool entries that GetMempoolItem and ForEachMempoolItem show, which are
// immutable and shared.
class SlpCache {
  public:
    // Each LRU cache, and the pool map, hold at most maxEntries items; 0 fails with
    // "slp cache size must be at least 1".
    static base::Result<std::unique_ptr<SlpCache>> New(size_t maxEntries);

    SlpCache(const SlpCache&) = delete;
    SlpCache& operator=(const SlpCache&) = delete;

    void AddSlpTxEntry(const chainhash::Hash& txHash, const SlpTxEntry& entry);
    void AddSlpTxEntry(const chainhash::Hash& txHash, SlpTxEntry&& entry);
    // Drops confirmed entries, as when their block is disconnected; pool entries stay.
    void RemoveSlpTxEntries(std::span<const chainhash::Hash> txHashes);

    // Keeps the entry of a pool transaction, unless GetSlpTxEntry already finds the
    // hash. When the pool map is full its oldest entry goes, so transactions that
    // leave the pool unnoticed cannot grow it without bound.
    void AddMempoolSlpTxEntry(const chainhash::Hash& txHash, const SlpTxEntry& entry);
    // Pool entries first, then confirmed ones.
    std::optional<SlpTxEntry> GetSlpTxEntry(const chainhash::Hash& txHash) const;

    void AddTempTokenMetadata(const TokenMetadata& md);
    std::optional<TokenMetadata> GetTokenMetadata(const chainhash::Hash& tokenID) const;
    void RemoveTokenMetadata(const chainhash::Hash& tokenID);

    // Drops the transactions' pool entries; their confirmed entries stay.
    void RemoveMempoolSlpTxItems(std::span<const std::shared_ptr<vornutil::Tx>> txs);
    void RemoveMempoolSlpTxHashes(std::span<const chainhash::Hash> txHashes);
    std::shared_ptr<const SlpTxEntry> GetMempoolItem(const chainhash::Hash& txHash) const;
    size_t MempoolSize() const;
    // Calls fn for every pool entry, in no fixed order, under the pool map's read
    // lock: fn must not add or remove pool entries. The first error ends the walk.
    base::Error ForEachMempoolItem(
        const std::function<base::Error(const chainhash::Hash&, const SlpTxEntry&)>& fn) const;

    size_t MaxEntries() const { return maxEntries_; }

  private:
    using EntryLRU = base::LRU<chainhash::Hash, SlpTxEntry, chainhash::Hasher>;
    using MetadataLRU = base::LRU<chainhash::Hash, TokenMetadata, chainhash::Hasher>;
    struct poolItem {
        std::shared_ptr<const SlpTxEntry> entry;
        std::list<chainhash::Hash>::iterator age;
    };

    SlpCache(size_t maxEntries, std::unique_ptr<EntryLRU> entries,
             std::unique_ptr<MetadataLRU> metadata);
    void removePoolLocked(const chainhash::Hash& txHash);

    mutable std::shared_mutex mu_;  // guards the pool map and its age list
    const size_t maxEntries_;
    std::unordered_map<chainhash::Hash, poolItem, chainhash::Hasher> mempoolSlpTxEntries_;
    std::list<chainhash::Hash> poolAge_;  // oldest first
    std::unique_ptr<EntryLRU> slpTxEntries_;
    std::unique_ptr<MetadataLRU> tokenMetadata_;
};

// "slp cache size must be at least 1".
extern const base::Error ErrSlpCacheSize;

// The cache the node's start-up builds for the token index.
base::Result<std::unique_ptr<SlpCache>> InitSlpCache(size_t maxEntries);

}  // namespace indexers
