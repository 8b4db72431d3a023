// The package logger of ffldb: disabled until the node installs one.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace ffldb {

vornlog::Logger& log();
void useLogger(std::shared_ptr<vornlog::Logger> logger);

}  // namespace ffldb
