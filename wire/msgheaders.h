// The "headers" message: up to MaxBlockHeadersPerMsg block headers, the answer
// to getheaders.
#pragma once

#include <vector>

#include "wire/blockheader.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

inline constexpr size_t MaxBlockHeadersPerMsg = 2000;

class MsgHeaders final : public Message {
  public:
    std::vector<BlockHeader> Headers;

    // Appends one header; fails, leaving the list as it was, when it is full.
    base::Error AddBlockHeader(const BlockHeader& bh);

    // Each header travels with a transaction count that must be 0.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "headers"; }
    uint32_t MaxPayloadLength(uint32_t) const override {
        return MaxVarIntPayload + MaxBlockHeadersPerMsg * (MaxBlockHeaderPayload + 1);
    }
};

// An empty record with room for MaxBlockHeadersPerMsg headers.
std::unique_ptr<MsgHeaders> NewMsgHeaders();

}  // namespace wire
