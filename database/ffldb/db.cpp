/*
 * Runs the database's transactions over two stores: a cached key/value store for metadata and a
 * block store for raw blocks. db::begin takes the locks and a snapshot, and transaction::close
 * gives them back, so a transaction holds its locks for its whole life. Writes gather in
 * pendingKeys_, pendingRemove_, the row batch and the pending block lists; reads by key in a
 * writable transaction check these changes before the snapshot. Commit writes blocks first, then
 * hands their index rows and the other changes to the cache together. A failed write is remembered
 * by db, which from then on refuses writable transactions. A background thread flushes the cache
 * when no writer is active.
 */
#include "database/ffldb/db.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "base/endian.h"
#include "database/ffldb/crc32c.h"
#include "database/ffldb/log.h"

namespace ffldb {

using database::ErrBlockExists;
using database::ErrBlockNotFound;
using database::ErrBlockRegionInvalid;
using database::ErrBucketExists;
using database::ErrBucketNameRequired;
using database::ErrBucketNotFound;
using database::ErrCorruption;
using database::ErrDbNotOpen;
using database::ErrDriverSpecific;
using database::ErrIncompatibleValue;
using database::ErrKeyRequired;
using database::ErrTxClosed;
using database::ErrTxNotWritable;
using database::MakeError;

namespace {

base::Error txClosedErr() { return MakeError(ErrTxClosed, "database tx is closed"); }

base::Bytes concat(std::initializer_list<base::ByteSpan> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    base::Bytes out;
    out.reserve(n);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

base::ByteSpan sv(std::string_view s) { return base::AsBytes(s); }

// Strictly ascending: two equal neighbouring keys give false, while an empty or single-row span
// gives true. putRows needs this before it takes the first and last keys as the bounds of a whole
// run.
bool ascending(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows) {
    for (size_t i = 1; i < rows.size(); i++) {
        if (treap::internal::compareKeys(rows[i - 1].first, rows[i].first) >= 0) return false;
    }
    return true;
}

// Raw key of a nested bucket's entry: the index prefix, the parent's ID, then the name. Its value
// holds the child's ID, so finding a bucket is an ordinary key read.
base::Bytes bucketIndexKey(const bucketID& parent, base::ByteSpan name) {
    return concat({sv(bucketIndexPrefix), parent, name});
}

base::Bytes bucketizedKey(const bucketID& id, base::ByteSpan key) { return concat({id, key}); }

// A bucketized key built on the stack when it is short, as keys nearly always are:
// the per-key paths (Get, Put, Delete) then make no allocation for it.
class rawKey {
  public:
    // The object's span_ points into its own inline_ or heap_, which is why copying is deleted.
    // Used as a temporary argument it lives to the end of the full expression, so a callee that
    // keeps the key beyond that needs its own copy.
    rawKey(const bucketID& id, base::ByteSpan key) : rawKey({id, key}) {}
    rawKey(std::initializer_list<base::ByteSpan> parts) {
        size_t n = 0;
        for (auto p : parts) n += p.size();
        uint8_t* p = inline_.data();
        // With a 4-byte ID, a key of up to 124 bytes stays in inline_; a 125-byte key makes 129
        // and goes to heap_. A 32-byte hash makes 36.
        if (n > inline_.size()) {
            heap_.resize(n);
            p = heap_.data();
        }
        size_t off = 0;
        for (auto part : parts) {
            // An empty span may carry a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!part.empty()) std::memcpy(p + off, part.data(), part.size());
            off += part.size();
        }
        span_ = base::ByteSpan(p, n);
    }
    rawKey(const rawKey&) = delete;
    rawKey& operator=(const rawKey&) = delete;
    operator base::ByteSpan() const { return span_; }

  private:
    std::array<uint8_t, 128> inline_;
    base::Bytes heap_;
    base::ByteSpan span_;
};

bool hasBucketPrefix(base::ByteSpan raw) {
    return raw.size() >= bucketIndexPrefix.size() &&
           std::equal(bucketIndexPrefix.begin(), bucketIndexPrefix.end(), raw.begin());
}

// Twelve bytes, little-endian: file number, offset, length. File 1, offset 256, length 300 gives
// 01 00 00 00, 00 01 00 00, 2c 01 00 00. fetchBlockRow reads the same layout back, so the two must
// change together. The length covers the whole record, including its overhead, not just the block.
base::Bytes serializeBlockLoc(const blockLocation& loc) {
    base::Bytes row(12);
    base::PutLE32(row.data(), loc.blockFileNum);
    base::PutLE32(row.data() + 4, loc.fileOffset);
    base::PutLE32(row.data() + 8, loc.blockLen);
    return row;
}

// A name in double quotes with quotes, backslashes and unprintable bytes escaped.
std::string quoted(base::ByteSpan name) {
    // For error messages, where a bucket name may be arbitrary bytes: a newline comes out as \x0a
    // and a quote as \" so the message stays on one printable line.
    std::string out = "\"";
    for (uint8_t c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

// Thrown when a View or Update callback ends its own transaction. It is an exception rather than a
// returned error, so it passes through the callback and runManaged up to the caller of View or
// Update.
class managedMisuse : public std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace

// File number, offset, then the CRC-32C of those eight bytes, all little-endian. The checksum lets
// deserializeWriteRow tell a damaged row from a real position.
base::Bytes serializeWriteRow(uint32_t fileNum, uint32_t offset) {
    base::Bytes row(12);
    base::PutLE32(row.data(), fileNum);
    base::PutLE32(row.data() + 4, offset);
    base::PutLE32(row.data() + 8, Crc32c(base::ByteSpan(row.data(), 8)));
    return row;
}

// Only the first twelve bytes are looked at, so a longer row is accepted. fileNum and offset are
// set only on success; after an error they keep what the caller had in them.
base::Error deserializeWriteRow(base::ByteSpan row, uint32_t& fileNum, uint32_t& offset) {
    if (row.size() < 12) {
        return MakeError(ErrCorruption,
                         fmt::format("write cursor row of {} bytes is too short", row.size()));
    }
    uint32_t got = Crc32c(row.first(8));
    uint32_t want = base::GetLE32(row.data() + 8);
    if (got != want) {
        return MakeError(
            ErrCorruption,
            fmt::format(
                "metadata for write cursor does not match the expected checksum - got {}, want {}",
                got, want));
    }
    fileNum = base::GetLE32(row.data());
    offset = base::GetLE32(row.data() + 4);
    return {};
}

// bucket

bool bucket::Writable() const { return tx_->writable_; }

// Null stands for a missing bucket, a closed transaction and a failed read alike, since the
// signature has no room for an error. CreateBucketIfNotExists goes on to CreateBucket in that
// case, whose own lookup reports the read error.
std::unique_ptr<database::Bucket> bucket::NestedBucket(base::ByteSpan name) {
    if (tx_->closed_) return nullptr;
    auto child = tx_->nestedBucketID(rawKey({sv(bucketIndexPrefix), id_, name}));
    if (!child) return nullptr;
    return std::make_unique<bucket>(tx_, *child);
}

base::Result<std::unique_ptr<database::Bucket>> bucket::CreateBucket(base::ByteSpan name) {
    if (tx_->closed_) return base::Fail(txClosedErr());
    if (!tx_->writable_) {
        return base::Fail(
            MakeError(ErrTxNotWritable, "create bucket requires a writable database transaction"));
    }
    if (name.empty())
        return base::Fail(MakeError(ErrBucketNameRequired, "create bucket requires a key"));
    auto idxKey = bucketIndexKey(id_, name);
    auto exists = tx_->hasKey(idxKey);
    if (!exists) return base::Fail(exists.error());
    if (*exists) return base::Fail(MakeError(ErrBucketExists, "bucket already exists"));
    bucketID child;
    // The block index bucket under the metadata root has a fixed ID that transactions use
    // directly, so it must not draw one from the counter. The same name under any other parent is
    // an ordinary bucket.
    if (id_ == metadataBucketID && std::equal(name.begin(), name.end(), blockIdxBucketName.begin(),
                                              blockIdxBucketName.end())) {
        child = blockIdxBucketID;
    } else {
        auto id = tx_->nextBucketID();
        if (!id) return base::Fail(id.error());
        child = *id;
    }
    tx_->putKey(idxKey, child);
    // IDs remembered by this transaction may no longer match its buckets, so they are dropped.
    // layoutChanged_ makes the commit move layoutCount_, which stops later readers from using IDs
    // shared under the old layout.
    tx_->forgetBucketIDs();
    tx_->layoutChanged_ = true;
    return std::unique_ptr<database::Bucket>(std::make_unique<bucket>(tx_, child));
}

base::Result<std::unique_ptr<database::Bucket>> bucket::CreateBucketIfNotExists(
    base::ByteSpan name) {
    if (tx_->closed_) return base::Fail(txClosedErr());
    if (!tx_->writable_) {
        return base::Fail(
            MakeError(ErrTxNotWritable, "create bucket requires a writable database transaction"));
    }
    if (auto b = NestedBucket(name)) return b;
    return CreateBucket(name);
}

std::unique_ptr<database::Cursor> bucket::Cursor() {
    return std::make_unique<cursor>(tx_, id_, ctFull);
}

base::Error bucket::Delete(base::ByteSpan key) {
    if (tx_->closed_) return txClosedErr();
    if (!tx_->writable_) {
        return MakeError(ErrTxNotWritable,
                         "deleting a value requires a writable database transaction");
    }
    // An empty key can never have been stored, as Put refuses it, so there is nothing to remove
    // and no error to give.
    if (key.empty()) return {};
    tx_->deleteKey(rawKey(id_, key), true);
    return {};
}

// Removes the bucket and everything below it without recursion: IDs still to be emptied wait on a
// stack. For each ID the plain keys go first, then the entries of its child buckets, whose IDs are
// pushed on the way. The bucket's own index entry goes last.
base::Error bucket::DeleteBucket(base::ByteSpan name) {
    if (tx_->closed_) return txClosedErr();
    if (!tx_->writable_) {
        return MakeError(ErrTxNotWritable,
                         "delete bucket requires a writable database transaction");
    }
    auto idxKey = bucketIndexKey(id_, name);
    auto v = tx_->fetchKey(idxKey);
    if (!v) return v.error();
    if (!*v) {
        return MakeError(ErrBucketNotFound, fmt::format("bucket {} does not exist", quoted(name)));
    }
    if ((*v)->size() < 4) return MakeError(ErrCorruption, "bucket index entry is too short");
    tx_->forgetBucketIDs();
    tx_->layoutChanged_ = true;
    std::vector<bucketID> stack;
    bucketID first;
    std::copy_n((*v)->begin(), 4, first.begin());
    stack.push_back(first);
    while (!stack.empty()) {
        bucketID id = stack.back();
        stack.pop_back();
        {
            cursor c(tx_, id, ctKeys);
            std::vector<base::Bytes> keys;
            // Keys are collected before any is deleted, because a deletion changes the pending
            // sets the cursor is walking. The deletions pass false and leave the active iterators
            // alone; the final deleteKey with true makes them all reseek once.
            for (bool ok = c.First(); ok; ok = c.Next())
                keys.push_back(bucketizedKey(id, *c.Key()));
            if (auto err = c.Err()) return err;
            for (const auto& k : keys) tx_->deleteKey(k, false);
        }
        {
            cursor c(tx_, id, ctBuckets);
            std::vector<base::Bytes> keys;
            for (bool ok = c.First(); ok; ok = c.Next()) {
                // The child's ID has to be read now: once its index entry is deleted, nothing else
                // leads to the keys stored under that ID. Value() would give null here, as it
                // hides the content of bucket entries.
                auto child = c.rawValue();
                if (child && child->size() >= 4) {
                    bucketID cid;
                    std::copy_n(child->begin(), 4, cid.begin());
                    stack.push_back(cid);
                }
                keys.push_back(bucketIndexKey(id, *c.Key()));
            }
            if (auto err = c.Err()) return err;
            for (const auto& k : keys) tx_->deleteKey(k, false);
        }
    }
    tx_->deleteKey(idxKey, true);
    return {};
}

base::Error bucket::ForEach(const std::function<base::Error(base::ByteSpan, base::ByteSpan)>& fn) {
    if (tx_->closed_) return txClosedErr();
    cursor c(tx_, id_, ctKeys);
    for (bool ok = c.First(); ok; ok = c.Next()) {
        auto k = c.Key();
        auto v = c.Value();
        if (auto err = fn(*k, v ? base::ByteSpan(*v) : base::ByteSpan())) return err;
    }
    // The loop also ends when a read fails, so a finished walk proves nothing by itself; Err tells
    // damage from the real end.
    return c.Err();
}

base::Error bucket::ForEachBucket(const std::function<base::Error(base::ByteSpan)>& fn) {
    if (tx_->closed_) return txClosedErr();
    cursor c(tx_, id_, ctBuckets);
    for (bool ok = c.First(); ok; ok = c.Next()) {
        if (auto err = fn(*c.Key())) return err;
    }
    return c.Err();
}

// An empty key and a closed transaction both read as absent, not as an error. A read that fails in
// the store does come back as an error, so callers must not take it for a missing key.
base::Result<std::optional<base::Bytes>> bucket::Get(base::ByteSpan key) {
    if (tx_->closed_ || key.empty()) return std::nullopt;
    return tx_->fetchKey(rawKey(id_, key));
}

std::vector<base::Result<std::optional<base::Bytes>>> bucket::GetMany(
    std::span<const base::ByteSpan> keys) {
    // A writable transaction's own changes are weighed key by key, as Get weighs them.
    if (tx_->closed_ || tx_->writable_) return database::Bucket::GetMany(keys);
    std::vector<base::Result<std::optional<base::Bytes>>> out(keys.size(), std::nullopt);
    // The raw keys side by side in one buffer; an empty key stays absent, as for Get.
    base::Bytes buf;
    std::vector<std::pair<size_t, size_t>> at;  // offset, length
    std::vector<size_t> order;
    at.reserve(keys.size());
    order.reserve(keys.size());
    size_t total = 0;
    for (base::ByteSpan key : keys) total += id_.size() + key.size();
    buf.reserve(total);
    for (size_t i = 0; i < keys.size(); i++) {
        // An empty key gets an entry too, so that at[i] keeps matching keys[i]. With a 4-byte ID,
        // the keys "b", "", "a" give at = (0,5), (5,4), (5,5) and order = 0, 2; after sorting,
        // order is 2, 0.
        at.emplace_back(buf.size(), id_.size() + keys[i].size());
        if (keys[i].empty()) continue;
        buf.insert(buf.end(), id_.begin(), id_.end());
        buf.insert(buf.end(), keys[i].begin(), keys[i].end());
        order.push_back(i);
    }
    auto raw = [&](size_t i) { return base::ByteSpan(buf).subspan(at[i].first, at[i].second); };
    // In key order the store's reads step forward through its tables.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return treap::internal::compareKeys(raw(a), raw(b)) < 0; });
    std::vector<base::ByteSpan> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(raw(i));
    // j counts in sorted order and order[j] leads back to the caller's position: in the example
    // above, the first result goes to out[2]. The slot of an empty key keeps the nullopt it
    // started with.
    tx_->snapshot_->GetSorted(sorted, [&](size_t j, base::Result<std::optional<base::Bytes>> v) {
        out[order[j]] = std::move(v);
    });
    return out;
}

base::Error bucket::putErr() const {
    if (tx_->closed_) return txClosedErr();
    if (!tx_->writable_) {
        return MakeError(ErrTxNotWritable,
                         "setting a key requires a writable database transaction");
    }
    return {};
}

base::Error bucket::Put(base::ByteSpan key, base::ByteSpan value) {
    if (auto err = putErr()) return err;
    if (key.empty()) return MakeError(ErrKeyRequired, "put requires a key");
    tx_->putKey(rawKey(id_, key), value);
    return {};
}

base::Error bucket::PutRows(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows) {
    if (auto err = putErr()) return err;
    // All keys are checked before the first row is written, so a refused call leaves no part of
    // the rows pending.
    for (const auto& row : rows) {
        if (row.first.empty()) return MakeError(ErrKeyRequired, "put requires a key");
    }
    tx_->putRows(id_, rows);
    return {};
}

// ldbTreapIter

ldbTreapIter::ldbTreapIter(transaction* tx, const keyRange& r)
    : treapIter(tx->pendingKeys_.MakeIterator(r.start, r.limit), r.start), tx_(tx) {
    // Registered so that later puts and deletes can make this iterator find its place again in the
    // changed treap. The destructor unregisters through tx_, so the transaction object must
    // outlive its cursors, even if it has been closed before.
    tx_->addActiveIter(this);
}

void ldbTreapIter::ForceReseek() {
    treapIter::ForceReseek();
    // The overlay that merges this iterator with the store's rows has to learn of the change as
    // well. owner is still null while the cursor is being built.
    if (owner) owner->MarkChanged();
}

ldbTreapIter::~ldbTreapIter() { tx_->removeActiveIter(this); }

// cursor

cursor::cursor(transaction* tx, bucketID id, cursorType kind) : bucket_(tx, id), tx_(tx) {
    // Leaves it_ empty, which closed() also checks; every later call on such a cursor then answers
    // as for a closed transaction.
    if (tx->closed_) return;
    // The iterators below walk pendingKeys_ and know nothing of the row batch, so rows waiting
    // there have to be moved first or the cursor would miss them. While the cursor lives, putRows
    // sees an active iterator and adds no new rows to the batch.
    tx->unbatchRows();
    keyRange keys = bytesPrefix(id);
    keyRange buckets = bytesPrefix(concat({sv(bucketIndexPrefix), id}));
    std::unique_ptr<kvIter> store, pending;
    std::vector<ldbTreapIter*> pendingIters;
    auto newPending = [&](const keyRange& r) {
        auto it = std::make_unique<ldbTreapIter>(tx, r);
        pendingIters.push_back(it.get());
        return it;
    };
    switch (kind) {
        case ctKeys:
            store = newCacheIterator(*tx->snapshot_, keys);
            pending = newPending(keys);
            break;
        case ctBuckets:
            store = newCacheIterator(*tx->snapshot_, buckets);
            pending = newPending(buckets);
            break;
        // Plain keys and bucket entries lie in two separate raw ranges, so a full cursor needs two
        // iterators on each side. Each pair is merged before the pending side is laid over the
        // store's.
        case ctFull: {
            std::vector<std::unique_ptr<kvIter>> s, p;
            s.push_back(newCacheIterator(*tx->snapshot_, keys));
            s.push_back(newCacheIterator(*tx->snapshot_, buckets));
            p.push_back(newPending(keys));
            p.push_back(newPending(buckets));
            store = std::make_unique<mergedIter>(std::move(s));
            pending = std::make_unique<mergedIter>(std::move(p));
            break;
        }
    }
    // The predicate tells the overlay which store rows to hide: those removed in this transaction
    // and those it has replaced, which the pending side supplies itself.
    it_ = std::make_unique<overlayIter>(
        std::move(store), std::move(pending),
        [tx](base::ByteSpan k) { return tx->pendingRemove_.Has(k) || tx->pendingKeys_.Has(k); });
    // Set only now because the overlay takes the pending iterators at construction, so it cannot
    // exist before them.
    for (auto* p : pendingIters) p->owner = it_.get();
}

bool cursor::closed() const { return tx_->closed_ || !it_; }

bool cursor::onBucketEntry() const { return hasBucketPrefix(it_->Key()); }

database::Bucket* cursor::Bucket() { return tx_->closed_ ? nullptr : &bucket_; }

base::Error cursor::Delete() {
    if (closed()) return txClosedErr();
    if (!it_->Valid()) return MakeError(ErrIncompatibleValue, "cursor is exhausted");
    if (onBucketEntry())
        return MakeError(ErrIncompatibleValue, "buckets may not be deleted from a cursor");
    // Removals recorded by a read-only transaction could never be committed, and
    // would make its cursors disagree with its buckets; refuse them.
    if (!tx_->writable_) {
        return MakeError(ErrTxNotWritable,
                         "deleting a value requires a writable database transaction");
    }
    // Copied because the iterator's key may lie in pendingKeys_, from which deleteKey removes the
    // entry before it records the same key in pendingRemove_.
    base::Bytes raw(it_->Key().begin(), it_->Key().end());
    tx_->deleteKey(raw, true);
    return {};
}

bool cursor::First() { return !closed() && it_->First(); }
bool cursor::Last() { return !closed() && it_->Last(); }
bool cursor::Next() { return !closed() && it_->Next(); }
bool cursor::Prev() { return !closed() && it_->Prev(); }

bool cursor::Seek(base::ByteSpan key) {
    if (closed()) return false;
    return it_->Seek(bucketizedKey(bucket_.id(), key));
}

// Strips what the raw key adds: 4 bytes of ID for a plain key, and the index prefix as well for a
// bucket entry. Raw 00 00 00 05 61 62 comes out as "ab".
std::optional<base::Bytes> cursor::Key() {
    if (closed() || !it_->Valid()) return std::nullopt;
    auto k = it_->Key();
    size_t skip = onBucketEntry() ? bucketIndexPrefix.size() + 4 : 4;
    if (k.size() < skip) return base::Bytes();
    return base::Bytes(k.begin() + static_cast<long>(skip), k.end());
}

std::optional<base::Bytes> cursor::rawValue() {
    if (closed() || !it_->Valid()) return std::nullopt;
    auto v = it_->Value();
    return base::Bytes(v.begin(), v.end());
}

base::Error cursor::Err() {
    if (closed()) return txClosedErr();
    return it_->Err();
}

// Null on a bucket entry as well as past the end, so a caller can tell nested buckets from keys
// while walking; rawValue gives the child's ID where it is needed.
std::optional<base::Bytes> cursor::Value() {
    if (closed() || !it_->Valid() || onBucketEntry()) return std::nullopt;
    auto v = it_->Value();
    return base::Bytes(v.begin(), v.end());
}

// transaction

transaction::transaction(db* d, bool writable, std::unique_ptr<dbCacheSnapshot> snap)
    : writable_(writable),
      db_(d),
      snapshot_(std::move(snap)),
      metaBucket_(this, metadataBucketID),
      blockIdxBucket_(this, blockIdxBucketID) {}

// A transaction dropped without Commit or Rollback is closed here as not committed. Without this
// its locks would stay held, and later writers and db::Close would wait forever.
transaction::~transaction() {
    if (!closed_) close();
}

// Ends the transaction and returns the locks that begin took. The shared row batch must be
// released while writeLock_ is still held, since the next writer uses the same one. End hooks also
// run before the unlocking, so a hook that waits for a new writable transaction or for db::Close
// would block itself.
void transaction::close(bool committed) {
    closed_ = true;
    pendingBlocks_.clear();
    pendingBlockData_.clear();
    pendingBlockDeletes_.clear();
    pendingKeys_.Reset();
    pendingRemove_.Reset();
    releaseBatchedRows();
    forgetBucketIDs();
    if (snapshot_) snapshot_->Release();
    runEndHooks(committed);
    db_->closeLock_.unlock_shared();
    if (writable_) db_->writeLock_.unlock();
}

base::Result<bool> transaction::hasKey(base::ByteSpan key) {
    if (writable_) {
        unbatchRowsAt(key);
        // A key is never in both pending sets: putKey takes it out of pendingRemove_ and deleteKey
        // out of pendingKeys_. A removal therefore hides the snapshot's value, and a later put
        // brings the key back.
        if (pendingRemove_.Has(key)) return false;
        if (pendingKeys_.Has(key)) return true;
    }
    return snapshot_->Has(key);
}

base::Result<std::optional<base::Bytes>> transaction::fetchKey(base::ByteSpan key) {
    if (writable_) {
        unbatchRowsAt(key);
        if (pendingRemove_.Has(key)) return std::nullopt;
        if (auto v = pendingKeys_.Get(key)) return base::Bytes(v->begin(), v->end());
    }
    return snapshot_->Get(key);
}

void transaction::putKey(base::ByteSpan key, base::ByteSpan value) {
    unbatchRowsAt(key);
    pendingRemove_.Delete(key);
    pendingKeys_.Put(key, value);
    notifyActiveIters();
}

void transaction::putRows(const bucketID& id,
                          std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows) {
    // Too few to be worth putting at once.
    constexpr size_t leastRun = 16;
    // Long runs have two shortcuts: straight into a write batch, or into the treap in one go. With
    // 15 rows, or when neither shortcut applies, the loop at the end puts them one by one, which
    // copes with any order, duplicates and pending removals.
    if (rows.size() >= leastRun) {
        // A pending removal among the rows would have to go: those take the usual way.
        // The treap writes each key after the bucket's id itself.
        rawKey first(id, rows.front().first), last(id, rows.back().first);
        if (!pendingRemove_.HasKeyBetween(first, last) && !batchedAmong(first, last)) {
            // Copied once, as the commit writes them: a later read or change of one of
            // them first moves them into the pending keys.
            if (writeThrough_ && numActiveIters_.load(std::memory_order_acquire) == 0 &&
                !pendingKeys_.HasKeyBetween(first, last) && ascending(rows)) {
                if (!batchedRows_) {
                    if (!db_->rowBatch_) db_->rowBatch_ = std::make_unique<leveldb::WriteBatch>();
                    batchedRows_ = db_->rowBatch_.get();
                }
                for (const auto& [key, value] : rows)
                    batchedRows_->Put(slice(rawKey(id, key)), slice(value));
                // The bounds are copied because first and last live on this stack frame, while the
                // spans are consulted until the batch is released.
                batchedSpans_.emplace_back(
                    base::Bytes(base::ByteSpan(first).begin(), base::ByteSpan(first).end()),
                    base::Bytes(base::ByteSpan(last).begin(), base::ByteSpan(last).end()));
                return;
            }
            if (pendingKeys_.PutNewRun(rows, id)) {
                notifyActiveIters();
                return;
            }
        }
    }
    for (const auto& [key, value] : rows) {
        rawKey k(id, key);
        unbatchRowsAt(k);
        pendingRemove_.Delete(k);
        pendingKeys_.Put(k, value);
    }
    notifyActiveIters();
}

// notify is false for bulk removals that end with a notifying one. The removal is recorded even if
// the key was merely pending, as the snapshot may hold an older value that must stay hidden.
void transaction::deleteKey(base::ByteSpan key, bool notify) {
    unbatchRowsAt(key);
    pendingKeys_.Delete(key);
    pendingRemove_.Put(key, {});
    if (notify) notifyActiveIters();
}

// Whether two ranges touch, with both ends included. Against a batched span b to f, the range f to
// h overlaps, while g to h does not, as g lies after f.
bool transaction::batchedAmong(base::ByteSpan first, base::ByteSpan last) const {
    for (const auto& [from, to] : batchedSpans_) {
        if (treap::internal::compareKeys(last, from) >= 0 &&
            treap::internal::compareKeys(first, to) <= 0)
            return true;
    }
    return false;
}

// Replays the batch into pendingKeys_ and empties it. putRows adds only puts to the batch, so the
// handler has no deletions to carry over.
void transaction::unbatchRows() {
    if (batchedSpans_.empty()) return;
    struct toPending final : leveldb::WriteBatch::Handler {
        explicit toPending(treap::Mutable& keys) : keys(keys) {}
        void Put(const leveldb::Slice& k, const leveldb::Slice& v) override {
            keys.Put(span(k), span(v));
        }
        void Delete(const leveldb::Slice&) override {}
        treap::Mutable& keys;
    } h(pendingKeys_);
    (void)batchedRows_->Iterate(&h);
    releaseBatchedRows();
}

void transaction::releaseBatchedRows() {
    batchedSpans_.clear();
    if (!batchedRows_) return;
    // A batch far larger than usual lets its memory go.
    constexpr size_t keptBatchBytes = size_t(64) << 20;
    if (batchedRows_->ApproximateSize() > keptBatchBytes) {
        db_->rowBatch_.reset();
    } else {
        batchedRows_->Clear();
    }
    batchedRows_ = nullptr;
}

// Looks in three places, cheapest first: IDs this transaction has found, those shared among
// readers of the same layout, then the stored entry. A missing bucket is not remembered, so asking
// again reads again.
std::optional<bucketID> transaction::nestedBucketID(base::ByteSpan idxKey) {
    std::string_view k(reinterpret_cast<const char*>(idxKey.data()), idxKey.size());
    {
        std::lock_guard l(bucketIDsLock_);
        if (auto it = bucketIDs_.find(k); it != bucketIDs_.end()) return it->second;
    }
    if (layout_) {
        std::shared_lock l(db_->bucketIDCacheLock_);
        auto it = db_->bucketIDCache_.find(k);
        if (it != db_->bucketIDCache_.end() && it->second.second == *layout_) {
            // Copied out before the shared lock is dropped, as another reader may then change the
            // entry. Dropping it first also means the two locks are never held together here.
            bucketID child = it->second.first;
            l.unlock();
            std::lock_guard lt(bucketIDsLock_);
            bucketIDs_.emplace(k, child);
            return child;
        }
    }
    auto v = fetchKey(idxKey);
    if (!v || !*v || (*v)->size() < 4) return std::nullopt;
    bucketID child;
    std::copy_n((*v)->begin(), 4, child.begin());
    if (layout_) {
        std::unique_lock l(db_->bucketIDCacheLock_);
        auto [it, added] = db_->bucketIDCache_.try_emplace(std::string(k), child, *layout_);
        // An older snapshot's reading never replaces a newer one.
        if (!added && it->second.second < *layout_) it->second = {child, *layout_};
    }
    std::lock_guard l(bucketIDsLock_);
    bucketIDs_.emplace(k, child);
    return child;
}

void transaction::forgetBucketIDs() {
    std::lock_guard l(bucketIDsLock_);
    bucketIDs_.clear();
}

// The counter is a big-endian row under a bare name, outside any bucket; without a row the first
// ID is 1. Stored 00 00 01 ff is 511, so the new ID is 00 00 02 00. The raised counter is itself a
// pending key, so the next call in this transaction continues from it and a rollback undoes it.
base::Result<bucketID> transaction::nextBucketID() {
    auto row = fetchKey(sv(curBucketIDKeyName));
    if (!row) return base::Fail(row.error());
    const auto& cur = *row;
    uint32_t n = 0;
    if (cur && cur->size() >= 4) {
        n = uint32_t((*cur)[0]) << 24 | uint32_t((*cur)[1]) << 16 | uint32_t((*cur)[2]) << 8 |
            (*cur)[3];
    }
    n++;
    bucketID id{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    putKey(sv(curBucketIDKeyName), id);
    return id;
}

void transaction::notifyActiveIters() {
    // Most useful when no cursor is open: the count lets each put and delete skip the lock. It is
    // changed only under activeIterLock_, together with the list.
    if (numActiveIters_.load(std::memory_order_acquire) == 0) return;
    std::shared_lock l(activeIterLock_);
    for (auto* it : activeIters_) it->ForceReseek();
}

void transaction::addActiveIter(ldbTreapIter* it) {
    std::unique_lock l(activeIterLock_);
    activeIters_.push_back(it);
    numActiveIters_.fetch_add(1, std::memory_order_release);
}

void transaction::removeActiveIter(ldbTreapIter* it) {
    std::unique_lock l(activeIterLock_);
    auto pos = std::find(activeIters_.begin(), activeIters_.end(), it);
    if (pos != activeIters_.end()) {
        activeIters_.erase(pos);
        numActiveIters_.fetch_sub(1, std::memory_order_release);
    }
}

// Ends the transaction without writing. Inside View or Update it closes the transaction first and
// then throws, so the callback cannot go on using it; runManaged clears managed_ before making its
// own call.
base::Error transaction::Rollback() {
    if (managed_) {
        if (!closed_) close();
        throw managedMisuse("managed transaction rollback not allowed");
    }
    if (closed_) return txClosedErr();
    close();
    return {};
}

base::Error transaction::Commit() {
    if (managed_) {
        if (!closed_) close();
        throw managedMisuse("managed transaction commit not allowed");
    }
    if (closed_) return txClosedErr();
    if (!writable_) {
        close();
        return MakeError(ErrTxNotWritable, "Commit requires a writable database transaction");
    }
    auto err = writePendingAndCommit();
    // The outcome is passed on so that end hooks learn whether the changes were really committed.
    close(!err);
    return err;
}

base::Error transaction::writePendingAndCommit() {
    blockStore* store = db_->store_.get();
    // Taken before the first block is written: on any failure the block store goes back to here,
    // which drops every block this commit appended.
    writePosition rollbackPos = store->position();
    for (const auto& pb : pendingBlockData_) {
        log().Tracef("Storing block {}", pb.hash);
        auto loc = store->writeBlock(pb.bytes, pb.height);
        if (!loc) {
            store->handleRollback(rollbackPos);
            db_->recordWriteFailure(loc.error());
            return loc.error();
        }
        // The location is known only after the block is written. The row joins the other pending
        // keys, so the block can be found only once the metadata commit succeeds.
        putKey(bucketizedKey(blockIdxBucketID, pb.hash), serializeBlockLoc(*loc));
    }
    std::vector<uint32_t> prune;
    if (!pendingBlockDeletes_.empty()) {
        // Only the greatest height matters: requests for 100 and 250 ask for candidates once, with
        // 250. Height 0 prunes nothing.
        uint32_t h = *std::max_element(pendingBlockDeletes_.begin(), pendingBlockDeletes_.end());
        if (h > 0) prune = store->pruneCandidates(h);
    }
    // Read again after the blocks are written, so the stored row gives the end of the new data. It
    // is put on each commit, even one that stores no blocks.
    writePosition pos = store->position();
    putKey(bucketizedKey(metadataBucketID, sv(writeLocKeyName)),
           serializeWriteRow(pos.fileNum, pos.offset));
    if (pos.haveMaxHeight && !pendingBlockData_.empty()) {
        uint8_t row[8];
        base::PutLE32(row, pos.fileNum);
        base::PutLE32(row + 4, pos.maxHeight);
        putKey(sv(curFileHeightKeyName), row);
    }
    // The count is odd while the changed buckets may be seen, with the store's or the
    // write cache's own lock ordering them before any snapshot that holds them.
    if (layoutChanged_) db_->layoutCount_.fetch_add(1);
    auto err = db_->cache_->commitTx(*snapshot_, pendingKeys_, pendingRemove_, std::move(prune),
                                     writeThrough_, batchedSpans_.empty() ? nullptr : batchedRows_);
    // Runs whether or not the commit succeeded. Left odd after a failure, the count would keep
    // every later reader from sharing bucket IDs.
    if (layoutChanged_) db_->layoutCount_.fetch_add(1);
    if (err) {
        // None of this commit's metadata reached the store or the cache, so its
        // blocks are not kept either.
        store->handleRollback(rollbackPos);
        db_->recordWriteFailure(err);
        return err;
    }
    return {};
}

base::Result<bool> transaction::hasBlock(const chainhash::Hash& hash) {
    if (pendingBlocks_.contains(hash)) return true;
    return hasKey(bucketizedKey(blockIdxBucketID, hash));
}

// Only keeps the serialized block in memory; the files are touched at commit. A block already
// stored or already pending is refused.
base::Error transaction::StoreBlock(const database::Block& block) {
    if (closed_) return txClosedErr();
    if (!writable_)
        return MakeError(ErrTxNotWritable, "store block requires a writable database transaction");
    chainhash::Hash hash = block.Hash();
    auto have = hasBlock(hash);
    if (!have) return have.error();
    if (*have) return MakeError(ErrBlockExists, fmt::format("block {} already exists", hash));
    auto bytes = block.Bytes();
    if (!bytes) {
        return MakeError(ErrDriverSpecific,
                         fmt::format("failed to get serialized bytes for block {}", hash),
                         bytes.error());
    }
    // Holds the block's index in pendingBlockData_, which only grows until close clears both, so
    // the index stays right.
    pendingBlocks_[hash] = pendingBlockData_.size();
    pendingBlockData_.push_back(
        pendingBlock{hash, static_cast<uint32_t>(block.Height()), std::move(*bytes)});
    log().Tracef("Added block {} to pending blocks", hash);
    return {};
}

base::Result<bool> transaction::HasBlock(const chainhash::Hash& hash) {
    if (closed_) return base::Fail(txClosedErr());
    return hasBlock(hash);
}

base::Result<std::vector<bool>> transaction::HasBlocks(std::span<const chainhash::Hash> hashes) {
    if (closed_) return base::Fail(txClosedErr());
    std::vector<bool> out;
    out.reserve(hashes.size());
    for (const auto& h : hashes) {
        auto have = hasBlock(h);
        if (!have) return base::Fail(have.error());
        out.push_back(*have);
    }
    return out;
}

base::Error transaction::DeleteBlocks(uint32_t height) {
    if (closed_) return txClosedErr();
    if (!writable_)
        return MakeError(ErrTxNotWritable, "delete block requires a writable database transaction");
    pendingBlockDeletes_.push_back(height);
    log().Tracef("Added block height {} to pending delete blocks", height);
    return {};
}

// A missing row means an unknown block, a short one means corruption, and a failed read passes its
// own error on. Callers can thus tell an absent block from a damaged index.
base::Result<blockLocation> transaction::fetchBlockRow(const chainhash::Hash& hash) {
    auto got = blockIdxBucket_.Get(hash);
    if (!got) return base::Fail(got.error());
    const auto& row = *got;
    if (!row)
        return base::Fail(
            MakeError(ErrBlockNotFound, fmt::format("block {} does not exist", hash)));
    if (row->size() < 12) {
        return base::Fail(MakeError(
            ErrCorruption, fmt::format("block index entry for block {} is too short", hash)));
    }
    return blockLocation{base::GetLE32(row->data()), base::GetLE32(row->data() + 4),
                         base::GetLE32(row->data() + 8)};
}

base::Result<base::Bytes> transaction::FetchBlock(const chainhash::Hash& hash) {
    if (closed_) return base::Fail(txClosedErr());
    if (auto it = pendingBlocks_.find(hash); it != pendingBlocks_.end()) {
        return pendingBlockData_[it->second].bytes;
    }
    auto loc = fetchBlockRow(hash);
    if (!loc) return base::Fail(loc.error());
    return db_->store_->readBlock(hash, *loc);
}

base::Result<std::vector<base::Bytes>> transaction::FetchBlocks(
    std::span<const chainhash::Hash> hashes) {
    if (closed_) return base::Fail(txClosedErr());
    std::vector<base::Bytes> out;
    out.reserve(hashes.size());
    for (const auto& h : hashes) {
        auto b = FetchBlock(h);
        if (!b) return base::Fail(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

namespace {
base::Error regionErr(const database::BlockRegion& r, uint64_t blockLen) {
    return MakeError(ErrBlockRegionInvalid,
                     fmt::format("block {} region offset {}, length {} exceeds block length of {}",
                                 r.Hash, r.Offset, r.Len, blockLen));
}
// The sum is kept in 32 bits and may wrap: offset 0xFFFFFFF0 with length 0x20 ends at 0x10, which
// is below the offset and so refused. A region that ends exactly at the block's length fits.
bool regionFits(const database::BlockRegion& r, uint64_t blockLen) {
    uint32_t end = r.Offset + r.Len;
    return end >= r.Offset && end <= blockLen;
}
}  // namespace

// Has three outcomes: an empty optional sends the caller on to the files, bytes come from a block
// stored in this transaction, and an error means the region does not fit that block.
base::Result<std::optional<base::Bytes>> transaction::fetchPendingRegion(
    const database::BlockRegion& r) {
    auto it = pendingBlocks_.find(r.Hash);
    if (it == pendingBlocks_.end()) return std::optional<base::Bytes>();
    const auto& bytes = pendingBlockData_[it->second].bytes;
    if (!regionFits(r, bytes.size())) return base::Fail(regionErr(r, bytes.size()));
    return std::optional<base::Bytes>(
        base::Bytes(bytes.begin() + r.Offset, bytes.begin() + r.Offset + r.Len));
}

base::Result<base::Bytes> transaction::FetchBlockRegion(const database::BlockRegion& region) {
    if (closed_) return base::Fail(txClosedErr());
    auto pending = fetchPendingRegion(region);
    if (!pending) return base::Fail(pending.error());
    if (*pending) return std::move(**pending);
    auto loc = fetchBlockRow(region.Hash);
    if (!loc) return base::Fail(loc.error());
    // The row's length counts the record's overhead, but regions are measured against the block
    // alone. A length too small to hold the overhead becomes 0 instead of wrapping to a huge
    // value.
    uint64_t blockLen =
        loc->blockLen >= blockRecordOverhead ? loc->blockLen - blockRecordOverhead : 0;
    if (!regionFits(region, blockLen)) return base::Fail(regionErr(region, blockLen));
    return db_->store_->readBlockRegion(*loc, region.Offset, region.Len);
}

base::Result<std::vector<base::Bytes>> transaction::FetchBlockRegions(
    std::span<const database::BlockRegion> regions) {
    if (closed_) return base::Fail(txClosedErr());
    std::vector<base::Bytes> out(regions.size());
    struct bulkFetchData {
        blockLocation loc;
        // Position in the caller's list, kept because the reads are done in another order.
        size_t replyIndex;
    };
    std::vector<bulkFetchData> fetchList;
    for (size_t i = 0; i < regions.size(); i++) {
        const auto& r = regions[i];
        auto pending = fetchPendingRegion(r);
        if (!pending) return base::Fail(pending.error());
        if (*pending) {
            out[i] = std::move(**pending);
            continue;
        }
        auto loc = fetchBlockRow(r.Hash);
        if (!loc) return base::Fail(loc.error());
        uint64_t blockLen =
            loc->blockLen >= blockRecordOverhead ? loc->blockLen - blockRecordOverhead : 0;
        if (!regionFits(r, blockLen)) return base::Fail(regionErr(r, blockLen));
        fetchList.push_back({*loc, i});
    }
    // Reads go through each file forwards. Regions at file 2 offset 0, file 1 offset 900 and file
    // 1 offset 100 are read as third, second, first, and replyIndex puts each result back in its
    // place.
    std::sort(fetchList.begin(), fetchList.end(),
              [](const bulkFetchData& a, const bulkFetchData& b) {
                  if (a.loc.blockFileNum != b.loc.blockFileNum)
                      return a.loc.blockFileNum < b.loc.blockFileNum;
                  return a.loc.fileOffset < b.loc.fileOffset;
              });
    for (const auto& f : fetchList) {
        const auto& r = regions[f.replyIndex];
        auto bytes = db_->store_->readBlockRegion(f.loc, r.Offset, r.Len);
        if (!bytes) return base::Fail(bytes.error());
        out[f.replyIndex] = std::move(*bytes);
    }
    return out;
}

base::Result<base::Bytes> transaction::FetchBlockHeader(const chainhash::Hash& hash) {
    // A serialized block begins with its 80-byte header, so a header is just the block's first
    // region.
    return FetchBlockRegion(database::BlockRegion{hash, 0, 80});
}

base::Result<std::vector<base::Bytes>> transaction::FetchBlockHeaders(
    std::span<const chainhash::Hash> hashes) {
    std::vector<database::BlockRegion> regions;
    regions.reserve(hashes.size());
    for (const auto& h : hashes) regions.push_back({h, 0, 80});
    return FetchBlockRegions(regions);
}

// db

db::~db() {
    if (!closed_) (void)Close();
}

// Locks are taken in the order writeLock_, then closeLock_ shared, as in idleFlusher; a path that
// reversed them could deadlock. Each early return gives back what it took, and once the
// transaction exists its close does that.
base::Result<std::unique_ptr<transaction>> db::begin(bool writable) {
    if (writable) writeLock_.lock();
    closeLock_.lock_shared();
    if (closed_) {
        closeLock_.unlock_shared();
        if (writable) writeLock_.unlock();
        return base::Fail(MakeError(ErrDbNotOpen, "database is not open"));
    }
    if (writable) {
        if (auto err = writeRefusal()) {
            closeLock_.unlock_shared();
            writeLock_.unlock();
            return base::Fail(err);
        }
    }
    // Read before and after taking the snapshot. If a commit that changes buckets moves the count
    // from 4 to 5 in between, or the count was already 5, the snapshot cannot be tied to one
    // layout and the reader shares no IDs.
    const uint64_t layoutBefore = layoutCount_.load();
    auto snap = cache_->Snapshot();
    if (!snap) {
        closeLock_.unlock_shared();
        if (writable) writeLock_.unlock();
        return base::Fail(snap.error());
    }
    auto tx = std::make_unique<transaction>(this, writable, std::move(*snap));
    // A writer reads its own changes of the buckets, so only readers share IDs.
    if (!writable && layoutBefore % 2 == 0 && layoutCount_.load() == layoutBefore)
        tx->layout_ = layoutBefore;
    return tx;
}

base::Result<std::unique_ptr<database::Tx>> db::Begin(bool writable) {
    auto tx = begin(writable);
    if (!tx) return base::Fail(tx.error());
    return std::unique_ptr<database::Tx>(std::move(*tx));
}

namespace {
// Runs fn on a managed transaction; any exception rolls it back and goes on.
base::Error runManaged(transaction& tx, const database::TxFunc& fn) {
    tx.managed_ = true;
    try {
        auto err = fn(tx);
        tx.managed_ = false;
        return err;
    } catch (...) {
        // Cleared first, since Rollback on a managed transaction would throw in its turn. If the
        // callback has already closed the transaction, Rollback merely returns an error, which is
        // ignored.
        tx.managed_ = false;
        (void)tx.Rollback();
        throw;
    }
}
}  // namespace

base::Error db::View(const database::TxFunc& fn) {
    auto tx = begin(false);
    if (!tx) return tx.error();
    if (auto err = runManaged(**tx, fn)) {
        (void)(*tx)->Rollback();
        return err;
    }
    return (*tx)->Rollback();
}

base::Error db::Update(const database::TxFunc& fn) {
    auto tx = begin(true);
    if (!tx) return tx.error();
    if (auto err = runManaged(**tx, fn)) {
        (void)(*tx)->Rollback();
        return err;
    }
    return (*tx)->Commit();
}

void db::FlushWithin(std::chrono::milliseconds delay) {
    // The new deadline is set before the thread is woken, so that it computes its next wait from
    // it. woken_ stays true until seen, which keeps a call made while the thread is busy from
    // being lost.
    cache_->flushWithin(delay);
    {
        std::lock_guard l(wakeLock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void db::OnWriteFailure(std::function<void(const base::Error&)> fn) {
    std::lock_guard l(failLock_);
    onWriteFailure_ = std::move(fn);
}

// Only the first failure is kept and told; it stays for the life of this object. The callback runs
// outside failLock_, but its caller still holds writeLock_ and a share of closeLock_, so it must
// not call Close or wait for a writable transaction.
void db::recordWriteFailure(const base::Error& err) {
    std::function<void(const base::Error&)> tell;
    {
        std::lock_guard l(failLock_);
        if (writeFailure_) return;
        writeFailure_ = err;
        lastRefusalLog_ = std::chrono::steady_clock::now();
        tell = std::move(onWriteFailure_);
    }
    log().Errorf("Writing to the database failed, so it accepts no more changes: {}", err);
    if (tell) tell(err);
}

base::Error db::writeRefusal() {
    std::lock_guard l(failLock_);
    if (!writeFailure_) return {};
    // Whoever keeps trying is told each time; the log hears of it once a minute.
    auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog_ >= std::chrono::minutes(1)) {
        lastRefusalLog_ = now;
        log().Errorf("The database accepts no more changes since a write failed: {}",
                     writeFailure_);
    }
    return MakeError(ErrDriverSpecific, "the database accepts no more changes since a write failed",
                     writeFailure_);
}

void db::startIdleFlusher() {
    auto every =
        std::chrono::duration_cast<std::chrono::milliseconds>(cache_->flushInterval()) / 10;
    // A tenth of the flush interval, between 100 milliseconds and a minute: 300 seconds gives 30
    // seconds, half a second gives 100 milliseconds and 20 minutes gives one minute.
    every = std::clamp(every, std::chrono::milliseconds(100), std::chrono::milliseconds(60'000));
    flusher_ = std::jthread([this, every](std::stop_token stop) { idleFlusher(stop, every); });
}

// Sleeps until the regular check, an earlier due flush, FlushWithin or a stop request. It then
// flushes only if it gets writeLock_ at once, so it never queues behind a writer.
void db::idleFlusher(std::stop_token stop, std::chrono::milliseconds every) {
    // Never a busy wait, also while a flush is due and writers hold the lock.
    constexpr std::chrono::milliseconds least(50);
    for (;;) {
        std::chrono::steady_clock::duration wait = every;
        if (auto due = cache_->flushDueIn()) wait = std::min(wait, *due);
        wait = std::max<std::chrono::steady_clock::duration>(wait, least);
        {
            std::unique_lock l(wakeLock_);
            wake_.wait_for(l, stop, wait, [&] { return woken_; });
            woken_ = false;
        }
        if (stop.stop_requested()) return;
        // A writer that holds the lock checks the interval itself when it commits.
        std::unique_lock w(writeLock_, std::try_to_lock);
        if (!w) continue;
        std::shared_lock c(closeLock_);
        if (closed_) return;
        // After a failed write nothing is written again until the database reopens.
        {
            std::lock_guard f(failLock_);
            if (writeFailure_) continue;
        }
        if (auto err = cache_->flushIfIdle()) recordWriteFailure(err);
    }
}

void db::stopIdleFlusher() {
    std::lock_guard g(flusherLock_);
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
}

// The flusher is stopped before closeLock_ is taken: it needs a share of that lock itself, so
// joining it while holding the lock could wait forever. Taking the lock exclusively waits for all
// open transactions to end, so the calling thread must not hold one.
base::Error db::Close() {
    stopIdleFlusher();
    std::unique_lock l(closeLock_);
    if (closed_) return MakeError(ErrDbNotOpen, "database is not open");
    closed_ = true;
    auto err = cache_->Close();
    if (err && !err.As<database::Error>())
        err = convertErr("failed to close underlying leveldb database", err);
    // The block files are closed even if closing the cache failed; the cache's error is still the
    // one returned.
    store_->closeAll();
    return err;
}

}  // namespace ffldb
