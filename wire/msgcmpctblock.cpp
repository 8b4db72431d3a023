/*
 * Turns a block into a compact block and moves that message to and from its encoded form.
 * shortIDKey hashes the header and nonce into a key, and shortID applies that key to a transaction
 * id, so short ids mean something only together with the message's own Header and Nonce.
 * NewMsgCmpctBlockFromBlock sorts each transaction into ShortIDs or PrefilledTxs; the gaps in the
 * latter are enough to recover the positions of both lists.
 */
#include "wire/msgcmpctblock.h"

#include "base/siphash.h"
#include "wire/msgio.h"

namespace wire {

std::pair<uint64_t, uint64_t> shortIDKey(const BlockHeader& header, uint64_t nonce) {
    base::BytesWriter w(MaxBlockHeaderPayload + 8);
    (void)writeBlockHeader(w, 0, header);
    (void)writeElement(w, nonce);
    chainhash::Hash digest = chainhash::HashH(w.Data());
    uint64_t k0 = 0, k1 = 0;
    for (int i = 0; i < 8; ++i) {
        // Built by shifts so the words do not depend on the host's byte order: digest bytes 01 02
        // followed by zeros give 0x0201.
        k0 |= uint64_t(digest[i]) << (8 * i);
        k1 |= uint64_t(digest[8 + i]) << (8 * i);
    }
    return {k0, k1};
}

ShortID shortID(uint64_t k0, uint64_t k1, const chainhash::Hash& txHash) {
    uint64_t h = base::SipHash24(k0, k1, txHash);
    ShortID id;
    // Lowest byte first, top 16 bits dropped: 0x1122334455667788 becomes 88 77 66 55 44 33.
    for (size_t i = 0; i < ShortIDSize; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
    return id;
}

base::Result<std::unique_ptr<MsgCmpctBlock>> NewMsgCmpctBlockFromBlock(
    const MsgBlock& block, const std::unordered_map<chainhash::Hash, bool>& known) {
    auto nonce = RandomUint64();
    if (!nonce) return base::Fail(nonce.error());
    auto msg = std::make_unique<MsgCmpctBlock>();
    msg->Header = block.Header;
    msg->Nonce = *nonce;
    auto [k0, k1] = shortIDKey(msg->Header, msg->Nonce);
    // The position just after the last prefilled transaction. With five transactions of which 1, 2
    // and 4 are known, position 0 is stored as 0 and moves mark to 1, then position 3 is stored as
    // 3 - 1 = 2.
    size_t mark = 0;
    for (size_t i = 0; i < block.Transactions.size(); ++i) {
        const auto& tx = block.Transactions[i];
        if (!tx) return base::Fail(base::Errorf("block transaction {} is missing", i));
        chainhash::Hash id = tx->TxHash();
        auto it = known.find(id);
        if (it != known.end() && it->second) {
            msg->ShortIDs.push_back(shortID(k0, k1, id));
        } else {
            msg->PrefilledTxs.push_back({static_cast<uint32_t>(i - mark), tx});
            mark = i + 1;
        }
    }
    return msg;
}

base::Error MsgCmpctBlock::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgCmpctBlock.VornDecode", "cmpctblock", pver);
    if (auto err = readBlockHeader(r, pver, Header)) return err;
    if (auto err = readElement(r, Nonce)) return err;
    auto n = ReadVarInt(r, pver);
    if (!n) return n.error();
    ShortIDs.reserve(ShortIDs.size() + msgio::reserveFor(r, *n, ShortIDSize));
    for (uint64_t i = 0; i < *n; ++i) {
        ShortID id;
        if (auto err = readElement(r, id)) return err;
        ShortIDs.push_back(id);
    }
    auto m = ReadVarInt(r, pver);
    if (!m) return m.error();
    // The smallest entry is a 1-byte index and a transaction of minTxPayload bytes.
    PrefilledTxs.reserve(PrefilledTxs.size() + msgio::reserveFor(r, *m, 1 + minTxPayload));
    for (uint64_t i = 0; i < *m; ++i) {
        auto index = ReadVarInt(r, pver);
        if (!index) return index.error();
        auto tx = std::make_shared<MsgTx>();
        if (auto err = tx->VornDecode(r, pver, enc)) return err;
        PrefilledTxs.push_back({static_cast<uint32_t>(*index), std::move(tx)});
    }
    return {};
}

base::Error MsgCmpctBlock::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgCmpctBlock.VornEncode", "cmpctblock", pver);
    if (auto err = writeBlockHeader(w, pver, Header)) return err;
    if (auto err = writeElement(w, Nonce)) return err;
    if (auto err = WriteVarInt(w, pver, ShortIDs.size())) return err;
    for (const auto& id : ShortIDs) {
        if (auto err = writeElement(w, id)) return err;
    }
    if (auto err = WriteVarInt(w, pver, PrefilledTxs.size())) return err;
    for (const auto& p : PrefilledTxs) {
        // Header, short ids and earlier entries are in w by now, so this error leaves a partial
        // message there.
        if (!p.Tx)
            return messageError("MsgCmpctBlock.VornEncode", "prefilled transaction is missing");
        if (auto err = WriteVarInt(w, pver, p.Index)) return err;
        if (auto err = p.Tx->VornEncode(w, pver, enc)) return err;
    }
    return {};
}

}  // namespace wire
