// The "sendheaders" message: asks a peer to announce new blocks by their headers. It has no payload
// and exists from SendHeadersVersion on.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgSendHeaders final : public Message {
  public:
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "sendheaders"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 0; }
};

}  // namespace wire
