/*
 * Maps each transaction to the block region it occupies, and names blocks by compact IDs through a
 * pair of buckets that mirror each other. A lookup reads the transaction's entry, takes the block
 * ID from it and resolves that ID to a hash. Blocks enter through ConnectBlock, directly or
 * between DeferWrites and WriteDeferred, or in batches through StageBlocks, Seal, WriteSealed and
 * EndSealed, with EndStaging to finish. Every route numbers blocks upward from curBlockID_ without
 * gaps, and Init recovers the counter from exactly that property. The free functions write in the
 * caller's transaction, which has to be rolled back when one fails.
 */
#include "blockchain/indexers/txindex.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/log.h"
#include "blockchain/indexers/manager.h"
#include "database/error.h"

namespace indexers {

const base::Error errNoBlockIDEntry = base::New("no entry in the block ID index");

namespace {

// Turns the null that metaBucket gives for an absent bucket into an error, so callers can pass it
// on and dereference the result without a check of their own.
base::Result<std::unique_ptr<database::Bucket>> mustBucket(database::Tx& dbTx,
                                                           std::string_view name) {
    auto b = metaBucket(dbTx, name);
    if (!b) return base::Fail(errBucketNil(name));
    return b;
}

// Little-endian, so ID 258 becomes 02 01 00 00. Byte order is therefore not numeric order: 256 (00
// 01 00 00) sorts before 1 (01 00 00 00), and the last key of a bucket need not be the highest ID.
std::array<uint8_t, 4> serializeID(uint32_t id) {
    std::array<uint8_t, 4> b;
    base::PutLE32(b.data(), id);
    return b;
}

}  // namespace

std::shared_ptr<TxIndex> NewTxIndex(database::DB* db) { return std::make_shared<TxIndex>(db); }

// ---- Block-ID buckets.

base::Error dbPutBlockIDIndexEntry(database::Tx& dbTx, const chainhash::Hash& hash, uint32_t id) {
    auto byHash = mustBucket(dbTx, idByHashIndexBucketName);
    if (!byHash) return byHash.error();
    auto sid = serializeID(id);
    // The two puts are inverse rows, hash to ID and ID to hash. Both must land in the same
    // transaction, or one direction resolves and the other does not.
    if (auto err = (*byHash)->Put(hash, sid)) return err;
    auto byID = mustBucket(dbTx, hashByIDIndexBucketName);
    if (!byID) return byID.error();
    return (*byID)->Put(sid, hash);
}

base::Error dbRemoveBlockIDIndexEntry(database::Tx& dbTx, const chainhash::Hash& hash) {
    auto byHash = mustBucket(dbTx, idByHashIndexBucketName);
    if (!byHash) return byHash.error();
    // The ID has to be read before this row is deleted, because it is the key of the mirrored row
    // in the other bucket.
    auto sid = (*byHash)->Get(hash);
    if (!sid) return sid.error();
    if (!*sid) return {};
    if (auto err = (*byHash)->Delete(hash)) return err;
    auto byID = mustBucket(dbTx, hashByIDIndexBucketName);
    if (!byID) return byID.error();
    return (*byID)->Delete(**sid);
}

base::Result<uint32_t> dbFetchBlockIDByHash(database::Tx& dbTx, const chainhash::Hash& hash) {
    auto byHash = mustBucket(dbTx, idByHashIndexBucketName);
    if (!byHash) return base::Fail(byHash.error());
    auto sid = (*byHash)->Get(hash);
    if (!sid) return base::Fail(sid.error());
    if (!*sid) return base::Fail(errNoBlockIDEntry);
    // Only this index writes the value, always 4 bytes; anything shorter is damage.
    if ((*sid)->size() < 4) {
        return base::Fail(
            database::MakeError(database::ErrCorruption,
                                fmt::format("corrupt block ID index entry for block {}", hash)));
    }
    return base::GetLE32((*sid)->data());
}

base::Result<chainhash::Hash> dbFetchBlockHashBySerializedID(database::Tx& dbTx,
                                                             base::ByteSpan serializedID) {
    auto byID = mustBucket(dbTx, hashByIDIndexBucketName);
    if (!byID) return base::Fail(byID.error());
    auto h = (*byID)->Get(serializedID);
    if (!h) return base::Fail(h.error());
    if (!*h) return base::Fail(errNoBlockIDEntry);
    chainhash::Hash hash;
    std::memcpy(hash.data(), (*h)->data(), std::min((*h)->size(), chainhash::HashSize));
    return hash;
}

base::Result<chainhash::Hash> dbFetchBlockHashByID(database::Tx& dbTx, uint32_t id) {
    auto sid = serializeID(id);
    return dbFetchBlockHashBySerializedID(dbTx, sid);
}

// ---- Transaction entries.

void putTxIndexEntry(uint8_t* target, uint32_t blockID, const wire::TxLoc& loc) {
    // For ID 2, start 81 and length 250 the bytes are 02 00 00 00, 51 00 00 00, fa 00 00 00. The
    // target must have room for txEntrySize bytes; nothing here checks it.
    base::PutLE32(target, blockID);
    base::PutLE32(target + 4, static_cast<uint32_t>(loc.TxStart));
    base::PutLE32(target + 8, static_cast<uint32_t>(loc.TxLen));
}

base::Error dbPutTxIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash,
                              base::ByteSpan serializedData) {
    auto b = mustBucket(dbTx, txIndexKey);
    if (!b) return b.error();
    return (*b)->Put(txHash, serializedData);
}

base::Result<database::BlockRegion> deserializeTxIndexEntry(
    const chainhash::Hash& txHash, base::ByteSpan entry,
    const std::function<base::Result<chainhash::Hash>(base::ByteSpan)>& fetchBlockHash) {
    // The length check comes first because the reads below reach up to byte 12. Longer entries are
    // accepted and their extra bytes ignored.
    if (entry.size() < txEntrySize) {
        return base::Fail(
            database::MakeError(database::ErrCorruption,
                                fmt::format("corrupt transaction index entry for {}", txHash)));
    }
    auto blockHash = fetchBlockHash(entry.first(4));
    // Any failure to resolve the ID is reported as corruption of this entry, with the cause kept
    // only as text at the end of the message.
    if (!blockHash) {
        return base::Fail(database::MakeError(
            database::ErrCorruption, fmt::format("corrupt transaction index entry for {}: {}",
                                                 txHash, blockHash.error().Message())));
    }
    return database::BlockRegion{*blockHash, base::GetLE32(entry.data() + 4),
                                 base::GetLE32(entry.data() + 8)};
}

base::Result<std::optional<database::BlockRegion>> dbFetchTxIndexEntry(
    database::Tx& dbTx, const chainhash::Hash& txHash) {
    auto b = mustBucket(dbTx, txIndexKey);
    if (!b) return base::Fail(b.error());
    auto v = (*b)->Get(txHash);
    if (!v) return base::Fail(v.error());
    // An absent hash is a normal answer, an empty optional, and so stays distinct from a read
    // error or a damaged entry.
    if (!*v) return std::optional<database::BlockRegion>();
    auto region = deserializeTxIndexEntry(
        txHash, **v, [&](base::ByteSpan id) { return dbFetchBlockHashBySerializedID(dbTx, id); });
    if (!region) return base::Fail(region.error());
    return std::optional<database::BlockRegion>(*region);
}

namespace {

// Entry i pairs txs[i] with locs[i], so locs must come from this same block and be at least as
// long as its transaction list.
base::Error putTxIndexEntries(database::Tx& dbTx, const vornutil::Block& block, uint32_t blockID,
                              const std::vector<wire::TxLoc>& locs) {
    const auto& txs = block.Transactions();
    auto b = mustBucket(dbTx, txIndexKey);
    if (!b) return b.error();
    for (size_t i = 0; i < txs.size(); i++) {
        // The bucket copies the value.
        uint8_t entry[txEntrySize];
        putTxIndexEntry(entry, blockID, locs[i]);
        if (auto err = (*b)->Put(txs[i]->Hash(), base::ByteSpan(entry, txEntrySize))) return err;
    }
    return {};
}

}  // namespace

base::Error dbAddTxIndexEntries(database::Tx& dbTx, const vornutil::Block& block,
                                uint32_t blockID) {
    // The locations are worked out before the first put, so a block whose bytes cannot be read
    // leaves the bucket untouched.
    auto locs = blockTxLocs(block);
    if (!locs) return locs.error();
    return putTxIndexEntries(dbTx, block, blockID, *locs);
}

base::Error dbRemoveTxIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash) {
    auto b = mustBucket(dbTx, txIndexKey);
    if (!b) return b.error();
    auto v = (*b)->Get(txHash);
    if (!v) return v.error();
    // A missing entry is an error here, unlike in dbRemoveBlockIDIndexEntry: it means that the
    // index and the block being removed disagree.
    if (!*v) {
        return base::Errorf("can't remove non-existent transaction {} from the transaction index",
                            txHash);
    }
    return (*b)->Delete(txHash);
}

base::Error dbRemoveTxIndexEntries(database::Tx& dbTx, const vornutil::Block& block) {
    // Stops at the first missing entry with the earlier ones already deleted, which is why the
    // caller's transaction must not commit after an error.
    for (const auto& tx : block.Transactions()) {
        if (auto err = dbRemoveTxIndexEntry(dbTx, tx->Hash())) return err;
    }
    return {};
}

// ---- The index.

base::Error TxIndex::Create(database::Tx& dbTx) {
    auto* meta = dbTx.Metadata();
    for (auto name : {idByHashIndexBucketName, hashByIDIndexBucketName, txIndexKey}) {
        auto b = meta->CreateBucket(base::AsBytes(name));
        if (!b) return b.error();
    }
    return {};
}

base::Error TxIndex::Init() {
    // The IDs in use are exactly 1 to the highest, so a coarse forward probe and a
    // bisection find it.
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        // Only errNoBlockIDEntry counts as "not in use". Any other error ends the search, since
        // taking it for a gap would give a counter that is too low and IDs handed out twice.
        auto has = [&](uint32_t id) -> base::Result<bool> {
            auto h = dbFetchBlockHashByID(dbTx, id);
            if (h) return true;
            if (h.error() == errNoBlockIDEntry) return false;
            return base::Fail(h.error());
        };
        // Invariant of both loops: highestKnown is in use, or 0, and nextUnknown is taken as
        // unused once the forward probe ends. With 250000 IDs the probe finds 1, 100001 and 200001
        // and misses 300001.
        uint32_t highestKnown = 0, nextUnknown = 1;
        for (;;) {
            auto ok = has(nextUnknown);
            if (!ok) return ok.error();
            if (!*ok) break;
            highestKnown = nextUnknown;
            // IDs are 32-bit; a probe past the last one cannot exist.
            if (nextUnknown > UINT32_MAX - 100000) {
                nextUnknown = UINT32_MAX;
                break;
            }
            nextUnknown += 100000;
        }
        log().Tracef("Forward scan (highest known {}, next unknown {})", highestKnown, nextUnknown);
        curBlockID_ = 0;
        if (nextUnknown == 1) return {};
        // A gap of at least 2 puts mid strictly between the bounds, so each round narrows it. From
        // 200001 and 300001 the first mid is 250001, which is unused and becomes the upper bound;
        // a gap of 100000 closes within 17 rounds.
        while (nextUnknown > highestKnown + 1) {
            uint32_t mid = highestKnown + (nextUnknown - highestKnown) / 2;
            auto ok = has(mid);
            if (!ok) return ok.error();
            if (*ok) {
                highestKnown = mid;
            } else {
                nextUnknown = mid;
            }
            log().Tracef("Binary scan (highest known {}, next unknown {})", highestKnown,
                         nextUnknown);
        }
        curBlockID_ = highestKnown;
        return {};
    });
    if (err) return err;
    log().Debugf("Current internal block ID: {}", curBlockID_);
    return {};
}

void TxIndex::setBlockID(database::Tx& dbTx, uint32_t id) {
    // Only the first move in a transaction registers the callback and captures the counter. Going
    // from 5 to 6 to 7 and then rolling back thus returns to 5, not 6.
    if (pendingTx_ != &dbTx) {
        pendingTx_ = &dbTx;
        dbTx.OnEnd([this, committedID = curBlockID_](bool committed) {
            if (!committed) curBlockID_ = committedID;
            pendingTx_ = nullptr;
        });
    }
    curBlockID_ = id;
}

void TxIndex::DeferWrites(database::Tx& dbTx) {
    // A repeated call for the same transaction must keep the entries gathered so far and not
    // register a second callback.
    if (deferTx_ == &dbTx) return;
    deferTx_ = &dbTx;
    deferred_.clear();
    // Runs on commit and rollback alike, so entries not put by WriteDeferred before the
    // transaction ends are discarded.
    dbTx.OnEnd([this](bool) {
        deferTx_ = nullptr;
        deferred_.clear();
    });
}

std::vector<std::pair<base::ByteSpan, base::ByteSpan>> TxIndex::sortedRows(
    std::vector<deferredEntry>& entries) {
    // Stable, so that of a hash given twice the later entry is the one kept, as the
    // later put would have replaced the earlier.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const deferredEntry& a, const deferredEntry& b) {
                         return std::memcmp(a.hash.data(), b.hash.data(), chainhash::HashSize) < 0;
                     });
    std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
    rows.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        // Equal hashes are adjacent after the sort, and an entry is skipped when its successor has
        // the same hash: A with ID 1, A with ID 2, B gives rows for A with ID 2 and for B. The
        // rows are views into entries, which must not grow or be freed while they are in use.
        if (i + 1 < entries.size() && entries[i + 1].hash == entries[i].hash) continue;
        rows.emplace_back(entries[i].hash, entries[i].entry);
    }
    return rows;
}

base::Error TxIndex::WriteDeferred(database::Tx& dbTx) {
    if (deferTx_ != &dbTx) return {};
    // Deferral ends before the put, so a later ConnectBlock in this transaction writes straight to
    // the bucket.
    deferTx_ = nullptr;
    auto b = mustBucket(dbTx, txIndexKey);
    base::Error err = b ? (*b)->PutRows(sortedRows(deferred_)) : b.error();
    deferred_.clear();
    return err;
}

base::Error TxIndex::StageBlocks(database::Tx&, stagingContext& ctx,
                                 std::span<const stagedBlock> blocks) {
    // The last written batch is freed here; EndSealed only moved it aside.
    retired_ = {};
    // Staged IDs run ahead of the counter, which moves only in WriteSealed. With the counter at
    // 10, a batch of three takes 11 to 13 and the next one starts at 14, even if the first is not
    // yet stored.
    if (stagedNextID_ == 0) stagedNextID_ = curBlockID_ + 1;
    for (const auto& sb : blocks) {
        const auto& block = *sb.block;
        uint32_t id = stagedNextID_;
        if (auto err = blockTxLocs(block, locs_)) return err;
        const auto& txs = block.Transactions();
        for (size_t i = 0; i < txs.size(); i++) {
            auto& d = staged_.entries.emplace_back();
            d.hash = txs[i]->Hash();
            putTxIndexEntry(d.entry.data(), id, locs_[i]);
        }
        staged_.ids.emplace_back(block.Hash(), id);
        // The bucket does not hold these IDs until WriteSealed, so the context is where they can
        // be found meanwhile.
        ctx.blockIDs[block.Hash()] = id;
        stagedNextID_++;
    }
    // Sorted here, while the update before is still being written.
    staged_.rows = sortedRows(staged_.entries);
    return {};
}

void TxIndex::Seal() {
    // Moving a vector hands over its buffer, so the rows still point at the entries moved along
    // with them. Call EndSealed for the previous batch first, as its contents are overwritten
    // here.
    sealed_ = std::move(staged_);
    staged_ = {};
}

base::Error TxIndex::WriteSealed(database::Tx& dbTx) {
    if (sealed_.ids.empty()) return {};
    auto b = mustBucket(dbTx, txIndexKey);
    if (!b) return b.error();
    if (auto err = (*b)->PutRows(sealed_.rows)) return err;
    for (const auto& [hash, id] : sealed_.ids) {
        if (auto err = dbPutBlockIDIndexEntry(dbTx, hash, id)) return err;
    }
    // The IDs were appended in ascending order, so the last is the highest. The batch itself stays
    // in sealed_ until EndSealed.
    setBlockID(dbTx, sealed_.ids.back().second);
    return {};
}

void TxIndex::EndSealed() {
    retired_ = std::move(sealed_);
    sealed_ = {};
}

void TxIndex::EndStaging() {
    EndSealed();
    retired_ = {};
    staged_ = {};
    // Zero makes the next StageBlocks start again from the counter, so IDs staged but never
    // written are given out anew.
    stagedNextID_ = 0;
}

base::Error TxIndex::ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                  const std::vector<blockchain::SpentTxOut>&) {
    uint32_t newID = curBlockID_ + 1;
    if (auto err = blockTxLocs(block, locs_)) return err;
    // Deferred entries are not in the bucket yet, so reads in this transaction miss them until
    // WriteDeferred.
    if (deferTx_ == &dbTx) {
        const auto& txs = block.Transactions();
        for (size_t i = 0; i < txs.size(); i++) {
            auto& d = deferred_.emplace_back();
            d.hash = txs[i]->Hash();
            putTxIndexEntry(d.entry.data(), newID, locs_[i]);
        }
    } else if (auto err = putTxIndexEntries(dbTx, block, newID, locs_)) {
        return err;
    }
    if (auto err = dbPutBlockIDIndexEntry(dbTx, block.Hash(), newID)) return err;
    setBlockID(dbTx, newID);
    return {};
}

base::Error TxIndex::DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                     const std::vector<blockchain::SpentTxOut>&) {
    if (auto err = dbRemoveTxIndexEntries(dbTx, block)) return err;
    if (auto err = dbRemoveBlockIDIndexEntry(dbTx, block.Hash())) return err;
    // Lowering the counter keeps the IDs gapless only if the block removed is the one connected
    // last. The test for 0 stops the unsigned value from wrapping.
    setBlockID(dbTx, curBlockID_ > 0 ? curBlockID_ - 1 : 0);
    return {};
}

base::Result<std::optional<database::BlockRegion>> TxIndex::TxBlockRegion(
    const chainhash::Hash& hash) {
    std::optional<database::BlockRegion> region;
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        auto r = dbFetchTxIndexEntry(dbTx, hash);
        if (!r) return r.error();
        region = *r;
        return {};
    });
    if (err) return base::Fail(err);
    return region;
}

// ---- Dropping.

base::Error dropBlockIDIndex(database::DB& db) {
    return db.Update([](database::Tx& dbTx) -> base::Error {
        // Both deletions share one update, so an error on the second bucket also brings back the
        // first.
        auto* meta = dbTx.Metadata();
        for (auto name : {idByHashIndexBucketName, hashByIDIndexBucketName}) {
            // Gone already when an earlier drop got this far: the drop must still finish.
            auto err = meta->DeleteBucket(base::AsBytes(name));
            if (err && !database::IsErrorCode(err, database::ErrBucketNotFound)) return err;
        }
        return {};
    });
}

base::Error DropTxIndex(database::DB& db, const InterruptChan& interrupt) {
    // Address index first, because it reads the block-ID buckets; if its drop fails, the
    // transaction index is left as it was.
    if (auto err = DropAddrIndex(db, interrupt)) return err;
    return dropIndex(db, txIndexKey, txIndexName, interrupt);
}

}  // namespace indexers
