// The "filterclear" message: removes the connection's bloom filter. It has no
// payload and exists from BIP0037Version on.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgFilterClear final : public Message {
  public:
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "filterclear"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 0; }
};

}  // namespace wire
