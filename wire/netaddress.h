// The address of a peer as it travels in the protocol: services, a 16-byte IP
// (IPv4 in its IPv4-mapped form) and a port, optionally with a last-seen time.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/io.h"
#include "wire/common.h"
#include "wire/protocol.h"

namespace wire {

struct NetAddress {
    // When the address was last seen; on the wire only in address lists.
    wire::Timestamp Timestamp{};
    ServiceFlag Services{};
    // 16 bytes after decoding; a caller may store a 4-byte IPv4 address.
    base::Bytes IP;
    uint16_t Port = 0;

    // True when every bit of `flag` is set in Services (so the empty set always is).
    bool HasService(ServiceFlag flag) const { return (Services & flag) == flag; }
    void AddService(ServiceFlag flag) { Services = Services | flag; }
};

// A record stamped with the current time in whole seconds.
NetAddress NewNetAddressIPPort(base::ByteSpan ip, uint16_t port, ServiceFlag services);

// A record with `timestamp` truncated to whole seconds; the IP is kept as given.
NetAddress NewNetAddressTimestamp(std::chrono::system_clock::time_point timestamp,
                                  ServiceFlag services, base::ByteSpan ip, uint16_t port);

// Encoded size of one address: 26 bytes, 30 with the time from NetAddressTimeVersion.
constexpr uint32_t maxNetAddressPayload(uint32_t pver) {
    return 26 + (pver >= NetAddressTimeVersion ? 4 : 0);
}

// Decode and encode one address. `ts` selects the timestamped form, which carries
// the time only from NetAddressTimeVersion on. On a read error the fields read
// before it stay set.
base::Error readNetAddress(base::Reader& r, uint32_t pver, NetAddress& na, bool ts);
base::Error writeNetAddress(base::Writer& w, uint32_t pver, const NetAddress& na, bool ts);

}  // namespace wire
