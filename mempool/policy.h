// Relay policy of the memory pool: the defaults the node's options start from, the
// policy record, and the standardness rules a transaction must meet to be relayed
// and pooled beyond the consensus rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "txscript/standard.h"
#include "vornutil/amount.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace mempool {

// The default of the minimum relay fee, in satoshi per 1,000 bytes.
inline constexpr vornutil::Amount DefaultMinRelayTxFee{1000};

// The default size in bytes of a block template's high-priority area.
inline constexpr uint32_t DefaultBlockPrioritySize = 1'600'000;

// The rules that decide which transactions are relayed and pooled.
struct Policy {
    // Highest standard transaction version; versions 1 to this are standard.
    int32_t MaxTxVersion = 0;
    // Skip the priority test for low-fee transactions.
    bool DisableRelayPriority = false;
    // Skip the standardness tests.
    bool AcceptNonStd = false;
    // Thousands of bytes per minute of low-fee transactions the limiter admits.
    double FreeTxRelayLimit = 0;
    // Most orphans kept; 0 or less keeps none.
    int MaxOrphanTxs = 0;
    // Largest orphan, in serialized bytes.
    int MaxOrphanTxSize = 0;
    // Validate with the per-input signature-check limit.
    bool LimitSigChecks = false;
    // Fee per 1,000 bytes below which a transaction is low-fee; also the dust basis.
    vornutil::Amount MinRelayTxFee;
};

inline constexpr int maxStandardTxSize = 100'000;
inline constexpr int maxStandardSigScriptSize = 1'650;
inline constexpr int maxStandardMultiSigKeys = 3;
// The size assumed for the input that will later spend an output.
inline constexpr int64_t dustSpendSize = 148;
// 21,000,000 coins: the upper clamp of the minimum fee.
inline constexpr int64_t maxMoney = 21'000'000 * vornutil::SatoshiPerBitcoin;

// The tests below fail with a RuleError around a TxRuleError whose code is
// RejectNonstandard, except dust, which is RejectDust.

// The whole-transaction test: version, finality at the next block's height and the
// median time past, size, signature scripts, output scripts, dust and null data.
// Tokens and outputs paying to a 32-byte script hash pass only once upgrade 9 is
// active at the next block.
base::Error checkTransactionStandard(const vornutil::Tx& tx, int32_t height,
                                     std::chrono::system_clock::time_point medianTimePast,
                                     vornutil::Amount minRelayTxFee, int32_t maxTxVersion,
                                     bool upgrade9Active);

// The test of one locking script of the given class.
base::Error checkPkScriptStandard(base::ByteSpan pkScript, txscript::ScriptClass scriptClass);

// The locking script of the output that an outpoint names, as the caller's view of
// unspent outputs holds it. The span must stay valid for the call it is given to.
using spentScriptFunc = std::function<base::ByteSpan(const wire::OutPoint&)>;

// Every input must spend a locking script of a class that is standard at the next
// block (a 32-byte script hash only once upgrade 9 is active). spentScript must know
// every input's previous output.
base::Error checkInputsStandard(const vornutil::Tx& tx, const spentScriptFunc& spentScript,
                                bool upgrade9Active);

// An output is dust when spending it would cost more than a third of its value at
// the minimum relay fee. With a fee of 0 nothing is dust.
bool isDust(const wire::TxOut& txOut, vornutil::Amount minRelayTxFee);

// The least fee in satoshi for a transaction of serializedSize bytes: never 0 for a
// positive rate, clamped to maxMoney.
int64_t calcMinRequiredTxRelayFee(int64_t serializedSize, vornutil::Amount minRelayTxFee);

}  // namespace mempool
