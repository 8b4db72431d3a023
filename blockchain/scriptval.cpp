#include "blockchain/scriptval.h"

#include <chrono>
#include <mutex>

#include "base/bytes.h"
#include "base/textfmt.h"
#include "blockchain/error.h"
#include "blockchain/log.h"
#include "blockchain/validate.h"
#include "txscript/engine.h"
#include "txscript/opcode.h"
#include "wire/tokenvalidity.h"

namespace blockchain {

namespace {

base::Error missingOutput(const wire::OutPoint& prev, const vornutil::Tx& tx, int index) {
    return ruleErrorf(ErrMissingTxOut,
                      "unable to find unspent output {} referenced from transaction {}:{}",
                      prev.String(), tx.Hash(), index);
}

// Runs fn(0) .. fn(n - 1) on up to maxTasks tasks (and one per worker), each task
// taking the next index until none is left. After a failure no further index is
// handed out and the failure of the lowest index wins: every lower index was handed
// out before it and still runs to its end, so the result is the one of running
// them in order.
base::Error runParallel(base::WorkerPool& pool, size_t n, size_t maxTasks,
                        const std::function<base::Error(size_t)>& fn) {
    if (n == 0) return {};
    size_t tasks = std::min({n, maxTasks, pool.Size()});
    if (tasks <= 1) {
        for (size_t i = 0; i < n; i++) {
            if (auto err = fn(i)) return err;
        }
        return {};
    }
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop{n};  // the lowest failed index so far
    std::mutex mu;
    base::Error first;
    auto work = [&] {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n || i > stop.load(std::memory_order_relaxed)) return;
            if (auto err = fn(i)) {
                std::lock_guard lk(mu);
                if (i < stop.load(std::memory_order_relaxed)) {
                    first = std::move(err);
                    stop.store(i, std::memory_order_relaxed);
                }
                return;
            }
        }
    };
    base::Batch batch(pool);
    for (size_t t = 0; t < tasks; t++) batch.Submit(work);
    batch.Wait();
    return first;
}

// The records of the transaction and one item per input that spends a real output
// (a coinbase input spends none).
void addItems(const vornutil::Tx& tx, txValidateRecord& record,
              std::vector<txValidateItem>& items) {
    record.tx = &tx;
    const auto& ins = tx.MsgTx()->TxIn;
    for (size_t i = 0; i < ins.size(); i++) {
        if (ins[i].PreviousOutPoint.Index == wire::MaxPrevOutIndex) continue;
        items.push_back({static_cast<int>(i), &ins[i], &record});
    }
}

// A coinbase spends no tokens and can be no genesis, so under the token rules any
// token output of it is unbacked, and a field that begins with the prefix byte but
// holds no valid prefix is malformed, as for any other transaction.
base::Error checkCoinbaseTokens(const vornutil::Tx& tx, txscript::ScriptFlags flags) {
    if (!txscript::HasFlag(flags, txscript::ScriptAllowCashTokens) || !IsCoinBase(tx)) return {};
    const auto& outs = tx.MsgTx()->TxOut;
    for (size_t i = 0; i < outs.size(); i++) {
        if (!outs[i].TokenData.IsEmpty()) {
            return ruleError(ErrCashTokensValidation,
                             "RunCashTokensValidityAlgorithm: ErrCashTokensValidation");
        }
        const auto& script = outs[i].PkScript;
        if (!script.empty() && script[0] == txscript::SPECIAL_TOKEN_PREFIX) {
            return ruleErrorf(ErrCashTokensValidation,
                              "RunCashTokensValidityAlgorithm: ErrCashTokensValidation: output {} "
                              "has a malformed token prefix",
                              i);
        }
    }
    return {};
}

}  // namespace

bool IsPATFO(const wire::TokenData& tokenData, base::ByteSpan pkScript, int32_t utxoHeight,
             int32_t upgrade9ForkHeight) {
    bool tokenish = !tokenData.IsEmpty() ||
                    (!pkScript.empty() && pkScript[0] == txscript::SPECIAL_TOKEN_PREFIX);
    return tokenish && utxoHeight < upgrade9ForkHeight;
}

base::Error txValidator::prepareRecord(txValidateRecord& record) {
    const vornutil::Tx& tx = *record.tx;
    const wire::MsgTx& msgTx = *tx.MsgTx();
    const chainhash::Hash& hash = tx.Hash();

    if (hashCache) {
        if (txscript::HasFlag(flags, txscript::ScriptVerifyBip143SigHash) &&
            !hashCache->ContainsHashes(hash)) {
            hashCache->AddSigHashes(msgTx);
        }
        record.sigHashes = hashCache->GetSigHashes(hash);
    } else {
        record.sigHashes = txscript::NewTxSigHashes(msgTx);
    }

    // Filled once here and read by every input's engine: filling it per input
    // would hash every spent output once per input.
    auto spent = txscript::NewUtxoCache();
    for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
        const wire::OutPoint& prev = msgTx.TxIn[i].PreviousOutPoint;
        const UtxoEntry* entry = utxoView.LookupEntry(prev).get();
        if (!entry) return missingOutput(prev, tx, static_cast<int>(i));
        wire::TxOut out;
        out.Value = entry->Amount();
        out.PkScript = entry->PkScript();
        out.TokenData = entry->TokenData();
        spent->AddEntry(static_cast<int>(i), out);
    }
    for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
        const wire::OutPoint& prev = msgTx.TxIn[i].PreviousOutPoint;
        if (prev.Index == wire::MaxPrevOutIndex) continue;
        const UtxoEntry* entry = utxoView.LookupEntry(prev).get();
        if (IsPATFO(entry->TokenData(), entry->PkScript(), entry->BlockHeight(),
                    upgrade9ForkHeight)) {
            return missingOutput(prev, tx, static_cast<int>(i));
        }
    }

    bool tokens = txscript::HasFlag(flags, txscript::ScriptAllowCashTokens);
    if (tokens) {
        // A rule error, so that a block breaking token conservation is marked failed
        // rather than validated again for every descendant.
        if (auto err = wire::RunCashTokensValidityAlgorithm(*spent, msgTx)) {
            return ruleError(ErrCashTokensValidation, err.Message());
        }
        if (record.sigHashes) {
            auto completed = std::make_shared<txscript::TxSigHashes>(*record.sigHashes);
            completed->AddTxSigHashUtxoFromUtxoCache(msgTx, spent.get());
            record.sigHashes = std::move(completed);
        }
    }
    record.spentOutputs = std::move(spent);
    return {};
}

base::Error txValidator::validateItem(const txValidateItem& item) {
    txValidateRecord& record = *item.record;
    const vornutil::Tx& tx = *record.tx;
    const wire::OutPoint& prev = item.txIn->PreviousOutPoint;
    const UtxoEntry* entry = utxoView.LookupEntry(prev).get();
    if (!entry) return missingOutput(prev, tx, item.txInIndex);

    // Before the token rules a prefix is no prefix: the script is the whole field.
    bool wholeField =
        entry->HasTokenData() && !txscript::HasFlag(flags, txscript::ScriptAllowCashTokens);
    wire::Script field;
    if (wholeField) {
        base::Bytes whole = entry->TokenData().TokenDataBuffer();
        whole.insert(whole.end(), entry->PkScript().begin(), entry->PkScript().end());
        field = wire::Script(whole);
    }
    const wire::Script& pkScript = wholeField ? field : entry->PkScript();
    auto describe = [&](const char* what, const base::Error& err) {
        return fmt::format(
            "failed to {} input {}:{} which references output {} - {} (input script bytes {}, "
            "prev output script bytes {})",
            what, tx.Hash(), item.txInIndex, prev.String(), err.Message(),
            base::HexEncode(item.txIn->SignatureScript), base::HexEncode(pkScript));
    };
    auto vm =
        txscript::NewEngine(pkScript, *tx.MsgTx(), item.txInIndex, flags, sigCache,
                            record.sigHashes.get(), record.spentOutputs.get(), entry->Amount());
    if (!vm) return ruleError(ErrScriptMalformed, describe("parse", vm.error()));
    if (auto err = (*vm)->Execute())
        return ruleError(ErrScriptValidation, describe("validate", err));

    uint32_t n = static_cast<uint32_t>((*vm)->SigChecks());
    bool report = txscript::HasFlag(flags, txscript::ScriptReportSigChecks);
    uint32_t txTotal = record.txSigChecks.fetch_add(n) + n;
    if (report && txTotal > MaxTransactionSigChecks) {
        return ruleErrorf(ErrTxTooManySigChecks, "transaction {} too many sig checks", tx.Hash());
    }
    if (maxSigChecks > 0 && report) {
        uint32_t blockTotal = sigChecks.fetch_add(n) + n;
        if (blockTotal > maxSigChecks) {
            return ruleError(ErrTooManySigChecks, "block too many sig checks");
        }
    }
    return {};
}

base::Error txValidator::Validate(std::vector<txValidateRecord>& records,
                                  const std::vector<txValidateItem>& items) {
    if (items.empty()) return {};
    // Only transactions with an input to check are completed.
    std::vector<txValidateRecord*> used;
    used.reserve(records.size());
    for (const auto& item : items) {
        if (used.empty() || used.back() != item.record) used.push_back(item.record);
    }
    // One run: the records first, then the items, so that a failure of any record
    // comes before a failure of any item, as if the records were all completed
    // before the first script ran. An item taken while its record is still being
    // completed waits for it; records are handed out first, so that is brief.
    const size_t numRecords = used.size();
    // No more tasks than items: a transaction of one input runs on the caller alone.
    return runParallel(pool, numRecords + items.size(), items.size(), [&](size_t i) -> base::Error {
        if (i < numRecords) {
            txValidateRecord& record = *used[i];
            struct publish {
                std::atomic<uint32_t>& state;
                uint32_t value = recordFailed;
                ~publish() {
                    state.store(value, std::memory_order_release);
                    state.notify_all();
                }
            } done{record.state};
            auto err = prepareRecord(record);
            if (!err) done.value = recordReady;
            return err;
        }
        const txValidateItem& item = items[i - numRecords];
        std::atomic<uint32_t>& state = item.record->state;
        uint32_t s;
        while ((s = state.load(std::memory_order_acquire)) == recordPending) {
            state.wait(recordPending, std::memory_order_acquire);
        }
        // A failed record's own failure comes first; its items need not run.
        if (s == recordFailed) return {};
        return validateItem(item);
    });
}

base::Result<uint32_t> ValidateTransactionScripts(const vornutil::Tx& tx, const UtxoViewpoint& view,
                                                  txscript::ScriptFlags flags,
                                                  txscript::SigCache* sigCache,
                                                  txscript::HashCache* hashCache,
                                                  int32_t upgrade9ForkHeight,
                                                  base::WorkerPool& pool) {
    if (auto err = checkCoinbaseTokens(tx, flags)) return base::Fail(err);
    std::vector<txValidateRecord> records(1);
    std::vector<txValidateItem> items;
    addItems(tx, records[0], items);
    txValidator validator(view, flags, sigCache, hashCache, 0, upgrade9ForkHeight, pool);
    if (auto err = validator.Validate(records, items)) return base::Fail(err);
    return records[0].txSigChecks.load();
}

base::Error checkBlockScripts(const vornutil::Block& block, const UtxoViewpoint& view,
                              txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                              txscript::HashCache* hashCache, uint32_t maxSigChecks,
                              int32_t upgrade9ForkHeight, base::WorkerPool& pool) {
    auto start = std::chrono::steady_clock::now();
    const auto& txs = block.Transactions();
    size_t numInputs = 0;
    for (const auto& tx : txs) numInputs += tx->MsgTx()->TxIn.size();

    std::vector<txValidateRecord> records(txs.size());
    std::vector<txValidateItem> items;
    items.reserve(numInputs);
    for (size_t i = 0; i < txs.size(); i++) addItems(*txs[i], records[i], items);
    if (!txs.empty()) {
        if (auto err = checkCoinbaseTokens(*txs[0], flags)) return err;
    }

    txValidator validator(view, flags, sigCache, hashCache, maxSigChecks, upgrade9ForkHeight, pool);
    if (auto err = validator.Validate(records, items)) return err;

    log().Tracef("block {} took {} to verify", block.Hash(),
                 base::FormatDuration(std::chrono::steady_clock::now() - start));
    if (hashCache) {
        for (const auto& tx : txs) hashCache->PurgeSigHashes(tx->Hash());
    }
    return {};
}

}  // namespace blockchain
