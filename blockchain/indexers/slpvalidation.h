// The token rule: whether a transaction is a valid token transaction given the token
// entries of the transactions its inputs spend, and which token inputs it destroys.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "blockchain/indexers/slpcache.h"
#include "blockchain/indexers/slpstorage.h"
#include "chaincfg/chainhash/chainhash.h"
#include "slp/slp.h"
#include "wire/msgtx.h"

namespace indexers {

// The token entry of a transaction; an error when it has none (or it cannot be read).
using GetSlpIndexEntryHandler = std::function<base::Result<SlpTxEntry>(const chainhash::Hash&)>;
// A spent transaction's token entry with its stored message parsed (or the parse's
// failure), so that a transaction spent many times is parsed once.
struct ParsedSlpEntry {
    SlpTxEntry Entry;
    base::Result<slp::Message> Msg;
};
// The parsed entry of a transaction, null when it has none (or it cannot be read);
// the caller keeps it alive until CheckSlpTx returns.
using GetParsedSlpEntryHandler = std::function<const ParsedSlpEntry*(const chainhash::Hash&)>;
// Records a valid token transaction with its message and token ID.
using AddTxIndexEntryHandler = std::function<base::Error(
    const wire::MsgTx& tx, const slp::Message& msg, const chainhash::Hash& tokenIDHash)>;

// A token input that its spending transaction destroys.
struct BurnedInput {
    const wire::MsgTx* Tx = nullptr;  // the spending transaction; the caller's
    wire::TxIn TxInput;
    slp::Message SlpMsg;  // of the spent transaction
    SlpTxEntry Entry;     // of the spent transaction
};

struct SlpTxCheck {
    // Not a token transaction at all, or one that breaks the rules, when false.
    bool Valid = false;
    // Inputs that the MINT or SEND destroys while it is judged; a caller that finds
    // the whole transaction invalid burns all its token inputs itself.
    std::vector<BurnedInput> BurnedInputs;
};

// Judges tx, and records it through putTxIndexEntry when it is valid. Amounts are
// summed without bound. Fails when a stored script no longer parses or the recorder
// fails; a transaction that breaks the rules is no error.
base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry);
// The same with the transaction's hash already known.
base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetSlpIndexEntryHandler& getSlpIndexEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry);
// The same with the spent entries already parsed.
base::Result<SlpTxCheck> CheckSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                                    const GetParsedSlpEntryHandler& getParsedEntry,
                                    const AddTxIndexEntryHandler& putTxIndexEntry);

namespace internal {

void logUnparsed(const chainhash::Hash& txHash, const base::Error& err);

// CheckSlpTx over callables of any type, into out, which must be empty: a caller
// judging a block's transactions passes its own, spared the indirection of
// std::function and a result moved out per transaction. getParsedEntry(hash) gives a
// const ParsedSlpEntry* as GetParsedSlpEntryHandler does; putTxIndexEntry is called
// as AddTxIndexEntryHandler is.
template <class Lookup, class Record>
base::Error checkSlpTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                       Lookup&& getParsedEntry, Record&& putTxIndexEntry, SlpTxCheck& out) {
    if (tx.TxOut.empty()) return {};
    auto parsed = slp::ParseSlpScript(tx.TxOut[0].PkScript);
    if (!parsed) {
        logUnparsed(txHash, parsed.error());
        return {};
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
            return base::Errorf("previously saved slp scriptPubKey cannot be parsed: {}",
                                inMsg.error().Message());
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
    if (!valid) return {};
    if (auto err = putTxIndexEntry(tx, msg, tokenIDHash)) return err;
    out.Valid = true;
    return {};
}

}  // namespace internal

}  // namespace indexers
