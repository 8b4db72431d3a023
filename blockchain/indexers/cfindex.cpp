/*
 * Keeps three entries per block, keyed by block hash, in sub-buckets of one parent bucket that
 * also holds the layout version. Prepare can start building a block's filter on a worker;
 * ConnectBlock takes that result or builds the filter itself, and storeFilter writes the entries.
 * Each filter header is computed from the parent block's stored one, so blocks must be connected
 * parent first. The pending filter is shared between calls and changes hands under preparedMtx.
 * Queries read through one common lookup in a view of their own.
 */
#include "blockchain/indexers/cfindex.h"

#include "base/endian.h"
#include "blockchain/indexers/log.h"
#include "blockchain/indexers/manager.h"
#include "vornutil/gcs/builder/builder.h"

namespace indexers {

const base::Error errUnsupportedFilterType = base::New("unsupported filter type");

std::shared_ptr<CfIndex> NewCfIndex(database::DB* db, const chaincfg::Params& params) {
    return std::make_shared<CfIndex>(db, params);
}

// ---- Stored entries.

namespace {

// Both levels are checked, so a missing bucket comes back as an error naming the absent key and
// callers can use the pointer without a null test.
base::Result<std::unique_ptr<database::Bucket>> subBucket(database::Tx& dbTx,
                                                          std::string_view key) {
    auto parent = metaBucket(dbTx, cfIndexParentBucketKey);
    if (!parent) return base::Fail(errBucketNil(cfIndexParentBucketKey));
    auto b = parent->NestedBucket(base::AsBytes(key));
    if (!b) return base::Fail(errBucketNil(key));
    return b;
}

}  // namespace

base::Error dbStoreFilterIdxEntry(database::Tx& dbTx, std::string_view key,
                                  const chainhash::Hash& hash, base::ByteSpan value) {
    auto b = subBucket(dbTx, key);
    if (!b) return b.error();
    return (*b)->Put(hash, value);
}

// Two outcomes are kept apart: a failed result means that the bucket is missing or the read
// failed, while an empty optional means that the block has no entry.
base::Result<std::optional<base::Bytes>> dbFetchFilterIdxEntry(database::Tx& dbTx,
                                                               std::string_view key,
                                                               const chainhash::Hash& hash) {
    auto b = subBucket(dbTx, key);
    if (!b) return base::Fail(b.error());
    return (*b)->Get(hash);
}

base::Error dbDeleteFilterIdxEntry(database::Tx& dbTx, std::string_view key,
                                   const chainhash::Hash& hash) {
    auto b = subBucket(dbTx, key);
    if (!b) return b.error();
    return (*b)->Delete(hash);
}

base::Result<uint32_t> dbFetchMigrationVersion(database::Tx& dbTx) {
    auto parent = metaBucket(dbTx, cfIndexParentBucketKey);
    if (!parent) return base::Fail(errBucketNil(cfIndexParentBucketKey));
    auto v = parent->Get(base::AsBytes(cfIndexMigrationVersionKey));
    if (!v) return base::Fail(v.error());
    // Version 0 makes Migrate rebuild the index, so a missing or malformed value leads to a fresh
    // layout and not to an error.
    if (!*v || (*v)->size() != 4) return 0u;
    return base::GetBE32((*v)->data());
}

base::Error dbStoreMigrationVersion(database::Tx& dbTx, uint32_t version) {
    auto parent = metaBucket(dbTx, cfIndexParentBucketKey);
    if (!parent) return errBucketNil(cfIndexParentBucketKey);
    uint8_t v[4];
    base::PutBE32(v, version);
    return parent->Put(base::AsBytes(cfIndexMigrationVersionKey), v);
}

// ---- The index.

base::Error CfIndex::Create(database::Tx& dbTx) {
    auto parent = dbTx.Metadata()->CreateBucket(base::AsBytes(cfIndexParentBucketKey));
    if (!parent) return parent.error();
    // The parent must exist first, as the sub-buckets are created inside it and the version is
    // stored in it. The version written here is what lets later Migrate calls leave the index
    // alone.
    for (const auto* keys : {&cfIndexKeys, &cfHeaderKeys, &cfHashKeys}) {
        for (auto name : *keys) {
            auto b = (*parent)->CreateBucket(base::AsBytes(name));
            if (!b) return b.error();
        }
    }
    return dbStoreMigrationVersion(dbTx, cfIndexVersion);
}

base::Error storeFilter(database::Tx& dbTx, const vornutil::Block& block, const gcs::Filter& filter,
                        wire::FilterType filterType) {
    // The type indexes the key arrays below, which have one element, so type 0 passes and type 1
    // must be refused before the first lookup.
    if (filterType > maxFilterType) return errUnsupportedFilterType;
    const auto& hash = block.Hash();
    auto bytes = filter.NBytes();
    if (!bytes) return bytes.error();
    if (auto err = dbStoreFilterIdxEntry(dbTx, cfIndexKeys[filterType], hash, *bytes)) return err;

    // The hash covers the same serialized bytes that were just stored, so it can be recomputed
    // from the filter entry.
    const auto filterHash = chainhash::DoubleHashH(*bytes);
    if (auto err = dbStoreFilterIdxEntry(dbTx, cfHashKeys[filterType], hash, filterHash))
        return err;

    // Without a parent this stays at its initial value, which starts the header chain.
    chainhash::Hash prevHeader;
    const auto& prev = block.MsgBlock()->Header.PrevBlock;
    if (prev != chainhash::Hash{}) {
        auto stored = dbFetchFilterIdxEntry(dbTx, cfHeaderKeys[filterType], prev);
        if (!stored) return stored.error();
        // An absent parent entry counts as length 0 and fails the check below, so a block
        // connected before its parent is refused. The filter and its hash have already been put
        // into dbTx by then, so the caller must not commit after an error.
        size_t n = *stored ? (*stored)->size() : 0;
        if (n != chainhash::HashSize) {
            return base::Errorf("invalid hash length of {}, want {}", n, chainhash::HashSize);
        }
        std::memcpy(prevHeader.data(), (*stored)->data(), chainhash::HashSize);
    }
    return dbStoreFilterIdxEntry(dbTx, cfHeaderKeys[filterType], hash,
                                 builder::MakeHeaderForFilterHash(filterHash, prevHeader));
}

void CfIndex::Prepare(const std::shared_ptr<vornutil::Block>& block) {
    // Drops an earlier prepared filter that was not taken, waiting for its task, before new work
    // starts.
    EndPrepared();
    auto p = std::make_unique<preparedFilter>();
    p->block = block;
    // The task holds a raw pointer to the heap object, which stays put when the unique_ptr is
    // moved. Submitting before the object is published below means that takePrepared cannot wait
    // on a task that has not been submitted yet.
    p->task.Submit([p = p.get()] { p->filter = builder::BuildBasicFilter(*p->block->MsgBlock()); });
    std::lock_guard lk(preparedMtx);
    prepared = std::move(p);
}

void CfIndex::EndPrepared() {
    std::unique_ptr<preparedFilter> p;
    {
        std::lock_guard lk(preparedMtx);
        // Moving the pointer out under the lock gives it to one caller, either here or in
        // takePrepared. Waiting while holding the lock would block the others for the length of a
        // filter build.
        p = std::move(prepared);
    }
    // Its task is waited for here, outside the lock.
}

std::unique_ptr<CfIndex::preparedFilter> CfIndex::takePrepared(const vornutil::Block& block) {
    std::unique_ptr<preparedFilter> p;
    {
        std::lock_guard lk(preparedMtx);
        // Blocks are matched by address, not by hash: a second Block object for the same block
        // gets nothing, and the prepared filter stays for its own block or until EndPrepared.
        if (!prepared || prepared->block.get() != &block) return nullptr;
        p = std::move(prepared);
    }
    // The worker writes filter without a lock, so it may be read only after this wait.
    p->task.Wait();
    return p;
}

base::Error CfIndex::ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                  const std::vector<blockchain::SpentTxOut>&) {
    // An empty optional means that no prepared result exists, while a failed result inside it
    // means that the build was tried.
    std::optional<base::Result<gcs::Filter>> f;
    // A failed prepared build is taken over too, so its error is returned below and the build is
    // not repeated.
    if (auto p = takePrepared(block); p && p->filter) f = std::move(*p->filter);
    if (!f) f = builder::BuildBasicFilter(*block.MsgBlock());
    if (!*f) return f->error();
    return storeFilter(dbTx, block, **f, wire::GCSFilterRegular);
}

base::Error CfIndex::DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                     const std::vector<blockchain::SpentTxOut>&) {
    // Only this block's entries go. The parent's header remains, so another block on the same
    // parent can still chain from it.
    for (const auto* keys : {&cfIndexKeys, &cfHeaderKeys, &cfHashKeys}) {
        for (auto name : *keys) {
            if (auto err = dbDeleteFilterIdxEntry(dbTx, name, block.Hash())) return err;
        }
    }
    return {};
}

base::Error CfIndex::Migrate(database::DB& db, const InterruptChan& interrupt) {
    uint32_t version = 0;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto v = dbFetchMigrationVersion(dbTx);
        if (!v) return v.error();
        version = *v;
        return {};
    });
    if (err) return err;
    // With layout version 2, stored versions 0 and 1 are rebuilt and 2 returns here without a
    // write.
    if (version > 1) return {};

    log().Infof("Migrating CfIndex to version {}", cfIndexVersion);
    if (auto err = dropIndex(db, cfIndexParentBucketKey, cfIndexName, interrupt)) return err;
    // The new buckets and the tip are written in one transaction, so a failure in either leaves
    // neither behind. Height -1 records that no block is indexed yet, which makes the catch-up
    // begin at height 0.
    return db.Update([&](database::Tx& dbTx) -> base::Error {
        if (auto err = Create(dbTx)) return err;
        return dbPutIndexerTip(dbTx, cfIndexParentBucketKey, chainhash::Hash{}, -1);
    });
}

base::Result<std::vector<base::Bytes>> CfIndex::entriesByBlockHashes(
    const cfKeyList& keys, wire::FilterType filterType, std::span<const chainhash::Hash> hashes) {
    if (filterType > maxFilterType) return base::Fail(errUnsupportedFilterType);
    std::vector<base::Bytes> entries;
    entries.reserve(hashes.size());
    // One view serves the whole list, so the entries come from the same database state even if
    // blocks are connected meanwhile.
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        for (const auto& hash : hashes) {
            auto v = dbFetchFilterIdxEntry(dbTx, keys[filterType], hash);
            if (!v) return v.error();
            // A missing entry still takes its place, so entries[i] belongs to hashes[i]: three
            // hashes with the second unknown give three elements, the middle one empty.
            entries.push_back(*v ? std::move(**v) : base::Bytes());
        }
        return {};
    });
    if (err) return base::Fail(err);
    return entries;
}

base::Result<base::Bytes> CfIndex::entryByBlockHash(const cfKeyList& keys,
                                                    wire::FilterType filterType,
                                                    const chainhash::Hash& hash) {
    auto entries = entriesByBlockHashes(keys, filterType, std::span(&hash, 1));
    if (!entries) return base::Fail(entries.error());
    // front() is valid because a successful lookup returns one element per hash, and one hash was
    // passed.
    return std::move(entries->front());
}

// This query and the five below differ only in the key list, which selects filter, header or hash,
// and in taking one block hash or several. An unsupported type fails in the shared lookup before a
// view is opened.
base::Result<base::Bytes> CfIndex::FilterByBlockHash(const chainhash::Hash& hash,
                                                     wire::FilterType filterType) {
    return entryByBlockHash(cfIndexKeys, filterType, hash);
}
base::Result<std::vector<base::Bytes>> CfIndex::FiltersByBlockHashes(
    std::span<const chainhash::Hash> hashes, wire::FilterType filterType) {
    return entriesByBlockHashes(cfIndexKeys, filterType, hashes);
}
base::Result<base::Bytes> CfIndex::FilterHeaderByBlockHash(const chainhash::Hash& hash,
                                                           wire::FilterType filterType) {
    return entryByBlockHash(cfHeaderKeys, filterType, hash);
}
base::Result<std::vector<base::Bytes>> CfIndex::FilterHeadersByBlockHashes(
    std::span<const chainhash::Hash> hashes, wire::FilterType filterType) {
    return entriesByBlockHashes(cfHeaderKeys, filterType, hashes);
}
base::Result<base::Bytes> CfIndex::FilterHashByBlockHash(const chainhash::Hash& hash,
                                                         wire::FilterType filterType) {
    return entryByBlockHash(cfHashKeys, filterType, hash);
}
base::Result<std::vector<base::Bytes>> CfIndex::FilterHashesByBlockHashes(
    std::span<const chainhash::Hash> hashes, wire::FilterType filterType) {
    return entriesByBlockHashes(cfHashKeys, filterType, hashes);
}

// Performs the same drop as Migrate but creates nothing afterwards, so Create has to run before
// blocks can be stored again.
base::Error DropCfIndex(database::DB& db, const InterruptChan& interrupt) {
    return dropIndex(db, cfIndexParentBucketKey, cfIndexName, interrupt);
}

}  // namespace indexers
