// The "getheaders" message: asks for the headers of the blocks that follow a
// block locator, up to HashStop.
#pragma once

#include "wire/msggetblocks.h"

namespace wire {

class MsgGetHeaders final : public Message {
  public:
    uint32_t ProtocolVersion = 0;
    std::vector<chainhash::Hash> BlockLocatorHashes;
    chainhash::Hash HashStop;

    // Appends one locator hash; fails, leaving the list as it was, when it is full.
    base::Error AddBlockLocatorHash(const chainhash::Hash& h) {
        return internal::addLocatorHash(BlockLocatorHashes, h, "MsgGetHeaders");
    }

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) override {
        return internal::readLocator(r, pver, {ProtocolVersion, BlockLocatorHashes, HashStop},
                                     "MsgGetHeaders");
    }
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const override {
        return internal::writeLocator(w, pver, ProtocolVersion, BlockLocatorHashes, HashStop,
                                      "MsgGetHeaders");
    }
    std::string_view Command() const override { return "getheaders"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return maxLocatorPayload; }
};

// ProtocolVersion 0, an empty locator with room for MaxBlockLocatorsPerMsg hashes
// and an all-zero HashStop; the caller fills them in.
std::unique_ptr<MsgGetHeaders> NewMsgGetHeaders();

}  // namespace wire
