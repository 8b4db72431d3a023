// DNS seeding: the first addresses of a node that knows no peers, from the DNS
// seeds of the network's parameters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/params.h"
#include "wire/netaddress.h"

namespace connmgr {

inline constexpr int64_t secondsIn3Days = 259200;
inline constexpr int64_t secondsIn4Days = 345600;

// Resolves a host name to its IP addresses (4 or 16 bytes each).
using LookupFunc = std::function<base::Result<std::vector<base::Bytes>>(const std::string& host)>;

// Receives the addresses one seed returned.
using OnSeed = std::function<void(std::vector<std::shared_ptr<const wire::NetAddress>> addrs)>;

// Looks every seed up in a task of its own and returns at once. Each seed that
// answers calls onSeed once, from its task, with one record per address: the
// network's default port, reqServices, and a last-seen time 3 to 7 days back.
// onSeed may run in several tasks at once; lookup and onSeed must stay callable
// until every task has ended.
void SeedFromDNS(const chaincfg::Params& params, wire::ServiceFlag reqServices, LookupFunc lookup,
                 OnSeed onSeed);

}  // namespace connmgr
