// The package logger of mining: disabled until the node installs its MINR logger.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace mining {

vornlog::Logger& log();
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace mining
