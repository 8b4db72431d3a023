// The write-back cache in front of the stored unspent-output set. Lookups load what
// the cache lacks and remember what the database does not have; connected and
// disconnected blocks change only the cache, which is written out in a flush. A
// consistency record says whether the stored set matches a block, and after an
// unclean stop InitConsistentState rebuilds it from the undo journal.
//
// Lock order: the chain lock, then the chain's state lock, then the cache's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/workerpool.h"
#include "blockchain/blockindex.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "vornutil/tx.h"

namespace blockchain {

struct BestState;

enum FlushMode : uint8_t {
    // Always, unless the cache is empty.
    FlushRequired = 0,
    // Once the cache has reached 90 % of its limit.
    FlushPeriodic = 1,
    // Once the cache is past its limit.
    FlushIfNeeded = 2,
};

inline constexpr uint64_t utxoFlushPeriodicThreshold = 90;  // percent
// Modified entries per flush batch, each batch one database update.
inline constexpr size_t utxoBatchSizeEntries = 200000;
// Blocks per recovery batch.
inline constexpr size_t utxoBatchSizeBlocks = 50;

// Estimated, not measured: the script plus this much per entry, and a fixed amount
// per key (also for keys that map to no entry). Token commitments are not counted.
inline constexpr uint64_t baseUtxoEntrySizeWithoutTokenData = 40;
inline constexpr uint64_t baseUtxoEntryTokenDataSize = 88;
inline constexpr uint64_t cachedKeyMemoryUsage = 44;

// 0 for none.
uint64_t memoryUsage(const UtxoEntry* entry);

// What the stored set held for the keys of one transaction that the cache lacked,
// read without the cache's mutex. A view takes these reads only while no write of the
// stored set has come between, so it and the cache end as a read under the mutex
// would leave them. The reads are kept in the reverse order of the view's keys.
struct UtxoReadsAhead {
    uint64_t storedSetWrites = 0;
    std::vector<std::pair<wire::OutPoint, base::Result<UtxoEntryRef>>> reads;
};

class utxoCache final : public utxoView {
  public:
    // db must outlive the cache.
    utxoCache(database::DB* db, uint64_t maxTotalMemoryUsage)
        : db(db), maxTotalMemoryUsage(maxTotalMemoryUsage) {}
    utxoCache(const utxoCache&) = delete;
    utxoCache& operator=(const utxoCache&) = delete;

    // Entry memory plus the per-key amount for every cached key.
    uint64_t TotalMemoryUsage();
    // A clone of the output's entry, or none when it is not unspent. A failed read
    // of the database is returned and caches nothing.
    base::Result<UtxoEntryRef> FetchEntry(const wire::OutPoint& outpoint);
    // addEntry under the mutex; fast sync loads snapshot entries through it.
    base::Error AddEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry, bool overwrite);
    // For each entry in order, AddEntry with overwrite and then Flush with
    // FlushIfNeeded and an all-zero block, all under one hold of the mutex; stops
    // at the first failure. Fast sync's workers hand over their records this way.
    base::Error AddSnapshotEntries(std::span<std::pair<wire::OutPoint, UtxoEntryRef>> entries);
    // A view holding a key for every input (unless a coinbase) and every output of
    // the transaction, with clones of what the cache knows and no entry for the rest.
    // What the cache lacks is taken from ahead while it still holds, else read under
    // the mutex.
    // The reads it takes leave ahead.
    base::Result<UtxoViewpoint> FetchTxView(const vornutil::Tx& tx,
                                            UtxoReadsAhead* ahead = nullptr);
    // Reads what the cache lacks of FetchTxView's keys from the database, holding the
    // mutex only to find them; caches nothing. A failed read ends the reads.
    UtxoReadsAhead ReadTxAhead(const vornutil::Tx& tx);
    // FetchTxView's keys of each transaction in one view, under one hold of the
    // mutex; an outpoint already in the view keeps its entry. failed[i] is set when a
    // lookup of transaction i failed.
    UtxoViewpoint FetchTxsView(std::span<const vornutil::Tx* const> txs, std::vector<bool>& failed);
    // Under the mutex, fn(i, entry) for each of the outpoints the cache holds, in
    // order, until fn returns true; the indexes of the rest go to misses. Returns the
    // count of the stored set's writes, for reads of the misses to be checked against.
    uint64_t VisitCached(std::span<const wire::OutPoint> outpoints,
                         const std::function<bool(size_t, const UtxoEntry*)>& fn,
                         std::vector<size_t>& misses);
    // What the stored set holds for each outpoint, read through one read transaction
    // without the mutex; caches nothing. A failed read is the last result.
    std::vector<base::Result<UtxoEntryRef>> ReadStored(std::span<const wire::OutPoint> outpoints);
    // Whether the stored set was written since VisitCached returned writes.
    bool StoredSetWrittenSince(uint64_t writes);
    // Moves the view's modified and fresh entries into the cache, then prunes the
    // view. The first error is returned.
    base::Error Commit(UtxoViewpoint& view);
    // Commit for a view that is not read again: its records move into the cache
    // instead of being cloned, and the view is left empty. The cache ends as Commit
    // leaves it.
    base::Error commitConsuming(UtxoViewpoint& view);
    // Room for keys more keys in the cache, so that a commit of that many new keys
    // that follows does not grow the map: growing it is a pass over every key, and
    // made while the scripts run it is not waited for after them. Never shrinks it.
    void reserveForCommit(size_t keys);
    // Flushes when the memory use is past the mode's threshold. An empty cache is
    // never flushed, so the consistency record does not move then.
    base::Error Flush(FlushMode mode, const BestState& bestState);
    // Writes the whole cache out and records hash as the flushed state, also when
    // the cache is empty (a snapshot load whose last entries were already written).
    base::Error FlushAs(const chainhash::Hash& hash);
    // Empties the cache and the stored set, recording the empty set as an unfinished
    // snapshot load; after a failed or rejected load nothing of it may stay behind.
    base::Error ClearStoredSet();

    // Brings the stored set to the state after tip, rebuilding it after an unclean
    // stop: rolls back from the tip (and from a recorded block off the best chain,
    // which index must know, down to its fork with the best chain) and replays the
    // best chain from there, from the undo journal. Idempotent, so a start that is
    // cut short again is finished by the next. With fastSync the stored set is
    // emptied: every snapshot load starts from nothing, so none inherits the
    // outputs of one that was cut short. Without fastSync, a record of such an
    // unfinished load (an all-zero hash) makes it rebuild the set from genesis. Runs
    // before anything else can reach the cache; takes no lock.
    base::Error InitConsistentState(blockNode* tip, const blockIndex* index, bool fastSync,
                                    const base::ChanPtr<std::monostate>& interrupt);

    // The unspent-output view of the cache, each operation under the mutex (as the
    // block functions call them from outside). getEntry hands out the cache's own
    // record, for the caller to clone: block processing, which holds the chain lock
    // as writer, is the only one that changes records.
    base::Result<UtxoEntryRef> getEntry(const wire::OutPoint& outpoint) override;
    base::Error addEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry,
                         bool overwrite) override;
    base::Error spendEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry) override;
    base::Error visitEntries(
        std::span<const wire::OutPoint> outpoints,
        const std::function<base::Error(size_t, const UtxoEntry*)>& fn) override;

    // Lookups answered as getEntry answers them, under one hold of the mutex, every
    // miss read through one database transaction opened at the first: a block's
    // outputs and inputs take one lock and one transaction, not one each.
    class Lookups {
      public:
        // The cache's own record, or null when the output is not unspent; it stays
        // valid while the hold lasts.
        base::Result<const UtxoEntry*> Get(const wire::OutPoint& outpoint);
        // Reads what the cache lacks of the outpoints ahead, spread over the shared
        // pool, each task through its own read transaction; Get then answers from
        // what was read, a failed read included, exactly as it would have read it.
        // Nothing is cached until Get takes it. A few misses are left to Get.
        void Prefetch(std::span<const wire::OutPoint> outpoints);

      private:
        friend class utxoCache;
        explicit Lookups(utxoCache& cache) : cache(cache) {}
        // Ends the transaction, if one was opened; fn's error comes first.
        base::Error finish(base::Error err);

        utxoCache& cache;
        std::unique_ptr<database::Tx> dbTx;
        // The set's bucket in dbTx, opened with it: every miss of a block reads
        // through it rather than looking the bucket up again. Ends before dbTx.
        std::unique_ptr<database::Bucket> utxoSet;
        boost::unordered_flat_map<wire::OutPoint, base::Result<UtxoEntryRef>, OutPointHasher>
            prefetched;
    };
    // The stored set's entries for outpoints the cache lacks, read on the shared pool
    // without the mutex while the caller goes on, so that work that needs only some
    // of them (one transaction's scripts) starts as soon as those are read. Take ends
    // as visitEntries would have ended then: were the stored set written in between,
    // the reads are made again under the mutex.
    class ReadsAhead {
      public:
        using Visit = std::function<void(const wire::OutPoint&, const UtxoEntry*)>;
        // Under the mutex, visit(outpoint, entry) for each outpoint the cache holds
        // (a null entry for one it holds as not unspent); the others, each once, are
        // read from here on.
        ReadsAhead(utxoCache& cache, std::span<const wire::OutPoint> outpoints, const Visit& visit);
        // Waits for the reads under way; the rest are not made.
        ~ReadsAhead();
        ReadsAhead(const ReadsAhead&) = delete;
        ReadsAhead& operator=(const ReadsAhead&) = delete;

        // The outpoints being read.
        size_t Size() const { return misses.size(); }
        // False for an outpoint that is not being read. Else waits for its read (or
        // makes it, when no task has taken it yet) and sets entry to what the stored
        // set held: none for no output or a failed read. Any thread, until Take.
        bool Await(const wire::OutPoint& outpoint, UtxoEntryRef& entry);
        // Makes on the caller the reads no task has taken and waits for the rest;
        // then, under the mutex, takes each read in order as Lookups::Get would and
        // calls visit(outpoint, entry), up to a failed read, whose error it returns.
        // reread is set when the reads were made again, so that what Await gave may
        // differ. Once only.
        base::Error Take(const Visit& visit, bool& reread);

      private:
        static constexpr size_t chunk = 16;
        // The reads of one chunk of misses, by whichever thread claimed it.
        void readChunk(size_t c);
        void work();

        utxoCache& cache;
        std::vector<wire::OutPoint> misses;
        boost::unordered_flat_map<wire::OutPoint, size_t, OutPointHasher> missIndex;
        std::vector<base::Result<UtxoEntryRef>> reads;
        // Per chunk: unclaimed, being read, read.
        std::unique_ptr<std::atomic<uint32_t>[]> chunkState;
        size_t chunks = 0;
        std::atomic<size_t> next{0};
        uint64_t writes = 0;
        base::Batch batch;
    };

    // Runs fn(Lookups&) under the mutex; returns its error, else a failure to end
    // the database transaction.
    template <class Fn>
    base::Error WithLookups(Fn&& fn) {
        std::lock_guard lk(mtx);
        Lookups lookups(*this);
        return lookups.finish(fn(lookups));
    }

    // Read without the mutex, by the sync manager while a flush runs.
    bool FlushInProgress() const { return flushInProgress.load(); }
    // The block as of which the stored set was last made consistent.
    chainhash::Hash LastFlushHash();

    database::DB* const db;
    const uint64_t maxTotalMemoryUsage;

    // Guards the four fields below.
    std::mutex mtx;
    // A key that maps to no entry: the database holds nothing for that outpoint that
    // a flush would have to write or delete.
    utxoEntryMap cachedEntries;
    uint64_t totalEntryMemory = 0;
    chainhash::Hash lastFlushHash;  // all zero until set
    // Counts the writes of the stored set, each made under the mutex, so that a read
    // made without it can tell whether it still holds.
    uint64_t storedSetWrites = 0;
    // Counts the changes of the unspent set, each made under the mutex and counted
    // before it is made; read without it. It never repeats a value, so a view read
    // after a count still holds while the count does.
    std::atomic<uint64_t> setChanges{0};
    uint64_t SetChanges() const { return setChanges.load(std::memory_order_acquire); }
    // Under the mutex, before the change: the mutex orders the writers.
    void countSetChange() {
        setChanges.store(setChanges.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::atomic<bool> flushInProgress{false};

  private:
    // The forms without the mutex, for callers that hold it or run alone.
    uint64_t totalMemoryUsage() const;
    base::Result<UtxoEntryRef> getEntryLocked(const wire::OutPoint& outpoint);
    base::Result<UtxoEntryRef> fetchAndCacheEntry(const wire::OutPoint& outpoint);
    // getEntryLocked, taking a miss out of ahead where it was read there.
    base::Result<UtxoEntryRef> getEntryReadAhead(const wire::OutPoint& outpoint,
                                                 UtxoReadsAhead* ahead);
    // Keeps what the database answered for outpoint, none included, and counts it.
    void cacheFetched(const wire::OutPoint& outpoint, const UtxoEntryRef& entry);
    // Commit, or with consume commitConsuming.
    base::Error commitEntries(UtxoViewpoint& view, bool consume);
    base::Error addEntryLocked(const wire::OutPoint& outpoint, UtxoEntryRef entry, bool overwrite);
    base::Error spendEntryLocked(const wire::OutPoint& outpoint, UtxoEntryRef addIfNil);
    // The two halves both of those and commitEntries share, at a key already found
    // (it is the map's end when absent). putFound sets the flags of an entry put over
    // what the key holds; markFresh allows a new key's entry to be fresh.
    void putFound(utxoEntryMap::iterator it, const wire::OutPoint& outpoint, UtxoEntryRef entry,
                  bool markFresh);
    // Spends the unspent record at it.
    void spendFound(utxoEntryMap::iterator it);
    // Nothing when hash is the last flushed one (and not all zero); else writeBack.
    base::Error flush(const chainhash::Hash& hash);
    // Writes the whole cache out as of hash and empties it.
    base::Error writeBack(const chainhash::Hash& hash);
    void setEntry(utxoEntryMap::iterator it, UtxoEntryRef entry);

    // Recovery's steps.
    base::Error rebuild(blockNode* tip, const blockIndex* index, const chainhash::Hash& statusHash,
                        const base::ChanPtr<std::monostate>& interrupt);
    // Replaces what an unfinished snapshot load left by the set after the genesis
    // block, then replays the best chain up to tip on it.
    base::Error rebuildFromGenesis(blockNode* tip, const base::ChanPtr<std::monostate>& interrupt);
    base::Error rollBack(std::span<blockNode* const> nodes, size_t detachedFrom,
                         const base::ChanPtr<std::monostate>& interrupt);
    base::Error replay(std::span<blockNode* const> nodes,
                       const base::ChanPtr<std::monostate>& interrupt);
};

std::shared_ptr<utxoCache> newUtxoCache(database::DB* db, uint64_t maxTotalMemoryUsage);

}  // namespace blockchain
