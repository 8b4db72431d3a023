// The token rule: whether a transaction is a valid token transaction given the token
// entries of the transactions its inputs spend, and which token inputs it destroys.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "blockchain/indexers/slpcache.h"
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

}  // namespace indexers
