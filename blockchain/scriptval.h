// Script validation of one transaction or of all transactions of a block on the
// shared worker pool, with the signature-check limits, the refusal of token outputs
// made before the token rules, and the token validity rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
    // None when neither a cache nor the fork-id digest is in play; the engine then
    // uses the legacy digest or computes what it needs itself.
    std::shared_ptr<const txscript::TxSigHashes> sigHashes;
    std::shared_ptr<txscript::UtxoCache> spentOutputs;
    std::atomic<uint32_t> txSigChecks{0};
    // recordPending until completed, then recordReady or recordFailed.
    std::atomic<uint32_t> state{0};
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

// One validation run over a view that stays unchanged while it runs.
class txValidator {
  public:
    txValidator(const UtxoViewpoint& view, txscript::ScriptFlags flags,
                txscript::SigCache* sigCache, txscript::HashCache* hashCache, uint32_t maxSigChecks,
                int32_t upgrade9ForkHeight, base::WorkerPool& pool)
        : utxoView(view),
          flags(flags),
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

    const UtxoViewpoint& utxoView;
    const txscript::ScriptFlags flags;
    txscript::SigCache* const sigCache;
    txscript::HashCache* const hashCache;
    std::atomic<uint32_t> sigChecks{0};  // the block's so far
    const uint32_t maxSigChecks;         // 0: no block limit
    const int32_t upgrade9ForkHeight;
    base::WorkerPool& pool;

  private:
    base::Error prepareRecord(txValidateRecord& record);
    base::Error validateItem(const txValidateItem& item);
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

}  // namespace blockchain
