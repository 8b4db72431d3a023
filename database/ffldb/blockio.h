// The block store: raw blocks appended as checksummed records to numbered flat
// files beside the metadata store, read back by location, rolled back after a
// failed commit or an unclean shut-down, and deleted whole for pruning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"

namespace ffldb {

inline constexpr uint32_t maxBlockFileSize = 536'870'912;  // 512 MiB
inline constexpr int maxOpenFiles = 25;
// Magic, length and checksum around every block.
inline constexpr uint32_t blockRecordOverhead = 12;

struct blockLocation {
    uint32_t blockFileNum = 0;
    uint32_t fileOffset = 0;
    uint32_t blockLen = 0;
};

// A file handle under a reader-writer lock: positional reads share it, closing
// takes it exclusively. fd is -1 when no file is open.
struct lockableFile {
    std::shared_mutex mu;
    int fd = -1;
};

// The write position, plus the highest block height written to the current file
// (kept so a low block that finishes a file cannot make the file look old).
struct writePosition {
    uint32_t fileNum = 0;
    uint32_t offset = 0;
    uint32_t maxHeight = 0;
    bool haveMaxHeight = false;
};

std::filesystem::path blockFilePath(const std::filesystem::path& dir, uint32_t fileNum);

struct scanResult {
    int64_t fileNum = -1;  // -1 when there is no block file
    uint32_t fileLen = 0;
    std::vector<uint32_t> fileNums;  // every block file found, ascending
};
base::Result<scanResult> scanBlockFiles(const std::filesystem::path& dir);

class blockStore {
  public:
    // Finds the write position by scanning and loads the last heights of finished
    // files. Failures are the file system's.
    static base::Result<std::unique_ptr<blockStore>> newBlockStore(std::filesystem::path dir,
                                                                   database::BitcoinNet net);
    ~blockStore();

    // Appends one record; only the committing transaction calls it.
    base::Result<blockLocation> writeBlock(base::ByteSpan raw, uint32_t height);
    base::Result<base::Bytes> readBlock(const chainhash::Hash& hash, const blockLocation& loc);
    base::Result<base::Bytes> readBlockRegion(const blockLocation& loc, uint32_t offset,
                                              uint32_t numBytes);
    // Flushes the current write file to disk.
    base::Error syncBlocks();
    // Cuts the block files back to an earlier write position. Failures are logged.
    void handleRollback(const writePosition& pos);
    // The finished files whose highest height lies below `height` (never the
    // current write file); nothing is removed. A file whose trailer does not follow
    // its last record is forgotten instead, so it is never pruned.
    std::vector<uint32_t> pruneCandidates(uint32_t height);
    // Closes and removes finished files and forgets their heights; stops at the
    // first failure.
    base::Error deleteFiles(const std::vector<uint32_t>& fileNums);

    writePosition position();
    // Sets the highest height known for the current file (from the metadata at open).
    void setCurrentMaxHeight(uint32_t fileNum, uint32_t height);
    // Closes every handle and empties the tables.
    void closeAll();

    // Replaceable for tests that inject failures.
    std::function<base::Result<int>(uint32_t)> openFileFunc;       // read-only
    std::function<base::Result<int>(uint32_t)> openWriteFileFunc;  // read-write, created
    std::function<base::Error(uint32_t)> deleteFileFunc;
    // Flushes an open block file to disk.
    std::function<base::Error(int fd, uint32_t fileNum)> syncFileFunc;
    // 512 MiB in the node; tests use small files.
    uint32_t maxFileSize = maxBlockFileSize;

    std::map<uint32_t, uint32_t> lastHeights();  // for tests

  private:
    blockStore(std::filesystem::path dir, database::BitcoinNet net);

    // The open-file cache: returns the file read-locked; the caller unlocks.
    base::Result<lockableFile*> blockFile(uint32_t fileNum);
    base::Result<lockableFile*> openFile(uint32_t fileNum);
    base::Error loadLastBlockHeights(const std::vector<uint32_t>& fileNums);
    // Refuses block files whose first record is for another network.
    base::Error checkNetwork(const std::vector<uint32_t>& fileNums);
    // True when the file's records end exactly where its 4-byte trailer begins.
    bool hasValidTrailer(uint32_t fileNum);
    base::Error writeData(int fd, base::ByteSpan data, const char* fieldName);

    database::BitcoinNet network_;
    std::filesystem::path basePath_;

    std::shared_mutex obfMutex_;
    std::mutex lruMutex_;
    std::shared_mutex fbhMutex_;
    std::list<uint32_t> openBlocksLRU_;
    std::unordered_map<uint32_t, std::list<uint32_t>::iterator> fileNumToLRUElem_;
    std::unordered_map<uint32_t, std::unique_ptr<lockableFile>> openBlockFiles_;
    std::map<uint32_t, uint32_t> fileBlockHeights_;
    std::set<uint32_t> trailerChecked_;  // heights known to come from a valid trailer

    struct {
        std::shared_mutex mu;
        lockableFile curFile;
        writePosition pos;
    } writeCursor_;
};

base::Error osError(const std::string& op, const std::string& path, int err);

}  // namespace ffldb
