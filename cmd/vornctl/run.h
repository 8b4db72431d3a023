// One run of the client: options, command, request, reply.
#pragma once

#include <string>
#include <vector>

#include "cmd/vornctl/config.h"

namespace vornctl {

// Runs the client with the program path and arguments; returns the exit status.
int Run(const std::vector<std::string> &argv, const Dirs &dirs, IO io);

}  // namespace vornctl
