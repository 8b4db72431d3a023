/*
 * Counts the blocks and transactions that arrive and sums them up in one log line once 10 seconds
 * have passed since the last. Both public overloads pass the cache size as a callback to one
 * private method, which does the counting, the time check and the reset under the mutex.
 */
#include "netsync/blocklogger.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/textfmt.h"
#include "blockchain/chain.h"
#include "peer/log.h"

namespace netsync {

// Members are initialized in the order of their declaration: the clock is called for
// lastBlockLogTime before it is moved into now, which is declared later. Turned round, the call
// would hit an emptied function.
blockProgressLogger::blockProgressLogger(std::string progressAction, vornlog::Logger& logger,
                                         std::function<base::TimePoint()> now)
    : lastBlockLogTime(now()),
      subsystemLogger(logger),
      progressAction(std::move(progressAction)),
      now(std::move(now)) {}

std::string progressHeightText(int32_t height, uint64_t bestHeight) {
    if (bestHeight == 0) return fmt::format("{}", height);
    // Capped because our height can pass the best one a peer reported: 510 of 500 gives "510
    // (100.00%)".
    double share = std::min(double(height) / double(bestHeight), 1.0) * 100;
    if (height >= 0 && uint64_t(height) >= bestHeight) {
        return fmt::format("{} ({:.2f}%)", height, share);
    }
    return fmt::format("{}/{} ({:.2f}%)", height, bestHeight, share);
}

void blockProgressLogger::LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight,
                                         blockchain::BlockChain& chain) {
    // The cache size takes the cache's lock: read it only for a line.
    logBlockHeight(block, bestHeight, [&] { return chain.CachedStateSize(); });
}

void blockProgressLogger::LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight,
                                         uint64_t cacheBytes) {
    logBlockHeight(block, bestHeight, [&] { return cacheBytes; });
}

void blockProgressLogger::logBlockHeight(const vornutil::Block& block, uint64_t bestHeight,
                                         const std::function<uint64_t()>& cacheBytes) {
    std::lock_guard lk(mtx);
    receivedLogBlocks++;
    receivedLogTx += int64_t(block.MsgBlock()->Transactions.size());

    base::TimePoint t = now();
    auto elapsed = t - lastBlockLogTime;
    // The counts stay, so the next line covers these blocks too.
    if (elapsed < std::chrono::seconds(10)) return;

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    // Cut to hundredths of a second: 10,237 ms becomes 10,230.
    ms -= ms % 10;
    std::string heightText = progressHeightText(block.Height(), bestHeight);
    auto stamp = std::chrono::sys_seconds(block.MsgBlock()->Header.Timestamp.time_since_epoch());
    subsystemLogger.Infof("{} {} {} in {} ({} {}, height {}, {}, ~{} MiB cache)", progressAction,
                          receivedLogBlocks, receivedLogBlocks == 1 ? "block" : "blocks",
                          base::FormatDuration(ms), receivedLogTx,
                          receivedLogTx == 1 ? "transaction" : "transactions", heightText,
                          peer::formatTime(stamp), cacheBytes() >> 20);
    receivedLogBlocks = 0;
    receivedLogTx = 0;
    lastBlockLogTime = t;
}

// Restarts the 10 seconds without touching the counts.
void blockProgressLogger::SetLastLogTime(base::TimePoint t) {
    std::lock_guard lk(mtx);
    lastBlockLogTime = t;
}

}  // namespace netsync
