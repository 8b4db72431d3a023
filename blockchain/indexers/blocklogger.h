// The catch-up's progress lines: at most one every 10 seconds, with the blocks and
// transactions indexed since the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vornlog/log.h"
#include "vornutil/block.h"

namespace indexers {

class blockProgressLogger {
  public:
    using clock = std::chrono::system_clock;

    // The logger must outlive this one; now is the clock (tests replace it).
    blockProgressLogger(std::string progressMessage, vornlog::Logger& logger,
                        std::function<clock::time_point()> now = clock::now);

    // Counts the block and writes a line when 10 seconds have passed since the last.
    void LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight);

    int64_t receivedLogBlocks = 0;
    int64_t receivedLogTx = 0;
    clock::time_point lastBlockLogTime;
    vornlog::Logger& subsystemLogger;
    std::string progressAction;

  private:
    std::function<clock::time_point()> now_;
    std::mutex mu_;
};

inline blockProgressLogger newBlockProgressLogger(std::string progressMessage,
                                                  vornlog::Logger& logger) {
    return blockProgressLogger(std::move(progressMessage), logger);
}

// A time stamp as "2006-01-02 15:04:05 -0700 MST" in local time.
std::string formatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace indexers
