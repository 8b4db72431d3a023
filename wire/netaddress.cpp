/*
 * Creates peer address records and converts them to and from the fixed wire layout. Both
 * constructors end in NewNetAddressTimestamp, and the read and write functions mirror each other:
 * an optional 4-byte time, then services, IP and port.
 */
#include "wire/netaddress.h"

#include <array>

#include "wire/msgio.h"

namespace wire {

NetAddress NewNetAddressTimestamp(std::chrono::system_clock::time_point timestamp,
                                  ServiceFlag services, base::ByteSpan ip, uint16_t port) {
    NetAddress na;
    na.Timestamp = std::chrono::floor<std::chrono::seconds>(timestamp);
    na.Services = services;
    na.IP.assign(ip.begin(), ip.end());
    na.Port = port;
    return na;
}

NetAddress NewNetAddressIPPort(base::ByteSpan ip, uint16_t port, ServiceFlag services) {
    return NewNetAddressTimestamp(std::chrono::system_clock::now(), services, ip, port);
}

base::Error readNetAddress(base::Reader& r, uint32_t pver, NetAddress& na, bool ts) {
    if (ts && pver >= NetAddressTimeVersion) {
        if (auto err = readUint32Time(r, na.Timestamp)) return err;
    }
    uint64_t services = 0;
    if (auto err = readElement(r, services)) return err;
    na.Services = static_cast<ServiceFlag>(services);
    // Read into a local buffer, so a short read leaves the IP already in the record alone.
    base::Bytes ip(16);
    if (auto err = detail::readFull(r, ip)) return err;
    na.IP = std::move(ip);
    std::array<uint8_t, 2> port;
    if (auto err = detail::readFull(r, port)) return err;
    // The port is big-endian, unlike the services: bytes 20 8d give 0x208d = 8333.
    na.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    return {};
}

base::Error writeNetAddress(base::Writer& w, uint32_t pver, const NetAddress& na, bool ts) {
    if (ts && pver >= NetAddressTimeVersion) {
        auto secs = static_cast<uint32_t>(na.Timestamp.time_since_epoch().count());
        if (auto err = writeElement(w, secs)) return err;
    }
    // Starts zeroed, so the ten bytes before ffff in a mapped IPv4 address, or an IP of
    // unsupported length, need no code of their own.
    std::array<uint8_t, 8 + 16 + 2> b{};
    auto services = static_cast<uint64_t>(na.Services);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(services >> (8 * i));
    if (na.IP.size() == 4) {
        b[8 + 10] = 0xff;
        b[8 + 11] = 0xff;
        std::copy(na.IP.begin(), na.IP.end(), b.begin() + 8 + 12);
    } else if (na.IP.size() == 16) {
        std::copy(na.IP.begin(), na.IP.end(), b.begin() + 8);
    }
    b[24] = static_cast<uint8_t>(na.Port >> 8);
    b[25] = static_cast<uint8_t>(na.Port);
    return w.Write(b);
}

}  // namespace wire
