// The memory pool's entry record.
#pragma once

#include "mining/mining.h"

namespace mempool {

// A pool entry: the mining descriptor followed by the priority the transaction had
// when it was added. The template generator gets the embedded descriptor, the rest
// of the node the whole entry. Entries never change once inserted.
struct TxDesc : mining::TxDesc {
    double StartingPriority = 0;
};

}  // namespace mempool
