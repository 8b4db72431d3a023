// The interrupt listener: SIGINT, SIGTERM, SIGHUP and shut-down requests from inside the
// node become one channel that is closed exactly once, the process-wide order to shut down.
#pragma once

#include <memory>
#include <variant>

#include "base/chan.h"
#include "vornd/server/servershutdown.h"
#include "vornlog/log.h"

namespace vornd {

// Closed once when the node must shut down; never written.
using interruptChan = base::ChanPtr<std::monostate>;

// The shut-down request channel lives with the server, whose requests it carries.
using server::shutdownRequestChannel;

// Catches SIGINT, SIGTERM and SIGHUP (unless the hangup was ignored when the process
// started) and starts the listener task, which lives as long as the process. Call once.
interruptChan interruptListener();

// Whether the channel is closed; never blocks.
bool interruptRequested(const interruptChan& interrupt);

namespace internal {

// The listener's loop over a signal channel and a request channel: the first signal
// or request is logged and closes interrupt, later ones are only logged. Returns when
// quit (null for never) is closed.
void interruptLoop(const base::ChanPtr<int>& signals, const base::ChanPtr<std::monostate>& requests,
                   const interruptChan& interrupt, vornlog::Logger& log,
                   const base::ChanPtr<std::monostate>& quit);

// "Interrupt", "Terminated", "Hangup".
std::string signalName(int sig);

}  // namespace internal
}  // namespace vornd
