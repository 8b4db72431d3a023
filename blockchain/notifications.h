// What the chain announces to its subscribers: a block accepted, connected or
// disconnected.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "vornutil/block.h"

namespace blockchain {

enum NotificationType : int {
    NTBlockAccepted = 0,
    NTBlockConnected = 1,
    NTBlockDisconnected = 2,
};

// The type's name, or "Unknown Notification Type (n)".
std::string String(NotificationType t);

// For all three types Data is the block concerned.
struct Notification {
    NotificationType Type = NTBlockAccepted;
    std::shared_ptr<vornutil::Block> Data;
};

// Called on the task that changed the chain, without the chain lock, one
// notification at a time. A callback may query the chain but must not process,
// invalidate or reconsider blocks, nor subscribe.
using NotificationCallback = std::function<void(const Notification&)>;

}  // namespace blockchain

template <>
struct fmt::formatter<blockchain::NotificationType> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(blockchain::NotificationType t, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(blockchain::String(t), ctx);
    }
};
