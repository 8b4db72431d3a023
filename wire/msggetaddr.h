// The "getaddr" message: asks a peer for addresses it knows. It has no payload.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgGetAddr final : public Message {
  public:
    base::Error VornDecode(base::Reader&, uint32_t, MessageEncoding) override { return {}; }
    base::Error VornEncode(base::Writer&, uint32_t, MessageEncoding) const override { return {}; }
    std::string_view Command() const override { return "getaddr"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 0; }
};

}  // namespace wire
