// Durations and bounds of the peer's tasks, in one record so that tests can shorten
// them; and a test-only view of a peer's inner state. Not for the node's use.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/timer.h"

namespace peer {
class Peer;
}

namespace peer::internal {

using namespace std::chrono_literals;

// Capacity of the output queue and of the inventory queue.
inline constexpr size_t outputBufferSize = 50;
// The most vectors in one trickled inv message.
inline constexpr size_t maxInvTrickleSize = 5000;

struct Limits {
    base::Duration negotiateTimeout = 30s;  // the whole handshake
    base::Duration idleTimeout = 5min;      // longest wait for the next message
    base::Duration stallTickInterval = 15s;
    base::Duration stallResponseTimeout = 30s;
    base::Duration headersResponseTimeout = 90s;
    base::Duration pingInterval = 2min;
    // A write that moves less than writeChunk bytes within writeTimeout fails.
    base::Duration writeTimeout = 2min;
    size_t writeChunk = size_t{1} << 20;
    // Bytes of messages and inventory a peer may have waiting for the output task;
    // 0 takes room for the largest block message the codec accepts plus 8 MiB.
    size_t maxQueuedBytes = 0;
    // When set, the stall task takes its ticks from here (each the time it stands
    // for) instead of ticking every stallTickInterval: tests drive its clock.
    base::ChanPtr<base::TimePoint> stallTicks;
};

// The values every new peer copies. Change them only while no peer is being made.
Limits& DefaultLimits();

// Lets tests look inside a peer.
struct PeerAccess {
    // Waits until every task of the peer has ended and its connection is closed.
    static void WaitForTasks(Peer& p);
    static const Limits& LimitsOf(const Peer& p);
};

}  // namespace peer::internal
