// The package logger of the gRPC service (tag GRPC): disabled until the node installs one.
#pragma once

#include <memory>

#include "vornlog/log.h"

namespace vornrpc {

vornlog::Logger& log();
// Installs the logger; call at start-up, before the service is built.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);
void DisableLog();

}  // namespace vornrpc
