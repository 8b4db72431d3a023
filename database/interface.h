// What the node sees of block storage: an open database, its transactions, nested
// key-value buckets with ordered cursors, and stored blocks addressed by hash. All
// reads run in View, all changes in Update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "vornutil/block.h"
#include "wire/protocol.h"

namespace database {

// The magic of a network; written at the start of every stored block record and
// checked when the block is read back.
using BitcoinNet = wire::BitcoinNet;

// A byte range inside one stored block.
struct BlockRegion {
    chainhash::Hash Hash;
    uint32_t Offset = 0;
    uint32_t Len = 0;
};

// What StoreBlock needs of a block: its hash, its serialised bytes (or the
// failure to serialise it) and its height.
class Block {
  public:
    virtual ~Block() = default;
    virtual chainhash::Hash Hash() const = 0;
    virtual base::Result<base::Bytes> Bytes() const = 0;
    virtual int32_t Height() const = 0;
};

// Adapts the node's block wrapper to what StoreBlock needs; the wrapper must
// outlive the adapter.
class UtilBlock final : public Block {
  public:
    explicit UtilBlock(const vornutil::Block& b) : b_(b) {}
    chainhash::Hash Hash() const override { return b_.Hash(); }
    base::Result<base::Bytes> Bytes() const override;
    int32_t Height() const override { return b_.Height(); }

  private:
    const vornutil::Block& b_;
};

class Cursor;

// A nested key-value namespace. Keys and nested-bucket names are separate
// namespaces. Buckets, like cursors, must not outlive the transaction object that
// made them; after the transaction has ended, their operations fail with
// ErrTxClosed or return nothing.
class Bucket {
  public:
    virtual ~Bucket() = default;

    // The nested bucket of that name, or null.
    virtual std::unique_ptr<Bucket> NestedBucket(base::ByteSpan name) = 0;
    // Read-write only; ErrBucketNameRequired for an empty name, ErrBucketExists
    // when it exists.
    virtual base::Result<std::unique_ptr<Bucket>> CreateBucket(base::ByteSpan name) = 0;
    virtual base::Result<std::unique_ptr<Bucket>> CreateBucketIfNotExists(base::ByteSpan name) = 0;
    // A cursor over the keys, then the nested buckets, each in ascending byte order.
    virtual std::unique_ptr<database::Cursor> Cursor() = 0;
    // Read-write only; an empty or missing key is no error.
    virtual base::Error Delete(base::ByteSpan key) = 0;
    // Read-write only; removes the bucket and everything below it.
    virtual base::Error DeleteBucket(base::ByteSpan name) = 0;
    // Every key (not nested buckets) in ascending order; stops at the first error,
    // the function's or the store's.
    virtual base::Error ForEach(
        const std::function<base::Error(base::ByteSpan key, base::ByteSpan value)>& fn) = 0;
    virtual base::Error ForEachBucket(
        const std::function<base::Error(base::ByteSpan name)>& fn) = 0;
    // A copy of the value; nothing when the key is missing or empty, or the
    // transaction has ended. A failed read of the store is an error (ErrCorruption
    // for damaged data), never "missing".
    virtual base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) = 0;
    // Get of each key, in the order given, each answered exactly as Get answers it.
    // A database may read them in one pass, which is cheaper than one Get each.
    virtual std::vector<base::Result<std::optional<base::Bytes>>> GetMany(
        std::span<const base::ByteSpan> keys) {
        std::vector<base::Result<std::optional<base::Bytes>>> out;
        out.reserve(keys.size());
        for (base::ByteSpan key : keys) out.push_back(Get(key));
        return out;
    }
    // Read-write only; ErrKeyRequired for an empty key. The value is copied.
    virtual base::Error Put(base::ByteSpan key, base::ByteSpan value) = 0;
    // Put of every row, with the same errors, checked before any row is put. Rows in
    // strictly ascending key order may be put at once; any order gives the same result.
    virtual base::Error PutRows(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows) {
        for (const auto& [key, value] : rows) {
            if (key.empty()) return Put(key, value);
        }
        for (const auto& [key, value] : rows) {
            if (auto err = Put(key, value)) return err;
        }
        return {};
    }
    virtual bool Writable() const = 0;
};

// An ordered walk over one bucket merged with the transaction's own changes.
class Cursor {
  public:
    virtual ~Cursor() = default;

    virtual database::Bucket* Bucket() = 0;
    // Removes the current key; ErrIncompatibleValue when exhausted or on a nested
    // bucket. The cursor stays; its next move continues after the deleted key.
    virtual base::Error Delete() = 0;
    virtual bool First() = 0;
    // A copy of the current key or nested-bucket name; empty when exhausted.
    virtual std::optional<base::Bytes> Key() = 0;
    virtual bool Last() = 0;
    virtual bool Next() = 0;
    virtual bool Prev() = 0;
    // Moves to the first entry at or after the key.
    virtual bool Seek(base::ByteSpan key) = 0;
    // A copy of the current value; empty for a nested bucket or when exhausted.
    virtual std::optional<base::Bytes> Value() = 0;
    // Why the last move returned false: none at the end of the entries, the store's
    // failure (ErrCorruption for damaged data) when a read failed, ErrTxClosed after
    // the transaction ended. Check it once a walk stops.
    virtual base::Error Err() = 0;
};

// One transaction. It sees the database as it was when it began plus its own
// changes. Destroying an open transaction rolls it back.
class Tx {
  public:
    virtual ~Tx() = default;

    // Writes pending blocks, then makes all changes visible to later transactions;
    // ends the transaction whatever the outcome.
    virtual base::Error Commit() = 0;
    // At commit, removes every finished block file whose blocks all lie below the
    // height.
    virtual base::Error DeleteBlocks(uint32_t height) = 0;
    virtual base::Result<base::Bytes> FetchBlock(const chainhash::Hash& hash) = 0;
    virtual base::Result<base::Bytes> FetchBlockHeader(const chainhash::Hash& hash) = 0;
    virtual base::Result<std::vector<base::Bytes>> FetchBlockHeaders(
        std::span<const chainhash::Hash> hashes) = 0;
    virtual base::Result<base::Bytes> FetchBlockRegion(const BlockRegion& region) = 0;
    // Results in the order given; the reads are done in file order.
    virtual base::Result<std::vector<base::Bytes>> FetchBlockRegions(
        std::span<const BlockRegion> regions) = 0;
    virtual base::Result<std::vector<base::Bytes>> FetchBlocks(
        std::span<const chainhash::Hash> hashes) = 0;
    virtual base::Result<bool> HasBlock(const chainhash::Hash& hash) = 0;
    virtual base::Result<std::vector<bool>> HasBlocks(std::span<const chainhash::Hash> hashes) = 0;
    // The root bucket; owned by the transaction.
    virtual Bucket* Metadata() = 0;
    virtual base::Error Rollback() = 0;
    // Queues the block for writing at commit; ErrBlockExists when stored or pending.
    virtual base::Error StoreBlock(const Block& block) = 0;
    // Asks that Commit write the changes to the store at once, synced, after what a
    // write cache holds, as it does with a large transaction. A database that writes
    // through ignores it.
    virtual void WriteThrough() {}
    // The same for the node's block wrapper.
    base::Error StoreBlock(const vornutil::Block& block);

    // Runs fn once when the transaction ends, before it releases its locks: with true
    // when its changes were committed, with false when they were not. For state kept
    // beside the database that must follow what was committed.
    void OnEnd(std::function<void(bool committed)> fn) { endHooks_.push_back(std::move(fn)); }

  protected:
    // The driver calls this exactly once, as the transaction ends.
    void runEndHooks(bool committed) {
        auto hooks = std::move(endHooks_);
        endHooks_.clear();
        for (auto& fn : hooks) fn(committed);
    }

  private:
    std::vector<std::function<void(bool committed)>> endHooks_;
};

using TxFunc = std::function<base::Error(Tx& tx)>;

// An open database. Any number of read-only transactions may be open at once; a
// read-write one waits until no other read-write transaction is open.
class DB {
  public:
    virtual ~DB() = default;

    // ErrDbNotOpen when the database is closed. The caller ends the transaction.
    virtual base::Result<std::unique_ptr<Tx>> Begin(bool writable) = 0;
    // Waits for every open transaction, writes cached changes and closes; a second
    // Close fails with ErrDbNotOpen.
    virtual base::Error Close() = 0;
    virtual std::string Type() const = 0;
    // Runs fn in a managed read-write transaction and commits it when fn succeeds.
    // Commit or Rollback inside fn throws std::logic_error after closing the
    // transaction; any exception from fn rolls back and goes on to the caller.
    virtual base::Error Update(const TxFunc& fn) = 0;
    // The same in a read-only transaction that is always rolled back.
    virtual base::Error View(const TxFunc& fn) = 0;

    // Asks that what has been committed reach the disk within delay, however long
    // the write cache would otherwise keep it. A database that writes through
    // ignores it.
    virtual void FlushWithin(std::chrono::milliseconds delay) { (void)delay; }
    // Calls fn once, on the thread whose write failed, the first time a write to
    // the block files or the store fails; from then on the database refuses
    // read-write transactions, so that nothing is acknowledged that cannot be kept.
    virtual void OnWriteFailure(std::function<void(const base::Error&)> fn) { (void)fn; }
};

}  // namespace database
