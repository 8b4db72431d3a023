// The "sendaddrv2" message: announces support for the second address-list format. It has no
// payload.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgSendAddrV2 final : public Message {
  public:
    base::Error VornDecode(base::Reader&, uint32_t, MessageEncoding) override { return {}; }
    base::Error VornEncode(base::Writer&, uint32_t, MessageEncoding) const override { return {}; }
    std::string_view Command() const override { return "sendaddrv2"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 0; }
};

}  // namespace wire
