// Self-signed TLS certificate and key for the RPC servers, as PEM text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vornutil {

struct TLSCertPair {
    base::Bytes cert;  // one "CERTIFICATE" PEM block
    base::Bytes key;   // one SEC 1 "EC PRIVATE KEY" PEM block
};

// Makes a P-256 key and a self-signed certificate authority for it, valid from a day
// ago until validUntil (at most 2049-12-31 23:59:59 UTC), naming this host, localhost,
// the loopback and interface addresses and extraHosts ("host" or "host:port"; IP
// texts become IP names). Nothing is written to disk.
base::Result<TLSCertPair> NewTLSCertPair(std::string_view organization,
                                         std::chrono::system_clock::time_point validUntil,
                                         const std::vector<std::string>& extraHosts);

namespace internal {

// An IP address: 4 bytes for IPv4, 16 for IPv6.
using IPBytes = std::vector<uint8_t>;

struct CertNames {
    std::vector<std::string> hosts;
    std::vector<IPBytes> ips;
};

// The subject alternative names: the host name and localhost, 127.0.0.1 and ::1, the
// interface addresses, then extraHosts, each once, in that order.
CertNames collectNames(std::string_view hostname, const std::vector<IPBytes>& ifaceAddrs,
                       const std::vector<std::string>& extraHosts);

// The IP of a text in either family, or empty.
IPBytes parseIP(std::string_view s);

}  // namespace internal

}  // namespace vornutil
