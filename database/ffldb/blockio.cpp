/*
 * Stores raw blocks as checksummed records in numbered files and reads them back by location.
 * Opening scans the directory, places the write cursor at the end of the newest file, checks the
 * network and collects the older files' last heights. writeBlock appends and starts a new file
 * when one is full; reads borrow a descriptor under a shared lock from blockFile, either the
 * current file's or one from a cache of limited size. handleRollback undoes writes, and
 * pruneCandidates and deleteFiles drop old files. Locks nest in one order: cursor, then its file;
 * or cursor, obfMutex_, lruMutex_, then a cached file.
 */
#include "database/ffldb/blockio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/endian.h"
#include "database/error.h"
#include "database/ffldb/crc32c.h"
#include "database/ffldb/log.h"

namespace ffldb {

namespace fs = std::filesystem;
using database::ErrCorruption;
using database::ErrDriverSpecific;
using database::MakeError;

namespace {

// Reads exactly n bytes at off; a short read is an unexpected end of file.
base::Error preadFull(int fd, uint8_t* buf, size_t n, uint64_t off, const std::string& name) {
    size_t done = 0;
    while (done < n) {
        // pread takes its own offset and leaves the descriptor's alone, so several readers can
        // share one descriptor.
        ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return osError("read", name, errno);
        }
        if (r == 0) return base::ErrUnexpectedEOF;
        done += static_cast<size_t>(r);
    }
    return {};
}

// Reads n bytes at off into a new buffer, refusing a range that runs past the end
// of the file before allocating for it: a damaged index row may claim any length.
base::Error readRange(int fd, uint64_t off, uint32_t n, const std::string& name, base::Bytes& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return osError("stat", name, errno);
    // The sum is made in 64 bits: offset 4,000,000,000 with length 1,000,000,000 gives
    // 5,000,000,000 and does not wrap to a small number that would pass.
    if (off + n > static_cast<uint64_t>(st.st_size)) return base::ErrUnexpectedEOF;
    out.resize(n);
    return preadFull(fd, out.data(), n, off, name);
}

}  // namespace

base::Error osError(const std::string& op, const std::string& path, int err) {
    return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// File 7 is "000000007.fdb". Nine digits is a minimum, so larger numbers simply print longer.
fs::path blockFilePath(const fs::path& dir, uint32_t fileNum) {
    return dir / fmt::format("{:09d}.fdb", fileNum);
}

// Walks the tree and returns the block file numbers, with the number and length of the highest.
// newBlockStore takes a negative fileNum to mean that there is no block file.
base::Result<scanResult> scanBlockFiles(const fs::path& dir) {
    scanResult res;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) return base::Fail(osError("lstat", dir.string(), ec.value()));
    for (; it != end; it.increment(ec)) {
        if (ec) return base::Fail(osError("readdir", dir.string(), ec.value()));
        const auto& e = *it;
        // The metadata directory is passed over without descending, so nothing inside it is taken
        // for a block file.
        if (e.is_directory(ec) && e.path().filename() == "metadata") {
            it.disable_recursion_pending();
            continue;
        }
        std::string name = e.path().filename().string();
        // The size test comes first, because the subtraction would wrap for a name shorter than
        // four characters.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".fdb") != 0) continue;
        std::string_view digits(name.data(), name.size() - 4);
        int64_t num = 0;
        auto [p, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
        // The digits must fill the whole name: "000000012.fdb" gives 12, while "12x.fdb" or a bare
        // ".fdb" fails the scan instead of being skipped.
        if (perr != std::errc() || p != digits.data() + digits.size() || num < 0 ||
            num > int64_t(UINT32_MAX)) {
            return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", digits));
        }
        res.fileNums.push_back(static_cast<uint32_t>(num));
        if (num > res.fileNum) {
            auto size = fs::file_size(e.path(), ec);
            if (ec) return base::Fail(osError("stat", e.path().string(), ec.value()));
            // A file past the largest record offset cannot be ours; refuse rather than wrap.
            if (size > UINT32_MAX) {
                return base::Fail(base::Errorf("block file {} is too large", e.path().string()));
            }
            res.fileNum = num;
            res.fileLen = static_cast<uint32_t>(size);
        }
    }
    // The directory is walked in no particular order, and checkNetwork needs the oldest file
    // first.
    std::sort(res.fileNums.begin(), res.fileNums.end());
    log().Tracef("Scan found latest block file #{} with length {}", res.fileNum, res.fileLen);
    return res;
}

// Sets up the file operations but opens nothing; descriptors are opened on demand. The functions
// capture this, so the object must stay at one address, which newBlockStore ensures by returning
// it in a unique_ptr.
blockStore::blockStore(fs::path dir, database::BitcoinNet net)
    : network_(net), basePath_(std::move(dir)) {
    openFileFunc = [this](uint32_t n) -> base::Result<int> {
        std::string path = blockFilePath(basePath_, n).string();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::Fail(osError("open", path, errno));
        return fd;
    };
    openWriteFileFunc = [this](uint32_t n) -> base::Result<int> {
        std::string path = blockFilePath(basePath_, n).string();
        // There is no O_TRUNC, so reopening the newest file after a restart keeps its records. It
        // is opened for reading too, because blockFile lends this same descriptor to readers.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            auto err = osError("open", path, errno);
            return base::Fail(MakeError(
                ErrDriverSpecific, fmt::format("failed to open file \"{}\": {}", path, err), err));
        }
        return fd;
    };
    syncFileFunc = [this](int fd, uint32_t n) -> base::Error {
        if (::fsync(fd) == 0) return {};
        auto err = osError("sync", blockFilePath(basePath_, n).string(), errno);
        return MakeError(ErrDriverSpecific, fmt::format("failed to sync file {}: {}", n, err), err);
    };
    deleteFileFunc = [this](uint32_t n) -> base::Error {
        std::string path = blockFilePath(basePath_, n).string();
        if (::unlink(path.c_str()) != 0) {
            auto err = osError("remove", path, errno);
            // The description equals the underlying text, so Message prints it once.
            return MakeError(ErrDriverSpecific, err.Message(), err);
        }
        return {};
    };
}

// Closes the descriptors without syncing them; a caller that needs the last blocks on disk must
// call syncBlocks before.
blockStore::~blockStore() { closeAll(); }

base::Result<std::unique_ptr<blockStore>> blockStore::newBlockStore(fs::path dir,
                                                                    database::BitcoinNet net) {
    // The scan must come before the constructor call below, which moves dir away.
    auto scan = scanBlockFiles(dir);
    if (!scan) return base::Fail(scan.error());
    std::unique_ptr<blockStore> s(new blockStore(std::move(dir), net));
    if (scan->fileNum >= 0) {
        s->writeCursor_.pos.fileNum = static_cast<uint32_t>(scan->fileNum);
        // Writing goes on where the file ends: with a length of 500, the next record starts at
        // offset 500.
        s->writeCursor_.pos.offset = scan->fileLen;
    }
    if (auto err = s->checkNetwork(scan->fileNums)) return base::Fail(err);
    if (auto err = s->loadLastBlockHeights(scan->fileNums)) return base::Fail(err);
    return s;
}

// Passes when no file holds four bytes yet, so a new or empty directory is accepted.
base::Error blockStore::checkNetwork(const std::vector<uint32_t>& fileNums) {
    // The oldest file with a record tells whose blocks these are (the newest may hold
    // the leftover of a crashed write); appending to another network's files would
    // mix the two.
    for (auto it = fileNums.begin(); it != fileNums.end(); ++it) {
        std::string path = blockFilePath(basePath_, *it).string();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // found in a subdirectory, not ours
            return osError("open", path, errno);
        }
        uint8_t magic[4];
        // A record starts with the network number, so the first four bytes of a file identify it.
        auto err = preadFull(fd, magic, 4, 0, path);
        ::close(fd);
        if (err == base::ErrUnexpectedEOF) continue;  // no record yet
        if (err) return err;
        uint32_t got = base::GetLE32(magic);
        // The first file that can be read this far decides; later ones are not looked at.
        if (got == static_cast<uint32_t>(network_)) return {};
        return MakeError(
            database::ErrInvalid,
            fmt::format("block files in \"{}\" are for network {}, not {}: refusing to open them",
                        basePath_.string(), database::BitcoinNet(got), network_));
    }
    return {};
}

base::Error blockStore::loadLastBlockHeights(const std::vector<uint32_t>& fileNums) {
    std::shared_lock cur(writeCursor_.mu);
    std::unique_lock fbh(fbhMutex_);
    // Every file that exists: pruning leaves gaps, file 0 first of all.
    for (uint32_t n : fileNums) {
        // The current file is still being appended to, so its last four bytes are not a height
        // trailer.
        if (n == writeCursor_.pos.fileNum) continue;
        std::string path = blockFilePath(basePath_, n).string();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return osError("open", path, errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < 4) {
            // Too short for a trailer: nothing to record for this file.
            ::close(fd);
            continue;
        }
        uint8_t buf[4];
        // An empty error means success. After a failed read the file gets no entry, and pruning
        // will not consider it.
        if (!preadFull(fd, buf, 4, static_cast<uint64_t>(st.st_size) - 4, path)) {
            // A candidate only: pruneCandidates validates the trailer before trusting it.
            fileBlockHeights_[n] = base::GetLE32(buf);
        }
        ::close(fd);
    }
    return {};
}

// Follows the record lengths without checking the checksums. Blocks of 100 and 200 bytes make
// records of 112 and 212, so the walk goes from 0 to 112 to 324, and the file is valid if it is
// 328 bytes long. A failure to open or read counts as invalid, which keeps the file from being
// pruned.
bool blockStore::hasValidTrailer(uint32_t fileNum) {
    std::string path = blockFilePath(basePath_, fileNum).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    // Walk the record headers: the file is valid when they end exactly 4 bytes short
    // of its end. Headers are read through a window, so a file of small records is
    // read once, sequentially, and one of large records a little per record.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    constexpr size_t window = 64 * 1024;
    base::Bytes buf(window);
    uint64_t bufStart = 0, bufLen = 0, off = 0;
    bool ok = false;
    for (;;) {
        if (size - off == 4) {
            ok = true;
            break;
        }
        // Less than an empty record and a trailer is left, so there is no further header to read.
        // This also catches a file that ends right after a record, without its trailer.
        if (size - off < blockRecordOverhead + 4) break;
        // Refill when the 8-byte header is not wholly in the buffer. The new window starts at the
        // header itself, so the body of a large record is jumped over.
        if (off < bufStart || off + 8 > bufStart + bufLen) {
            bufStart = off;
            bufLen = std::min<uint64_t>(window, size - off);
            if (preadFull(fd, buf.data(), bufLen, off, path)) break;
        }
        const uint8_t* h = buf.data() + (off - bufStart);
        if (base::GetLE32(h) != static_cast<uint32_t>(network_)) break;
        // The length is widened first, so a damaged value near 2^32 moves off past the end and
        // does not wrap back into the file.
        off += blockRecordOverhead + uint64_t(base::GetLE32(h + 4));
        if (off > size) break;
    }
    ::close(fd);
    return ok;
}

// Writes at the cursor and advances it by what was written, even if a later part fails. The cursor
// then shows how far an unfinished record got, which handleRollback uses to see that there is
// something to undo. Callers hold the current file's lock exclusively.
base::Error blockStore::writeData(int fd, base::ByteSpan data, const char* fieldName) {
    uint32_t start = writeCursor_.pos.offset;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::pwrite(fd, data.data() + done, data.size() - done,
                             static_cast<off_t>(writeCursor_.pos.offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            auto err = osError("write", blockFilePath(basePath_, writeCursor_.pos.fileNum).string(),
                               errno);
            return MakeError(ErrDriverSpecific,
                             fmt::format("failed to write {} to file {} at offset {}: {}",
                                         fieldName, writeCursor_.pos.fileNum, start, err),
                             err);
        }
        done += static_cast<size_t>(w);
        writeCursor_.pos.offset += static_cast<uint32_t>(w);
    }
    return {};
}

// Appends one record and returns where it lies. The record itself is not synced here; syncBlocks
// does that. After a failure the cursor may stand inside an unfinished record, so the caller must
// go back with handleRollback before writing again.
base::Result<blockLocation> blockStore::writeBlock(base::ByteSpan raw, uint32_t height) {
    // Keeps the record's length, block plus overhead, within 32 bits for the sums below.
    if (raw.size() > UINT32_MAX - blockRecordOverhead) {
        return base::Fail(MakeError(
            ErrDriverSpecific, fmt::format("block of {} bytes is too large to store", raw.size())));
    }
    uint32_t blockLen = static_cast<uint32_t>(raw.size());
    auto& wc = writeCursor_;
    uint32_t finalOffset = wc.pos.offset + blockRecordOverhead + blockLen;
    // The first test catches a 32-bit wrap: offset 4,294,967,000 plus a record of 1,012 bytes
    // gives 716, below the offset. A record that ends exactly at maxFileSize still fits; the
    // 4-byte trailer is not counted.
    if (finalOffset < wc.pos.offset || finalOffset > maxFileSize) {
        // Finish the current file: trailer, then sync it, so that flushed metadata
        // can never point at blocks of a file that did not reach the disk.
        uint32_t lastHeight = height - 1;
        // Blocks may arrive out of height order. If the file holds height 105 and the next block
        // is 100, the trailer must say 105 and not 99, or pruning below 103 would delete block
        // 105.
        if (wc.pos.haveMaxHeight) lastHeight = std::max(lastHeight, wc.pos.maxHeight);
        {
            std::unique_lock fl(wc.curFile.mu);
            // After a restart the cursor can point at a file that has not been opened for writing
            // yet.
            if (wc.curFile.fd < 0) {
                auto fd = openWriteFileFunc(wc.pos.fileNum);
                if (!fd) return base::Fail(fd.error());
                wc.curFile.fd = *fd;
            }
            uint8_t trailer[4];
            base::PutLE32(trailer, lastHeight);
            if (auto err = writeData(wc.curFile.fd, trailer, "last block height"))
                return base::Fail(err);
            if (auto err = syncFileFunc(wc.curFile.fd, wc.pos.fileNum)) return base::Fail(err);
            std::unique_lock fbh(fbhMutex_);
            // Recorded right away, so this file can be pruned without a restart, and marked as
            // checked because its trailer was just written.
            fileBlockHeights_[wc.pos.fileNum] = lastHeight;
            trailerChecked_.insert(wc.pos.fileNum);
        }
        // The file's lock was released above so that both can be taken in blockFile's order,
        // cursor first; the reverse could deadlock. Both are exclusive, so no reader sees the new
        // number with the old descriptor.
        std::unique_lock cur(wc.mu);
        std::unique_lock fl(wc.curFile.mu);
        if (wc.curFile.fd >= 0) ::close(wc.curFile.fd);
        wc.curFile.fd = -1;
        wc.pos.fileNum++;
        wc.pos.offset = 0;
        wc.pos.haveMaxHeight = false;
        wc.pos.maxHeight = 0;
    }

    // Held over all four writes, so a reader of the current file waits until the record is
    // complete.
    std::unique_lock fl(wc.curFile.mu);
    if (wc.curFile.fd < 0) {
        auto fd = openWriteFileFunc(wc.pos.fileNum);
        if (!fd) return base::Fail(fd.error());
        wc.curFile.fd = *fd;
    }
    // Saved now, because writeData moves the cursor and the location must name the record's start.
    uint32_t origOffset = wc.pos.offset;
    uint8_t head[8];
    base::PutLE32(head, static_cast<uint32_t>(network_));
    base::PutLE32(head + 4, blockLen);
    // The checksum runs over the network number, the length and the block, so damage to the header
    // shows up too.
    uint32_t crc = Crc32cUpdate(Crc32c(head), raw);
    // Stored high byte first, unlike the other fields; readBlock reads it with GetBE32 to match.
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    if (auto err = writeData(wc.curFile.fd, base::ByteSpan(head, 4), "network"))
        return base::Fail(err);
    if (auto err = writeData(wc.curFile.fd, base::ByteSpan(head + 4, 4), "block length"))
        return base::Fail(err);
    if (auto err = writeData(wc.curFile.fd, raw, "block")) return base::Fail(err);
    if (auto err = writeData(wc.curFile.fd, tail, "checksum")) return base::Fail(err);
    // Updated after the last write, so a block that failed halfway does not raise the height.
    wc.pos.maxHeight = wc.pos.haveMaxHeight ? std::max(wc.pos.maxHeight, height) : height;
    wc.pos.haveMaxHeight = true;
    // The length is the whole record's: a 285-byte block gives 4 + 4 + 285 + 4 = 297.
    return blockLocation{wc.pos.fileNum, origOffset, blockLen + blockRecordOverhead};
}

// On success the file comes back with its shared lock held, and the caller must release it; on
// failure no lock is held. The lock keeps eviction, deletion and rollback from closing the
// descriptor during a read.
base::Result<lockableFile*> blockStore::blockFile(uint32_t fileNum) {
    {
        std::shared_lock cur(writeCursor_.mu);
        if (fileNum == writeCursor_.pos.fileNum) {
            // Taken while the cursor's lock is held, so writeBlock cannot move on to another file
            // in between. If nothing has opened the current file for writing, the cache below
            // serves it with a read-only descriptor.
            writeCursor_.curFile.mu.lock_shared();
            if (writeCursor_.curFile.fd >= 0) return &writeCursor_.curFile;
            writeCursor_.curFile.mu.unlock_shared();
        }
    }
    {
        std::shared_lock obf(obfMutex_);
        auto it = openBlockFiles_.find(fileNum);
        if (it != openBlockFiles_.end()) {
            {
                // The list changes even on a lookup, so it needs a mutex beyond the shared lock.
                // splice moves the element without invalidating its iterator, so fileNumToLRUElem_
                // stays correct.
                std::lock_guard lru(lruMutex_);
                openBlocksLRU_.splice(openBlocksLRU_.begin(), openBlocksLRU_,
                                      fileNumToLRUElem_[fileNum]);
            }
            it->second->mu.lock_shared();
            return it->second.get();
        }
    }
    std::unique_lock obf(obfMutex_);
    // Look again, since another thread may have opened the file between the two locks; opening it
    // twice would replace an entry that a reader is using.
    auto it = openBlockFiles_.find(fileNum);
    if (it != openBlockFiles_.end()) {
        it->second->mu.lock_shared();
        return it->second.get();
    }
    auto f = openFile(fileNum);
    if (!f) return f;
    (*f)->mu.lock_shared();
    return f;
}

// The caller must hold obfMutex_ exclusively. The file is opened before any eviction, so a failed
// open costs no cached descriptor.
base::Result<lockableFile*> blockStore::openFile(uint32_t fileNum) {
    auto fd = openFileFunc(fileNum);
    if (!fd) {
        auto err = fd.error();
        // An error that already has a database code keeps it; any other becomes ErrDriverSpecific.
        if (err.As<database::Error>()) return base::Fail(err);
        return base::Fail(MakeError(ErrDriverSpecific, err.Message(), err));
    }
    auto lf = std::make_unique<lockableFile>();
    lf->fd = *fd;
    lockableFile* raw = lf.get();
    {
        std::lock_guard lru(lruMutex_);
        if (openBlocksLRU_.size() >= static_cast<size_t>(maxOpenFiles)) {
            // The back of the list is the file used longest ago. No new reader can reach it while
            // obfMutex_ is held, so the wait below is for current readers only.
            uint32_t old = openBlocksLRU_.back();
            openBlocksLRU_.pop_back();
            fileNumToLRUElem_.erase(old);
            auto oit = openBlockFiles_.find(old);
            if (oit != openBlockFiles_.end()) {
                {
                    std::unique_lock ol(oit->second->mu);  // waits for its readers
                    if (oit->second->fd >= 0) ::close(oit->second->fd);
                    oit->second->fd = -1;
                }
                openBlockFiles_.erase(oit);
            }
        }
        openBlocksLRU_.push_front(fileNum);
        fileNumToLRUElem_[fileNum] = openBlocksLRU_.begin();
    }
    openBlockFiles_[fileNum] = std::move(lf);
    return raw;
}

// Reads the whole record, then checks checksum, network and length in that order before returning
// the block alone.
base::Result<base::Bytes> blockStore::readBlock(const chainhash::Hash& hash,
                                                const blockLocation& loc) {
    auto f = blockFile(loc.blockFileNum);
    if (!f) return base::Fail(f.error());
    // Ensures room for the header and checksum, so the subtractions and offsets below stay inside
    // the buffer.
    if (loc.blockLen < blockRecordOverhead) {
        (*f)->mu.unlock_shared();
        return base::Fail(MakeError(
            ErrCorruption,
            fmt::format("block data for block {} has an invalid length {}", hash, loc.blockLen)));
    }
    base::Bytes buf;
    auto err = readRange((*f)->fd, loc.fileOffset, loc.blockLen,
                         blockFilePath(basePath_, loc.blockFileNum).string(), buf);
    (*f)->mu.unlock_shared();
    if (err) {
        return base::Fail(
            MakeError(ErrDriverSpecific,
                      fmt::format("failed to read block {} from file {}, offset {}: {}", hash,
                                  loc.blockFileNum, loc.fileOffset, err),
                      err));
    }
    size_t n = buf.size();
    uint32_t want = base::GetBE32(buf.data() + n - 4);
    uint32_t got = Crc32c(base::ByteSpan(buf.data(), n - 4));
    if (got != want) {
        return base::Fail(MakeError(
            ErrCorruption,
            fmt::format("block data for block {} checksum does not match - got {:x}, want {:x}",
                        hash, got, want)));
    }
    // Tested after the checksum, so a mismatch here means an intact record of another network and
    // not a damaged one.
    uint32_t net = base::GetLE32(buf.data());
    if (net != static_cast<uint32_t>(network_)) {
        return base::Fail(MakeError(
            ErrDriverSpecific,
            fmt::format("block data for block {} is for the wrong network - got {}, want {}", hash,
                        net, static_cast<uint32_t>(network_))));
    }
    // The length field is covered by the checksum, but a record whose length does not
    // match its location would hand back the wrong bytes.
    if (base::GetLE32(buf.data() + 4) != n - blockRecordOverhead) {
        return base::Fail(MakeError(
            ErrCorruption,
            fmt::format("block data for block {} has a length that does not match its record",
                        hash)));
    }
    // Drops the 8-byte header and 4-byte checksum: a record of 297 bytes gives a block of 285.
    return base::Bytes(buf.begin() + 8, buf.end() - 4);
}

// Reads part of a block without its checksum, which covers the whole record. The range is tested
// against the end of the file and not of the block, so the caller must keep offset + numBytes
// within the block.
base::Result<base::Bytes> blockStore::readBlockRegion(const blockLocation& loc, uint32_t offset,
                                                      uint32_t numBytes) {
    auto f = blockFile(loc.blockFileNum);
    if (!f) return base::Fail(f.error());
    // The 8 skips the record header: for a record at 1000, region offset 80 is read from 1088.
    uint64_t readOffset = uint64_t(loc.fileOffset) + 8 + offset;
    base::Bytes buf;
    auto err = readRange((*f)->fd, readOffset, numBytes,
                         blockFilePath(basePath_, loc.blockFileNum).string(), buf);
    (*f)->mu.unlock_shared();
    if (err) {
        return base::Fail(
            MakeError(ErrDriverSpecific,
                      fmt::format("failed to read region from block file {}, offset {}, len {}: {}",
                                  loc.blockFileNum, readOffset, numBytes, err),
                      err));
    }
    return buf;
}

// Syncing the current file is enough, because writeBlock syncs a file before it leaves it. With no
// descriptor open there is nothing to sync.
base::Error blockStore::syncBlocks() {
    std::shared_lock cur(writeCursor_.mu);
    std::shared_lock fl(writeCursor_.curFile.mu);
    if (writeCursor_.curFile.fd < 0) return {};
    return syncFileFunc(writeCursor_.curFile.fd, writeCursor_.pos.fileNum);
}

// Returns a copy, so a caller can keep it and later pass it to handleRollback.
writePosition blockStore::position() {
    std::shared_lock cur(writeCursor_.mu);
    return writeCursor_.pos;
}

// Supplies the height that the scan cannot know for a partly filled file. It replaces the stored
// value, and does nothing if the cursor is on another file.
void blockStore::setCurrentMaxHeight(uint32_t fileNum, uint32_t height) {
    std::unique_lock cur(writeCursor_.mu);
    if (writeCursor_.pos.fileNum != fileNum) return;
    writeCursor_.pos.maxHeight = height;
    writeCursor_.pos.haveMaxHeight = true;
}

// Undoes writes back to target by deleting newer files and truncating the target's. It returns no
// error: failures are logged. The cursor's lock is held throughout, so blockFile and position wait
// until it is done.
void blockStore::handleRollback(const writePosition& target) {
    auto& wc = writeCursor_;
    std::unique_lock cur(wc.mu);
    // Nothing was written since, but the maximum height may differ, so the whole position is
    // restored.
    if (wc.pos.fileNum == target.fileNum && wc.pos.offset == target.offset) {
        wc.pos = target;
        return;
    }
    log().Debugf("ROLLBACK: Rolling back to file {}, offset {}", target.fileNum, target.offset);
    // Puts the cursor on target at every return, failed steps included, so that later writes start
    // there and go over leftover bytes. It runs before the cursor's lock is released.
    struct restore {
        writePosition& pos;
        const writePosition& target;
        ~restore() { pos = target; }
    } onExit{wc.pos, target};

    // The open descriptor belongs to a newer file that is about to be deleted.
    if (target.fileNum < wc.pos.fileNum) {
        std::unique_lock fl(wc.curFile.mu);
        if (wc.curFile.fd >= 0) ::close(wc.curFile.fd);
        wc.curFile.fd = -1;
    }
    // Goes from the newest file down: from 7 back to 5 deletes 7, then 6.
    while (target.fileNum < wc.pos.fileNum) {
        // A reader may hold this file open in the cache; drop it first.
        {
            std::unique_lock obf(obfMutex_);
            auto it = openBlockFiles_.find(wc.pos.fileNum);
            if (it != openBlockFiles_.end()) {
                std::lock_guard lru(lruMutex_);
                {
                    std::unique_lock l(it->second->mu);
                    if (it->second->fd >= 0) ::close(it->second->fd);
                    it->second->fd = -1;
                }
                openBlocksLRU_.erase(fileNumToLRUElem_[wc.pos.fileNum]);
                fileNumToLRUElem_.erase(wc.pos.fileNum);
                openBlockFiles_.erase(it);
            }
        }
        // A file that was never created (its open failed) needs no removal.
        std::error_code ec;
        // If the check itself fails, the file is treated as present and its deletion is tried.
        bool present = fs::exists(blockFilePath(basePath_, wc.pos.fileNum), ec) || ec;
        if (auto err = present ? deleteFileFunc(wc.pos.fileNum) : base::Error()) {
            log().Warnf("ROLLBACK: Failed to delete block file number {}: {}", wc.pos.fileNum, err);
            return;
        }
        wc.pos.fileNum--;
    }
    std::unique_lock fl(wc.curFile.mu);
    if (wc.curFile.fd < 0) {
        auto fd = openWriteFileFunc(wc.pos.fileNum);
        if (!fd) {
            log().Warnf("ROLLBACK: {}", fd.error());
            return;
        }
        wc.curFile.fd = *fd;
    }
    // Cuts off what follows the target offset, including the trailer if the file had been
    // finished.
    if (::ftruncate(wc.curFile.fd, static_cast<off_t>(target.offset)) != 0) {
        log().Warnf("ROLLBACK: Failed to truncate file {}: {}", wc.pos.fileNum,
                    osError("truncate", blockFilePath(basePath_, wc.pos.fileNum).string(), errno));
        return;
    }
    {
        std::unique_lock fbh(fbhMutex_);
        // The file is the current one again and has no trailer, so its old height must not make it
        // a candidate for pruning.
        fileBlockHeights_.erase(wc.pos.fileNum);
        trailerChecked_.erase(wc.pos.fileNum);
    }
    if (::fsync(wc.curFile.fd) != 0) {
        log().Warnf("ROLLBACK: Failed to sync file {}: {}", wc.pos.fileNum,
                    osError("sync", blockFilePath(basePath_, wc.pos.fileNum).string(), errno));
    }
}

// Lists the files whose blocks all lie below height, and deletes nothing. With last heights 120,
// 250 and 400 for files 0, 1 and 2, a height of 300 gives files 0 and 1. The current file is left
// out.
std::vector<uint32_t> blockStore::pruneCandidates(uint32_t height) {
    uint32_t cur = position().fileNum;
    std::vector<uint32_t> out, unchecked;
    {
        std::shared_lock fbh(fbhMutex_);
        for (const auto& [num, last] : fileBlockHeights_) {
            if (last >= height || num == cur) continue;
            (trailerChecked_.contains(num) ? out : unchecked).push_back(num);
        }
    }
    // A file cut short, or finished without its trailer, would have some record's
    // last bytes read as its height: such a file is kept, never deleted on a guess.
    std::vector<std::pair<uint32_t, bool>> checked;
    // Done without the lock, since walking files can be slow. Each result is kept: a valid file is
    // marked as checked, an invalid one loses its entry, so neither is walked again on the next
    // call.
    for (uint32_t n : unchecked) checked.emplace_back(n, hasValidTrailer(n));
    std::unique_lock fbh(fbhMutex_);
    for (auto [n, valid] : checked) {
        if (valid) {
            trailerChecked_.insert(n);
            out.push_back(n);
        } else if (fileBlockHeights_.erase(n) != 0) {
            log().Warnf("Block file {} has no valid height trailer; it is kept, not pruned", n);
        }
    }
    return out;
}

// Stops at the first failure, leaving earlier deletions done. A later call with the same list
// skips those, because their heights are gone.
base::Error blockStore::deleteFiles(const std::vector<uint32_t>& fileNums) {
    uint32_t cur = position().fileNum;
    for (uint32_t n : fileNums) {
        if (n == cur) continue;
        {
            std::shared_lock fbh(fbhMutex_);
            if (!fileBlockHeights_.contains(n)) continue;  // already gone
        }
        {
            // The cached descriptor goes first; an unlinked file that is still open would keep its
            // disk space.
            std::unique_lock obf(obfMutex_);
            auto it = openBlockFiles_.find(n);
            if (it != openBlockFiles_.end()) {
                std::lock_guard lru(lruMutex_);
                {
                    std::unique_lock l(it->second->mu);  // waits for readers of the file
                    if (it->second->fd >= 0) ::close(it->second->fd);
                    it->second->fd = -1;
                }
                openBlocksLRU_.erase(fileNumToLRUElem_[n]);
                fileNumToLRUElem_.erase(n);
                openBlockFiles_.erase(it);
            }
        }
        // On failure the height entry stays, so the file can be chosen again later.
        if (auto err = deleteFileFunc(n)) return err;
        std::unique_lock fbh(fbhMutex_);
        fileBlockHeights_.erase(n);
        trailerChecked_.erase(n);
    }
    return {};
}

// Returns a copy, which may include heights read at opening whose trailers have not been validated
// yet.
std::map<uint32_t, uint32_t> blockStore::lastHeights() {
    std::shared_lock fbh(fbhMutex_);
    return fileBlockHeights_;
}

// Waits for current readers, then closes every descriptor. A second call finds nothing to close,
// so the destructor can follow an explicit call. The cursor's position is kept.
void blockStore::closeAll() {
    {
        std::unique_lock cur(writeCursor_.mu);
        std::unique_lock fl(writeCursor_.curFile.mu);
        if (writeCursor_.curFile.fd >= 0) ::close(writeCursor_.curFile.fd);
        writeCursor_.curFile.fd = -1;
    }
    std::unique_lock obf(obfMutex_);
    std::lock_guard lru(lruMutex_);
    for (auto& [_, f] : openBlockFiles_) {
        // A thread that still holds a shared lock from blockFile must not call this, as it would
        // wait for itself.
        std::unique_lock l(f->mu);
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
    }
    openBlockFiles_.clear();
    openBlocksLRU_.clear();
    fileNumToLRUElem_.clear();
}

}  // namespace ffldb
