/*
 * Keeps a scored set of local addresses and picks the one to suggest to a given peer. Candidates
 * are ranked first by how well they reach the peer's kind of network, then by score. The map is
 * shared by the three manager methods here, and each holds the same mutex while using it.
 */
#include <array>

#include "addrmgr/addrmanager.h"
#include "addrmgr/log.h"

namespace addrmgr {

namespace {
// The numeric order matters: GetBestLocalAddress compares these values, and the larger one wins.
enum Reachability : int {
    Unreachable = 0,
    Default = 1,
    Teredo = 2,
    Ipv6Weak = 3,
    Ipv4 = 4,
    Ipv6Strong = 5,
    Private = 6,
};
}  // namespace

namespace internal {

int getReachabilityFrom(const wire::NetAddress& local, const wire::NetAddress& remote) {
    if (!IsRoutable(remote)) return Unreachable;
    if (IsOnionCatTor(remote)) {
        if (IsOnionCatTor(local)) return Private;
        if (IsRoutable(local) && IsIPv4(local)) return Ipv4;
        return Default;
    }
    if (IsRFC4380(remote)) {
        if (!IsRoutable(local)) return Default;
        if (IsRFC4380(local)) return Teredo;
        if (IsIPv4(local)) return Ipv4;
        return Ipv6Weak;
    }
    if (IsIPv4(remote)) {
        if (IsRoutable(local) && IsIPv4(local)) return Ipv4;
        return Unreachable;
    }
    if (!IsRoutable(local)) return Default;
    if (IsRFC4380(local)) return Teredo;
    if (IsIPv4(local)) return Ipv4;
    if (IsRFC3964(local) || IsRFC6052(local) || IsRFC6145(local)) return Ipv6Weak;
    return Ipv6Strong;
}

}  // namespace internal

base::Error AddrManager::AddLocalAddress(const NetAddressPtr& na, AddressPriority priority) {
    if (!IsRoutable(*na))
        return base::Errorf("address {} is not routable", internal::ipString(na->IP));
    std::lock_guard lk(lamtx_);
    std::string key = NetAddressKey(*na);
    auto it = localAddresses_.find(key);
    if (it == localAddresses_.end()) {
        localAddresses_.emplace(key, LocalAddress{na, priority});
    } else if (it->second.Score < priority) {
        // The stored record stays and only its score rises. A score of 1 met by priority 3 becomes
        // 4, so adding the address with 3 again changes nothing.
        it->second.Score = priority + 1;
    }
    return {};
}

NetAddressPtr AddrManager::GetBestLocalAddress(const wire::NetAddress& remote) {
    std::lock_guard lk(lamtx_);
    int bestReach = 0, bestScore = 0;
    NetAddressPtr best;
    for (const auto& [key, la] : localAddresses_) {
        int reach = internal::getReachabilityFrom(*la.NA, remote);
        // On equal reach and equal score the entry met first stays.
        if (reach > bestReach || (reach == bestReach && la.Score > bestScore)) {
            bestReach = reach;
            bestScore = la.Score;
            best = la.NA;
        }
    }
    if (best) {
        log().Debugf("Suggesting address {}:{} for {}:{}", internal::ipString(best->IP), best->Port,
                     internal::ipString(remote.IP), remote.Port);
        return best;
    }
    log().Debugf("No worthy address for {}:{}", internal::ipString(remote.IP), remote.Port);
    std::array<uint8_t, 16> ip{};
    if (IsIPv4(remote) || IsOnionCatTor(remote)) ip[10] = ip[11] = 0xff;
    return std::make_shared<const wire::NetAddress>(
        wire::NewNetAddressIPPort(ip, 0, wire::SFNodeNetwork | wire::SFNodeBloom));
}

std::vector<LocalAddress> AddrManager::LocalAddresses() {
    std::lock_guard lk(lamtx_);
    std::vector<LocalAddress> out;
    out.reserve(localAddresses_.size());
    for (const auto& [key, la] : localAddresses_) out.push_back(la);
    return out;
}

}  // namespace addrmgr
