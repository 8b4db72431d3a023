// The "pong" message: the answer to a ping, echoing its nonce.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgPong final : public Message {
  public:
    uint64_t Nonce = 0;

    MsgPong() = default;
    explicit MsgPong(uint64_t nonce) : Nonce(nonce) {}

    // Both fail at BIP0031Version and below.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "pong"; }
    uint32_t MaxPayloadLength(uint32_t pver) const override {
        return pver > BIP0031Version ? 8 : 0;
    }
};

std::unique_ptr<MsgPong> NewMsgPong(uint64_t nonce);

}  // namespace wire
