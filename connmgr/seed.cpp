/*
 * Starts one detached thread per DNS seed, which resolves the host, turns the addresses into
 * records and hands them to onSeed. The port and host names are worked out before the threads
 * start, and the threads hold copies, so params need not outlive the call.
 */
#include "connmgr/seed.h"

#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "connmgr/log.h"

namespace connmgr {

void SeedFromDNS(const chaincfg::Params& params, wire::ServiceFlag reqServices, LookupFunc lookup,
                 OnSeed onSeed) {
    // The port does not depend on the seed; a text that is no number gives 0.
    int64_t port = 0;
    const std::string& dp = params.DefaultPort;
    // The whole text must be consumed: "8333x" stops at the x and gives 0.
    if (std::from_chars(dp.data(), dp.data() + dp.size(), port).ptr != dp.data() + dp.size()) {
        port = 0;
    }
    for (const auto& seed : params.DNSSeeds) {
        std::string host = seed.Host;
        // A filtering seed takes the wanted services as a hex label, so services 5 asks for
        // x5.filter.example.
        if (seed.HasFiltering && reqServices != wire::SFNodeNetwork) {
            host = fmt::format("x{:x}.{}", uint64_t(reqServices), seed.Host);
        }
        std::thread([host, port, reqServices, lookup, onSeed] {
            std::mt19937_64 rand(
                uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
            auto ips = lookup(host);
            if (!ips) {
                log()->Infof("DNS discovery failed on seed {}: {}", host, ips.error());
                return;
            }
            log()->Infof("{} addresses found from DNS seed {}", ips->size(), host);
            // An empty answer is logged but does not reach onSeed.
            if (ips->empty()) return;
            // Both bounds are inclusive, so the age runs from 259200 to 604799 seconds, one short
            // of 7 days.
            std::uniform_int_distribution<int64_t> back(0, secondsIn4Days - 1);
            std::vector<std::shared_ptr<const wire::NetAddress>> addrs;
            addrs.reserve(ips->size());
            for (const auto& ip : *ips) {
                auto seen = std::chrono::system_clock::now() -
                            std::chrono::seconds(secondsIn3Days + back(rand));
                addrs.push_back(std::make_shared<const wire::NetAddress>(
                    wire::NewNetAddressTimestamp(seen, reqServices, ip, uint16_t(port))));
            }
            onSeed(std::move(addrs));
        }).detach();
    }
}

}  // namespace connmgr
