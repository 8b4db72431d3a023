// The package logger of the chain (tag CHAN): disabled until the node installs one.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace blockchain {

vornlog::Logger& log();
// Installs the logger; call at start-up, before the chain is built.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace blockchain
