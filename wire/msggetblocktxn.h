// The "getblocktxn" message: asks for the transactions of a compact block that
// the receiver could not rebuild, by differentially encoded position.
#pragma once

#include <memory>
#include <vector>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/message.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace wire {

class MsgGetBlockTxns final : public Message {
  public:
    chainhash::Hash BlockHash;
    // Position k is Indexes[0] + ... + Indexes[k] + k.
    std::vector<uint32_t> Indexes;

    // The requested transactions of the full block, in request order; fails with
    // "transaction index out of range" when a position is past the block's end.
    base::Result<std::vector<std::shared_ptr<MsgTx>>> RequestedTransactions(
        const MsgBlock& block) const;

    // Both fail below BIP0152Version. Decoding refuses more indexes than a block
    // can hold transactions and any position past 32 bits, so the positions are
    // strictly increasing and each names one transaction at most once.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "getblocktxn"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return MaxMessagePayload(); }
};

// The request for the missing (null) transactions of a partly rebuilt block.
std::unique_ptr<MsgGetBlockTxns> NewMsgGetBlockTxnsFromBlock(const MsgBlock& block);

}  // namespace wire
