// The "version" message that opens the handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/common.h"
#include "wire/message.h"
#include "wire/netaddress.h"

namespace wire {

inline constexpr size_t MaxUserAgentLen = 256;
inline constexpr std::string_view DefaultUserAgent = "/vornwire:0.5.0/";

class MsgVersion final : public Message {
  public:
    int32_t ProtocolVersion = 0;
    ServiceFlag Services{};
    wire::Timestamp Timestamp{};
    NetAddress AddrYou;
    NetAddress AddrMe;
    uint64_t Nonce = 0;
    std::string UserAgent;
    int32_t LastBlock = 0;
    // The inverse of the protocol's relay flag.
    bool DisableRelayTx = false;

    bool HasService(ServiceFlag flag) const { return (Services & flag) == flag; }
    void AddService(ServiceFlag flag) { Services = Services | flag; }

    // Replaces UserAgent with "name:version/" or "name:version(c1; c2)/". A result
    // over MaxUserAgentLen fails and leaves UserAgent as it was.
    base::Error AddUserAgent(std::string_view name, std::string_view version,
                             const std::vector<std::string>& comments = {});

    // Needs an in-memory reader (the framing always gives one): the fields after
    // AddrYou are optional and read only while payload bytes remain.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "version"; }
    uint32_t MaxPayloadLength(uint32_t pver) const override;
};

std::unique_ptr<MsgVersion> NewMsgVersion(const NetAddress& me, const NetAddress& you,
                                          uint64_t nonce, int32_t lastBlock);

// Refuses a user agent longer than MaxUserAgentLen bytes.
base::Error validateUserAgent(std::string_view userAgent);

}  // namespace wire
