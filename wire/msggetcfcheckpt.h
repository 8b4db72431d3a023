// The "getcfcheckpt" message: asks for every CFCheckptInterval-th filter header up to StopHash.
#pragma once

#include "wire/msgcfilter.h"

namespace wire {

class MsgGetCFCheckpt final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;
    chainhash::Hash StopHash;

    // An unknown filter type decodes; refusing it is the server's decision.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "getcfcheckpt"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 33; }
};

}  // namespace wire
