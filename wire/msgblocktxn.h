// The "blocktxn" message: the transactions a getblocktxn asked for, in request
// order.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/message.h"
#include "wire/msgtx.h"

namespace wire {

class MsgBlockTxns final : public Message {
public:
    chainhash::Hash BlockHash;
    std::vector<std::shared_ptr<MsgTx>> Txs;

    // Maps each absolute position named by `requestedDiffIndexes` (the indexes of
    // the getblocktxn this answers) to its transaction.
    base::Result<std::map<uint32_t, std::shared_ptr<MsgTx>>> AbsoluteIndexes(
        const std::vector<uint32_t>& requestedDiffIndexes) const;

    // Both fail below BIP0152Version. Decoding appends to the list already held.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "blocktxn"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return MaxMessagePayload(); }
};

std::unique_ptr<MsgBlockTxns> NewMsgBlockTxns(const chainhash::Hash& blockHash,
                                              std::vector<std::shared_ptr<MsgTx>> txs);

}  // namespace wire
