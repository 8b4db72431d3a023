// The "cfheaders" message: the filter hashes of a range of blocks and the filter
// header before the range, the answer to getcfheaders.
#pragma once

#include <vector>

#include "wire/msgcfilter.h"

namespace wire {

inline constexpr size_t MaxCFHeadersPerMsg = 2000;

class MsgCFHeaders final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;
    chainhash::Hash StopHash;
    chainhash::Hash PrevFilterHeader;
    std::vector<chainhash::Hash> FilterHashes;

    // Appends one hash; fails, leaving the list as it was, when it is full.
    base::Error AddCFHash(const chainhash::Hash& h);

    // Decodes at protocol version 0 with BaseEncoding.
    base::Error Deserialize(base::Reader& r);

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    // Writes the three fixed fields before it checks the count; the framing
    // discards its buffer on failure.
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "cfheaders"; }
    uint32_t MaxPayloadLength(uint32_t) const override {
        return 1 + 32 + 32 + MaxVarIntPayload + MaxCFHeadersPerMsg * MaxCFHeaderPayload;
    }
};

// An empty record with room for MaxCFHeadersPerMsg hashes.
std::unique_ptr<MsgCFHeaders> NewMsgCFHeaders();

}  // namespace wire
