// The "filteradd" message: adds one data element to the loaded bloom filter.
#pragma once

#include "base/bytes.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

inline constexpr size_t MaxFilterAddDataSize = 520;

class MsgFilterAdd final : public Message {
  public:
    base::Bytes Data;

    // Both fail below BIP0037Version.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "filteradd"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 3 + MaxFilterAddDataSize; }
};

}  // namespace wire
