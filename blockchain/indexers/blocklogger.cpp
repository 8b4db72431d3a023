/*
 * Counts blocks and transactions under a mutex and, once 10 seconds have passed on the supplied
 * clock, writes one progress line and restarts the counts at zero. A call that comes too early
 * returns with its counts kept for a later line.
 */
#include "blockchain/indexers/blocklogger.h"

#include <time.h>

#include <algorithm>

#include "base/textfmt.h"

namespace indexers {

// lastBlockLogTime is declared before now_, so now() is called before the function is moved from;
// swapping the two declarations would break that.
blockProgressLogger::blockProgressLogger(std::string progressMessage, vornlog::Logger& logger,
                                         std::function<clock::time_point()> now)
    : lastBlockLogTime(now()),
      subsystemLogger(logger),
      progressAction(std::move(progressMessage)),
      now_(std::move(now)) {}

std::string formatLocalTime(std::chrono::system_clock::time_point t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[96];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

void blockProgressLogger::LogBlockHeight(const vornutil::Block& block, uint64_t bestHeight) {
    std::lock_guard l(mu_);
    receivedLogBlocks++;
    receivedLogTx += static_cast<int64_t>(block.MsgBlock()->Transactions.size());

    auto current = now_();
    auto duration = current - lastBlockLogTime;
    if (duration < std::chrono::seconds(10)) return;
    auto tDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    // Cuts to hundredths of a second: 12.3456 s becomes 12.34 s.
    tDuration -= tDuration % std::chrono::milliseconds(10);

    int64_t height = block.Height();
    double progress = 0;
    if (bestHeight > 0) {
        progress =
            100.0 * std::min(static_cast<double>(height) / static_cast<double>(bestHeight), 1.0);
    }
    // 250 of 1000 gives "250/1000 (25.00%)", 1000 of 1000 gives "1000 (100.00%)". The sign is
    // tested first because a negative height cast to uint64_t would be huge.
    std::string heightText = height >= 0 && static_cast<uint64_t>(height) >= bestHeight
                                 ? fmt::format("{} ({:.2f}%)", height, progress)
                                 : fmt::format("{}/{} ({:.2f}%)", height, bestHeight, progress);

    std::chrono::system_clock::time_point stamp = block.MsgBlock()->Header.Timestamp;
    subsystemLogger.Infof(
        "{} {} {} in the last {} ({} {}, height {}, {})", progressAction, receivedLogBlocks,
        receivedLogBlocks == 1 ? "block" : "blocks", base::FormatDuration(tDuration), receivedLogTx,
        receivedLogTx == 1 ? "transaction" : "transactions", heightText, formatLocalTime(stamp));
    receivedLogBlocks = 0;
    receivedLogTx = 0;
    lastBlockLogTime = current;
}

}  // namespace indexers
