// The package logger of netsync (tag SYNC): disabled until the node installs one.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace netsync {

vornlog::Logger& log();
// Installs the logger; call at start-up, before the manager is made.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace netsync
