// Relay policy of the memory pool: the defaults the node's options start from.
#pragma once

#include <cstdint>

#include "vornutil/amount.h"

namespace mempool {

// The default of the minimum relay fee, in satoshi per 1,000 bytes.
inline constexpr vornutil::Amount DefaultMinRelayTxFee{1000};

// The default size in bytes of a block template's high-priority area.
inline constexpr uint32_t DefaultBlockPrioritySize = 1'600'000;

}  // namespace mempool
