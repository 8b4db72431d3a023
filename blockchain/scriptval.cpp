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

// The records of the transaction and one item per input that spends a real output
// (a coinbase input spends none).
void addItems(const vornutil::Tx& tx, txValidateRecord& record,
              std::vector<txValidateItem>& items) {
    record.tx = &tx;
    const auto& ins = tx.MsgTx()->TxIn;
    uint32_t added = 0;
    for (size_t i = 0; i < ins.size(); i++) {
        if (ins[i].PreviousOutPoint.Index == wire::MaxPrevOutIndex) continue;
        items.push_back({static_cast<int>(i), &ins[i], &record});
        added++;
    }
    record.itemsLeft.store(added, std::memory_order_relaxed);
    record.hasItems = added > 0;
}

// Room for the entry of every input of the transactions, in order, and each
// record pointed at its own.
void placeEntries(std::vector<txValidateRecord>& records, std::vector<UtxoEntryRef>& entries) {
    size_t n = 0;
    for (const auto& r : records) n += r.tx->MsgTx()->TxIn.size();
    entries.assign(n, nullptr);
    UtxoEntryRef* at = entries.data();
    for (auto& r : records) {
        r.inputEntries = at;
        at += r.tx->MsgTx()->TxIn.size();
    }
}

// The entry every input of the transactions spends.
void takeEntries(const UtxoViewpoint& view, std::vector<txValidateRecord>& records,
                 std::vector<UtxoEntryRef>& entries) {
    placeEntries(records, entries);
    for (const auto& r : records) {
        const auto& ins = r.tx->MsgTx()->TxIn;
        for (size_t i = 0; i < ins.size(); i++)
            r.inputEntries[i] = view.LookupEntry(ins[i].PreviousOutPoint);
    }
}

// The records that have an item to check, each once.
std::vector<txValidateRecord*> usedRecords(const std::vector<txValidateItem>& items) {
    std::vector<txValidateRecord*> used;
    for (const auto& item : items) {
        if (used.empty() || used.back() != item.record) used.push_back(item.record);
    }
    return used;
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

    if (record.view) {
        for (size_t i = 0; i < msgTx.TxIn.size(); i++)
            record.inputEntries[i] = record.view->LookupEntry(msgTx.TxIn[i].PreviousOutPoint);
    }
    if (awaitEntry) {
        for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
            if (!record.inputEntries[i])
                (void)awaitEntry(msgTx.TxIn[i].PreviousOutPoint, record.inputEntries[i]);
        }
    }
    std::shared_ptr<txscript::TxSigHashes> own;  // held by this record alone
    if (hashCache) {
        // A transaction the pool accepted is found at once; one lookup either way.
        record.sigHashes = hashCache->GetSigHashes(hash);
        record.midStatesCached = record.sigHashes != nullptr;
        if (!record.sigHashes && txscript::HasFlag(flags, txscript::ScriptVerifyBip143SigHash)) {
            if (record.purgeWhenDone) {
                // Filed and purged again once the block passed: kept here instead,
                // and filed only should it fail.
                own = txscript::NewTxSigHashes(msgTx);
                record.sigHashes = own;
                record.fileOnFailure = true;
            } else {
                record.sigHashes = hashCache->AddSigHashes(msgTx, hash);
            }
        }
    } else {
        own = txscript::NewTxSigHashes(msgTx);
        record.sigHashes = own;
    }

    // Filled once here and read by every input's engine: filling it per input
    // would hash every spent output once per input.
    auto spent = txscript::NewUtxoCache();
    for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
        const wire::OutPoint& prev = msgTx.TxIn[i].PreviousOutPoint;
        const UtxoEntry* entry = record.inputEntries[i].get();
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
        const UtxoEntry* entry = record.inputEntries[i].get();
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
            // Completed in a copy when shared through the cache.
            if (!own) own = std::make_shared<txscript::TxSigHashes>(*record.sigHashes);
            own->AddTxSigHashUtxoFromUtxoCache(msgTx, spent.get());
            record.sigHashes = std::move(own);
        }
    }
    record.spentOutputs = std::move(spent);
    return {};
}

base::Error txValidator::validateItem(const txValidateItem& item) {
    txValidateRecord& record = *item.record;
    const vornutil::Tx& tx = *record.tx;
    const wire::OutPoint& prev = item.txIn->PreviousOutPoint;
    const UtxoEntry* entry = record.inputEntries[item.txInIndex].get();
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

// The record's last item passed: its mid-states leave the hash cache (put back
// should the run fail) and what it holds is freed here, in parallel, rather than
// on the caller after the join. Every other item of it has finished by now.
void txValidator::itemDone(txValidateRecord& record, bool passed) {
    if (!passed || record.itemsLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (record.purgeWhenDone && hashCache) hashCache->PurgeSigHashes(record.tx->Hash());
    record.sigHashes.reset();
    record.spentOutputs.reset();
    const size_t n = record.tx->MsgTx()->TxIn.size();
    for (size_t i = 0; i < n; i++) record.inputEntries[i].reset();
}

// One run: the records first, then the items, so that a failure of any record
// comes before a failure of any item, as if the records were all completed before
// the first script ran. An item taken while its record is still being completed
// waits for it; records are handed out first, so that is brief.
base::Error txValidator::runIndex(size_t i, const std::vector<txValidateRecord*>& used,
                                  const std::vector<txValidateItem>& items) {
    if (i < used.size()) {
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
    const txValidateItem& item = items[i - used.size()];
    std::atomic<uint32_t>& state = item.record->state;
    uint32_t s;
    while ((s = state.load(std::memory_order_acquire)) == recordPending) {
        state.wait(recordPending, std::memory_order_acquire);
    }
    // A failed record's own failure comes first; its items need not run.
    if (s == recordFailed) return {};
    auto err = validateItem(item);
    itemDone(*item.record, !err);
    return err;
}

base::Error txValidator::Validate(std::vector<txValidateRecord>& records,
                                  const std::vector<txValidateItem>& items) {
    (void)records;
    if (items.empty()) return {};
    const auto used = usedRecords(items);
    // No more tasks than items: a transaction of one input runs on the caller alone.
    parallelRun run(pool, used.size() + items.size(), items.size(),
                    [&](size_t i) { return runIndex(i, used, items); });
    run.Start(true);
    return run.Finish();
}

parallelRun::parallelRun(base::WorkerPool& pool, size_t n, size_t maxTasks,
                         std::function<base::Error(size_t)> fn)
    : pool(pool),
      n(n),
      tasks(std::min({n, maxTasks, pool.Size()})),
      fn(std::move(fn)),
      stop(n),
      batch(pool) {}

parallelRun::~parallelRun() {
    if (finished) return;
    Cancel();
    // The batch's destructor waits for the tasks.
}

void parallelRun::Cancel() { next.store(n, std::memory_order_relaxed); }

namespace {

// Helpers of every run that yields, submitted and not yet running. A helper steps
// back only behind work that does not yield itself: two yielding runs stepping
// back behind each other's helpers would only keep resubmitting them.
std::atomic<size_t> yieldingHelpersWaiting{0};

}  // namespace

void parallelRun::Start(bool callerJoinsNow) {
    size_t helpers = tasks <= 1 ? 0 : (callerJoinsNow ? tasks - 1 : tasks);
    if (yields) yieldingHelpersWaiting.fetch_add(helpers, std::memory_order_relaxed);
    // A caller with other work first hands off, so that it goes on at once; one
    // that joins at once gains nothing from the extra hop.
    if (callerJoinsNow) {
        batch.SubmitCopies(helpers, [this] { work(true); });
    } else {
        batch.HandOffCopies(helpers, [this] { work(true); });
    }
}

void parallelRun::work(bool helper) {
    const bool mayYield = helper && yields;
    if (mayYield) yieldingHelpersWaiting.fetch_sub(1, std::memory_order_relaxed);
    for (;;) {
        // Tasks queued beyond the yielding runs' own waiting helpers belong to other
        // work: this helper goes back behind them.
        if (mayYield && next.load(std::memory_order_relaxed) < n &&
            pool.Unclaimed() > yieldingHelpersWaiting.load(std::memory_order_relaxed)) {
            yieldingHelpersWaiting.fetch_add(1, std::memory_order_relaxed);
            batch.Submit([this] { work(true); });
            return;
        }
        if (stopWhen && stopWhen->load(std::memory_order_relaxed)) {
            Cancel();
            return;
        }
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
}

base::Error parallelRun::Finish() {
    work(false);
    batch.Wait();
    finished = true;
    std::lock_guard lk(mu);
    return std::move(first);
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
    std::vector<UtxoEntryRef> entries;
    takeEntries(view, records, entries);
    txValidator validator(flags, sigCache, hashCache, 0, upgrade9ForkHeight, pool);
    if (auto err = validator.Validate(records, items)) return base::Fail(err);
    return records[0].txSigChecks.load();
}

blockScriptCheck::blockScriptCheck(const vornutil::Block& block, txscript::ScriptFlags flags,
                                   txscript::SigCache* sigCache, txscript::HashCache* hashCache,
                                   uint32_t maxSigChecks, int32_t upgrade9ForkHeight,
                                   base::WorkerPool& pool)
    : block(block),
      hashCache(hashCache),
      records(block.Transactions().size()),
      validator(flags, sigCache, hashCache, maxSigChecks, upgrade9ForkHeight, pool) {}

void blockScriptCheck::Start(const UtxoViewpoint& view, bool callerJoinsNow) {
    start = std::chrono::steady_clock::now();
    const auto& txs = block.Transactions();
    size_t numInputs = 0;
    for (const auto& tx : txs) numInputs += tx->MsgTx()->TxIn.size();
    items.reserve(numInputs);
    for (size_t i = 0; i < txs.size(); i++) addItems(*txs[i], records[i], items);
    if (!txs.empty()) {
        if ((early = checkCoinbaseTokens(*txs[0], validator.flags))) return;
    }
    if (items.empty()) return;
    if (viewStays) {
        placeEntries(records, entries);
        for (auto& r : records) r.view = &view;
    } else {
        takeEntries(view, records, entries);
    }
    if (hashCache) {
        for (auto& r : records) r.purgeWhenDone = true;
    }
    used = usedRecords(items);
    run = std::make_unique<parallelRun>(
        validator.pool, used.size() + items.size(), items.size(),
        [this](size_t i) { return validator.runIndex(i, used, items); });
    if (yields) run->YieldToOtherWork();
    run->StopWhen(stopWhen);
    run->Start(callerJoinsNow);
}

blockScriptCheck::~blockScriptCheck() {
    if (passed || !run) return;
    run.reset();
    keepMidStates();
}

// The mid-states of a block that did not pass stay, as if each checked
// transaction had filed them: those its passing transactions took out go back,
// and those kept aside are filed. Runs once no task is left.
void blockScriptCheck::keepMidStates() {
    if (!hashCache) return;
    for (auto& r : records) {
        bool purged = r.midStatesCached && r.itemsLeft.load(std::memory_order_relaxed) == 0;
        if (purged || r.fileOnFailure) {
            hashCache->AddSigHashes(*r.tx->MsgTx(), r.tx->Hash());
            r.midStatesCached = r.fileOnFailure = false;  // once
        }
    }
}

base::Error blockScriptCheck::Finish() {
    if (early) return early;
    if (run) {
        if (auto err = run->Finish()) {
            keepMidStates();
            return err;
        }
    }
    passed = true;
    if (log().Level() <= vornlog::LevelTrace)
        log().Tracef("block {} took {} to verify", block.Hash(),
                     base::FormatDuration(std::chrono::steady_clock::now() - start));
    if (hashCache) {
        // Each checked transaction's last input took its mid-states out already.
        for (const auto& r : records) {
            if (!r.hasItems) hashCache->PurgeSigHashes(r.tx->Hash());
        }
    }
    return {};
}

base::Error checkBlockScripts(const vornutil::Block& block, const UtxoViewpoint& view,
                              txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                              txscript::HashCache* hashCache, uint32_t maxSigChecks,
                              int32_t upgrade9ForkHeight, base::WorkerPool& pool) {
    blockScriptCheck check(block, flags, sigCache, hashCache, maxSigChecks, upgrade9ForkHeight,
                           pool);
    check.ViewStaysUntilFinish();
    check.Start(view, true);
    return check.Finish();
}

base::Error checkBlockScriptsYielding(const vornutil::Block& block, const UtxoViewpoint& view,
                                      txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                                      int32_t upgrade9ForkHeight, base::WorkerPool& pool) {
    blockScriptCheck check(block, flags, sigCache, nullptr, 0, upgrade9ForkHeight, pool);
    check.ViewStaysUntilFinish();
    check.YieldToOtherWork();
    check.StopWhen(&block.Taken());
    check.Start(view, true);
    return check.Finish();
}

}  // namespace blockchain
