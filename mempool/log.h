// The package logger of mempool: disabled until the node installs its TXMP logger.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace mempool {

vornlog::Logger& log();
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace mempool
