// The write cache between committed transactions and the key-value store: commits
// merge into two immutable treaps (keys set, keys removed), which are written to the
// store in one batch, after syncing the current block file, when the flush interval
// has passed, when a flush asked for is due, when the cache has grown large, and at
// close.
#pragma once

#include <leveldb/db.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "database/ffldb/blockio.h"
#include "database/ffldb/iterators.h"
#include "database/internal/treap/treap.h"

namespace ffldb {

inline constexpr uint64_t defaultCacheSize = 524'288'000;  // 500 MiB
inline constexpr uint32_t defaultFlushSecs = 1800;
// A committed transaction whose changes reach this size goes to the store at once,
// after what the cache holds: merging it into the cache and writing it out later
// costs more than the synced write it saves.
inline constexpr uint64_t directCommitSize = 8 << 20;

// A store failure as a value that convertErr can classify.
struct ldbError final : base::ErrorObject {
    enum Kind { corruption, closed, snapshotReleased, iteratorReleased, other };
    ldbError(Kind k, std::string m) : kind(k), msg(std::move(m)) {}
    std::string Message() const override { return msg; }
    Kind kind;
    std::string msg;
};

base::Error fromStatus(const leveldb::Status& s);
// A store failure as a database Error with the description; the code follows
// what the store reported.
base::Error convertErr(std::string desc, const base::Error& ldbErr);

class dbCacheSnapshot;

// A store iterator over a snapshot merged with the snapshot's cached changes.
std::unique_ptr<kvIter> newCacheIterator(const dbCacheSnapshot& snap, keyRange r);

class dbCacheSnapshot {
  public:
    ~dbCacheSnapshot() { Release(); }
    // A store failure (a damaged table, an I/O error) is an error, never "absent":
    // ErrCorruption for corruption, with the store's text.
    base::Result<bool> Has(base::ByteSpan key) const;
    // A copy of the value, nothing when the key is absent, or the store's failure.
    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) const;
    // fn(i, Get(keys[i])) for each key in turn, the store's reads made through one
    // iterator: one take of the store's state for all of them rather than two for
    // each. Keys in ascending order step it forward; any order gives the same answers.
    void GetSorted(
        std::span<const base::ByteSpan> keys,
        const std::function<void(size_t, base::Result<std::optional<base::Bytes>>)>& fn) const;
    void Release();

    const treap::Immutable& pendingKeys() const { return pendingKeys_; }
    const treap::Immutable& pendingRemove() const { return pendingRemove_; }

  private:
    friend class dbCache;
    void releaseCached();
    friend std::unique_ptr<kvIter> newCacheIterator(const dbCacheSnapshot&, keyRange);
    leveldb::DB* ldb_ = nullptr;
    const leveldb::Snapshot* snap_ = nullptr;
    treap::Immutable pendingKeys_, pendingRemove_;
};

class dbCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    dbCache(leveldb::DB* ldb, blockStore* store, uint64_t maxSize, uint32_t flushSecs,
            Clock now = nullptr);

    base::Result<std::unique_ptr<dbCacheSnapshot>> Snapshot();
    // Merges a committed transaction's changes (or flushes and writes them when a
    // flush is due, when they are large, or when `direct` asks for it). `prune` names
    // block files that the committed metadata no longer needs; they are deleted once
    // that metadata has reached the store.
    // The transaction's snapshot must not be read after it: its cached versions are
    // let go first. `rows`, when given, holds puts (at least one) of keys that neither treap holds,
    // already in the store's batch form; they are written straight through, before
    // the treaps' changes, which are added to it.
    base::Error commitTx(dbCacheSnapshot& txSnap, const treap::Mutable& keys,
                         const treap::Mutable& removes, std::vector<uint32_t> prune,
                         bool direct = false, leveldb::WriteBatch* rows = nullptr);
    // Flushes when the interval has passed since the last flush and something is
    // cached, so that an idle database does not keep its commits in memory. Run only
    // with the writer's lock held, never after Close.
    base::Error flushIfIdle();
    // Makes a flush due within delay of now, unless one is due sooner already. The
    // next commit or idle check after that time flushes.
    void flushWithin(std::chrono::milliseconds delay);
    // How long until the asked-for flush is due (zero or less: it is due); none when
    // no flush was asked for since the last one.
    std::optional<std::chrono::steady_clock::duration> flushDueIn();
    // Final flush, then closes the store.
    base::Error Close();
    std::chrono::seconds flushInterval() const { return flushInterval_; }

    // Sets the clock the flush interval is measured with (tests).
    void setClock(Clock now) { now_ = std::move(now); }
    uint64_t cachedSize();

  private:
    bool needsFlush(const dbCacheSnapshot& txSnap);
    base::Error flush();
    // One synced write of what fn adds to batch, or to a batch of its own.
    base::Error updateDB(const std::function<base::Error(leveldb::WriteBatch&)>& fn,
                         leveldb::WriteBatch* batch = nullptr);
    void prunePending();

    leveldb::DB* ldb_;
    blockStore* store_;
    uint64_t maxSize_;
    std::chrono::seconds flushInterval_;
    Clock now_;
    std::chrono::steady_clock::time_point lastFlush_;

    std::mutex dueLock_;
    std::optional<std::chrono::steady_clock::time_point> flushDue_;  // under dueLock_

    std::shared_mutex cacheLock_;
    treap::Immutable cachedKeys_, cachedRemove_;
    std::vector<uint32_t> pendingPrune_;  // only the holder of the writer's lock touches it
};

}  // namespace ffldb
