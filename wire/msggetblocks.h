// The "getblocks" message: asks for the inventory of the blocks that follow a
// block locator, up to HashStop (all zero for as many as the peer sends).
// getheaders carries the same fields and shares their codec.
#pragma once

#include <vector>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

inline constexpr size_t MaxBlockLocatorsPerMsg = 500;
// Most block inventory vectors sent in answer to one getblocks.
inline constexpr size_t MaxBlocksPerMsg = 500;
inline constexpr uint32_t maxLocatorPayload =
    4 + MaxVarIntPayload + MaxBlockLocatorsPerMsg * chainhash::HashSize + chainhash::HashSize;

namespace internal {
// The codec of getblocks and getheaders; `name` is the record's name for error texts.
struct Locator {
    uint32_t& protocolVersion;
    std::vector<chainhash::Hash>& hashes;
    chainhash::Hash& hashStop;
};
base::Error addLocatorHash(std::vector<chainhash::Hash>& list, const chainhash::Hash& h,
                           std::string_view name);
base::Error readLocator(base::Reader& r, uint32_t pver, Locator msg, std::string_view name);
base::Error writeLocator(base::Writer& w, uint32_t pver, uint32_t protocolVersion,
                         const std::vector<chainhash::Hash>& hashes,
                         const chainhash::Hash& hashStop, std::string_view name);
}  // namespace internal

class MsgGetBlocks final : public Message {
  public:
    uint32_t ProtocolVersion = 0;
    std::vector<chainhash::Hash> BlockLocatorHashes;
    chainhash::Hash HashStop;

    // Appends one locator hash; fails, leaving the list as it was, when it is full.
    base::Error AddBlockLocatorHash(const chainhash::Hash& h) {
        return internal::addLocatorHash(BlockLocatorHashes, h, "MsgGetBlocks");
    }

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) override {
        return internal::readLocator(r, pver, {ProtocolVersion, BlockLocatorHashes, HashStop},
                                     "MsgGetBlocks");
    }
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const override {
        return internal::writeLocator(w, pver, ProtocolVersion, BlockLocatorHashes, HashStop,
                                      "MsgGetBlocks");
    }
    std::string_view Command() const override { return "getblocks"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return maxLocatorPayload; }
};

// ProtocolVersion set to this node's, an empty locator with room for
// MaxBlockLocatorsPerMsg hashes, and the given stop hash.
std::unique_ptr<MsgGetBlocks> NewMsgGetBlocks(const chainhash::Hash& hashStop);

}  // namespace wire
