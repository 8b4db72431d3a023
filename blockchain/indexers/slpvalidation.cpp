#include "blockchain/indexers/slpvalidation.h"

#include <optional>

#include "blockchain/indexers/log.h"
#include "blockchain/indexers/slpstorage.h"

namespace indexers {

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    return CheckSlpTx(tx, tx.TxHash(), getSlpIndexEntry, putTxIndexEntry);
}

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    std::optional<ParsedSlpEntry> last;
    auto parsed = [&](const chainhash::Hash& h) -> const ParsedSlpEntry* {
        auto entry = getSlpIndexEntry(h);
        if (!entry) {
            log().Tracef("no slp input entry for {}, {}", h, entry.error().Message());
            return nullptr;
        }
        auto msg = slp::ParseSlpScript(entry->SlpOpReturn);
        last.emplace(ParsedSlpEntry{std::move(*entry), std::move(msg)});
        return &*last;
    };
    return CheckSlpTx(tx, txHash, parsed, putTxIndexEntry);
}

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetParsedSlpEntryHandler& getParsedEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    SlpTxCheck out;
    if (tx.TxOut.empty()) return out;
    auto parsed = slp::ParseSlpScript(tx.TxOut[0].PkScript);
    if (!parsed) {
        log().Debugf("slp parsing failed for {}: {}", txHash, parsed.error().Message());
        return out;
    }
    const slp::Message& msg = *parsed;
    const auto tokenIDHash = slp::TokenIDOf(msg, txHash);
    const auto kind = msg.Type();
    const bool nftChildGenesis =
        kind == slp::TxType::Genesis && msg.TokenType() == slp::TokenTypeNft1Child;

    // Exact without bound: a sum of fewer than 2^64 amounts of 64 bits each.
    unsigned __int128 inputAmtSpent = 0;
    uint32_t mintBatonVout = 0;
    for (size_t i = 0; i < tx.TxIn.size(); ++i) {
        const auto& in = tx.TxIn[i];
        const auto& prev = in.PreviousOutPoint;
        const ParsedSlpEntry* parsedIn = getParsedEntry(prev.Hash);
        if (!parsedIn) continue;
        const SlpTxEntry* entry = &parsedIn->Entry;
        const auto& inMsg = parsedIn->Msg;
        if (!inMsg) {
            return base::Fail(base::Errorf("previously saved slp scriptPubKey cannot be parsed: {}",
                                           inMsg.error().Message()));
        }
        const uint64_t amount = inMsg->AmountOf(prev.Index);

        if (nftChildGenesis) {
            if (i == 0 && inMsg->TokenType() == slp::TokenTypeNft1Group) inputAmtSpent += amount;
            continue;
        }
        if (kind == slp::TxType::Genesis) continue;

        const bool sameToken =
            sameHash(entry->TokenIDHash, tokenIDHash) && inMsg->TokenType() == msg.TokenType();
        const bool spendsBaton = inMsg->Type() != slp::TxType::Send &&
                                 inMsg->MintBatonVout() != 0 &&
                                 inMsg->MintBatonVout() == prev.Index;
        if (!sameToken) {
            out.BurnedInputs.push_back(BurnedInput{&tx, in, *inMsg, *entry});
            continue;
        }
        if (kind == slp::TxType::Mint) {
            if (spendsBaton) mintBatonVout = prev.Index;
            continue;
        }
        inputAmtSpent += amount;
        if (spendsBaton) {
            out.BurnedInputs.push_back(BurnedInput{&tx, in, *inMsg, *entry});
        }
    }

    unsigned __int128 outputAmt = msg.Quantity();
    for (uint64_t a : msg.Amounts()) outputAmt += a;
    bool valid = false;
    switch (kind) {
        case slp::TxType::Genesis:
            valid = !nftChildGenesis || inputAmtSpent >= 1;
            break;
        case slp::TxType::Mint:
            valid = mintBatonVout > 1;
            break;
        case slp::TxType::Send:
            valid = outputAmt <= inputAmtSpent;
            break;
    }
    if (!valid) return out;
    if (auto err = putTxIndexEntry(tx, msg, tokenIDHash)) return base::Fail(err);
    out.Valid = true;
    return out;
}

}  // namespace indexers
