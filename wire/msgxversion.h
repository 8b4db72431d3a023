// The "xversion" message: extended version data, accepted and ignored.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgXVersion final : public Message {
  public:
    // The payload is not interpreted; the framing has already bounded it.
    base::Error VornDecode(base::Reader&, uint32_t, MessageEncoding) override { return {}; }
    base::Error VornEncode(base::Writer&, uint32_t, MessageEncoding) const override { return {}; }
    std::string_view Command() const override { return "xversion"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 100000; }
};

}  // namespace wire
