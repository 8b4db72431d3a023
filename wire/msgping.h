// The "ping" message: a keep-alive; above BIP0031Version it carries a nonce that
// the pong must echo.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgPing final : public Message {
  public:
    uint64_t Nonce = 0;

    MsgPing() = default;
    explicit MsgPing(uint64_t nonce) : Nonce(nonce) {}

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "ping"; }
    uint32_t MaxPayloadLength(uint32_t pver) const override {
        return pver > BIP0031Version ? 8 : 0;
    }
};

std::unique_ptr<MsgPing> NewMsgPing(uint64_t nonce);

}  // namespace wire
