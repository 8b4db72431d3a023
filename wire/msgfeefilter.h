// The "feefilter" message: the lowest fee rate (satoshi per kilobyte) of
// transactions the sender wants announced.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgFeeFilter final : public Message {
  public:
    int64_t MinFee = 0;

    MsgFeeFilter() = default;
    explicit MsgFeeFilter(int64_t minFee) : MinFee(minFee) {}

    // Both fail below FeeFilterVersion.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "feefilter"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 8; }
};

}  // namespace wire
