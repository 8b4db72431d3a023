// The "cfcheckpt" message: every CFCheckptInterval-th filter header up to a
// block, the answer to getcfcheckpt.
#pragma once

#include <vector>

#include "wire/msgcfilter.h"

namespace wire {

// Most filter headers a decoded cfcheckpt may declare.
inline constexpr size_t maxCFHeadersLen = 100000;

// Returned, by identity, for a cfcheckpt declaring more than maxCFHeadersLen headers.
extern const base::Error ErrInsaneCFHeaderCount;

class MsgCFCheckpt final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;
    chainhash::Hash StopHash;
    std::vector<chainhash::Hash> FilterHeaders;

    // Appends one header while the list holds fewer than the count the record
    // was made for (by NewMsgCFCheckpt, or by decoding).
    base::Error AddCFHeader(const chainhash::Hash& h);

    // Decodes at protocol version 0 with BaseEncoding.
    base::Error Deserialize(base::Reader& r);

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "cfcheckpt"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return MaxMessagePayload(); }

  private:
    friend std::unique_ptr<MsgCFCheckpt> NewMsgCFCheckpt(wire::FilterType, const chainhash::Hash&,
                                                         size_t);
    size_t headerCapacity_ = 0;
};

// A record with an empty header list that takes exactly headerCount headers.
std::unique_ptr<MsgCFCheckpt> NewMsgCFCheckpt(wire::FilterType filterType,
                                              const chainhash::Hash& stopHash, size_t headerCount);

}  // namespace wire
