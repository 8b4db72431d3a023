// One known peer address as the address manager keeps it: the shared record, who
// reported it, and its connection history.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "wire/netaddress.h"

namespace addrmgr {

// Records are shared and never changed once stored: a change builds a new record
// and replaces the pointer, so a record handed out stays valid and unchanged.
using NetAddressPtr = std::shared_ptr<const wire::NetAddress>;

// Whole Unix seconds, like the times in peers.json.
using Time = std::chrono::sys_seconds;

// The "never" of lastattempt and lastsuccess: 0001-01-01 00:00:00 UTC.
inline constexpr Time zeroTime{std::chrono::seconds(-62135596800LL)};

// The current time in whole seconds.
Time now();

class KnownAddress {
  public:
    KnownAddress() = default;

    const NetAddressPtr& NetAddress() const { return na_; }
    Time LastAttempt() const { return lastattempt_; }
    wire::ServiceFlag Services() const { return na_->Services; }

  private:
    friend class AddrManager;
    friend struct knownAddressAccess;
    friend struct addrManagerAccess;

    // The selection weight at `t`: 1, or 0.01 within 10 minutes of an attempt,
    // divided by 1.5 per attempt.
    double chance(Time t) const;
    // Whether the entry may be evicted at `t`.
    bool isBad(Time t) const;

    NetAddressPtr na_;
    NetAddressPtr srcAddr_;
    int32_t attempts_ = 0;
    Time lastattempt_ = zeroTime;
    Time lastsuccess_ = zeroTime;
    bool tried_ = false;
    int refs_ = 0;
};

}  // namespace addrmgr
