// The block progress logger: one summary line at most every 10 seconds while
// blocks arrive from peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/timer.h"
#include "vornlog/log.h"
#include "vornutil/block.h"

namespace blockchain {
class BlockChain;
}

namespace netsync {

class blockProgressLogger {
  public:
    // Counters 0, last log time now. The logger must outlive this one.
    blockProgressLogger(
        std::string progressAction, vornlog::Logger& logger,
        std::function<base::TimePoint()> now = [] { return base::Clock::now(); });

    // Counts one block and writes the line when 10 seconds have passed since the
    // last one; bestHeight 0 means no sync peer. cacheBytes is the chain's cache use.
    void LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight, uint64_t cacheBytes);
    void LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight,
                        blockchain::BlockChain& chain);
    void SetLastLogTime(base::TimePoint t);

  private:
    void logBlockHeight(const vornutil::Block& block, uint64_t bestHeight,
                        const std::function<uint64_t()>& cacheBytes);

    int64_t receivedLogBlocks = 0;
    int64_t receivedLogTx = 0;
    base::TimePoint lastBlockLogTime;
    vornlog::Logger& subsystemLogger;
    std::string progressAction;
    std::function<base::TimePoint()> now;
    std::mutex mtx;
};

// The progress line's height text: "420/500 (84.00%)", "500 (100.00%)", or the bare
// height without a best height.
std::string progressHeightText(int32_t height, uint64_t bestHeight);

}  // namespace netsync
