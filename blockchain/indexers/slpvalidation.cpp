#include "blockchain/indexers/slpvalidation.h"

#include "blockchain/indexers/log.h"

namespace indexers {

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry) {
    return CheckSlpTx(tx, tx.TxHash(), getSlpIndexEntry, putTxIndexEntry);
}

base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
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

    slp::Amount inputAmtSpent = 0;
    uint32_t mintBatonVout = 0;
    for (size_t i = 0; i < tx.TxIn.size(); ++i) {
        const auto& in = tx.TxIn[i];
        const auto& prev = in.PreviousOutPoint;
        auto entry = getSlpIndexEntry(prev.Hash);
        if (!entry) {
            log().Tracef("no slp input entry for {}, {}", prev.Hash, entry.error().Message());
            continue;
        }
        auto inMsg = slp::ParseSlpScript(entry->SlpOpReturn);
        if (!inMsg) {
            return base::Fail(base::Errorf("previously saved slp scriptPubKey cannot be parsed: {}",
                                           inMsg.error().Message()));
        }
        auto amount = inMsg->ValueOf(prev.Index).Amount.value_or(0);

        if (nftChildGenesis) {
            if (i == 0 && inMsg->TokenType() == slp::TokenTypeNft1Group) inputAmtSpent += amount;
            continue;
        }
        if (kind == slp::TxType::Genesis) continue;

        const bool sameToken =
            entry->TokenIDHash == tokenIDHash && inMsg->TokenType() == msg.TokenType();
        const bool spendsBaton = inMsg->Type() != slp::TxType::Send &&
                                 inMsg->MintBatonVout() != 0 &&
                                 inMsg->MintBatonVout() == prev.Index;
        if (!sameToken) {
            out.BurnedInputs.push_back(BurnedInput{&tx, in, std::move(*inMsg), std::move(*entry)});
            continue;
        }
        if (kind == slp::TxType::Mint) {
            if (spendsBaton) mintBatonVout = prev.Index;
            continue;
        }
        inputAmtSpent += amount;
        if (spendsBaton) {
            out.BurnedInputs.push_back(BurnedInput{&tx, in, std::move(*inMsg), std::move(*entry)});
        }
    }

    const slp::Amount outputAmt = msg.TotalOutput();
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
