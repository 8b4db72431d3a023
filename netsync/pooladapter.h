// The memory pool as the sync manager sees it.
#pragma once

#include <memory>

#include "mempool/mempool.h"
#include "netsync/interface.h"

namespace netsync {

// Forwards each of the manager's pool calls to the pool, which keeps its own locks.
std::shared_ptr<TxMemPool> NewPoolAdapter(std::shared_ptr<mempool::TxPool> pool);

}  // namespace netsync
