/*
 * Builds, encodes and decodes the blocktxn message and matches its transactions to block
 * positions. The message carries no positions of its own, so AbsoluteIndexes needs the gap list of
 * the request and pairs the two lists by order. Both codecs use the same field order: block hash,
 * count, transactions.
 */
#include "wire/msgblocktxn.h"

#include <limits>

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgBlockTxns> NewMsgBlockTxns(const chainhash::Hash& blockHash,
                                              std::vector<std::shared_ptr<MsgTx>> txs) {
    auto msg = std::make_unique<MsgBlockTxns>();
    msg->BlockHash = blockHash;
    msg->Txs = std::move(txs);
    return msg;
}

base::Result<std::map<uint32_t, std::shared_ptr<MsgTx>>> MsgBlockTxns::AbsoluteIndexes(
    const std::vector<uint32_t>& requestedDiffIndexes) const {
    if (requestedDiffIndexes.size() != Txs.size()) {
        return base::Fail(base::New(
            "requestedDiffIndexes length does not match length of txs in blocktxn message"));
    }
    std::map<uint32_t, std::shared_ptr<MsgTx>> out;
    // 64 bits, so a position past 32 bits is refused rather than wrapped onto another.
    uint64_t pos = 0;
    for (size_t i = 0; i < Txs.size(); ++i) {
        // Each gap counts from the slot after the previous transaction, hence the ++pos below:
        // gaps {1, 0} give positions 1 and 2. As pos grows on every pass, no key repeats.
        pos += requestedDiffIndexes[i];
        if (pos > std::numeric_limits<uint32_t>::max())
            return base::Fail(base::New("transaction index out of range"));
        out[static_cast<uint32_t>(pos)] = Txs[i];
        ++pos;
    }
    return out;
}

base::Error MsgBlockTxns::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgBlockTxns.VornDecode", "blocktxn", pver);
    if (auto err = readElement(r, BlockHash)) return err;
    auto n = ReadVarInt(r, pver);
    if (!n) return n.error();
    Txs.reserve(Txs.size() + msgio::reserveFor(r, *n, minTxPayload));
    for (uint64_t i = 0; i < *n; ++i) {
        auto tx = std::make_shared<MsgTx>();
        // A failure here leaves the hash and the transactions decoded so far in the message.
        if (auto err = tx->VornDecode(r, pver, enc)) return err;
        Txs.push_back(std::move(tx));
    }
    return {};
}

base::Error MsgBlockTxns::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgBlockTxns.VornEncode", "blocktxn", pver);
    if (auto err = writeElement(w, BlockHash)) return err;
    if (auto err = WriteVarInt(w, pver, Txs.size())) return err;
    for (const auto& tx : Txs) {
        // The count is already written by now, so an empty slot must end the encoding: skipping it
        // would send fewer transactions than announced.
        if (!tx) return messageError("MsgBlockTxns.VornEncode", "transaction is missing");
        if (auto err = tx->VornEncode(w, pver, enc)) return err;
    }
    return {};
}

}  // namespace wire
