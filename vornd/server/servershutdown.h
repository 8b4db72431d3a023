// The process-wide shut-down request channel: the server (the JSON-RPC stop command)
// asks for shut-down through it, the main routine's interrupt listener takes the requests.
#pragma once

#include <variant>

#include "base/chan.h"

namespace vornd::server {

// Unbuffered: a sender waits until the listener takes its request (it always does).
const base::ChanPtr<std::monostate>& shutdownRequestChannel();

}  // namespace vornd::server
