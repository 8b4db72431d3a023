// The package logger of the indexes (tag INDX): disabled until the node installs one.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace indexers {

vornlog::Logger& log();
// Installs the logger; call at start-up, before the indexes are built.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace indexers
