/*
 * Keeps a list of the answers the remote owes, each with a deadline, and reports one that is
 * overdue. Requests add entries, arriving messages remove them, and tick checks what is left,
 * allowing for time spent in callbacks. Nothing here locks, so calls must not overlap.
 */
#include "peer/stall.h"

#include <algorithm>

#include "wire/message.h"

namespace peer::internal {

// Keeps one entry per command. The view is stored, not the text, so the text must outlive the
// entry.
void stallTracker::set(std::string_view cmd, base::TimePoint deadline) {
    for (auto& [c, d] : pendingResponses_) {
        if (c == cmd) {
            d = deadline;
            return;
        }
    }
    pendingResponses_.emplace_back(cmd, deadline);
}

void stallTracker::maybeAddDeadline(std::string_view cmd, base::TimePoint now) {
    using namespace wire;
    base::TimePoint deadline = now + responseTimeout_;
    if (cmd == CmdGetBlocks || cmd == CmdMemPool) {
        set(CmdInv, deadline);
    } else if (cmd == CmdGetHeaders) {
        // Headers may take longer: the remote may be busy finding them.
        set(CmdHeaders, now + headersTimeout_);
    } else if (cmd == CmdGetData) {
        // The same five commands must appear in received, or an answered getdata would leave
        // entries behind to expire.
        for (auto c : {CmdBlock, CmdCmpctBlock, CmdMerkleBlock, CmdTx, CmdNotFound})
            set(c, deadline);
    } else if (cmd == CmdVersion) {
        set(CmdVerAck, deadline);
    } else if (cmd == CmdGetBlockTxns) {
        set(CmdBlockTxns, deadline);
    } else if (cmd == CmdGetCFMempool) {
        set(CmdCFilter, deadline);
    }
}

void stallTracker::received(std::string_view cmd) {
    using namespace wire;
    auto answersGetData = [](std::string_view c) {
        return c == CmdBlock || c == CmdCmpctBlock || c == CmdMerkleBlock || c == CmdTx ||
               c == CmdNotFound;
    };
    if (answersGetData(cmd)) {
        std::erase_if(pendingResponses_, [&](const auto& p) { return answersGetData(p.first); });
    } else {
        std::erase_if(pendingResponses_, [&](const auto& p) { return p.first == cmd; });
    }
}

bool stallTracker::handlerStart(base::TimePoint now) {
    if (handlerActive_) return false;
    handlersStartTime_ = now;
    handlerActive_ = true;
    return true;
}

bool stallTracker::handlerDone(base::TimePoint now) {
    if (!handlerActive_) return false;
    // Adds up, since several callbacks may end between two ticks.
    deadlineOffset_ += now - handlersStartTime_;
    handlerActive_ = false;
    return true;
}

std::optional<std::string_view> stallTracker::tick(base::TimePoint now) {
    base::Duration offset = deadlineOffset_;
    // The start time stays put, so handlerDone later counts the whole run again.
    if (handlerActive_) offset += now - handlersStartTime_;
    std::optional<std::string_view> stalled;
    for (const auto& [cmd, deadline] : pendingResponses_) {
        // A deadline met exactly is overdue: sent at 0 s with a 30 s timeout, the tick at 30 s
        // reports it. The entry stays listed.
        if (now >= deadline + offset) {
            stalled = cmd;
            break;
        }
    }
    // The allowance lasts one tick: after a 40 s callback, a 30 s deadline counts as 70 s once,
    // then as 30 s again.
    deadlineOffset_ = {};
    return stalled;
}

bool stallTracker::Pending(std::string_view cmd) const {
    return std::any_of(pendingResponses_.begin(), pendingResponses_.end(),
                       [&](const auto& p) { return p.first == cmd; });
}

}  // namespace peer::internal
