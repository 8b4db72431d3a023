// The ffldb driver's transaction layer: the db record behind database::DB, the
// transaction behind database::Tx, and the bucket and cursor types over the
// key-value store's flat keys. Internal to the driver and its tests.
#pragma once

#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/driver.h"
#include "database/error.h"
#include "database/ffldb/blockio.h"
#include "database/ffldb/dbcache.h"
#include "database/ffldb/iterators.h"
#include "database/interface.h"
#include "database/internal/treap/treap.h"

namespace ffldb {

using bucketID = std::array<uint8_t, 4>;
inline constexpr bucketID metadataBucketID{0, 0, 0, 0};
inline constexpr bucketID blockIdxBucketID{0, 0, 0, 1};
inline constexpr std::string_view bucketIndexPrefix = "bidx";
inline constexpr std::string_view curBucketIDKeyName = "bidx-cbid";
inline constexpr std::string_view blockIdxBucketName = "ffldb-blockidx";
inline constexpr std::string_view writeLocKeyName = "ffldb-writeloc";
// Highest block height written to the current block file (file number, height;
// both little-endian). Lives beside the bucket-ID counter, outside every bucket,
// and is written with the write location so the two always agree.
inline constexpr std::string_view curFileHeightKeyName = "ffldb-curfileheight";

base::Bytes serializeWriteRow(uint32_t fileNum, uint32_t offset);
base::Error deserializeWriteRow(base::ByteSpan row, uint32_t& fileNum, uint32_t& offset);

class transaction;
class db;

class bucket final : public database::Bucket {
  public:
    bucket(transaction* tx, bucketID id) : tx_(tx), id_(id) {}

    std::unique_ptr<database::Bucket> NestedBucket(base::ByteSpan name) override;
    base::Result<std::unique_ptr<database::Bucket>> CreateBucket(base::ByteSpan name) override;
    base::Result<std::unique_ptr<database::Bucket>> CreateBucketIfNotExists(
        base::ByteSpan name) override;
    std::unique_ptr<database::Cursor> Cursor() override;
    base::Error Delete(base::ByteSpan key) override;
    base::Error DeleteBucket(base::ByteSpan name) override;
    base::Error ForEach(
        const std::function<base::Error(base::ByteSpan, base::ByteSpan)>& fn) override;
    base::Error ForEachBucket(const std::function<base::Error(base::ByteSpan)>& fn) override;
    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) override;
    std::vector<base::Result<std::optional<base::Bytes>>> GetMany(
        std::span<const base::ByteSpan> keys) override;
    base::Error Put(base::ByteSpan key, base::ByteSpan value) override;
    base::Error PutRows(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows) override;
    bool Writable() const override;

    const bucketID& id() const { return id_; }

  private:
    // Why the transaction takes no put, if it does not.
    base::Error putErr() const;
    transaction* tx_;
    bucketID id_;
};

enum cursorType { ctKeys = 0, ctBuckets = 1, ctFull = 2 };

// A pending-side iterator over a transaction's pending keys; registered with the
// transaction so that changes make it re-seek.
class ldbTreapIter final : public treapIter {
  public:
    ldbTreapIter(transaction* tx, const keyRange& r);
    ~ldbTreapIter() override;
    void ForceReseek() override;
    // The cursor to tell when the pending keys change under it.
    overlayIter* owner = nullptr;

  private:
    transaction* tx_;
};

class cursor final : public database::Cursor {
  public:
    cursor(transaction* tx, bucketID id, cursorType kind);

    database::Bucket* Bucket() override;
    base::Error Delete() override;
    bool First() override;
    std::optional<base::Bytes> Key() override;
    bool Last() override;
    bool Next() override;
    bool Prev() override;
    bool Seek(base::ByteSpan key) override;
    std::optional<base::Bytes> Value() override;
    base::Error Err() override;
    // The stored value, nested-bucket entries included.
    std::optional<base::Bytes> rawValue();

  private:
    bool closed() const;
    bool onBucketEntry() const;
    ffldb::bucket bucket_;
    transaction* tx_;
    std::unique_ptr<overlayIter> it_;  // null when made on a closed transaction
};

struct pendingBlock {
    chainhash::Hash hash;
    uint32_t height;
    base::Bytes bytes;
};

// Heterogeneous lookups by the key's bytes, so a hit makes no copy.
struct stringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class transaction final : public database::Tx {
  public:
    transaction(db* d, bool writable, std::unique_ptr<dbCacheSnapshot> snap);
    ~transaction() override;

    base::Error Commit() override;
    base::Error DeleteBlocks(uint32_t height) override;
    base::Result<base::Bytes> FetchBlock(const chainhash::Hash& hash) override;
    base::Result<base::Bytes> FetchBlockHeader(const chainhash::Hash& hash) override;
    base::Result<std::vector<base::Bytes>> FetchBlockHeaders(
        std::span<const chainhash::Hash> hashes) override;
    base::Result<base::Bytes> FetchBlockRegion(const database::BlockRegion& region) override;
    base::Result<std::vector<base::Bytes>> FetchBlockRegions(
        std::span<const database::BlockRegion> regions) override;
    base::Result<std::vector<base::Bytes>> FetchBlocks(
        std::span<const chainhash::Hash> hashes) override;
    base::Result<bool> HasBlock(const chainhash::Hash& hash) override;
    base::Result<std::vector<bool>> HasBlocks(std::span<const chainhash::Hash> hashes) override;
    database::Bucket* Metadata() override { return &metaBucket_; }
    base::Error Rollback() override;
    base::Error StoreBlock(const database::Block& block) override;
    using database::Tx::StoreBlock;
    void WriteThrough() override { writeThrough_ = true; }

    // Key-level access on raw keys.
    base::Result<bool> hasKey(base::ByteSpan key);
    base::Result<std::optional<base::Bytes>> fetchKey(base::ByteSpan key);
    void putKey(base::ByteSpan key, base::ByteSpan value);
    // putKey of each row under the bucket; rows in ascending order that no pending
    // change lies among go into the pending keys at once, or, in a write-through
    // transaction with no cursor open, straight into the store's batch.
    void putRows(const bucketID& id,
                 std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows);
    void deleteKey(base::ByteSpan key, bool notify);
    // Whether the store's batch holds rows over the key range (first and last given).
    bool batchedAmong(base::ByteSpan first, base::ByteSpan last) const;
    // Before anything but a put of rows reads or changes a key the store's batch
    // holds: they move into the pending keys, where every other path finds them.
    void unbatchRowsAt(base::ByteSpan key) {
        if (!batchedSpans_.empty() && batchedAmong(key, key)) unbatchRows();
    }
    void unbatchRows();
    base::Result<bucketID> nextBucketID();
    // The ID of the bucket under a bucket-index key, remembered for the rest of the
    // transaction; none when there is no such bucket.
    std::optional<bucketID> nestedBucketID(base::ByteSpan idxKey);
    // Called whenever a bucket-index key changes.
    void forgetBucketIDs();
    // A read-only transaction's snapshot holds the buckets as they were while the
    // layout count was layout_ (even); without one it reads them from its snapshot.
    std::optional<uint64_t> layout_;
    // Set by a change of a bucket-index key: the commit moves the layout count.
    bool layoutChanged_ = false;
    void notifyActiveIters();
    void addActiveIter(ldbTreapIter* it);
    void removeActiveIter(ldbTreapIter* it);

    bool closed_ = false;
    bool writable_;
    bool managed_ = false;
    bool writeThrough_ = false;
    db* db_;
    std::unique_ptr<dbCacheSnapshot> snapshot_;
    treap::Mutable pendingKeys_, pendingRemove_;

  private:
    friend class db;
    void close(bool committed = false);
    base::Result<bool> hasBlock(const chainhash::Hash& hash);
    base::Result<blockLocation> fetchBlockRow(const chainhash::Hash& hash);
    base::Result<std::optional<base::Bytes>> fetchPendingRegion(const database::BlockRegion& r);
    base::Error writePendingAndCommit();

    bucket metaBucket_;
    bucket blockIdxBucket_;
    std::unordered_map<chainhash::Hash, size_t> pendingBlocks_;
    std::vector<pendingBlock> pendingBlockData_;
    std::vector<uint32_t> pendingBlockDeletes_;
    std::shared_mutex activeIterLock_;
    std::vector<ldbTreapIter*> activeIters_;
    std::mutex bucketIDsLock_;  // a read-only transaction may serve several tasks
    std::unordered_map<std::string, bucketID, stringHash, std::equal_to<>> bucketIDs_;
    // Lets a change skip the lock when no cursor is open, as in bulk writes.
    std::atomic<int> numActiveIters_{0};
    // Rows put at once in a write-through transaction, already as the store's commit
    // writes them, so that a large commit copies them only once (the db's batch, held
    // while the rows are there); the raw key ranges of the runs. No pending key or
    // removal lies among them.
    leveldb::WriteBatch* batchedRows_ = nullptr;
    std::vector<std::pair<base::Bytes, base::Bytes>> batchedSpans_;
    void releaseBatchedRows();
};

class db final : public database::DB {
  public:
    ~db() override;

    base::Result<std::unique_ptr<database::Tx>> Begin(bool writable) override;
    base::Error Close() override;
    std::string Type() const override { return "ffldb"; }
    base::Error Update(const database::TxFunc& fn) override;
    base::Error View(const database::TxFunc& fn) override;
    void FlushWithin(std::chrono::milliseconds delay) override;
    void OnWriteFailure(std::function<void(const base::Error&)> fn) override;

    blockStore* store() { return store_.get(); }
    dbCache* cache() { return cache_.get(); }

  private:
    friend class transaction;
    friend base::Result<std::unique_ptr<database::DB>> openDB(const std::filesystem::path&,
                                                              database::BitcoinNet, bool, uint64_t,
                                                              uint32_t);
    base::Result<std::unique_ptr<transaction>> begin(bool writable);
    // Flushes the write cache once it has sat past the flush interval with no commit
    // to do it, so that an idle node keeps what it wrote through a crash.
    void startIdleFlusher();
    void idleFlusher(std::stop_token stop, std::chrono::milliseconds every);
    void stopIdleFlusher();
    // Notes the first failed write: it is logged, the handler is told, and from then
    // on read-write transactions are refused.
    void recordWriteFailure(const base::Error& err);
    // The refusal of a read-write transaction after a failed write, none before.
    base::Error writeRefusal();

    std::mutex failLock_;  // guards the three below
    base::Error writeFailure_;
    std::chrono::steady_clock::time_point lastRefusalLog_;
    std::function<void(const base::Error&)> onWriteFailure_;
    std::mutex wakeLock_;  // with wake_, rouses the idle flusher when a flush is asked for
    std::condition_variable_any wake_;
    bool woken_ = false;  // under wakeLock_

    // Bumped to odd before a commit that changes a bucket-index key reaches the store
    // or the write cache, and to even once it has: a snapshot taken between two equal
    // even readings holds the buckets of that count.
    std::atomic<uint64_t> layoutCount_{0};
    // Bucket IDs read by read-only transactions, with the layout count they hold for,
    // so that a lookup of a bucket by name is a read only once per layout.
    std::shared_mutex bucketIDCacheLock_;
    std::unordered_map<std::string, std::pair<bucketID, uint64_t>, stringHash, std::equal_to<>>
        bucketIDCache_;

    std::mutex writeLock_;
    // The writable transaction's batch of rows, kept from one to the next so that its
    // memory is not faulted in again for every large commit; under writeLock_.
    std::unique_ptr<leveldb::WriteBatch> rowBatch_;
    std::shared_mutex closeLock_;
    bool closed_ = false;
    std::unique_ptr<const leveldb::FilterPolicy> filter_;
    std::unique_ptr<blockStore> store_;
    std::unique_ptr<dbCache> cache_;
    std::mutex flusherLock_;  // serialises stopping the flusher
    std::jthread flusher_;    // last: it stops before anything it uses goes
};

base::Result<std::unique_ptr<database::DB>> openDB(const std::filesystem::path& dbPath,
                                                   database::BitcoinNet network, bool create,
                                                   uint64_t cacheSize, uint32_t flushSecs);

}  // namespace ffldb
