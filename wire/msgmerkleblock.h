// The "merkleblock" message: a block header with the block's transaction count
// and a partial merkle tree (hashes and flag bits) proving the matched
// transactions, sent to peers that loaded a bloom filter.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/blockheader.h"
#include "wire/common.h"
#include "wire/message.h"
#include "wire/msgblock.h"

namespace wire {

// Flag bytes a merkle block may carry: one bit per possible transaction.
uint32_t maxFlagsPerMerkleBlock();

class MsgMerkleBlock final : public Message {
  public:
    BlockHeader Header;
    uint32_t Transactions = 0;
    std::vector<chainhash::Hash> Hashes;
    base::Bytes Flags;

    // Appends one hash; fails, leaving the list as it was, when it would hold
    // more than a block's largest transaction count.
    base::Error AddTxHash(const chainhash::Hash& h);

    // Both fail below BIP0037Version. The tree's consistency is not checked here.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "merkleblock"; }
    uint32_t MaxPayloadLength(uint32_t) const override;
};

}  // namespace wire
