// Protocol versions, network magics and service flags of the peer-to-peer protocol.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace wire {

inline constexpr uint32_t ProtocolVersion = 70016;
inline constexpr uint32_t MultipleAddressVersion = 209;
inline constexpr uint32_t NetAddressTimeVersion = 31402;
inline constexpr uint32_t BIP0031Version = 60000;
inline constexpr uint32_t BIP0035Version = 60002;
inline constexpr uint32_t BIP0037Version = 70001;
inline constexpr uint32_t RejectVersion = 70002;
inline constexpr uint32_t BIP0111Version = 70011;
inline constexpr uint32_t SendHeadersVersion = 70012;
inline constexpr uint32_t FeeFilterVersion = 70013;
inline constexpr uint32_t BIP0152Version = 70014;
inline constexpr uint32_t NoValidationRelayVersion = 70015;

// The encoding selector every message codec takes. No codec behaves differently by it.
enum MessageEncoding : uint32_t {
    BaseEncoding = 1,
};
inline constexpr MessageEncoding LatestEncoding = BaseEncoding;

// The magic that opens every message header and names the network.
enum BitcoinNet : uint32_t {
    MainNet = 0xE8F3E1E3,
    TestNet = 0xFABFB5DA,  // the regression test network
    TestNet3 = 0xF4F3E5F4,
    TestNet4 = 0xAFDAB7E2,
    ChipNet = 0xAFDAB7E2,  // shares test network 4's magic
    SimNet = 0x12141C16,
};

// "MainNet", ...; any other value "Unknown BitcoinNet (%d)".
std::string String(BitcoinNet net);

// The services a node offers, as a bit set.
enum ServiceFlag : uint64_t {
    SFNodeNetwork = 1 << 0,
    SFNodeGetUTXO = 1 << 1,
    SFNodeBloom = 1 << 2,
    SFNodeWitness = 1 << 3,
    SFNodeXthin = 1 << 4,
    SFNodeBitcoinCash = 1 << 5,
    SFNodeGraphene = 1 << 6,
    SFNodeWeakBlocks = 1 << 7,
    SFNodeCF = 1 << 8,
    SFNodeXThinner = 1 << 9,
    SFNodeNetworkLimited = 1 << 10,
};

constexpr ServiceFlag operator|(ServiceFlag a, ServiceFlag b) {
    return static_cast<ServiceFlag>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr ServiceFlag operator&(ServiceFlag a, ServiceFlag b) {
    return static_cast<ServiceFlag>(static_cast<uint64_t>(a) & static_cast<uint64_t>(b));
}
constexpr ServiceFlag operator~(ServiceFlag a) {
    return static_cast<ServiceFlag>(~static_cast<uint64_t>(a));
}
constexpr ServiceFlag& operator|=(ServiceFlag& a, ServiceFlag b) { return a = a | b; }
constexpr ServiceFlag& operator&=(ServiceFlag& a, ServiceFlag b) { return a = a & b; }

// Named flags joined by "|" in ascending order, unnamed bits as "|0x..." after them;
// the empty set is "0x0".
std::string String(ServiceFlag f);

}  // namespace wire

template <>
struct fmt::formatter<wire::BitcoinNet> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(wire::BitcoinNet v, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(wire::String(v), ctx);
    }
};

template <>
struct fmt::formatter<wire::ServiceFlag> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(wire::ServiceFlag v, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(wire::String(v), ctx);
    }
};
