/*
 * Opens or creates the database and registers it as a driver. The driver entry points turn untyped
 * arguments into a path, network, cache size and flush seconds, and openDB does the rest: it opens
 * LevelDB, then the block store, then builds the cache over both. reconcileDB next compares the
 * write cursor kept in the metadata with where the block files really end, rolling back surplus
 * block data and refusing to open when data is missing. The order matters, because reconciliation
 * reads through a transaction and so needs the store and cache in place.
 */
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/endian.h"
#include "database/ffldb/crc32c.h"
#include "database/ffldb/db.h"
#include "database/ffldb/ffldb.h"
#include "database/ffldb/log.h"

namespace ffldb {

namespace fs = std::filesystem;
using database::MakeError;

namespace {

// Zero in cacheSize or flushSecs stands for "not given"; openDB then puts in the default, so an
// explicit 0 has the same effect.
struct parsedArgs {
    std::string path;
    database::BitcoinNet net{};
    uint64_t cacheSize = 0;
    uint32_t flushSecs = 0;
};

base::Result<parsedArgs> parseArgs(const char* funcName, const database::Args& args) {
    if (args.size() < 2 || args.size() > 4) {
        return base::Fail(
            base::Errorf("invalid arguments to {}.{} -- expected database path and block network "
                         "with optional cache "
                         "size and flush seconds",
                         dbType, funcName));
    }
    parsedArgs p;
    // any_cast on a pointer gives null unless the stored type matches exactly, with no
    // conversions. Both string forms are therefore tried, and a cache size passed as a plain int
    // is rejected below.
    if (auto* s = std::any_cast<std::string>(&args[0])) {
        p.path = *s;
    } else if (auto* c = std::any_cast<const char*>(&args[0])) {
        p.path = *c;
    } else {
        return base::Fail(
            base::Errorf("first argument to {}.{} is invalid -- expected database path string",
                         dbType, funcName));
    }
    auto* net = std::any_cast<database::BitcoinNet>(&args[1]);
    if (!net) {
        return base::Fail(base::Errorf(
            "second argument to {}.{} is invalid -- expected block network", dbType, funcName));
    }
    p.net = *net;
    if (args.size() >= 3) {
        auto* cs = std::any_cast<uint64_t>(&args[2]);
        if (!cs) {
            return base::Fail(base::Errorf(
                "third argument to {}.{} is invalid -- expected cache size", dbType, funcName));
        }
        p.cacheSize = *cs;
    }
    if (args.size() == 4) {
        auto* fsecs = std::any_cast<uint32_t>(&args[3]);
        if (!fsecs) {
            return base::Fail(base::Errorf(
                "fourth argument to {}.{} is invalid -- expected flush seconds", dbType, funcName));
        }
        p.flushSecs = *fsecs;
    }
    return p;
}

bool fileExists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // Any error but "no such file" counts as existing, so a path that cannot be examined is not
    // reported as a missing database; LevelDB's own open then gives the reason.
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return st.type() != fs::file_type::not_found;
}

// Writes the rows a new database needs in one synced batch, so a crash leaves all of them or none:
// a write cursor at file 0, offset 0, the index entry that leads to the block index bucket, and
// that bucket's ID as the current one. The cursor's key starts with the metadata bucket's ID
// because reconcileDB reads it back through that bucket.
base::Error initDB(leveldb::DB* ldb) {
    leveldb::WriteBatch batch;
    base::Bytes writeLoc(metadataBucketID.begin(), metadataBucketID.end());
    writeLoc.insert(writeLoc.end(), writeLocKeyName.begin(), writeLocKeyName.end());
    batch.Put(slice(writeLoc), slice(serializeWriteRow(0, 0)));
    base::Bytes idx(bucketIndexPrefix.begin(), bucketIndexPrefix.end());
    idx.insert(idx.end(), metadataBucketID.begin(), metadataBucketID.end());
    idx.insert(idx.end(), blockIdxBucketName.begin(), blockIdxBucketName.end());
    batch.Put(slice(idx), slice(blockIdxBucketID));
    batch.Put(leveldb::Slice(curBucketIDKeyName.data(), curBucketIDKeyName.size()),
              slice(blockIdxBucketID));
    leveldb::WriteOptions wo;
    wo.sync = true;
    if (auto err = fromStatus(ldb->Write(wo, &batch))) {
        return convertErr(fmt::format("failed to initialize metadata database: {}", err), err);
    }
    return {};
}

base::Error reconcileDB(db& d, bool create, leveldb::DB* ldb) {
    if (create) {
        if (auto err = initDB(ldb)) return err;
    }
    uint32_t curFileNum = 0, curOffset = 0;
    std::optional<base::Bytes> heightRow;
    auto err = d.View([&](database::Tx& tx) -> base::Error {
        auto row = tx.Metadata()->Get(base::AsBytes(writeLocKeyName));
        if (!row) return row.error();
        if (!*row) return MakeError(database::ErrCorruption, "write cursor does not exist");
        if (auto e = deserializeWriteRow(**row, curFileNum, curOffset)) return e;
        auto h = static_cast<transaction&>(tx).fetchKey(base::AsBytes(curFileHeightKeyName));
        if (!h) return h.error();
        heightRow = std::move(*h);
        return {};
    });
    if (err) return err;

    writePosition stored{curFileNum, curOffset, 0, false};
    // The row holds a file number and a height, four little-endian bytes each. It counts only if
    // it is about the cursor's file; a row for file 2 says nothing about a cursor in file 3, and
    // haveMaxHeight then stays false.
    if (heightRow && heightRow->size() >= 8 && base::GetLE32(heightRow->data()) == curFileNum) {
        stored.maxHeight = base::GetLE32(heightRow->data() + 4);
        stored.haveMaxHeight = true;
    }
    writePosition found = d.store()->position();
    // Positions compare by file first, then offset. With the cursor at file 3, offset 500, data
    // ending at 3/800 is ahead and is rolled back to 500, while 3/200 or 2/900 is behind. Being
    // ahead is what a crash leaves, since blocks are synced before the metadata that covers them;
    // being behind means that recorded blocks are missing.
    bool ahead =
        found.fileNum > curFileNum || (found.fileNum == curFileNum && found.offset > curOffset);
    bool behind =
        found.fileNum < curFileNum || (found.fileNum == curFileNum && found.offset < curOffset);
    if (ahead) {
        log().Info("Detected unclean shutdown - Repairing...");
        log().Debugf("Metadata claims file {}, offset {}. Block data is at file {}, offset {}",
                     curFileNum, curOffset, found.fileNum, found.offset);
        d.store()->handleRollback(stored);
        log().Info("Database sync complete");
    } else if (behind) {
        std::string text = fmt::format(
            "metadata claims file {}, offset {}, but block data is at file {}, offset {}",
            curFileNum, curOffset, found.fileNum, found.offset);
        log().Warnf("***Database corruption detected***: {}", text);
        return MakeError(database::ErrCorruption, text);
    } else if (stored.haveMaxHeight) {
        d.store()->setCurrentMaxHeight(stored.fileNum, stored.maxHeight);
    }
    return {};
}

base::Result<std::unique_ptr<database::DB>> createDBDriver(const database::Args& args) {
    auto p = parseArgs("Create", args);
    if (!p) return base::Fail(p.error());
    return openDB(p->path, p->net, true, p->cacheSize, p->flushSecs);
}

base::Result<std::unique_ptr<database::DB>> openDBDriver(const database::Args& args) {
    auto p = parseArgs("Open", args);
    if (!p) return base::Fail(p.error());
    return openDB(p->path, p->net, false, p->cacheSize, p->flushSecs);
}

}  // namespace

base::Result<std::unique_ptr<database::DB>> openDB(const fs::path& dbPath,
                                                   database::BitcoinNet network, bool create,
                                                   uint64_t cacheSize, uint32_t flushSecs) {
    fs::path metadataDbPath = dbPath / "metadata";
    bool exists = fileExists(metadataDbPath);
    if (!create && !exists) {
        return base::Fail(
            MakeError(database::ErrDbDoesNotExist,
                      fmt::format("database \"{}\" does not exist", metadataDbPath.string())));
    }
    if (create && !exists) {
        // Metadata that is new knows of no block: every block file would look like
        // the leftover of a crashed write and be rolled back. Never create over them.
        auto scan = scanBlockFiles(dbPath);
        if (scan && scan->fileNum >= 0) {
            return base::Fail(MakeError(
                database::ErrCorruption,
                fmt::format("block files exist in \"{}\" but its metadata does not: refusing "
                            "to create a database over them",
                            dbPath.string())));
        }
        std::error_code ec;
        fs::create_directories(dbPath, ec);
        // Replaces the directory's permissions, leaving access to the owner alone.
        if (!ec) fs::permissions(dbPath, fs::perms::owner_all, ec);
    }

    auto d = std::unique_ptr<db>(new db());
    d->filter_.reset(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options opts;
    // LevelDB keeps this raw pointer without owning it, so the filter belongs to d and must
    // outlive the open store.
    opts.filter_policy = d->filter_.get();
    opts.compression = leveldb::kNoCompression;
    opts.paranoid_checks = true;
    opts.create_if_missing = create;
    // Creating over an existing store fails in Open, and convertErr reports that as
    // ErrDriverSpecific.
    opts.error_if_exists = create;
    leveldb::DB* raw = nullptr;
    if (auto err = fromStatus(leveldb::DB::Open(opts, metadataDbPath.string(), &raw))) {
        d->closed_ = true;
        return base::Fail(convertErr(err.Message(), err));
    }

    auto store = blockStore::newBlockStore(dbPath, network);
    if (!store) {
        // Nothing owns raw until the dbCache below takes it, whose Close deletes it, so this path
        // has to delete it by hand.
        delete raw;
        d->closed_ = true;
        return base::Fail(store.error());
    }
    d->store_ = std::move(*store);
    d->cache_ =
        std::make_unique<dbCache>(raw, d->store_.get(), cacheSize ? cacheSize : defaultCacheSize,
                                  flushSecs ? flushSecs : defaultFlushSecs);
    // raw is passed along so that initDB can write its rows straight to the store, before the
    // first transaction looks for them.
    if (auto err = reconcileDB(*d, create, raw)) {
        (void)d->Close();
        return base::Fail(err);
    }
    // Comes last, so an open that fails on the way has not started it.
    d->startIdleFlusher();
    return std::unique_ptr<database::DB>(std::move(d));
}

// Runs during static initialization, which makes the driver available without a call from the
// program. No caller is there to receive an error, so a failed registration is printed and ends
// the process.
const bool driverRegistered = [] {
    database::Driver drv{dbType, createDBDriver, openDBDriver, useLogger};
    if (auto err = database::RegisterDriver(std::move(drv))) {
        std::fprintf(stderr, "Failed to regiser database driver '%s': %s\n", dbType,
                     err.Message().c_str());
        std::abort();
    }
    return true;
}();

}  // namespace ffldb
