/*
 * Converts between block positions and gaps, where a gap is the number of positions skipped since
 * the previous one named. NewMsgGetBlockTxnsFromBlock makes gaps from the null transactions,
 * RequestedTransactions walks them over a full block, and the codec carries each gap as a varint.
 */
#include "wire/msggetblocktxn.h"

#include <limits>

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgGetBlockTxns> NewMsgGetBlockTxnsFromBlock(const MsgBlock& block) {
    auto msg = std::make_unique<MsgGetBlockTxns>();
    msg->BlockHash = block.Header.BlockHash();
    // The position right after the last missing transaction. With nulls at 1, 2 and 5 the gaps are
    // 1, 0 and 2: 1 - 0, 2 - 2 and 5 - 3.
    size_t mark = 0;
    for (size_t i = 0; i < block.Transactions.size(); ++i) {
        if (block.Transactions[i]) continue;
        msg->Indexes.push_back(static_cast<uint32_t>(i - mark));
        mark = i + 1;
    }
    return msg;
}

base::Result<std::vector<std::shared_ptr<MsgTx>>> MsgGetBlockTxns::RequestedTransactions(
    const MsgBlock& block) const {
    std::vector<std::shared_ptr<MsgTx>> txs;
    // 64 bits: a wrapping sum could name one position over and over.
    uint64_t pos = 0;
    for (uint32_t d : Indexes) {
        pos += d;
        // One bad position fails the whole request; the transactions collected so far are dropped.
        if (pos >= block.Transactions.size())
            return base::Fail(base::New("transaction index out of range"));
        // Copies the pointer, so the result shares its transactions with the block.
        txs.push_back(block.Transactions[pos]);
        // Steps past the position just used, which is why a gap of 0 means the next transaction
        // and not the same one again.
        ++pos;
    }
    return txs;
}

base::Error MsgGetBlockTxns::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgGetBlockTxns.VornDecode", "getblocktxn", pver);
    if (auto err = readElement(r, BlockHash)) return err;
    auto n = ReadVarInt(r, pver);
    if (!n) return n.error();
    uint64_t limit = maxTxPerBlock();
    if (*n > limit) {
        return messageError(
            "MsgGetBlockTxns.VornDecode",
            fmt::format("too many transaction indexes for message [count {}, max {}]", *n, limit));
    }
    Indexes.reserve(Indexes.size() + msgio::reserveFor(r, *n, 1));
    // Positions in 64 bits: a wrapping sum could name one position over and over.
    uint64_t next = 0;  // the smallest position the next index can name
    // New gaps are appended to those already in Indexes, so the running position has to start
    // behind the old ones.
    for (uint32_t d : Indexes) next += uint64_t{d} + 1;
    for (uint64_t i = 0; i < *n; ++i) {
        auto d = ReadVarInt(r, pver);
        if (!d) return d.error();
        constexpr uint64_t maxPos = std::numeric_limits<uint32_t>::max();
        // Bounding *d first keeps the sum from wrapping on a huge varint. Position 4294967295 is
        // still accepted; next is then 4294967296, and any further index fails, even a gap of 0.
        if (*d > maxPos || next + *d > maxPos) {
            return messageError("MsgGetBlockTxns.VornDecode",
                                fmt::format("transaction index {} overflows 32 bits", i));
        }
        next += *d + 1;
        Indexes.push_back(static_cast<uint32_t>(*d));
    }
    return {};
}

base::Error MsgGetBlockTxns::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgGetBlockTxns.VornEncode", "getblocktxn", pver);
    if (auto err = writeElement(w, BlockHash)) return err;
    if (auto err = WriteVarInt(w, pver, Indexes.size())) return err;
    for (uint32_t d : Indexes) {
        if (auto err = WriteVarInt(w, pver, d)) return err;
    }
    return {};
}

}  // namespace wire
