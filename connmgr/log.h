// The package logger of connmgr: disabled until the node installs its CMGR logger.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace connmgr {

// The logger in use, held for the caller's statement: the seeding tasks are never
// joined, so a logger swapped out while one of them logs must stay alive until it
// is done.
std::shared_ptr<vornlog::Logger> log();
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace connmgr
