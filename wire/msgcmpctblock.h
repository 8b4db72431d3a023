// The "cmpctblock" message: a new block as its header, a 6-byte short id for
// each transaction the receiver should already hold, and the rest in full. Also
// the short-id rule, shared with the memory pool that rebuilds such blocks.
#pragma once

#include <array>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/blockheader.h"
#include "wire/common.h"
#include "wire/message.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace wire {

inline constexpr size_t ShortIDSize = 6;
// The compact-block version this node announces in sendcmpct.
inline constexpr uint64_t CompactBlocksProtocolVersion = 1;

using ShortID = std::array<uint8_t, ShortIDSize>;

// A transaction sent in full inside a compact block. Index is differentially
// encoded: the gap since the previous prefilled position.
struct PrefilledTx {
    uint32_t Index = 0;
    std::shared_ptr<MsgTx> Tx;
};

// The SipHash key of a compact block: the first two little-endian 64-bit words of
// SHA-256 over the 80-byte header followed by the 8-byte little-endian nonce.
std::pair<uint64_t, uint64_t> shortIDKey(const BlockHeader& header, uint64_t nonce);

// The low 48 bits of SipHash-2-4 of the transaction id under (k0, k1), little-endian.
ShortID shortID(uint64_t k0, uint64_t k1, const chainhash::Hash& txHash);

class MsgCmpctBlock final : public Message {
  public:
    BlockHeader Header;
    uint64_t Nonce = 0;
    std::vector<ShortID> ShortIDs;
    std::vector<PrefilledTx> PrefilledTxs;

    chainhash::Hash BlockHash() const { return Header.BlockHash(); }
    size_t TotalTransactions() const { return ShortIDs.size() + PrefilledTxs.size(); }

    // Both fail below BIP0152Version. Decoding appends to the lists already held.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "cmpctblock"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return MaxMessagePayload(); }
};

// Builds a compact block with a fresh random nonce: transactions whose id is
// marked true in `known` go as short ids, every other one (the coinbase
// included) is prefilled.
base::Result<std::unique_ptr<MsgCmpctBlock>> NewMsgCmpctBlockFromBlock(
    const MsgBlock& block, const std::unordered_map<chainhash::Hash, bool>& known);

}  // namespace wire
