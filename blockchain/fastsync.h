#pragma once

// Loading an unspent-output snapshot into the cache, proven by its multiset hash.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "plovek/client.h"

namespace blockchain {

class utxoCache;
class BlockChain;

// The one name the snapshot is downloaded to in the data directory, whatever the
// URL or the server call it.
inline constexpr const char* utxoSnapshotFileName = "utxoset.download";
// Tries of one source, unless it refuses the connection.
inline constexpr int utxoDownloadTries = 3;

// Longest script a snapshot record may carry.
inline constexpr uint32_t maxSnapshotScriptLen = 1000000;

// Streams the snapshot file at path into cache on workers tasks and returns the
// multiset hash of all its records. Reading stops at the first failure (of the
// reader or of any worker); every worker is joined before it returns, and the
// first failure is the one reported. bytesRead counts the bytes read so far.
base::Result<chainhash::Hash> loadUtxoSnapshot(utxoCache& cache, const std::string& path,
                                               int workers, std::atomic<uint64_t>& bytesRead);

// "%d/%d MiB (%.2f%%)" of the verification progress line, counting from 1.
std::string verificationProgressText(uint64_t bytesRead, uint32_t expectedSize);

// n with its thousands grouped by commas ("2,931"), whatever the machine's locale.
std::string groupThousands(uint64_t n);
// "FastSync: Downloaded 1,466MB of 2,931MB (50%)": decimal megabytes, rounded.
std::string downloadProgressText(int64_t bytesComplete, int64_t size, int percent);

using downloadClientMaker = std::function<plovek::Client(std::optional<plovek::SOCKS5Proxy>)>;

// Downloads the snapshot to utxoSnapshotFileName in dir, trying the sources in
// order, each up to utxoDownloadTries times (once when it refuses the connection);
// a partial file of a failed try is continued where the server allows it. The
// body may be no longer and no shorter than size. A URL that cannot be made into
// a request ends the whole download. Returns the file's path.
base::Result<std::string> downloadUtxoSet(
    const std::vector<std::string>& sources, std::optional<plovek::SOCKS5Proxy> proxy,
    const std::string& dir, uint32_t size,
    const downloadClientMaker& makeClient = plovek::NewClientWithProxy);

// Logs the download's progress every period while the whole percentage grows;
// returns when the download has ended.
void displayDownloadProgress(const plovek::Response& resp,
                             base::Duration period = std::chrono::seconds(5));

// Runs the chain's fast sync on a task of its own, which holds the chain until it
// ends; its outcome is only logged.
void startFastSync(std::shared_ptr<BlockChain> chain, chaincfg::Checkpoint checkpoint,
                   std::string proxy);

}  // namespace blockchain
