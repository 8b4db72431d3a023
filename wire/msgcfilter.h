// The "cfilter" message: one compact block filter, the answer to getcfilters
// (per block) and to getcfmempool. Also the filter types of the compact
// filter messages.
#pragma once

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

enum FilterType : uint8_t {
    GCSFilterRegular = 0,
};

inline constexpr size_t MaxCFilterDataSize = 4194304;
inline constexpr size_t MaxCFHeaderPayload = chainhash::HashSize;
inline constexpr uint32_t MaxGetCFiltersReqRange = 1000;
inline constexpr uint32_t CFCheckptInterval = 1000;

class MsgCFilter final : public Message {
  public:
    wire::FilterType FilterType = GCSFilterRegular;
    chainhash::Hash BlockHash;
    base::Bytes Data;

    // Decodes at protocol version 0 with BaseEncoding.
    base::Error Deserialize(base::Reader& r);

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "cfilter"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 1 + 32 + 5 + MaxCFilterDataSize; }
};

std::unique_ptr<MsgCFilter> NewMsgCFilter(wire::FilterType filterType,
                                          const chainhash::Hash& blockHash, base::Bytes data);

}  // namespace wire
