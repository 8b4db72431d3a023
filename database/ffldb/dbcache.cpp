/*
 * Keeps committed changes in two treaps, puts and removals, and moves them to LevelDB in synced
 * batches. A reader takes a dbCacheSnapshot, which pairs a LevelDB snapshot with the treaps of the
 * same moment and answers from the removals first, then the puts, then the store. commitTx either
 * merges a transaction into the treaps, or flushes them and writes the transaction straight after.
 * A flush syncs the blocks, writes the batch, empties the treaps and then deletes pruned block
 * files, in that order. cacheLock_ keeps a snapshot from being taken in the middle of a merge.
 */
#include "database/ffldb/dbcache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <leveldb/write_batch.h>

#include <algorithm>

#include "database/error.h"
#include "database/ffldb/log.h"

namespace ffldb {

using database::MakeError;

namespace {
// A batch applies its operations in order, so a key present in both treaps would end up deleted.
base::Error commitTreaps(leveldb::WriteBatch& b, const treap::TreapForEacher& keys,
                         const treap::TreapForEacher& removes) {
    keys.ForEach([&](base::ByteSpan k, base::ByteSpan v) {
        b.Put(slice(k), slice(v));
        return true;
    });
    removes.ForEach([&](base::ByteSpan k, base::ByteSpan) {
        b.Delete(slice(k));
        return true;
    });
    return {};
}
}  // namespace

// Singles out corruption and folds other failures, I/O errors and not-found alike, into one kind.
// A caller for whom absence is normal must test IsNotFound first, as Has and Get do.
base::Error fromStatus(const leveldb::Status& s) {
    if (s.ok()) return {};
    auto kind = s.IsCorruption() ? ldbError::corruption : ldbError::other;
    return base::MakeError<ldbError>(kind, "leveldb: " + s.ToString());
}

base::Error convertErr(std::string desc, const base::Error& ldbErr) {
    auto code = database::ErrDriverSpecific;
    if (auto* e = ldbErr.As<ldbError>()) {
        switch (e->kind) {
            case ldbError::corruption:
                code = database::ErrCorruption;
                break;
            case ldbError::closed:
                code = database::ErrDbNotOpen;
                break;
            case ldbError::snapshotReleased:
            case ldbError::iteratorReleased:
                code = database::ErrTxClosed;
                break;
            case ldbError::other:
                break;
        }
    }
    return MakeError(code, std::move(desc), ldbErr);
}

namespace {
base::Error readFailed(const leveldb::Status& st, base::ByteSpan key) {
    return convertErr(
        fmt::format("failed to read key {:02x} from the metadata", fmt::join(key, "")),
        fromStatus(st));
}
}  // namespace

// Removals are looked up first because the store may still hold an older row for a removed key;
// puts come before the store for the same reason. After Release the treaps are empty and snap_ is
// null, so each key reads as absent.
base::Result<bool> dbCacheSnapshot::Has(base::ByteSpan key) const {
    if (pendingRemove_.Has(key)) return false;
    if (pendingKeys_.Has(key)) return true;
    if (!snap_) return false;
    leveldb::ReadOptions ro;
    ro.snapshot = snap_;
    ro.verify_checksums = true;
    std::string v;
    auto st = ldb_->Get(ro, slice(key), &v);
    if (st.ok()) return true;
    if (st.IsNotFound()) return false;
    return base::Fail(readFailed(st, key));
}

base::Result<std::optional<base::Bytes>> dbCacheSnapshot::Get(base::ByteSpan key) const {
    if (pendingRemove_.Has(key)) return std::nullopt;
    if (auto v = pendingKeys_.Get(key)) return base::Bytes(v->begin(), v->end());
    if (!snap_) return std::nullopt;
    leveldb::ReadOptions ro;
    ro.snapshot = snap_;
    ro.verify_checksums = true;
    std::string v;
    auto st = ldb_->Get(ro, slice(key), &v);
    if (st.IsNotFound()) return std::nullopt;
    if (!st.ok()) return base::Fail(readFailed(st, key));
    return base::Bytes(v.begin(), v.end());
}

void dbCacheSnapshot::GetSorted(
    std::span<const base::ByteSpan> keys,
    const std::function<void(size_t, base::Result<std::optional<base::Bytes>>)>& fn) const {
    std::unique_ptr<leveldb::Iterator> it;
    bool iterFailed = false;
    for (size_t i = 0; i < keys.size(); i++) {
        const base::ByteSpan key = keys[i];
        if (pendingRemove_.Has(key)) {
            fn(i, std::nullopt);
            continue;
        }
        if (auto v = pendingKeys_.Get(key)) {
            fn(i, base::Bytes(v->begin(), v->end()));
            continue;
        }
        if (!snap_) {
            fn(i, std::nullopt);
            continue;
        }
        if (!iterFailed) {
            if (!it) {
                leveldb::ReadOptions ro;
                ro.snapshot = snap_;
                ro.verify_checksums = true;
                it.reset(ldb_->NewIterator(ro));
            }
            it->Seek(slice(key));
            // The iterator reads a block of every level where Get's filters skip all
            // but the key's own, so its failure may be one Get never meets: from then
            // on each key is read as Get reads it.
            if (it->status().ok()) {
                // Seek stops at the first key not below the one asked for: with a and c stored,
                // seeking b lands on c, and without the equality test b would get c's value.
                if (it->Valid() && it->key() == slice(key)) {
                    const base::ByteSpan v = span(it->value());
                    fn(i, base::Bytes(v.begin(), v.end()));
                } else {
                    fn(i, std::nullopt);
                }
                continue;
            }
            iterFailed = true;
        }
        // Also reached by the key whose Seek just failed, so fn still runs once for each index.
        fn(i, Get(key));
    }
}

// May be called again, as the destructor does, since snap_ is cleared. The LevelDB handle must
// still be open, so snapshots have to go before dbCache::Close deletes it.
void dbCacheSnapshot::Release() {
    if (snap_) ldb_->ReleaseSnapshot(snap_);
    snap_ = nullptr;
    releaseCached();
}

void dbCacheSnapshot::releaseCached() {
    pendingKeys_ = treap::Immutable();
    pendingRemove_ = treap::Immutable();
}

// The iterator keeps pointers into snap's treaps, so snap must outlive it unreleased. The
// predicate tells which store rows to hide: with a=1 and b=2 stored, b=9 cached and a removed, the
// walk yields just b=9, taken from the cached side.
std::unique_ptr<kvIter> newCacheIterator(const dbCacheSnapshot& snap, keyRange r) {
    auto store = std::make_unique<ldbIter>(snap.ldb_, snap.snap_, r);
    auto cached =
        std::make_unique<treapIter>(snap.pendingKeys_.MakeIterator(r.start, r.limit), r.start);
    const treap::Immutable* keys = &snap.pendingKeys_;
    const treap::Immutable* removes = &snap.pendingRemove_;
    return std::make_unique<overlayIter>(
        std::move(store), std::move(cached),
        [keys, removes](base::ByteSpan k) { return removes->Has(k) || keys->Has(k); });
}

dbCache::dbCache(leveldb::DB* ldb, blockStore* store, uint64_t maxSize, uint32_t flushSecs,
                 Clock now)
    : ldb_(ldb),
      store_(store),
      maxSize_(maxSize),
      flushInterval_(flushSecs),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      lastFlush_(now_()) {}

base::Result<std::unique_ptr<dbCacheSnapshot>> dbCache::Snapshot() {
    auto s = std::make_unique<dbCacheSnapshot>();
    // Held across both the store snapshot and the treap copies. If a flush could empty the treaps
    // in between, the store snapshot could predate the batch while the copies lacked it, and those
    // changes would be in neither.
    std::shared_lock l(cacheLock_);
    s->ldb_ = ldb_;
    s->snap_ = ldb_->GetSnapshot();
    s->pendingKeys_ = cachedKeys_;
    s->pendingRemove_ = cachedRemove_;
    return s;
}

uint64_t dbCache::cachedSize() {
    std::shared_lock l(cacheLock_);
    return cachedKeys_.Size() + cachedRemove_.Size();
}

void dbCache::flushWithin(std::chrono::milliseconds delay) {
    auto at = now_() + delay;
    std::lock_guard l(dueLock_);
    if (!flushDue_ || at < *flushDue_) flushDue_ = at;
}

std::optional<std::chrono::steady_clock::duration> dbCache::flushDueIn() {
    std::lock_guard l(dueLock_);
    if (!flushDue_) return std::nullopt;
    return *flushDue_ - now_();
}

bool dbCache::needsFlush(const dbCacheSnapshot& txSnap) {
    if (now_() - lastFlush_ > flushInterval_) return true;
    if (auto due = flushDueIn(); due && due->count() <= 0) return true;
    // Sizes come from the transaction's snapshot, so this must run before commitTx calls
    // releaseCached. With a limit of 1000, 667 bytes scale to 1000 and stay, while 668 scale to
    // 1002 and flush.
    uint64_t snapshotSize = txSnap.pendingKeys().Size() + txSnap.pendingRemove().Size();
    auto scaled = static_cast<uint64_t>(static_cast<double>(snapshotSize) * 1.5);
    return scaled > maxSize_;
}

base::Error dbCache::updateDB(const std::function<base::Error(leveldb::WriteBatch&)>& fn,
                              leveldb::WriteBatch* batch) {
    leveldb::WriteBatch own;
    if (!batch) batch = &own;
    if (auto err = fn(*batch)) return err;
    leveldb::WriteOptions wo;
    wo.sync = true;
    if (auto err = fromStatus(ldb_->Write(wo, batch))) {
        return convertErr("failed to commit leveldb transaction", err);
    }
    return {};
}

base::Error dbCache::flush() {
    lastFlush_ = now_();
    {
        // Whatever is committed from here on asks again.
        std::lock_guard l(dueLock_);
        flushDue_.reset();
    }
    // Blocks are synced before the rows that point at them, so a crash cannot leave metadata
    // naming block data that had not reached the disk.
    if (auto err = store_->syncBlocks()) return err;
    treap::Immutable keys, removes;
    {
        std::shared_lock l(cacheLock_);
        // Working on copies lets snapshots go on during the slow write. The cache itself is
        // emptied after the write succeeds, so a failed write leaves the changes readable.
        keys = cachedKeys_;
        removes = cachedRemove_;
    }
    if (keys.Len() != 0 || removes.Len() != 0) {
        if (auto err =
                updateDB([&](leveldb::WriteBatch& b) { return commitTreaps(b, keys, removes); }))
            return err;
        std::unique_lock l(cacheLock_);
        cachedKeys_ = treap::Immutable();
        cachedRemove_ = treap::Immutable();
    }
    prunePending();
    return {};
}

// Deletes the block files whose unneededness is now recorded in the store. A file
// that cannot be removed stays on disk and keeps its height, so a later prune can
// try it again.
void dbCache::prunePending() {
    if (pendingPrune_.empty()) return;
    std::vector<uint32_t> files;
    files.swap(pendingPrune_);
    for (uint32_t n : files) {
        if (auto err = store_->deleteFiles({n})) {
            log().Warnf("Failed to delete pruned block file {}: {}", n, err);
        }
    }
}

base::Error dbCache::commitTx(dbCacheSnapshot& txSnap, const treap::Mutable& keys,
                              const treap::Mutable& removes, std::vector<uint32_t> prune,
                              bool direct, leveldb::WriteBatch* rows) {
    // rows is never merged into the treaps, so giving it forces the direct path. The cache is
    // flushed first because it outranks the store: with k=1 still cached, a direct k=2 would be
    // hidden from readers and later overwritten by the 1.
    if (direct || rows || needsFlush(txSnap) || keys.Size() + removes.Size() >= directCommitSize) {
        if (auto err = flush()) return err;
        if (auto err = updateDB(
                [&](leveldb::WriteBatch& b) { return commitTreaps(b, keys, removes); }, rows))
            return err;
        pendingPrune_.insert(pendingPrune_.end(), prune.begin(), prune.end());
        prunePending();
        return {};
    }
    // The transaction is done reading: once its hold on the cached versions is gone,
    // nodes that no open snapshot or iterator reaches are changed in place, so a
    // commit copies only the paths that someone still holds. New snapshots wait for
    // the merge under the exclusive lock, as they must not see it half done.
    txSnap.releaseCached();
    std::unique_lock l(cacheLock_);
    // A transaction never holds a key in both of its treaps, so the four merges may
    // run one after another.
    cachedRemove_.DeleteAllInPlace(keys);
    cachedKeys_.PutAllInPlace(keys);
    // A removal has to be recorded as well as dropping the cached put, as the store may hold an
    // older row. If k was cached as 1 and is now removed, this line drops the 1 and the next one
    // records the removal.
    cachedKeys_.DeleteAllInPlace(removes);
    cachedRemove_.PutAllInPlace(removes);
    l.unlock();
    // These files wait for the flush that makes the new metadata durable; until then the rows in
    // the store may still refer to them.
    for (uint32_t n : prune) {
        if (std::find(pendingPrune_.begin(), pendingPrune_.end(), n) == pendingPrune_.end())
            pendingPrune_.push_back(n);
    }
    return {};
}

base::Error dbCache::flushIfIdle() {
    auto due = flushDueIn();
    if (now_() - lastFlush_ <= flushInterval_ && !(due && due->count() <= 0)) return {};
    // With nothing to write, the request is dropped and lastFlush_ stays as it was, which spares
    // an idle database a block sync.
    if (cachedSize() == 0 && pendingPrune_.empty()) {
        std::lock_guard l(dueLock_);
        flushDue_.reset();
        return {};
    }
    return flush();
}

base::Error dbCache::Close() {
    auto err = flush();
    delete ldb_;
    ldb_ = nullptr;
    return err;
}

}  // namespace ffldb
