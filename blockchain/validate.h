// The consensus checks of blocks and transactions: those that need nothing but the
// block or transaction itself, the amounts and lock times checked against the spent
// outputs, and the subsidy. The checks that need the chain's position are methods of
// BlockChain (checkBlockContext, checkConnectBlock and their exported forms).
//
// Every failure is a RuleError whose text is the one the node and its peers expect
// to see; the order of the checks decides which failure a bad block reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "blockchain/chain.h"
#include "blockchain/difficulty.h"
#include "blockchain/mediantime.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/params.h"
#include "txscript/scriptflags.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"
#include "wire/blockheader.h"

namespace blockchain {

// How far a block's timestamp may lie ahead of the adjusted time.
inline constexpr int64_t MaxTimeOffsetSeconds = 2 * 60 * 60;
inline constexpr int MaxTransactionSize = 1000000;
// Smallest transaction once the magnetic-anomaly rules apply, then once the
// upgrade-9 rules apply.
inline constexpr int MagneticAnomalyMinTransactionSize = 100;
inline constexpr int MinTransactionSize = 65;
inline constexpr int MinCoinbaseScriptLen = 2;
inline constexpr int MaxCoinbaseScriptLen = 100;
// The block version from which the coinbase starts with the block height.
inline constexpr int32_t serializedHeightVersion = 2;
// 21 million coins: the bound of every output value and of every sum of them.
inline constexpr int64_t maxSatoshi = 2100000000000000;
// Lock times below this are heights, from it on Unix times.
inline constexpr uint32_t LockTimeThreshold = 500000000;
// Block-size bytes per allowed signature check.
inline constexpr uint64_t BlockMaxBytesMaxSigChecksRatio = 141;
inline constexpr uint32_t MaxTransactionSigChecks = 3000;

// The relative lock of a transaction: it may enter only a block whose past-median
// time is above Seconds and whose height is above BlockHeight (-1: no limit).
struct SequenceLock {
    int64_t Seconds = -1;
    int32_t BlockHeight = -1;
};

// The script flags of a block at height with the header's version and timestamp
// whose parent has the median time given; all but the sequence-lock flag, which
// depends on the deployment's state.
txscript::ScriptFlags blockScriptFlags(const chaincfg::Params& p, int32_t height, int32_t version,
                                       int64_t timestamp, std::chrono::sys_seconds medianTimePast);

// Context-free checks of a loose transaction; the flags are not read.
base::Error CheckTransactionSanity(const vornutil::Tx& tx, bool magneticAnomalyActive,
                                   bool upgrade9Active, txscript::ScriptFlags flags = 0);

// The target the bits stand for must be positive and within powLimit, and unless
// BFNoPoWCheck the block hash must not exceed it.
base::Error checkProofOfWork(const wire::BlockHeader& header, const cpp_int& powLimit,
                             BehaviorFlags flags);
base::Error checkBlockHeaderSanity(const wire::BlockHeader& header, const cpp_int& powLimit,
                                   const MedianTimeSource& timeSource, BehaviorFlags flags);
// Everything that needs only the block: header, coinbase placement, canonical
// order (BFMagneticAnomaly), each transaction, the merkle root, duplicates. A block
// of many transactions is checked as checkTemplateSanity checks it.
base::Error checkBlockSanity(const vornutil::Block& block, const cpp_int& powLimit,
                             const MedianTimeSource& timeSource, BehaviorFlags flags);
// checkBlockSanity's checks one after the other on the caller, the first failure
// returned.
base::Error checkBlockSanityInOrder(const vornutil::Block& block, const cpp_int& powLimit,
                                    const MedianTimeSource& timeSource, BehaviorFlags flags);
// checkBlockSanity's checks with the per-transaction ones and the merkle tree on the
// workers; whatever fails is named by checkBlockSanityInOrder, so the error is the
// one the serial check gives.
base::Error checkTemplateSanity(const vornutil::Block& block, const cpp_int& powLimit,
                                const MedianTimeSource& timeSource, BehaviorFlags flags);
// checkBlockSanity with only the two fork flags set as given.
base::Error CheckBlockSanity(const vornutil::Block& block, const cpp_int& powLimit,
                             const MedianTimeSource& timeSource, bool magneticAnomalyActive,
                             bool upgrade9Active);

// The height the coinbase's signature script starts with. The transaction must
// have an input.
base::Result<int32_t> ExtractCoinbaseHeight(const vornutil::Tx& coinbaseTx);
base::Error checkSerializedHeight(const vornutil::Tx& coinbaseTx, int32_t wantHeight);

// Whether the lock time lets the transaction into a block of that height and time.
bool IsFinalizedTransaction(const vornutil::Tx& tx, int32_t blockHeight,
                            std::chrono::sys_seconds blockTime);

// The block reward at a height, before fees.
int64_t CalcBlockSubsidy(int32_t height, const chaincfg::Params& params);

// True when the lock no longer holds a transaction out of a block at blockHeight
// whose parent has the given past-median time.
bool SequenceLockActive(const SequenceLock& lock, int32_t blockHeight,
                        std::chrono::sys_seconds medianTimePast);

// Checks a non-coinbase transaction's inputs against the view (only the view is
// read) for a block at txHeight and returns its fee; a coinbase pays no fee.
base::Result<int64_t> CheckTransactionInputs(const vornutil::Tx& tx, int32_t txHeight,
                                             const UtxoViewpoint& view,
                                             const chaincfg::Params& params);

// The two historic blocks that overwrote unspent outputs of an earlier coinbase.
bool isBIP0030Node(const blockNode& node);

// A point in time as the chain's messages print it: date, time of day, zone offset
// and zone name.
std::string formatTime(std::chrono::sys_seconds t);

}  // namespace blockchain
