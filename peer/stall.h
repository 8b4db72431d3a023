// The stall rules of a peer: which answers each request calls for, by when, and the
// time spent in the node's own callbacks that does not count against the peer. Pure
// bookkeeping on given times, so the rules can be checked without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timer.h"

namespace peer::internal {

enum stallControlCmd : uint8_t {
    sccSendMessage = 0,     // a message is about to be written
    sccReceiveMessage = 1,  // a message arrived
    sccHandlerStart = 2,    // a callback starts
    sccHandlerDone = 3,     // the callback returned
};

struct stallControlMsg {
    stallControlCmd command;
    std::string_view message;  // the command of the message concerned (static text)
};

class stallTracker {
  public:
    stallTracker(base::Duration responseTimeout, base::Duration headersTimeout)
        : responseTimeout_(responseTimeout), headersTimeout_(headersTimeout) {}

    // A message of command `cmd` is being written at `now`: sets (or replaces) the
    // deadlines of the answers it calls for.
    void maybeAddDeadline(std::string_view cmd, base::TimePoint now);
    // A message arrived: removes the deadline it answers; any reply to a getdata
    // answers all of them.
    void received(std::string_view cmd);
    // False, changing nothing, when a handler is already running.
    bool handlerStart(base::TimePoint now);
    // False, changing nothing, when no handler is running.
    bool handlerDone(base::TimePoint now);
    // The command of a deadline that has passed at `now`, with the callback time
    // since the last tick added to every deadline. Starts a new callback-time
    // count either way.
    std::optional<std::string_view> tick(base::TimePoint now);

    bool Pending(std::string_view cmd) const;

  private:
    void set(std::string_view cmd, base::TimePoint deadline);

    base::Duration responseTimeout_;
    base::Duration headersTimeout_;
    std::vector<std::pair<std::string_view, base::TimePoint>> pendingResponses_;
    bool handlerActive_ = false;
    base::TimePoint handlersStartTime_{};
    base::Duration deadlineOffset_{};
};

}  // namespace peer::internal
