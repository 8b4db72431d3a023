// The package logger of addrmgr: disabled until the node installs its AMGR logger.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace addrmgr {

vornlog::Logger& log();
// Installs the logger; call at start-up, before the manager is used.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace addrmgr
