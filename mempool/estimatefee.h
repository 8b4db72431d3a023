// The fee estimator: which fee rate gets a transaction confirmed within n blocks,
// learnt from the wait between a transaction's acceptance into the pool and the
// block that mines it. Its whole state can be saved and restored as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "mempool/mempool.h"
#include "vornutil/amount.h"
#include "vornutil/block.h"

namespace mempool {

inline constexpr int estimateFeeDepth = 25;
inline constexpr int32_t estimateFeeBinSize = 100;
inline constexpr int32_t estimateFeeMaxReplacements = 10;
inline constexpr uint32_t DefaultEstimateFeeMaxRollback = 2;
inline constexpr uint32_t DefaultEstimateFeeMinRegisteredBlocks = 3;
inline constexpr double bytePerKb = 1000;
inline constexpr uint32_t estimateFeeSaveVersion = 1;

// Whole coins per 1,000 bytes; -1 stands for no estimate.
class BchPerKilobyte {
  public:
    constexpr BchPerKilobyte() = default;
    constexpr BchPerKilobyte(double v) : v_(v) {}
    constexpr operator double() const { return v_; }

  private:
    double v_ = 0;
};

// Satoshi per byte of serialized transaction; -1 stands for no estimate.
class SatoshiPerByte {
  public:
    constexpr SatoshiPerByte() = default;
    constexpr SatoshiPerByte(double v) : v_(v) {}
    constexpr operator double() const { return v_; }

    // -1 stays -1; otherwise (r × 1,000) × 0.00000001.
    BchPerKilobyte ToBchPerKb() const;
    // -1 stays -1; otherwise r × size truncated toward zero (saturating at the
    // 64-bit bounds, 0 for a rate that is not a number).
    vornutil::Amount Fee(uint32_t size) const;

  private:
    double v_ = 0;
};

// The saved state of an estimator.
using FeeEstimatorState = base::Bytes;

// Every operation takes the estimator's one lock for its whole run and never calls
// out while holding it, so the pool may call ObserveTransaction under its own lock.
class FeeEstimator {
  public:
    FeeEstimator(uint32_t maxRollback, uint32_t minRegisteredBlocks);
    FeeEstimator(const FeeEstimator&) = delete;
    FeeEstimator& operator=(const FeeEstimator&) = delete;

    // Starts tracking a transaction the pool accepted. Nothing is tracked before
    // the first block is registered, and a tracked hash is not replaced.
    void ObserveTransaction(const TxDesc& t);

    // Files the tracked transactions the block contains by how long they waited.
    // The block's height must follow the last registered one (any height for the
    // first block). A tracked transaction that was already mined fails the call
    // and leaves the estimator part-updated: its caller replaces it.
    base::Error RegisterBlock(const vornutil::Block& block);

    // Undoes the registration of the block and of every block registered after
    // it; only the last maxRollback blocks can be undone.
    base::Error Rollback(const chainhash::Hash& hash);

    // The fee rate that confirms within numBlocks (1 to 25) blocks.
    base::Result<BchPerKilobyte> EstimateFee(uint32_t numBlocks);

    // The height of the last registered block; UnminedHeight before the first.
    int32_t LastKnownHeight();

    // The whole state as bytes; it cannot fail.
    FeeEstimatorState Save();

    // Returns this estimator, in place and under its lock, to the state of a new
    // one with these settings, so that every holder sees the reset.
    void Reset(uint32_t maxRollback, uint32_t minRegisteredBlocks);

  private:
    friend base::Result<std::shared_ptr<FeeEstimator>> RestoreFeeEstimator(base::ByteSpan data);
    friend struct feeEstimatorAccess;

    struct observedTransaction {
        chainhash::Hash hash;
        SatoshiPerByte feeRate;
        int32_t observed = 0;
        int32_t mined = 0;
        // How many bins and undo records hold it; a mined record that none holds
        // is forgotten.
        uint32_t refs = 0;
    };
    // The undo record of one registered block: the transactions its registration
    // pushed out of full bins, in that order.
    struct registeredBlock {
        chainhash::Hash hash;
        std::vector<observedTransaction*> transactions;
    };
    using binList = std::vector<observedTransaction*>;

    void release(observedTransaction* o);
    void rollback();
    std::array<SatoshiPerByte, estimateFeeDepth> estimates() const;

    uint32_t maxRollback;
    int32_t binSize;
    int32_t maxReplacements;
    uint32_t minRegisteredBlocks;
    int32_t lastKnownHeight;
    uint32_t numBlocksRegistered = 0;

    std::mutex mtx;
    // Node-based, so the pointers the bins and undo records hold stay valid.
    std::unordered_map<chainhash::Hash, observedTransaction> observed;
    std::array<binList, estimateFeeDepth> bin;
    std::optional<std::array<SatoshiPerByte, estimateFeeDepth>> cached;
    std::deque<registeredBlock> dropped;
    std::mt19937_64 rng;
};

// A new estimator: bins of 100, at most 10 replacements per bin and block. The node
// uses (DefaultEstimateFeeMaxRollback, DefaultEstimateFeeMinRegisteredBlocks).
std::shared_ptr<FeeEstimator> NewFeeEstimator(uint32_t maxRollback, uint32_t minRegisteredBlocks);

// Rebuilds an estimator from a saved state. Counts are checked against the bytes
// left before anything is stored, and a state that a later RegisterBlock or
// Rollback could not work with is refused, so any string gives an estimator that
// works or an error. Bytes after the state are ignored.
base::Result<std::shared_ptr<FeeEstimator>> RestoreFeeEstimator(base::ByteSpan data);

}  // namespace mempool
