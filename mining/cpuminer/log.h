// The package logger of cpuminer: disabled until the node installs its MINR logger.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace cpuminer {

vornlog::Logger& log();
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace cpuminer
