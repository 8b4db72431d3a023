// The "getcfilters" message: asks for the compact filters of a range of blocks, from StartHeight up
// to StopHash.
#pragma once

#include "wire/msgcfilter.h"

namespace wire {

class MsgGetCFilters final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;
    uint32_t StartHeight = 0;
    chainhash::Hash StopHash;

    // An unknown filter type decodes; refusing it is the server's decision.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "getcfilters"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 37; }
};

}  // namespace wire
