/*
 * Holds token transaction entries and token metadata in two LRU caches with the same size limit,
 * and beside them a map of pool entries with a list of their hashes in order of arrival. Adding a
 * pool transaction puts its entry in the map and in the entry LRU; lookups try the map first and
 * the LRU second. The map and the list change together under mu_, so that a map item's iterator
 * points at its own list node. The LRU caches are called with mu_ released.
 */
#include "blockchain/indexers/slpcache.h"

#include <mutex>

#include "vornutil/tx.h"

namespace indexers {

const base::Error ErrSlpCacheSize = base::Errorf("slp cache size must be at least 1");

base::Result<std::unique_ptr<SlpCache>> SlpCache::New(size_t maxEntries) {
    if (maxEntries == 0) return base::Fail(ErrSlpCacheSize);
    auto entries = EntryLRU::New(maxEntries);
    auto metadata = MetadataLRU::New(maxEntries);
    if (!entries) return base::Fail(entries.error());
    if (!metadata) return base::Fail(metadata.error());
    return std::unique_ptr<SlpCache>(
        new SlpCache(maxEntries, std::move(*entries), std::move(*metadata)));
}

base::Result<std::unique_ptr<SlpCache>> InitSlpCache(size_t maxEntries) {
    return SlpCache::New(maxEntries);
}

SlpCache::SlpCache(size_t maxEntries, std::unique_ptr<EntryLRU> entries,
                   std::unique_ptr<MetadataLRU> metadata)
    : maxEntries_(maxEntries),
      slpTxEntries_(std::move(entries)),
      tokenMetadata_(std::move(metadata)) {}

void SlpCache::AddSlpTxEntry(const chainhash::Hash& txHash, const SlpTxEntry& entry) {
    slpTxEntries_->Set(txHash, entry);
}

void SlpCache::AddSlpTxEntry(const chainhash::Hash& txHash, SlpTxEntry&& entry) {
    slpTxEntries_->Set(txHash, std::move(entry));
}

void SlpCache::RemoveSlpTxEntries(std::span<const chainhash::Hash> txHashes) {
    for (const auto& h : txHashes) slpTxEntries_->Remove(h);
}

void SlpCache::AddMempoolSlpTxEntry(const chainhash::Hash& txHash, const SlpTxEntry& entry) {
    if (GetSlpTxEntry(txHash)) return;
    auto shared = std::make_shared<const SlpTxEntry>(entry);
    {
        std::unique_lock lock(mu_);
        // The lookup above has released its lock, so another task may have added the same hash
        // meanwhile. Its entry is then replaced and keeps its place in the age list.
        if (auto it = mempoolSlpTxEntries_.find(txHash); it != mempoolSlpTxEntries_.end()) {
            it->second.entry = shared;
        } else {
            // With a limit of 3, a fourth hash first drops the front of the age list. New refuses
            // a limit of 0, so a full map has a front to drop.
            if (mempoolSlpTxEntries_.size() >= maxEntries_) removePoolLocked(poolAge_.front());
            poolAge_.push_back(txHash);
            mempoolSlpTxEntries_.emplace(txHash, poolItem{shared, std::prev(poolAge_.end())});
        }
    }
    // The LRU gets a copy too, so the entry can still be found after the pool map has let it go.
    slpTxEntries_->Set(txHash, *shared);
}

std::optional<SlpTxEntry> SlpCache::GetSlpTxEntry(const chainhash::Hash& txHash) const {
    {
        std::shared_lock lock(mu_);
        if (auto it = mempoolSlpTxEntries_.find(txHash); it != mempoolSlpTxEntries_.end()) {
            return *it->second.entry;
        }
    }
    auto got = slpTxEntries_->Get(txHash);
    if (!got) return std::nullopt;
    return std::move(*got);
}

void SlpCache::AddTempTokenMetadata(const TokenMetadata& md) {
    tokenMetadata_->Set(md.TokenID, md);
}

std::optional<TokenMetadata> SlpCache::GetTokenMetadata(const chainhash::Hash& tokenID) const {
    auto got = tokenMetadata_->Get(tokenID);
    if (!got) return std::nullopt;
    return std::move(*got);
}

void SlpCache::RemoveTokenMetadata(const chainhash::Hash& tokenID) {
    tokenMetadata_->Remove(tokenID);
}

void SlpCache::removePoolLocked(const chainhash::Hash& txHash) {
    auto it = mempoolSlpTxEntries_.find(txHash);
    if (it == mempoolSlpTxEntries_.end()) return;
    // txHash may refer to the very list node erased here, as when the oldest entry is dropped. It
    // must not be read after this line; the map item goes by iterator.
    poolAge_.erase(it->second.age);
    mempoolSlpTxEntries_.erase(it);
}

void SlpCache::RemoveMempoolSlpTxItems(std::span<const std::shared_ptr<vornutil::Tx>> txs) {
    std::unique_lock lock(mu_);
    for (const auto& tx : txs) removePoolLocked(tx->Hash());
}

void SlpCache::RemoveMempoolSlpTxHashes(std::span<const chainhash::Hash> txHashes) {
    std::unique_lock lock(mu_);
    for (const auto& h : txHashes) removePoolLocked(h);
}

std::shared_ptr<const SlpTxEntry> SlpCache::GetMempoolItem(const chainhash::Hash& txHash) const {
    std::shared_lock lock(mu_);
    auto it = mempoolSlpTxEntries_.find(txHash);
    return it == mempoolSlpTxEntries_.end() ? nullptr : it->second.entry;
}

size_t SlpCache::MempoolSize() const {
    std::shared_lock lock(mu_);
    return mempoolSlpTxEntries_.size();
}

base::Error SlpCache::ForEachMempoolItem(
    const std::function<base::Error(const chainhash::Hash&, const SlpTxEntry&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [hash, item] : mempoolSlpTxEntries_) {
        chainhash::Hash h = hash;
        if (auto err = fn(h, *item.entry)) return err;
    }
    return {};
}

}  // namespace indexers
