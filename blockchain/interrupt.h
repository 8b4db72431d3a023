// The node's shut-down signal as long start-up work sees it: a channel that is
// closed once and never reopened, tested without waiting.
#pragma once

#include <variant>

#include "base/chan.h"
#include "base/error.h"

namespace blockchain {

// "interrupt requested": returned by long work that stopped because of the signal.
extern const base::Error errInterruptRequested;

// True when a receive would succeed now (the channel is closed or holds a value);
// false for no channel.
inline bool interruptRequested(const base::ChanPtr<std::monostate>& interrupt) {
    if (!interrupt) return false;
    return interrupt->Closed() || interrupt->TryRecv().has_value();
}

}  // namespace blockchain
