// Block templates: the process-wide values the template generator reads, and the
// descriptor through which the memory pool hands it transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "vornutil/tx.h"

namespace mining {

// The text pushed into every coinbase script. The node sets it once at start-up,
// before any template is built; nothing writes it afterwards.
inline std::string CoinbaseFlags = "/vornd/";

// The height unspent-output views give outputs of transactions not yet in a block.
inline constexpr int32_t UnminedHeight = std::numeric_limits<int32_t>::max();

// A transaction as the template generator sees it. The memory pool's entry embeds
// it; entries never change once made.
struct TxDesc {
    std::shared_ptr<vornutil::Tx> Tx;
    // When it entered the pool (local clock).
    std::chrono::system_clock::time_point Added;
    // The best chain height when it entered the pool.
    int32_t Height = 0;
    // Inputs minus outputs, in satoshi.
    int64_t Fee = 0;
    // Fee × 1,000 / serialized size, truncated.
    int64_t FeePerKB = 0;
};

}  // namespace mining
