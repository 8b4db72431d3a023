/*
 * Applies the transactions of a block to a set of unspent outputs and undoes them again. The free
 * functions work on any utxoView through its fetch, add and spend calls, while UtxoViewpoint is a
 * view held in a map. Connecting can append a copy of each spent output to a journal, and
 * disconnecting reads that journal backwards, so the order of its records must not change. A
 * viewpoint is filled by addInputUtxos before a block is connected to it, and prune later drops
 * the spent records and clears the modified marks.
 */
#include "blockchain/utxoviewpoint.h"

#include "blockchain/error.h"
#include "txscript/standard.h"

namespace blockchain {

namespace {

// The token prefix is separated here, so an entry holds the bare locking script and the token data
// apart.
UtxoEntryRef entryFromTxOut(const wire::TxOut& out, int32_t blockHeight, txoFlags flags) {
    auto [script, td] = splitTokenScript(out.PkScript, out.TokenData);
    return std::make_shared<UtxoEntry>(out.Value, std::move(script), blockHeight, std::move(td),
                                       flags);
}

}  // namespace

// Token data already decoded wins: the field is then taken as a bare script, even if it starts
// with the prefix byte. Only with none given is a prefix looked for in the field itself, as in
// journal records.
std::pair<wire::Script, wire::TokenData> splitTokenScript(base::ByteSpan field,
                                                          const wire::TokenData& given) {
    if (given.IsEmpty() && !field.empty() && field[0] == wire::PREFIX_BYTE) {
        wire::TokenData td;
        auto rest = wire::detail::separateTokenData(td, field);
        if (rest && !td.IsEmpty()) return {wire::Script(*rest), std::move(td)};
        // As the transaction decoder does: a prefix that does not parse, or names no
        // category, stays part of the locking script and carries no token data.
        // Splitting it anyway would leave an empty script that anyone could spend.
        return {wire::Script(field), given};
    }
    return {wire::Script(field), given};
}

// Applies the same test as splitTokenScript, so both agree on where the script starts. The result
// points into `field` and is valid only as long as those bytes are.
base::ByteSpan lockingScriptOf(base::ByteSpan field) {
    if (!field.empty() && field[0] == wire::PREFIX_BYTE) {
        wire::TokenData td;
        auto rest = wire::detail::separateTokenData(td, field);
        if (rest && !td.IsEmpty()) return *rest;
    }
    return field;
}

// Both parts of the outpoint must match. A zero hash with an ordinary index, or the highest index
// with a real hash, is no coinbase.
bool IsCoinBaseTx(const wire::MsgTx& msgTx) {
    if (msgTx.TxIn.size() != 1) return false;
    const wire::OutPoint& prev = msgTx.TxIn[0].PreviousOutPoint;
    return prev.Index == wire::MaxPrevOutIndex && prev.Hash == chainhash::Hash{};
}

bool IsCoinBase(const vornutil::Tx& tx) { return IsCoinBaseTx(*tx.MsgTx()); }

// Gives the length a block's journal must have. The coinbase at index 0 spends nothing: with two
// more transactions of 2 and 3 inputs the result is 5. A block without transactions gives 0.
size_t countSpentOutputs(const vornutil::Block& block) {
    const auto& txs = block.MsgBlock()->Transactions;
    size_t n = 0;
    for (size_t i = 1; i < txs.size(); i++) n += txs[i]->TxIn.size();
    return n;
}

// Null means either that the outpoint is unknown or that its slot is empty. Spent entries are
// returned too, so callers have to check for them.
UtxoEntryRef UtxoViewpoint::LookupEntry(const wire::OutPoint& outpoint) const {
    auto it = entries.find(outpoint);
    return it == entries.end() ? nullptr : it->second;
}

// The overwrite flag has no effect here, as an existing entry is replaced in any case. The slot
// gets a new record, so holders of the old one do not see the change, unlike in addTxOut.
base::Error UtxoViewpoint::addEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry, bool) {
    entries[outpoint] = std::move(entry);
    return {};
}

// A record already in the view is preferred; `entry` is only the fallback. The spent record stays
// in the map, so the view still knows of the spend until prune runs.
base::Error UtxoViewpoint::spendEntry(const wire::OutPoint& outpoint, UtxoEntryRef entry) {
    auto it = entries.find(outpoint);
    if (it == entries.end() || !it->second) {
        if (!entry) return {};
        // The slot may exist with a null pointer, which a plain insert would leave in place.
        it = entries.insert_or_assign(outpoint, std::move(entry)).first;
    }
    it->second->Spend();
    return {};
}

void UtxoViewpoint::addTxOut(const wire::OutPoint& outpoint, const wire::TxOut& txOut,
                             bool isCoinBase, int32_t blockHeight) {
    // An output that can never be spent would stay in the set for ever, so it gets no entry.
    if (txscript::IsUnspendable(txOut.PkScript)) return;
    txoFlags flags = tfModified | (isCoinBase ? tfCoinBase : 0);
    auto [script, td] = splitTokenScript(txOut.PkScript, txOut.TokenData);
    auto& slot = entries[outpoint];
    if (slot) {
        // Updated in place: whoever holds the record sees the new output. Earlier
        // spent and fresh marks are gone.
        *slot = UtxoEntry(txOut.Value, std::move(script), blockHeight, std::move(td), flags);
    } else {
        slot = std::make_shared<UtxoEntry>(txOut.Value, std::move(script), blockHeight,
                                           std::move(td), flags);
    }
}

void UtxoViewpoint::AddTxOut(const vornutil::Tx& tx, uint32_t txOutIdx, int32_t blockHeight) {
    const auto& outs = tx.MsgTx()->TxOut;
    // An index past the last output is ignored without an error.
    if (txOutIdx >= outs.size()) return;
    addTxOut(wire::OutPoint{tx.Hash(), txOutIdx}, outs[txOutIdx], IsCoinBase(tx), blockHeight);
}

void UtxoViewpoint::AddTxOuts(const vornutil::Tx& tx, int32_t blockHeight) {
    bool isCoinBase = IsCoinBase(tx);
    const auto& outs = tx.MsgTx()->TxOut;
    // The transaction hash is taken once and only the index changes from output to output.
    wire::OutPoint prevOut{tx.Hash(), 0};
    for (uint32_t i = 0; i < outs.size(); i++) {
        prevOut.Index = i;
        addTxOut(prevOut, outs[i], isCoinBase, blockHeight);
    }
}

// Works in two steps: the block's own outputs are added and the outpoints still missing are
// collected, then the source is asked for all of them in one pass. The index `i` ties each answer
// to its outpoint.
base::Error UtxoViewpoint::addInputUtxos(utxoView& source, const vornutil::Block& block,
                                         bool ignoreOutOfOrder) {
    const std::vector<wire::OutPoint> fromSource = addBlockSpentOutputs(block, ignoreOutOfOrder);
    return source.visitEntries(fromSource, [&](size_t i, const UtxoEntry* entry) -> base::Error {
        addSourceEntry(fromSource[i], entry);
        return {};
    });
}

std::vector<wire::OutPoint> UtxoViewpoint::addBlockSpentOutputs(const vornutil::Block& block,
                                                                bool ignoreOutOfOrder) {
    const auto& txs = block.Transactions();
    boost::unordered_flat_map<chainhash::Hash, size_t, chainhash::Hasher> txInFlight;
    txInFlight.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); i++) txInFlight.emplace(txs[i]->Hash(), i);
    // A transaction's outputs are added once, however many inputs spend them: nothing
    // else here changes them in between.
    std::vector<bool> added(txs.size());

    // The block's own outputs first, then the rest from the source in one pass. An
    // output a later transaction of the block adds is taken from the block either
    // way: looked up first, it was overwritten in place by that transaction.
    std::vector<wire::OutPoint> fromSource;
    // Starts after the coinbase, whose input names no real output.
    for (size_t p = 1; p < txs.size(); p++) {
        for (const auto& txIn : txs[p]->MsgTx()->TxIn) {
            const wire::OutPoint& prevOut = txIn.PreviousOutPoint;
            // A transaction counts as a source if it stands earlier in the block, or anywhere with
            // `ignoreOutOfOrder`. If transaction 2 spends an output of transaction 4, then 4 < 2
            // fails, and without the flag the outpoint is looked up like one from outside the
            // block.
            if (auto it = txInFlight.find(prevOut.Hash);
                it != txInFlight.end() && (it->second < p || ignoreOutOfOrder)) {
                if (!added[it->second]) {
                    added[it->second] = true;
                    AddTxOuts(*txs[it->second], block.Height());
                }
                continue;
            }
            // Records already in the view are kept, as they may carry changes the source does not
            // have. Two inputs naming the same missing outpoint put it in the list twice.
            if (entries.contains(prevOut)) continue;
            fromSource.push_back(prevOut);
        }
    }
    return fromSource;
}

// Null slots and spends made in this view go. A record that is spent but not marked modified
// stays.
void UtxoViewpoint::prune() {
    boost::unordered::erase_if(entries, [](const utxoEntryMap::value_type& kv) {
        const UtxoEntry* e = kv.second.get();
        return !e || (e->isModified() && e->IsSpent());
    });
    // Must follow the erase: the mark tells which spent records to drop, and the null slots have
    // to be gone before they are followed.
    for (auto& [outpoint, e] : entries) e->packedFlags &= ~tfModified;
}

base::Error addTxOuts(utxoView& view, const vornutil::Tx& tx, int32_t blockHeight, bool overwrite) {
    txoFlags flags = tfModified;
    if (IsCoinBase(tx)) flags |= tfCoinBase;
    // Without `overwrite` the entry is marked fresh as well as modified. A caller that may meet
    // outputs already in the set, as when replaying blocks, has to pass true.
    if (!overwrite) flags |= tfFresh;
    const auto& outs = tx.MsgTx()->TxOut;
    wire::OutPoint prevOut{tx.Hash(), 0};
    for (uint32_t i = 0; i < outs.size(); i++) {
        // Skipped outputs still use up their number: if output 1 of three is unspendable, the
        // others are stored under 0 and 2.
        if (txscript::IsUnspendable(outs[i].PkScript)) continue;
        prevOut.Index = i;
        if (auto err =
                view.addEntry(prevOut, entryFromTxOut(outs[i], blockHeight, flags), overwrite)) {
            return err;
        }
    }
    return {};
}

// Stops at the first failure without undoing anything: earlier inputs stay spent and their journal
// records stay appended. The caller has to discard the view and the journal then.
base::Error spendTransactionInputs(utxoView& view, const vornutil::Tx& tx,
                                   std::vector<SpentTxOut>* stxos) {
    const auto& ins = tx.MsgTx()->TxIn;
    for (size_t i = 0; i < ins.size(); i++) {
        const wire::OutPoint& prevOut = ins[i].PreviousOutPoint;
        auto got = view.getEntry(prevOut);
        if (!got) return got.error();
        UtxoEntryRef entry = std::move(*got);
        // Inputs are expected to be in the view by now, so a missing one is an internal error. A
        // spent one is a fault of the block and gives a rule error.
        if (!entry) return assertErrorf("view missing input {}", prevOut.String());
        if (entry->IsSpent()) {
            return ruleErrorf(ErrSpentTxOut,
                              "output {} referenced from transaction {}:{} has already been spent",
                              prevOut.String(), tx.Hash(), i);
        }
        // The copy is made while the entry is still unspent, as disconnecting will need its
        // contents.
        if (stxos) {
            SpentTxOut stxo;
            stxo.Amount = entry->Amount();
            stxo.Height = entry->BlockHeight();
            stxo.IsCoinBase = entry->IsCoinBase();
            const wire::Script& script = entry->PkScript();
            // The journal has one script field, so token data goes in front of the script.
            // splitTokenScript takes the two apart again on disconnect.
            if (entry->tokens) {
                stxo.PkScript = entry->tokens->TokenDataBuffer();
                stxo.PkScript.insert(stxo.PkScript.end(), script.begin(), script.end());
            } else {
                stxo.PkScript.assign(script.begin(), script.end());
            }
            stxos->push_back(std::move(stxo));
        }
        if (auto err = view.spendFetched(prevOut, entry)) return err;
    }
    return {};
}

// Handles one transaction, spending its inputs before adding its outputs. Outputs made in the same
// block are found only if their transactions were connected earlier.
base::Error connectTransaction(utxoView& view, const vornutil::Tx& tx, int32_t blockHeight,
                               std::vector<SpentTxOut>* stxos, bool overwrite) {
    if (!IsCoinBase(tx)) {
        if (auto err = spendTransactionInputs(view, tx, stxos)) return err;
    }
    return addTxOuts(view, tx, blockHeight, overwrite);
}

// Adds the outputs of the whole block before spending any, so a transaction may spend one that
// stands later in the block. The journal still follows block order, input by input, as
// disconnectTransactions expects.
base::Error connectTransactions(utxoView& view, const vornutil::Block& block,
                                std::vector<SpentTxOut>* stxos, bool overwrite) {
    const auto& txs = block.Transactions();
    for (const auto& tx : txs) {
        if (auto err = addTxOuts(view, *tx, block.Height(), overwrite)) return err;
    }
    for (const auto& tx : txs) {
        if (IsCoinBase(*tx)) continue;
        if (auto err = spendTransactionInputs(view, *tx, stxos)) return err;
    }
    return {};
}

base::Error disconnectTransactions(utxoView& view, const vornutil::Block& block,
                                   const std::vector<SpentTxOut>& stxos) {
    // Checked before the view is touched. The equal count also keeps the journal index below from
    // running past the start.
    if (stxos.size() != countSpentOutputs(block)) {
        return assertError(
            "disconnectTransactions called with bad spent transaction out information");
    }
    const auto& txs = block.Transactions();

    // Walks the journal from its end. With 2 inputs in transaction 1 and 3 in transaction 2, the
    // last input of transaction 2 takes record 4 and the first of transaction 1 takes record 0.
    size_t stxoIdx = stxos.size();
    for (size_t txIdx = txs.size(); txIdx-- > 1;) {
        const auto& ins = txs[txIdx]->MsgTx()->TxIn;
        for (size_t i = ins.size(); i-- > 0;) {
            const SpentTxOut& stxo = stxos[--stxoIdx];
            auto [script, td] = splitTokenScript(stxo.PkScript, {});
            txoFlags flags = tfModified | (stxo.IsCoinBase ? tfCoinBase : 0);
            auto entry = std::make_shared<UtxoEntry>(stxo.Amount, std::move(script), stxo.Height,
                                                     std::move(td), flags);
            // Overwriting is needed because the view may still hold the spent record of this
            // output.
            if (auto err = view.addEntry(ins[i].PreviousOutPoint, std::move(entry), true)) {
                return err;
            }
        }
    }

    // Must come after the inputs are restored. An output both created and spent in this block was
    // just brought back by the first pass, and this one removes it; the other way round it would
    // stay unspent.
    for (size_t txIdx = txs.size(); txIdx-- > 0;) {
        const vornutil::Tx& tx = *txs[txIdx];
        txoFlags flags = txIdx == 0 ? tfCoinBase : 0;
        const auto& outs = tx.MsgTx()->TxOut;
        wire::OutPoint outpoint{tx.Hash(), 0};
        for (uint32_t i = 0; i < outs.size(); i++) {
            // The same test as when the outputs were added, so no spend is recorded for an entry
            // that was never made.
            if (txscript::IsUnspendable(outs[i].PkScript)) continue;
            outpoint.Index = i;
            // The entry rebuilt from the block lets a view that does not hold this output record
            // the spend all the same.
            if (auto err =
                    view.spendEntry(outpoint, entryFromTxOut(outs[i], block.Height(), flags))) {
                return err;
            }
        }
    }
    return {};
}

}  // namespace blockchain
