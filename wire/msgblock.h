// Blocks: the header and the transactions, with the "block" payload encoding that is
// also the form blocks are stored in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/blockheader.h"
#include "wire/message.h"
#include "wire/msgtx.h"

namespace wire {

inline constexpr size_t defaultTransactionAlloc = 2048;

// The decoder's bound on the transaction count: Ebs() / 10 + 1.
uint32_t maxTxPerBlock();

// Where one transaction lies inside a serialised block.
struct TxLoc {
    ptrdiff_t TxStart = 0;  // offset of its first byte from the start of the block
    ptrdiff_t TxLen = 0;    // its length in bytes

    friend bool operator==(const TxLoc&, const TxLoc&) = default;
};

class MsgBlock final : public Message {
  public:
    BlockHeader Header;
    // Shared so the block wrapper can hand out transactions without copying them.
    std::vector<std::shared_ptr<MsgTx>> Transactions;

    // Appends the transaction itself, shared with the caller.
    void AddTransaction(std::shared_ptr<MsgTx> tx) { Transactions.push_back(std::move(tx)); }
    void ClearTransactions();

    // On failure the block is partly filled and must be discarded.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding enc);
    // The same decoding, also reporting where each transaction lies, counting from the
    // reader's position at the call; locs is complete only on success.
    base::Error VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding enc,
                           std::vector<TxLoc>& locs);
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    base::Error Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }
    base::Error Deserialize(base::BytesReader& r) { return VornDecode(r, 0, BaseEncoding); }
    base::Error Serialize(base::Writer& w) const { return VornEncode(w, 0, BaseEncoding); }
    // Decodes like Deserialize and reports where each transaction lies, counting from
    // the reader's position at the call.
    base::Result<std::vector<TxLoc>> DeserializeTxLoc(base::BytesReader& r);

    int SerializeSize() const;
    std::string_view Command() const override { return CmdBlock; }
    // Ebs() for every protocol version.
    uint32_t MaxPayloadLength(uint32_t pver) const override;
    chainhash::Hash BlockHash() const { return Header.BlockHash(); }
    std::vector<chainhash::Hash> TxHashes() const;
};

// A block with that header and room for defaultTransactionAlloc transactions.
MsgBlock NewMsgBlock(const BlockHeader& header);

}  // namespace wire
