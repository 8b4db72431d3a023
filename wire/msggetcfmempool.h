// The "getcfmempool" message: asks for a compact filter over the memory pool,
// answered by a cfilter with an all-zero block hash.
#pragma once

#include "wire/msgcfilter.h"

namespace wire {

class MsgGetCFMempool final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "getcfmempool"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 1; }
};

}  // namespace wire
