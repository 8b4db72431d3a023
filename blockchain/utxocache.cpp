#include "blockchain/utxocache.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/workerpool.h"
#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/error.h"
#include "blockchain/interrupt.h"
#include "blockchain/log.h"
#include "txscript/standard.h"

namespace blockchain {

namespace {

// Clears the flag on every way out of a flush.
struct flushMark {
    explicit flushMark(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~flushMark() { flag.store(false); }
    std::atomic<bool>& flag;
};

// The order of the outpoints' stored keys: hash bytes, then the index (whose VLQ
// keeps the order).
bool outpointLess(const wire::OutPoint& a, const wire::OutPoint& b) {
    int c = std::memcmp(a.Hash.bytes.data(), b.Hash.bytes.data(), chainhash::HashSize);
    return c < 0 || (c == 0 && a.Index < b.Index);
}

// The lowest common ancestor of two nodes of one block index.
blockNode* forkOf(blockNode* a, blockNode* b) {
    while (a && b && a != b) {
        if (a->height > b->height) {
            a = a->parent;
        } else if (b->height > a->height) {
            b = b->parent;
        } else {
            a = a->parent;
            b = b->parent;
        }
    }
    return a == b ? a : nullptr;
}

struct storedBlock {
    std::shared_ptr<vornutil::Block> block;
    std::vector<SpentTxOut> stxos;
};

base::Result<storedBlock> fetchBlock(database::DB& db, const blockNode& node, bool withJournal) {
    storedBlock out;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto block = dbFetchBlockByNode(dbTx, node);
        if (!block) return block.error();
        out.block = std::move(*block);
        if (!withJournal) return {};
        auto stxos = dbFetchSpendJournalEntry(dbTx, *out.block);
        if (!stxos) return stxos.error();
        out.stxos = std::move(*stxos);
        return {};
    });
    if (err) return base::Fail(err);
    return out;
}

}  // namespace

uint64_t memoryUsage(const UtxoEntry* entry) {
    if (!entry) return 0;
    return entry->PkScript().size() + baseUtxoEntrySizeWithoutTokenData +
           baseUtxoEntryTokenDataSize;
}

std::shared_ptr<utxoCache> newUtxoCache(database::DB* db, uint64_t maxTotalMemoryUsage) {
    return std::make_shared<utxoCache>(db, maxTotalMemoryUsage);
}

uint64_t utxoCache::totalMemoryUsage() const {
    return totalEntryMemory + cachedKeyMemoryUsage * cachedEntries.size();
}

uint64_t utxoCache::TotalMemoryUsage() {
    std::lock_guard lk(mtx);
    return totalMemoryUsage();
}

chainhash::Hash utxoCache::LastFlushHash() {
    std::lock_guard lk(mtx);
    return lastFlushHash;
}

void utxoCache::setEntry(utxoEntryMap::iterator it, UtxoEntryRef entry) {
    totalEntryMemory = totalEntryMemory - memoryUsage(it->second.get()) + memoryUsage(entry.get());
    it->second = std::move(entry);
}

base::Result<UtxoEntryRef> utxoCache::fetchAndCacheEntry(const wire::OutPoint& outpoint) {
    UtxoEntryRef entry;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto e = dbFetchUtxoEntry(dbTx, outpoint);
        if (!e) return e.error();
        entry = std::move(*e);
        return {};
    });
    if (err) return base::Fail(err);
    cacheFetched(outpoint, entry);
    return entry;
}

void utxoCache::cacheFetched(const wire::OutPoint& outpoint, const UtxoEntryRef& entry) {
    // Also when there is none: the next lookup of an output the database lacks is
    // answered from memory.
    totalEntryMemory += memoryUsage(entry.get());
    cachedEntries.insert_or_assign(outpoint, entry);
}

base::Result<UtxoEntryRef> utxoCache::getEntryLocked(const wire::OutPoint& outpoint) {
    if (auto it = cachedEntries.find(outpoint); it != cachedEntries.end()) return it->second;
    return fetchAndCacheEntry(outpoint);
}

base::Result<UtxoEntryRef> utxoCache::getEntry(const wire::OutPoint& outpoint) {
    std::lock_guard lk(mtx);
    return getEntryLocked(outpoint);
}

base::Result<const UtxoEntry*> utxoCache::Lookups::Get(const wire::OutPoint& outpoint) {
    auto& entries = cache.cachedEntries;
    if (auto it = entries.find(outpoint); it != entries.end()) return it->second.get();
    if (auto it = prefetched.find(outpoint); it != prefetched.end()) {
        auto read = std::move(it->second);
        prefetched.erase(it);
        if (!read) return base::Fail(read.error());
        cache.cacheFetched(outpoint, *read);
        return read->get();
    }
    if (!dbTx) {
        auto tx = cache.db->Begin(false);
        if (!tx) return base::Fail(tx.error());
        dbTx = std::move(*tx);
    }
    if (!utxoSet) {
        auto b = dbUtxoSetBucket(*dbTx);
        if (!b) return base::Fail(b.error());
        utxoSet = std::move(*b);
    }
    auto e = dbFetchUtxoEntry(*utxoSet, outpoint);
    if (!e) return base::Fail(e.error());
    cache.cacheFetched(outpoint, *e);
    return e->get();
}

void utxoCache::Lookups::Prefetch(std::span<const wire::OutPoint> outpoints) {
    std::vector<const wire::OutPoint*> misses;
    for (const auto& op : outpoints) {
        if (!cache.cachedEntries.contains(op) && !prefetched.contains(op)) misses.push_back(&op);
    }
    // Below this a block's reads cost less than handing them out.
    constexpr size_t minMisses = 64;
    constexpr size_t chunk = 16;
    if (misses.size() < minMisses) return;

    // Nothing writes the stored set while the mutex is held (a flush needs it), so
    // every task's transaction reads the same set the caller's would.
    std::vector<std::optional<base::Result<UtxoEntryRef>>> read(misses.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::unique_ptr<database::Tx> tx;
        std::unique_ptr<database::Bucket> utxoSet;
        base::Error beginErr;
        std::vector<wire::OutPoint> chunkOps;
        for (;;) {
            size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
            if (from >= misses.size()) break;
            size_t to = std::min(from + chunk, misses.size());
            if (!tx && !beginErr) {
                auto t = cache.db->Begin(false);
                if (t) {
                    tx = std::move(*t);
                    auto b = dbUtxoSetBucket(*tx);
                    if (b) {
                        utxoSet = std::move(*b);
                    } else {
                        beginErr = b.error();
                    }
                } else {
                    beginErr = t.error();
                }
            }
            if (beginErr) {
                for (size_t i = from; i < to; i++)
                    read[i] = base::Result<UtxoEntryRef>(base::Fail(beginErr));
                continue;
            }
            chunkOps.clear();
            for (size_t i = from; i < to; i++) chunkOps.push_back(*misses[i]);
            auto got = dbFetchUtxoEntries(*utxoSet, chunkOps);
            for (size_t i = from; i < to; i++) read[i] = std::move(got[i - from]);
        }
        utxoSet.reset();
        if (tx) (void)tx->Rollback();
    };
    base::WorkerPool& pool = base::WorkerPool::Shared();
    size_t tasks = std::min(pool.Size(), (misses.size() + chunk - 1) / chunk);
    {
        base::Batch batch(pool);
        // Handed off, so that this thread starts reading at once.
        if (tasks > 1) batch.HandOffCopies(tasks - 1, work);
        work();
        batch.Wait();
    }
    prefetched.reserve(prefetched.size() + misses.size());
    for (size_t i = 0; i < misses.size(); i++) {
        if (read[i]) prefetched.try_emplace(*misses[i], std::move(*read[i]));
    }
}

base::Error utxoCache::Lookups::finish(base::Error err) {
    utxoSet.reset();
    if (!dbTx) return err;
    auto rollback = dbTx->Rollback();
    dbTx.reset();
    return err ? err : rollback;
}

utxoCache::ReadsAhead::ReadsAhead(utxoCache& cache, std::span<const wire::OutPoint> outpoints,
                                  const Visit& visit)
    : cache(cache), batch(base::WorkerPool::Shared()) {
    {
        std::lock_guard lk(cache.mtx);
        for (const auto& op : outpoints) {
            if (auto it = cache.cachedEntries.find(op); it != cache.cachedEntries.end()) {
                visit(op, it->second.get());
            } else if (missIndex.try_emplace(op, misses.size()).second) {
                misses.push_back(op);
            }
        }
        writes = cache.storedSetWrites;
    }
    if (misses.empty()) return;
    reads.resize(misses.size(), base::Result<UtxoEntryRef>(UtxoEntryRef()));
    chunks = (misses.size() + chunk - 1) / chunk;
    chunkState = std::make_unique<std::atomic<uint32_t>[]>(chunks);
    base::WorkerPool& pool = base::WorkerPool::Shared();
    // Handed off, so that the caller goes on at once.
    if (size_t tasks = std::min(pool.Size(), chunks); tasks > 0)
        batch.HandOffCopies(tasks, [this] { work(); });
}

namespace {
constexpr uint32_t chunkUnclaimed = 0;
constexpr uint32_t chunkReading = 1;
constexpr uint32_t chunkRead = 2;
}  // namespace

utxoCache::ReadsAhead::~ReadsAhead() {
    next.store(chunks, std::memory_order_relaxed);
    batch.Wait();
}

void utxoCache::ReadsAhead::readChunk(size_t c) {
    const size_t from = c * chunk, to = std::min(from + chunk, misses.size());
    // Nothing cached changes here: a write of the stored set meanwhile is found by
    // Take, which then reads again.
    auto got = cache.ReadStored(std::span<const wire::OutPoint>(misses).subspan(from, to - from));
    // ReadStored ends at a failed read: the reads after it fail with it. A failure to
    // end its read-only transaction, one more at the end, is no read's.
    for (size_t i = from; i < to; i++) {
        const size_t j = i - from;
        reads[i] = j < got.size() ? std::move(got[j])
                                  : base::Result<UtxoEntryRef>(base::Fail(got.back().error()));
    }
    chunkState[c].store(chunkRead, std::memory_order_release);
    chunkState[c].notify_all();
}

void utxoCache::ReadsAhead::work() {
    for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        uint32_t unclaimed = chunkUnclaimed;
        if (chunkState[c].compare_exchange_strong(unclaimed, chunkReading,
                                                  std::memory_order_acquire))
            readChunk(c);
    }
}

bool utxoCache::ReadsAhead::Await(const wire::OutPoint& outpoint, UtxoEntryRef& entry) {
    auto it = missIndex.find(outpoint);
    if (it == missIndex.end()) return false;
    const size_t k = it->second, c = k / chunk;
    uint32_t s = chunkUnclaimed;
    // A chunk no task has taken is read here rather than waited for: nothing then
    // waits on a read that nobody makes.
    if (chunkState[c].compare_exchange_strong(s, chunkReading, std::memory_order_acquire)) {
        readChunk(c);
    } else {
        while ((s = chunkState[c].load(std::memory_order_acquire)) != chunkRead)
            chunkState[c].wait(s, std::memory_order_acquire);
    }
    entry = reads[k] ? *reads[k] : nullptr;
    return true;
}

base::Error utxoCache::ReadsAhead::Take(const Visit& visit, bool& reread) {
    reread = false;
    if (misses.empty()) return {};
    base::Error endErr;
    // Every chunk is claimed once this returns, each by a thread that is reading
    // it: the tasks themselves are not waited for, as those still queued may sit
    // behind the scripts until these are done.
    work();
    for (size_t c = 0; c < chunks; c++) {
        for (uint32_t s; (s = chunkState[c].load(std::memory_order_acquire)) != chunkRead;)
            chunkState[c].wait(s, std::memory_order_acquire);
    }
    std::lock_guard lk(cache.mtx);
    // Read again into a list of its own: what Await gave stays as it was.
    std::vector<base::Result<UtxoEntryRef>> again;
    if (cache.storedSetWrites != writes) {
        reread = true;
        // It ends at a failed read, or holds one more for a failure to end.
        again = cache.ReadStored(misses);
        if (again.size() > misses.size()) endErr = again.back().error();
    }
    for (size_t k = 0; k < misses.size(); k++) {
        const wire::OutPoint& op = misses[k];
        if (auto it = cache.cachedEntries.find(op); it != cache.cachedEntries.end()) {
            visit(op, it->second.get());
            continue;
        }
        const auto& read = !reread ? reads[k] : again[std::min(k, again.size() - 1)];
        if (!read) return read.error();
        cache.cacheFetched(op, *read);
        visit(op, read->get());
    }
    return endErr;
}

base::Error utxoCache::visitEntries(
    std::span<const wire::OutPoint> outpoints,
    const std::function<base::Error(size_t, const UtxoEntry*)>& fn) {
    return WithLookups([&](Lookups& lookups) -> base::Error {
        lookups.Prefetch(outpoints);
        for (size_t i = 0; i < outpoints.size(); i++) {
            auto entry = lookups.Get(outpoints[i]);
            if (!entry) return entry.error();
            if (auto err = fn(i, *entry)) return err;
        }
        return {};
    });
}

base::Result<UtxoEntryRef> utxoCache::FetchEntry(const wire::OutPoint& outpoint) {
    std::lock_guard lk(mtx);
    auto entry = getEntryLocked(outpoint);
    if (!entry) return entry;
    return cloneEntry(*entry);
}

base::Error utxoCache::addEntryLocked(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                                      bool overwrite) {
    if (!entry || txscript::IsUnspendable(entry->PkScript())) return {};
    auto it = cachedEntries.find(outpoint);
    const UtxoEntry* cached = it != cachedEntries.end() ? it->second.get() : nullptr;
    if (!overwrite && cached && !cached->IsSpent()) {
        log().Warnf("utxo entry {} attempted to overwrite existing unspent entry (pre-bip30?) ",
                    outpoint.String());
        return {};
    }
    putFound(it, outpoint, std::move(entry), !overwrite);
    return {};
}

void utxoCache::putFound(utxoEntryMap::iterator it, const wire::OutPoint& outpoint,
                         UtxoEntryRef entry, bool markFresh) {
    countSetChange();
    const UtxoEntry* cached = it != cachedEntries.end() ? it->second.get() : nullptr;
    if (markFresh && !cached && !entry->isModified()) entry->packedFlags |= tfFresh;
    // A spent record the database may still hold must stay to be deleted: its
    // replacement is written over it, even if spent before the flush.
    if (cached && !cached->isFresh()) entry->packedFlags &= ~tfFresh;
    entry->packedFlags |= tfModified;
    if (it == cachedEntries.end()) it = cachedEntries.emplace(outpoint, nullptr).first;
    setEntry(it, std::move(entry));
}

void utxoCache::spendFound(utxoEntryMap::iterator it) {
    countSetChange();
    UtxoEntry& entry = *it->second;
    if (entry.isFresh()) {
        // The database never had it: nothing to write, only the key stays.
        setEntry(it, nullptr);
        return;
    }
    // Kept without its script so that the flush deletes the stored output.
    entry.Spend();
    totalEntryMemory -= entry.PkScript().size();
    entry.pkScript = wire::Script();
}

base::Error utxoCache::addEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                                bool overwrite) {
    std::lock_guard lk(mtx);
    return addEntryLocked(outpoint, std::move(entry), overwrite);
}

base::Error utxoCache::AddEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                                bool overwrite) {
    return addEntry(outpoint, std::move(entry), overwrite);
}

base::Error utxoCache::AddSnapshotEntries(
    std::span<std::pair<wire::OutPoint, UtxoEntryRef>> entries) {
    std::lock_guard lk(mtx);
    for (auto& [outpoint, entry] : entries) {
        if (auto err = addEntryLocked(outpoint, std::move(entry), true)) return err;
        if (totalMemoryUsage() > maxTotalMemoryUsage) {
            if (auto err = flush(chainhash::Hash{})) return err;
        }
    }
    return {};
}

base::Error utxoCache::spendEntryLocked(const wire::OutPoint& outpoint, UtxoEntryRef addIfNil) {
    auto it = cachedEntries.find(outpoint);
    if ((it == cachedEntries.end() || !it->second) && addIfNil) {
        if (auto err = addEntryLocked(outpoint, std::move(addIfNil), false)) return err;
        it = cachedEntries.find(outpoint);
    }
    if (it == cachedEntries.end() || !it->second || it->second->IsSpent()) return {};
    spendFound(it);
    return {};
}

base::Error utxoCache::spendEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry) {
    std::lock_guard lk(mtx);
    return spendEntryLocked(outpoint, std::move(entry));
}

base::Result<UtxoEntryRef> utxoCache::getEntryReadAhead(const wire::OutPoint& outpoint,
                                                        UtxoReadsAhead* ahead) {
    // The keys come in the order they were read in, so a read of this key can only be
    // the last one left; it is taken whether or not the cache has the key by now.
    std::optional<base::Result<UtxoEntryRef>> read;
    if (ahead && !ahead->reads.empty() && ahead->reads.back().first == outpoint) {
        read = std::move(ahead->reads.back().second);
        ahead->reads.pop_back();
    }
    if (auto it = cachedEntries.find(outpoint); it != cachedEntries.end()) return it->second;
    if (read && *read) {
        // The record becomes the cache's own.
        UtxoEntryRef entry = std::move(**read);
        cacheFetched(outpoint, entry);
        return entry;
    }
    return fetchAndCacheEntry(outpoint);
}

base::Result<UtxoViewpoint> utxoCache::FetchTxView(const vornutil::Tx& tx, UtxoReadsAhead* ahead) {
    std::lock_guard lk(mtx);
    // A write of the stored set since may have changed what was read.
    if (ahead && ahead->storedSetWrites != storedSetWrites) ahead = nullptr;
    UtxoViewpoint view;
    auto& entries = view.Entries();
    const auto& msgTx = *tx.MsgTx();
    if (!IsCoinBase(tx)) {
        for (const auto& txIn : msgTx.TxIn) {
            auto entry = getEntryReadAhead(txIn.PreviousOutPoint, ahead);
            if (!entry) return base::Fail(entry.error());
            entries.insert_or_assign(txIn.PreviousOutPoint, cloneEntry(*entry));
        }
    }
    wire::OutPoint prevOut{tx.Hash(), 0};
    for (uint32_t i = 0; i < msgTx.TxOut.size(); i++) {
        prevOut.Index = i;
        auto entry = getEntryReadAhead(prevOut, ahead);
        if (!entry) return base::Fail(entry.error());
        entries.insert_or_assign(prevOut, cloneEntry(*entry));
    }
    return view;
}

UtxoReadsAhead utxoCache::ReadTxAhead(const vornutil::Tx& tx) {
    UtxoReadsAhead ahead;
    const auto& msgTx = *tx.MsgTx();
    const bool coinbase = IsCoinBase(tx);
    ahead.reads.reserve((coinbase ? 0 : msgTx.TxIn.size()) + msgTx.TxOut.size());
    {
        std::lock_guard lk(mtx);
        ahead.storedSetWrites = storedSetWrites;
        auto want = [&](const wire::OutPoint& op) {
            if (!cachedEntries.contains(op)) ahead.reads.emplace_back(op, UtxoEntryRef{});
        };
        if (!coinbase) {
            for (const auto& txIn : msgTx.TxIn) want(txIn.PreviousOutPoint);
        }
        for (uint32_t i = 0; i < msgTx.TxOut.size(); i++) want(wire::OutPoint{tx.Hash(), i});
    }
    if (ahead.reads.empty()) return ahead;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        for (size_t i = 0; i < ahead.reads.size(); i++) {
            auto& read = ahead.reads[i].second;
            read = dbFetchUtxoEntry(dbTx, ahead.reads[i].first);
            // Read again under the mutex, which reports its own failure.
            if (!read) {
                ahead.reads.resize(i);
                break;
            }
        }
        return {};
    });
    if (err) ahead.reads.clear();
    // Last first, so that the view takes each read from the end.
    std::reverse(ahead.reads.begin(), ahead.reads.end());
    return ahead;
}

uint64_t utxoCache::VisitCached(std::span<const wire::OutPoint> outpoints,
                                const std::function<bool(size_t, const UtxoEntry*)>& fn,
                                std::vector<size_t>& misses) {
    std::lock_guard lk(mtx);
    for (size_t i = 0; i < outpoints.size(); i++) {
        if (auto it = cachedEntries.find(outpoints[i]); it != cachedEntries.end()) {
            if (fn(i, it->second.get())) break;
        } else {
            misses.push_back(i);
        }
    }
    return storedSetWrites;
}

std::vector<base::Result<UtxoEntryRef>> utxoCache::ReadStored(
    std::span<const wire::OutPoint> outpoints) {
    std::vector<base::Result<UtxoEntryRef>> reads;
    if (outpoints.empty()) return reads;
    reads.reserve(outpoints.size());
    auto tx = db->Begin(false);
    if (!tx) {
        reads.emplace_back(base::Fail(tx.error()));
        return reads;
    }
    auto bucket = dbUtxoSetBucket(**tx);
    if (!bucket) {
        reads.emplace_back(base::Fail(bucket.error()));
    } else {
        for (auto& read : dbFetchUtxoEntries(**bucket, outpoints)) {
            reads.push_back(std::move(read));
            if (!reads.back()) break;
        }
        bucket->reset();
    }
    if (auto err = (*tx)->Rollback(); err && (reads.empty() || reads.back())) {
        reads.emplace_back(base::Fail(err));
    }
    return reads;
}

bool utxoCache::StoredSetWrittenSince(uint64_t writes) {
    std::lock_guard lk(mtx);
    return storedSetWrites != writes;
}

UtxoViewpoint utxoCache::FetchTxsView(std::span<const vornutil::Tx* const> txs,
                                      std::vector<bool>& failed) {
    std::lock_guard lk(mtx);
    UtxoViewpoint view;
    auto& entries = view.Entries();
    failed.assign(txs.size(), false);
    size_t keys = 0;
    for (const vornutil::Tx* tx : txs) keys += tx->MsgTx()->TxIn.size() + tx->MsgTx()->TxOut.size();
    entries.reserve(keys);
    auto add = [&](const wire::OutPoint& op) {
        if (entries.contains(op)) return true;
        auto entry = getEntryLocked(op);
        if (!entry) return false;
        entries.emplace(op, cloneEntry(*entry));
        return true;
    };
    for (size_t t = 0; t < txs.size(); ++t) {
        const vornutil::Tx& tx = *txs[t];
        const auto& msgTx = *tx.MsgTx();
        bool ok = true;
        if (!IsCoinBase(tx)) {
            for (const auto& txIn : msgTx.TxIn) {
                if (!(ok = add(txIn.PreviousOutPoint))) break;
            }
        }
        wire::OutPoint prevOut{tx.Hash(), 0};
        for (uint32_t i = 0; ok && i < msgTx.TxOut.size(); i++) {
            prevOut.Index = i;
            ok = add(prevOut);
        }
        failed[t] = !ok;
    }
    return view;
}

base::Error utxoCache::Commit(UtxoViewpoint& view) { return commitEntries(view, false); }

base::Error utxoCache::commitConsuming(UtxoViewpoint& view) { return commitEntries(view, true); }

void utxoCache::reserveForCommit(size_t keys) {
    std::lock_guard lk(mtx);
    const size_t need = cachedEntries.size() + keys;
    // Only where the inserts would grow it, and never to fewer slots: erasures lower
    // the map's load limit, and a request far under its capacity would shrink it.
    if (need > cachedEntries.max_load() && need > cachedEntries.bucket_count() / 2)
        cachedEntries.reserve(need);
}

base::Error utxoCache::commitEntries(UtxoViewpoint& view, bool consume) {
    std::lock_guard lk(mtx);
    auto& entries = view.Entries();
    // A consumed view gives up its record itself where Commit takes a clone.
    auto take = [consume](UtxoEntryRef& viewEntry) -> UtxoEntryRef {
        return consume ? std::move(viewEntry) : viewEntry->Clone();
    };
    // What spendEntryLocked and addEntryLocked do, with the one search of the key
    // they would each repeat: a block commits thousands of keys into a cache of
    // millions, and every search of it is a miss of the processor's caches.
    for (auto& [outpoint, viewEntry] : entries) {
        if (!viewEntry || !(viewEntry->isModified() || viewEntry->isFresh())) continue;
        auto it = cachedEntries.find(outpoint);
        UtxoEntry* cached = it != cachedEntries.end() ? it->second.get() : nullptr;
        // A record spent already stays as it is when the view spends it too.
        if (cached && cached->IsSpent() && viewEntry->IsSpent()) continue;
        if (cached && !cached->IsSpent()) {
            if (viewEntry->IsSpent()) {
                spendFound(it);
            } else if (!txscript::IsUnspendable(cached->PkScript())) {
                log().Warnf(
                    "utxo entry {} attempted to overwrite existing unspent entry (pre-bip30?) ",
                    outpoint.String());
            }
            continue;
        }
        // No record, or a spent one that an unspent output replaces.
        if (txscript::IsUnspendable(viewEntry->PkScript())) continue;
        putFound(it, outpoint, take(viewEntry), true);
    }
    if (consume) {
        entries.clear();
    } else {
        view.prune();
    }
    return {};
}

base::Error utxoCache::Flush(FlushMode mode, const BestState& bestState) {
    std::lock_guard lk(mtx);
    uint64_t threshold = 0;
    switch (mode) {
        case FlushPeriodic:
            threshold = maxTotalMemoryUsage * utxoFlushPeriodicThreshold / 100;
            break;
        case FlushIfNeeded:
            threshold = maxTotalMemoryUsage;
            break;
        default:
            break;
    }
    if (totalMemoryUsage() > threshold) return flush(bestState.Hash);
    return {};
}

base::Error utxoCache::FlushAs(const chainhash::Hash& hash) {
    std::lock_guard lk(mtx);
    return writeBack(hash);
}

namespace {

// An empty utxosetv2 bucket whose record is that of an unfinished snapshot load.
base::Error resetStoredSet(database::Tx& dbTx) {
    auto* meta = dbTx.Metadata();
    if (meta->NestedBucket(base::AsBytes(utxoSetBucketName))) {
        if (auto err = meta->DeleteBucket(base::AsBytes(utxoSetBucketName))) return err;
    }
    auto b = meta->CreateBucket(base::AsBytes(utxoSetBucketName));
    if (!b) return b.error();
    return dbPutUtxoStateConsistency(dbTx, ucsConsistent, chainhash::Hash{});
}

}  // namespace

base::Error utxoCache::ClearStoredSet() {
    std::lock_guard lk(mtx);
    storedSetWrites++;
    countSetChange();
    cachedEntries.clear();
    totalEntryMemory = 0;
    lastFlushHash = chainhash::Hash{};
    return db->Update(resetStoredSet);
}

base::Error utxoCache::flush(const chainhash::Hash& hash) {
    if (hash == lastFlushHash && hash != chainhash::Hash{}) return {};
    return writeBack(hash);
}

base::Error utxoCache::writeBack(const chainhash::Hash& hash) {
    log().Infof(
        "Flushing UTXO cache of ~{} MiB to disk. For large sizes, this can take up to several "
        "minutes...",
        totalMemoryUsage() / (1 << 20) + 1);
    storedSetWrites++;

    // From here until the last record, an unclean stop leaves the stored set partly
    // written; the record makes the next start rebuild it from lastFlushHash.
    auto err = db->Update([&](database::Tx& dbTx) {
        return dbPutUtxoStateConsistency(dbTx, ucsFlushOngoing, lastFlushHash);
    });
    if (err) return err;

    flushMark mark(flushInProgress);
    std::vector<const utxoEntryMap::value_type*> puts;
    std::vector<wire::OutPoint> deletes;
    while (!cachedEntries.empty()) {
        log().Tracef("Flushing {} more entries...", cachedEntries.size());
        puts.clear();
        deletes.clear();
        size_t count = 0;
        auto stop = cachedEntries.begin();
        for (; stop != cachedEntries.end() && count < utxoBatchSizeEntries; ++stop) {
            const UtxoEntry* entry = stop->second.get();
            if (!entry || !entry->isModified()) continue;
            if (entry->IsSpent()) {
                deletes.push_back(stop->first);
            } else {
                puts.push_back(&*stop);
            }
            count++;
        }
        // In key order the database's ordered structures take the rows along one
        // warm path instead of a random one each.
        std::sort(puts.begin(), puts.end(),
                  [](const auto* a, const auto* b) { return outpointLess(a->first, b->first); });
        std::sort(deletes.begin(), deletes.end(), outpointLess);
        err = db->Update([&](database::Tx& dbTx) -> base::Error {
            if (auto err = dbPutUtxoEntries(dbTx, puts)) return err;
            return dbDeleteUtxoEntries(dbTx, deletes);
        });
        // A failed batch leaves its keys cached for a later flush to write.
        if (err) return err;
        for (auto it = cachedEntries.begin(); it != stop; ++it) {
            totalEntryMemory -= memoryUsage(it->second.get());
        }
        cachedEntries.erase(cachedEntries.begin(), stop);
    }

    err = db->Update(
        [&](database::Tx& dbTx) { return dbPutUtxoStateConsistency(dbTx, ucsConsistent, hash); });
    if (err) return err;
    lastFlushHash = hash;
    log().Debugf("Done flushing UTXO cache to disk");
    return {};
}

base::Error utxoCache::InitConsistentState(blockNode* tip, const blockIndex* index, bool fastSync,
                                           const base::ChanPtr<std::monostate>& interrupt) {
    utxoStateConsistency status;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto s = dbFetchUtxoStateConsistency(dbTx);
        if (!s) return s.error();
        status = *s;
        return {};
    });
    if (err) return err;

    // What an earlier load stored, even one cut short, is not kept: the next load
    // proves only its own file.
    if (fastSync) return db->Update(resetStoredSet);

    chainhash::Hash statusHash = status.hash.value_or(chainhash::Hash{});
    log().Tracef("UTXO cache consistency status from disk: [{}] hash {}", status.code, statusHash);

    if (status.code == ucsEmpty) {
        log().Debugf(
            "Database didn't specify UTXO state consistency: consistent to best chain tip ({})",
            tip->hash);
        lastFlushHash = tip->hash;
        return db->Update([&](database::Tx& dbTx) {
            return dbPutUtxoStateConsistency(dbTx, ucsConsistent, tip->hash);
        });
    }
    if (status.code == ucsConsistent && statusHash == tip->hash) {
        log().Debugf("UTXO state consistent ({}:{})", tip->height, tip->hash);
        lastFlushHash = tip->hash;
        return {};
    }

    // An all-zero hash names no block: a snapshot load was cut short or failed, and
    // what it stored belongs to no state of the chain.
    if (statusHash == chainhash::Hash{}) return rebuildFromGenesis(tip, interrupt);

    lastFlushHash = statusHash;
    log().Infof("Reconstructing UTXO state after unclean shutdown. This may take a long time...");
    return rebuild(tip, index, statusHash, interrupt);
}

base::Error utxoCache::rebuildFromGenesis(blockNode* tip,
                                          const base::ChanPtr<std::monostate>& interrupt) {
    log().Infof(
        "Rebuilding the UTXO state left by an unfinished fast sync from the genesis block. This "
        "may take a long time...");
    std::vector<blockNode*> replayList;
    blockNode* genesis = tip;
    for (; genesis->parent; genesis = genesis->parent) replayList.push_back(genesis);
    std::reverse(replayList.begin(), replayList.end());

    // The genesis block adds nothing to the set.
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        if (meta->NestedBucket(base::AsBytes(utxoSetBucketName))) {
            if (auto err = meta->DeleteBucket(base::AsBytes(utxoSetBucketName))) return err;
        }
        auto b = meta->CreateBucket(base::AsBytes(utxoSetBucketName));
        if (!b) return b.error();
        return dbPutUtxoStateConsistency(dbTx, ucsConsistent, genesis->hash);
    });
    if (err) return err;
    lastFlushHash = genesis->hash;
    if (replayList.empty()) return {};
    log().Debugf("Replaying {} blocks to rebuild UTXO state...", replayList.size());
    if (auto err = replay(replayList, interrupt)) return err;
    log().Debugf("UTXO state reconstruction done");
    return {};
}

base::Error utxoCache::rebuild(blockNode* tip, const blockIndex* index,
                               const chainhash::Hash& statusHash,
                               const base::ChanPtr<std::monostate>& interrupt) {
    blockNode* statusNode = nullptr;
    for (blockNode* n = tip; n; n = n->parent) {
        if (n->hash == statusHash) {
            statusNode = n;
            break;
        }
    }
    // The recorded block may lie on a branch that a reorganisation or an
    // invalidation detached before the next flush. Its outputs are in the stored set
    // and are never replayed, so that branch is rolled back to the fork as well.
    blockNode* fork = statusNode;
    if (!statusNode && index) {
        statusNode = index->LookupNode(statusHash);
        fork = statusNode ? forkOf(statusNode, tip) : nullptr;
    }
    if (!fork) {
        return assertErrorf(
            "last utxo consistency status contains hash that is not in best chain: {}", statusHash);
    }

    // The best chain above the fork, tip first, then the detached branch from the
    // recorded block down.
    std::vector<blockNode*> rollback;
    for (blockNode* n = tip; n != fork; n = n->parent) rollback.push_back(n);
    size_t detachedFrom = rollback.size();
    for (blockNode* n = statusNode; n != fork; n = n->parent) rollback.push_back(n);
    std::vector<blockNode*> replayList(rollback.begin(), rollback.begin() + detachedFrom);
    std::reverse(replayList.begin(), replayList.end());

    log().Debugf("Rolling back {} blocks to rebuild the UTXO state...", rollback.size());
    if (auto err = rollBack(rollback, detachedFrom, interrupt)) return err;

    // The recorded block is lastFlushHash, so this writes nothing: the rolled-back
    // state reaches the database with the first replayed batch.
    if (auto err = flush(statusNode->hash)) return err;

    if (replayList.empty()) {
        // Nothing to replay (the tip is the fork, or the record named the tip itself):
        // write the rolled-back state and record it as the tip's.
        if (auto err = writeBack(tip->hash)) return err;
    } else {
        log().Debugf("Replaying {} blocks to rebuild UTXO state...", replayList.size());
        if (auto err = replay(replayList, interrupt)) return err;
    }
    log().Debugf("UTXO state reconstruction done");
    return {};
}

base::Error utxoCache::rollBack(std::span<blockNode* const> nodes, size_t detachedFrom,
                                const base::ChanPtr<std::monostate>& interrupt) {
    for (size_t start = 0; start < nodes.size(); start += utxoBatchSizeBlocks) {
        log().Tracef("Rolling back {} more blocks...", nodes.size() - start);
        size_t end = std::min(nodes.size(), start + utxoBatchSizeBlocks);
        for (size_t i = start; i < end; i++) {
            auto stored = fetchBlock(*db, *nodes[i], true);
            if (!stored) return stored.error();
            const vornutil::Block& block = *stored->block;
            if (i >= detachedFrom) {
                // Load what the database holds for the block's outputs, so that
                // removing them below deletes the stored rows instead of only
                // forgetting fresh entries.
                for (const auto& tx : block.Transactions()) {
                    const auto& outs = tx->MsgTx()->TxOut;
                    for (uint32_t o = 0; o < outs.size(); o++) {
                        if (txscript::IsUnspendable(outs[o].PkScript)) continue;
                        auto e = getEntryLocked(wire::OutPoint{tx->Hash(), o});
                        if (!e) return e.error();
                    }
                }
            }
            if (auto err = disconnectTransactions(*this, block, stored->stxos)) return err;
        }
        if (interruptRequested(interrupt)) {
            log().Warnf("UTXO state reconstruction interrupted");
            return errInterruptRequested;
        }
    }
    return {};
}

base::Error utxoCache::replay(std::span<blockNode* const> nodes,
                              const base::ChanPtr<std::monostate>& interrupt) {
    for (size_t start = 0; start < nodes.size(); start += utxoBatchSizeBlocks) {
        log().Tracef("Replaying {} more blocks...", nodes.size() - start);
        size_t end = std::min(nodes.size(), start + utxoBatchSizeBlocks);
        for (size_t i = start; i < end; i++) {
            auto stored = fetchBlock(*db, *nodes[i], false);
            if (!stored) return stored.error();
            if (auto err = connectTransactions(*this, *stored->block, nullptr, true)) return err;
        }
        if (auto err = flush(nodes[end - 1]->hash)) return err;
        if (interruptRequested(interrupt)) {
            log().Warnf("UTXO state reconstruction interrupted");
            return errInterruptRequested;
        }
    }
    return {};
}

base::Result<UtxoEntryRef> BlockChain::FetchUtxoEntry(const wire::OutPoint& outpoint) {
    std::shared_lock lk(chainLock);
    return utxoCache->FetchEntry(outpoint);
}

base::Result<UtxoViewpoint> BlockChain::FetchUtxoView(const vornutil::Tx& tx) {
    auto ahead = utxoCache->ReadTxAhead(tx);
    return FetchUtxoView(tx, ahead);
}

uint64_t BlockChain::UtxoSetChanges() { return utxoCache->SetChanges(); }

UtxoReadsAhead BlockChain::ReadUtxosAhead(const vornutil::Tx& tx) {
    return utxoCache->ReadTxAhead(tx);
}

base::Result<UtxoViewpoint> BlockChain::FetchUtxoView(const vornutil::Tx& tx,
                                                      UtxoReadsAhead& ahead) {
    std::shared_lock lk(chainLock);
    return utxoCache->FetchTxView(tx, &ahead);
}

UtxoViewpoint BlockChain::FetchUtxoViewOfTxs(std::span<const vornutil::Tx* const> txs,
                                             std::vector<bool>& failed) {
    std::shared_lock lk(chainLock);
    return utxoCache->FetchTxsView(txs, failed);
}

uint64_t BlockChain::CachedStateSize() { return utxoCache->TotalMemoryUsage(); }

base::Error BlockChain::FlushCachedState(FlushMode mode) {
    std::unique_lock lk(chainLock);
    return utxoCache->Flush(mode, *BestSnapshot());
}

bool BlockChain::UtxoCacheFlushInProgress() const { return utxoCache->FlushInProgress(); }

}  // namespace blockchain
