// Script validation of one transaction or of all transactions of a block on the
// shared worker pool, with the signature-check limits, the refusal of token outputs
// made before the token rules, and the token validity rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/workerpool.h"
#include "blockchain/utxoviewpoint.h"
#include "txscript/scriptflags.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/tokendata.h"

namespace blockchain {

// What every input of one transaction shares: its completed mid-states, the outputs
// its inputs spend (by input index) and its signature-check count.
struct txValidateRecord {
    const vornutil::Tx* tx = nullptr;
    // The entry each input spends, by input index (none where the view had none),
    // taken from the view before the run (or by the record's own task when the
    // view stays unchanged until the run ends).
    UtxoEntryRef* inputEntries = nullptr;
    const UtxoViewpoint* view = nullptr;  // set when the record takes its entries
    // None when neither a cache nor the fork-id digest is in play; the engine then
    // uses the legacy digest or computes what it needs itself.
    std::shared_ptr<const txscript::TxSigHashes> sigHashes;
    std::shared_ptr<txscript::UtxoCache> spentOutputs;
    std::atomic<uint32_t> txSigChecks{0};
    // recordPending until completed, then recordReady or recordFailed.
    std::atomic<uint32_t> state{0};
    // Items not yet finished; the last one frees what the record holds, on its
    // worker rather than on the caller once the whole run has joined.
    std::atomic<uint32_t> itemsLeft{0};
    bool hasItems = false;
    // Whether the record's mid-states were in the hash cache when it was completed
    // (so that a failed run leaves them there).
    bool midStatesCached = false;
    // Mid-states computed for this record alone, to be filed should the run fail.
    bool fileOnFailure = false;
    // A block's record: its mid-states leave the hash cache once every item of it
    // passed, and are not filed there meanwhile.
    bool purgeWhenDone = false;
};

inline constexpr uint32_t recordPending = 0;
inline constexpr uint32_t recordReady = 1;
inline constexpr uint32_t recordFailed = 2;

// One input to check.
struct txValidateItem {
    int txInIndex = 0;
    const wire::TxIn* txIn = nullptr;
    txValidateRecord* record = nullptr;
};

// One validation run over the entries its records hold.
class txValidator {
  public:
    txValidator(txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                txscript::HashCache* hashCache, uint32_t maxSigChecks, int32_t upgrade9ForkHeight,
                base::WorkerPool& pool)
        : flags(flags),
          sigCache(sigCache),
          hashCache(hashCache),
          maxSigChecks(maxSigChecks),
          upgrade9ForkHeight(upgrade9ForkHeight),
          pool(pool) {}

    // Completes each record (mid-states, spent outputs, the token rules) and runs
    // every item's scripts, all spread over the pool in one run. Returns the
    // failure of the first record that fails, else of the first item that fails
    // (in the order given), or none; no task outlives the call.
    base::Error Validate(std::vector<txValidateRecord>& records,
                         const std::vector<txValidateItem>& items);

    const txscript::ScriptFlags flags;
    txscript::SigCache* const sigCache;
    txscript::HashCache* const hashCache;
    std::atomic<uint32_t> sigChecks{0};  // the block's so far
    const uint32_t maxSigChecks;         // 0: no block limit
    const int32_t upgrade9ForkHeight;
    base::WorkerPool& pool;
    // Set before the run: asked for the entry of an input the view lacked, it
    // returns false when it has none to give, else waits until it can.
    std::function<bool(const wire::OutPoint&, UtxoEntryRef&)> awaitEntry;

    // The task of index i of a run over the records used and then the items.
    base::Error runIndex(size_t i, const std::vector<txValidateRecord*>& used,
                         const std::vector<txValidateItem>& items);

  private:
    base::Error prepareRecord(txValidateRecord& record);
    base::Error validateItem(const txValidateItem& item);
    void itemDone(txValidateRecord& record, bool passed);
};

// Runs fn(0) .. fn(n - 1) on the caller and up to maxTasks - 1 pool tasks, each
// taking the next index until none is left. After a failure no further index is
// handed out and the failure of the lowest index wins, as if they ran in order.
class parallelRun {
  public:
    parallelRun(base::WorkerPool& pool, size_t n, size_t maxTasks,
                std::function<base::Error(size_t)> fn);
    // Cancels and waits for the tasks.
    ~parallelRun();
    parallelRun(const parallelRun&) = delete;
    parallelRun& operator=(const parallelRun&) = delete;

    // Hands tasks to the pool: one fewer than it may run when the caller joins at
    // once, all of them when the caller has other work first.
    void Start(bool callerJoinsNow);
    // Runs indices on the caller until none is left, then waits for the tasks.
    base::Error Finish();
    // Hands out no further index; the result no longer counts.
    void Cancel();
    // Before Start: the pool's tasks step back behind other work waiting on the
    // pool that does not step back itself, and come back after it; the caller's
    // own share never does.
    void YieldToOtherWork() { yields = true; }
    // Before Start: once *flag is set no further index is handed out and the
    // result no longer counts, as after Cancel.
    void StopWhen(const std::atomic<bool>* flag) { stopWhen = flag; }

  private:
    void work(bool helper);

    base::WorkerPool& pool;
    const size_t n;
    const size_t tasks;
    const std::function<base::Error(size_t)> fn;
    std::atomic<size_t> next{0};
    std::atomic<size_t> stop;  // the lowest failed index so far
    bool yields = false;
    const std::atomic<bool>* stopWhen = nullptr;
    std::mutex mu;
    base::Error first;
    base::Batch batch;
    bool finished = false;
};

// The scripts of a block checked on the pool while the caller goes on with other
// checks: Start takes the spent entries from the view and hands the work out;
// Finish joins it and returns what checkBlockScripts returns. The view may change
// after Start; the entries it held then must not.
class blockScriptCheck {
  public:
    blockScriptCheck(const vornutil::Block& block, txscript::ScriptFlags flags,
                     txscript::SigCache* sigCache, txscript::HashCache* hashCache,
                     uint32_t maxSigChecks, int32_t upgrade9ForkHeight,
                     base::WorkerPool& pool = base::WorkerPool::Shared());
    // Cancels what is left and waits for it; without a passing Finish the
    // mid-states stay in the hash cache, as after a failure.
    ~blockScriptCheck();

    void Start(const UtxoViewpoint& view, bool callerJoinsNow = false);
    base::Error Finish();

    // The view stays as it is until Finish returns, so each record takes its
    // entries on its own task instead of the caller taking them all first.
    void ViewStaysUntilFinish() { viewStays = true; }
    // Before Start: an input whose entry the view lacks takes it from await, on the
    // task that completes its transaction's record (see txValidator::awaitEntry).
    void AwaitEntries(std::function<bool(const wire::OutPoint&, UtxoEntryRef&)> await) {
        validator.awaitEntry = std::move(await);
    }
    // Work that is only a help: see parallelRun::YieldToOtherWork.
    void YieldToOtherWork() { yields = true; }
    // See parallelRun::StopWhen: a stopped check's result means nothing.
    void StopWhen(const std::atomic<bool>* flag) { stopWhen = flag; }

  private:
    void keepMidStates();

    const vornutil::Block& block;
    txscript::HashCache* const hashCache;
    bool viewStays = false;
    bool yields = false;
    const std::atomic<bool>* stopWhen = nullptr;
    std::vector<UtxoEntryRef> entries;
    std::vector<txValidateRecord> records;
    std::vector<txValidateItem> items;
    std::vector<txValidateRecord*> used;
    txValidator validator;
    base::Error early;  // the coinbase's own token failure
    std::unique_ptr<parallelRun> run;
    std::chrono::steady_clock::time_point start;
    bool passed = false;
};

// True for an output carrying token data (or a script field starting with the
// token prefix) that was created below the upgrade-9 height.
bool IsPATFO(const wire::TokenData& tokenData, base::ByteSpan pkScript, int32_t utxoHeight,
             int32_t upgrade9ForkHeight);

// Runs the scripts of every input of tx against the view and returns the
// transaction's signature checks. No block limit applies.
base::Result<uint32_t> ValidateTransactionScripts(
    const vornutil::Tx& tx, const UtxoViewpoint& view, txscript::ScriptFlags flags,
    txscript::SigCache* sigCache, txscript::HashCache* hashCache, int32_t upgrade9ForkHeight,
    base::WorkerPool& pool = base::WorkerPool::Shared());

// Runs the scripts of every input of the block (the coinbase has none) with the
// block's signature-check limit (0: none). On success the transactions' mid-states
// leave the hash cache; after a failure they stay.
base::Error checkBlockScripts(const vornutil::Block& block, const UtxoViewpoint& view,
                              txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                              txscript::HashCache* hashCache, uint32_t maxSigChecks,
                              int32_t upgrade9ForkHeight,
                              base::WorkerPool& pool = base::WorkerPool::Shared());

// checkBlockScripts for a check that is only a help (the scripts of a block ahead of
// its turn): its pool tasks step back behind any other work waiting on the pool,
// and it stops once the block is taken for processing (its result then means
// nothing; what it verified is in the signature cache).
base::Error checkBlockScriptsYielding(const vornutil::Block& block, const UtxoViewpoint& view,
                                      txscript::ScriptFlags flags, txscript::SigCache* sigCache,
                                      int32_t upgrade9ForkHeight,
                                      base::WorkerPool& pool = base::WorkerPool::Shared());

}  // namespace blockchain
