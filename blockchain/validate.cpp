/*
 * Decides whether transactions, headers and blocks keep the consensus rules, returning an error
 * for the first rule found broken and an empty error otherwise. A block enters at
 * checkBlockSanity; taken in order, it gets the header check with its proof of work, then the
 * rules on each transaction, the merkle root and the search for repeats. Those steps use just the
 * block, the limits and the time source. CheckTransactionInputs belongs after them, since it needs
 * a view already filled with the spent outputs and relies on the earlier value limits. The rest
 * are small calculations on heights, lock times and the subsidy.
 */
#include "blockchain/validate.h"

#include <ctime>
#include <unordered_set>

#include "blockchain/merkle.h"
#include "vornutil/amount.h"

namespace blockchain {

namespace {

// The text "2.1e+15" of the largest amount, as messages print it.
constexpr const char* maxSatoshiText = "2.1e+15";

// "%064x" of a big number: lower-case hexadecimal zero-padded to 64 places, the
// sign counted in the width.
std::string hex064(const cpp_int& n) {
    // Digits are taken from the magnitude and the sign is put back at the end. So 255 gives 62
    // zeros and "ff", while -255 gives "-", 61 zeros and "ff", both 64 characters long.
    std::string digits = (n < 0 ? cpp_int(-n) : n).str(0, std::ios_base::hex);
    // The cast to unsigned char is there because tolower is undefined for negative char values.
    for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string sign = n < 0 ? "-" : "";
    size_t width = 64 - sign.size();
    // A longer number is printed whole. The test also keeps the unsigned subtraction from wrapping
    // round.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return sign + digits;
}

// Outpoints of one transaction, checked for a repeat. Few inputs need no set.
bool hasDuplicateInputs(const wire::MsgTx& tx) {
    const auto& ins = tx.TxIn;
    // At most 16 * 15 / 2 = 120 comparisons, with no allocation and no hashing. An empty list
    // falls through the loop and has no repeat.
    if (ins.size() <= 16) {
        for (size_t i = 1; i < ins.size(); i++) {
            for (size_t j = 0; j < i; j++) {
                if (ins[i].PreviousOutPoint == ins[j].PreviousOutPoint) return true;
            }
        }
        return false;
    }
    std::unordered_set<wire::OutPoint, OutPointHasher> seen;
    seen.reserve(ins.size());
    for (const auto& in : ins) {
        // insert reports false in second when the outpoint is there already, so one call both
        // looks up and records.
        if (!seen.insert(in.PreviousOutPoint).second) return true;
    }
    return false;
}

}  // namespace

// Prints the time in the local zone of the machine, with offset and zone name, so the same block
// time can read differently on two hosts. localtime_r fills the caller's own struct, which lets
// several threads format at once.
std::string formatTime(std::chrono::sys_seconds t) {
    time_t secs = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[80];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buf, n);
}

// Applies the rules that need nothing but the transaction itself; whether its inputs exist and
// cover its outputs is for CheckTransactionInputs. The order of the tests decides which error a
// transaction with several faults gets.
base::Error CheckTransactionSanity(const vornutil::Tx& tx, bool magneticAnomalyActive,
                                   bool upgrade9Active, txscript::ScriptFlags) {
    const wire::MsgTx& msgTx = *tx.MsgTx();
    if (msgTx.TxIn.empty()) return ruleError(ErrNoTxInputs, "transaction has no inputs");
    if (msgTx.TxOut.empty()) return ruleError(ErrNoTxOutputs, "transaction has no outputs");

    int size = msgTx.SerializeSize();
    if (size > MaxTransactionSize) {
        return ruleErrorf(ErrTxTooBig, "serialized transaction is too big - got {}, max {}", size,
                          MaxTransactionSize);
    }
    // The newer rule wins when both flags are set. With neither set the minimum is 0 and the test
    // below cannot fail.
    int minSize = upgrade9Active          ? MinTransactionSize
                  : magneticAnomalyActive ? MagneticAnomalyMinTransactionSize
                                          : 0;
    if (size < minSize) {
        return ruleErrorf(ErrTxTooSmall, "serialized transaction is too small - got {}, min {}",
                          size, minSize);
    }

    int64_t total = 0;
    for (const auto& out : msgTx.TxOut) {
        int64_t v = out.Value;
        if (v < 0) {
            return ruleErrorf(ErrBadTxOutValue, "transaction output has negative value of {}", v);
        }
        if (v > maxSatoshi) {
            return ruleErrorf(ErrBadTxOutValue,
                              "transaction output value of {} is higher than max allowed value "
                              "of {}",
                              v, maxSatoshiText);
        }
        // Both are at most maxSatoshi here, so the sum cannot overflow; the wrap test
        // stays for the message it names.
        total += v;
        if (total < 0) {
            return ruleErrorf(ErrBadTxOutValue,
                              "total value of all transaction outputs exceeds max allowed value "
                              "of {}",
                              maxSatoshiText);
        }
        // Tested after each addition, not once at the end, which keeps the running total bounded.
        // Two outputs of 1.5e15 each pass their own limit, but the total of 3e15 is refused here.
        if (total > maxSatoshi) {
            return ruleErrorf(ErrBadTxOutValue,
                              "total value of all transaction outputs is {} which is higher than "
                              "max allowed value of {}",
                              total, maxSatoshiText);
        }
    }

    if (hasDuplicateInputs(msgTx)) {
        return ruleError(ErrDuplicateTxInputs, "transaction contains duplicate inputs");
    }

    // A coinbase must have the null outpoint that the loop below refuses, so this branch has to
    // return before that loop. TxIn[0] exists because IsCoinBaseTx requires exactly one input.
    if (IsCoinBaseTx(msgTx)) {
        size_t len = msgTx.TxIn[0].SignatureScript.size();
        // Both bounds are allowed lengths.
        if (len < MinCoinbaseScriptLen || len > MaxCoinbaseScriptLen) {
            return ruleErrorf(ErrBadCoinbaseScriptLen,
                              "coinbase transaction script length of {} is out of range (min: {}, "
                              "max: {})",
                              len, MinCoinbaseScriptLen, MaxCoinbaseScriptLen);
        }
        return {};
    }
    for (const auto& in : msgTx.TxIn) {
        const wire::OutPoint& prev = in.PreviousOutPoint;
        // Hash and index must both match: a zero hash with index 0 passes here. A transaction with
        // two inputs, one of them null, is not a coinbase and is caught by this test.
        if (prev.Index == wire::MaxPrevOutIndex && prev.Hash == chainhash::Hash{}) {
            return ruleError(ErrBadTxInput,
                             "transaction input refers to previous output that is null");
        }
    }
    return {};
}

// Checks that the target encoded in the header lies above zero and at most at powLimit, then that
// the block hash does not exceed it. The fast path can only accept; it never reports a failure, so
// messages are built in one place.
base::Error checkProofOfWork(const wire::BlockHeader& header, const cpp_int& powLimit,
                             BehaviorFlags flags) {
    // The common case without big integers; anything else, every failure included,
    // takes the full path below.
    if (auto target = CompactToUint256(header.Bits)) {
        // The limit is tested for a value before it is read. If it has none, or the target is
        // above it, control falls to the big-integer path.
        if (auto limit = BigToUint256(powLimit); limit && *target <= *limit) {
            // The flag waives the hash comparison alone. It is looked at after the range test,
            // here and below, so a target out of range fails with or without it.
            if (HasFlag(flags, BFNoPoWCheck)) return {};
            // A hash equal to the target is good enough. A higher one falls through and is
            // compared again below, where the error is made.
            if (HashToUint256(header.BlockHash()) <= *target) return {};
        }
    }
    cpp_int target = CompactToBig(header.Bits);
    // The compact form can encode a negative number as well as zero, and no hash could meet such a
    // target.
    if (target <= 0) {
        return ruleErrorf(ErrUnexpectedDifficulty, "block target difficulty of {} is too low",
                          hex064(target));
    }
    if (target > powLimit) {
        return ruleErrorf(ErrUnexpectedDifficulty,
                          "block target difficulty of {} is higher than max of {}", hex064(target),
                          hex064(powLimit));
    }
    if (HasFlag(flags, BFNoPoWCheck)) return {};
    cpp_int hashNum = HashToBig(header.BlockHash());
    if (hashNum > target) {
        return ruleErrorf(ErrHighHash, "block hash of {} is higher than expected max of {}",
                          hex064(hashNum), hex064(target));
    }
    return {};
}

// Checks what a header can show without its chain: proof of work first, then the timestamp against
// the adjusted time of the time source.
base::Error checkBlockHeaderSanity(const wire::BlockHeader& header, const cpp_int& powLimit,
                                   const MedianTimeSource& timeSource, BehaviorFlags flags) {
    if (auto err = checkProofOfWork(header, powLimit, flags)) return err;
    // Header times are whole seconds by type, so the precision rule cannot fail here.
    auto maxTime = timeSource.AdjustedTime() + std::chrono::seconds(MaxTimeOffsetSeconds);
    // A timestamp exactly at the limit still passes.
    if (header.Timestamp > maxTime) {
        return ruleErrorf(ErrTimeTooNew, "block timestamp of {} is too far in the future",
                          formatTime(header.Timestamp));
    }
    return {};
}

// Chooses between two ways of running the sanity checks by the number of transactions, the
// coinbase included: 255 are checked in order on this thread, 256 go to checkTemplateSanity.
base::Error checkBlockSanity(const vornutil::Block& block, const cpp_int& powLimit,
                             const MedianTimeSource& timeSource, BehaviorFlags flags) {
    // Below this the hand-over to the workers costs more than the checks.
    constexpr size_t onWorkersFrom = 256;
    if (block.MsgBlock()->Transactions.size() >= onWorkersFrom)
        return checkTemplateSanity(block, powLimit, timeSource, flags);
    return checkBlockSanityInOrder(block, powLimit, timeSource, flags);
}

// Runs the block checks one after another on the calling thread and stops at the first failure. A
// block with several faults is reported by the first in this order, so moving a step changes the
// error callers see.
base::Error checkBlockSanityInOrder(const vornutil::Block& block, const cpp_int& powLimit,
                                    const MedianTimeSource& timeSource, BehaviorFlags flags) {
    const wire::MsgBlock& msgBlock = *block.MsgBlock();
    const wire::BlockHeader& header = msgBlock.Header;
    if (auto err = checkBlockHeaderSanity(header, powLimit, timeSource, flags)) return err;

    // Has to come before txs[0] is read, and it also ensures that the merkle store below is built
    // from at least one transaction.
    if (msgBlock.Transactions.empty()) {
        return ruleError(ErrNoTransactions, "block does not contain any transactions");
    }
    const auto& txs = block.Transactions();
    if (!IsCoinBase(*txs[0])) {
        return ruleError(ErrFirstTxNotCoinbase, "first transaction in block is not a coinbase");
    }
    // Starts at 1 because index 0 has just been shown to be the coinbase.
    for (size_t i = 1; i < txs.size(); i++) {
        if (IsCoinBase(*txs[i])) {
            return ruleErrorf(ErrMultipleCoinbases, "block contains second coinbase at index {}",
                              i);
        }
    }

    bool magneticAnomaly = HasFlag(flags, BFMagneticAnomaly);
    bool upgrade9 = HasFlag(flags, BFUpgrade9);
    // The first pair compared is indexes 1 and 2. The order test for a transaction runs before its
    // own sanity check but after that of the transaction before it.
    for (size_t i = 0; i < txs.size(); i++) {
        // The coinbase takes no part in the canonical order.
        if (magneticAnomaly && i >= 2 && txs[i - 1]->Hash().Compare(txs[i]->Hash()) >= 0) {
            // Equal hashes fail as well, so under this rule two neighbouring copies of a
            // transaction are reported as an order error and never reach the duplicate search
            // below.
            return ruleError(ErrInvalidTxOrder, "transactions are not in lexicographical order");
        }
        if (auto err = CheckTransactionSanity(*txs[i], magneticAnomaly, upgrade9)) return err;
    }

    auto merkles = BuildMerkleTreeStore(txs);
    // The root is the last element of the store. A missing value counts as the all-zero hash, so
    // the comparison below is always defined.
    const chainhash::Hash calculated = merkles.back().value_or(chainhash::Hash{});
    if (header.MerkleRoot != calculated) {
        return ruleErrorf(ErrBadMerkleRoot,
                          "block merkle root is invalid - block header indicates {}, but "
                          "calculated value is {}",
                          header.MerkleRoot, calculated);
    }

    // A matching root does not prove that there are no repeats. A Bitcoin merkle tree pairs an odd
    // last hash with itself, so the lists a, b, c and a, b, c, c have the same root.
    std::unordered_set<chainhash::Hash, chainhash::Hasher> seen;
    seen.reserve(txs.size());
    for (const auto& tx : txs) {
        if (!seen.insert(tx->Hash()).second) {
            return ruleErrorf(ErrDuplicateTx, "block contains duplicate transaction {}",
                              tx->Hash());
        }
    }
    return {};
}

// Turns the two upgrade switches into behaviour flags. BFNoPoWCheck is never among them, so
// callers of this form always get the hash compared with the target.
base::Error CheckBlockSanity(const vornutil::Block& block, const cpp_int& powLimit,
                             const MedianTimeSource& timeSource, bool magneticAnomalyActive,
                             bool upgrade9Active) {
    BehaviorFlags flags = BFNone;
    if (magneticAnomalyActive) flags |= BFMagneticAnomaly;
    if (upgrade9Active) flags |= BFUpgrade9;
    return checkBlockSanity(block, powLimit, timeSource, flags);
}

// Reads the height from the first push of the coinbase script, which is a zero byte, a
// small-number opcode or a length byte followed by the number. The transaction must have at least
// one input, since TxIn[0] is read without a test.
base::Result<int32_t> ExtractCoinbaseHeight(const vornutil::Tx& coinbaseTx) {
    const wire::Script& sig = coinbaseTx.MsgTx()->TxIn[0].SignatureScript;
    if (sig.empty()) {
        return base::Fail(ruleErrorf(ErrMissingCoinbaseHeight,
                                     "the coinbase signature script for blocks of version {} or "
                                     "greater must start with the length of the serialized block "
                                     "height",
                                     serializedHeightVersion));
    }
    uint8_t op = sig[0];
    if (op == 0) return 0;
    // Small numbers have opcodes of their own: 0x51 is height 1 and 0x60 is height 16.
    if (op >= 0x51 && op <= 0x60) return static_cast<int32_t>(op - 0x50);

    size_t n = op;
    // The script is not empty here, so size() - 1 cannot wrap. A length byte that promises more
    // bytes than follow is refused before they are read.
    if (sig.size() - 1 < n) {
        return base::Fail(ruleErrorf(ErrMissingCoinbaseHeight,
                                     "the coinbase signature script for blocks of version {} or "
                                     "greater must start with the serialized block height",
                                     serializedHeightVersion));
    }
    uint64_t v = 0;
    // The number is little-endian: 03 40 0d 03 takes three bytes and gives 0x030d40, height
    // 200000. Stopping at 8 bytes keeps the shift at 56 or less, within the 64-bit value.
    for (size_t i = 0; i < std::min<size_t>(n, 8); i++) v |= uint64_t(sig[1 + i]) << (8 * i);
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Compares the height in the coinbase with the one the caller expects; an error from reading it is
// passed on unchanged, so a missing height and a wrong one keep different codes.
base::Error checkSerializedHeight(const vornutil::Tx& coinbaseTx, int32_t wantHeight) {
    auto height = ExtractCoinbaseHeight(coinbaseTx);
    if (!height) return height.error();
    if (*height != wantHeight) {
        return ruleErrorf(ErrBadCoinbaseHeight,
                          "the coinbase signature script serialized block height is {} when {} "
                          "was expected",
                          *height, wantHeight);
    }
    return {};
}

// Tells whether the lock time lets the transaction into a block with this height and time. It does
// if the lock time is zero or has passed, or if all inputs carry the maximum sequence number.
bool IsFinalizedTransaction(const vornutil::Tx& tx, int32_t blockHeight,
                            std::chrono::sys_seconds blockTime) {
    const wire::MsgTx& msgTx = *tx.MsgTx();
    uint32_t lockTime = msgTx.LockTime;
    if (lockTime == 0) return true;
    // One field holds two kinds of lock: values below LockTimeThreshold are block heights, the
    // others Unix seconds. Both are widened to 64 bits so the unsigned lock time compares
    // correctly with signed values.
    int64_t threshold = lockTime < LockTimeThreshold
                            ? int64_t(blockHeight)
                            : int64_t(blockTime.time_since_epoch().count());
    // The comparison is strict: a lock time of 100 is first passed at height 101.
    if (int64_t(lockTime) < threshold) return true;
    for (const auto& in : msgTx.TxIn) {
        // A single input with a lower sequence number keeps the lock in force.
        if (in.Sequence != wire::MaxTxInSequenceNum) return false;
    }
    return true;
}

// Halves the subsidy once per full interval by shifting it right. With an interval of 210000,
// height 420000 gives a shift of 2, and 5000000000 becomes 1250000000.
int64_t CalcBlockSubsidy(int32_t height, const chaincfg::Params& params) {
    constexpr int64_t baseSubsidy = 50 * 100000000LL;
    // An interval of zero means the subsidy is never reduced, and returning here also avoids the
    // division by zero.
    if (params.SubsidyReductionInterval == 0) return baseSubsidy;
    int64_t shift = int64_t(height) / params.SubsidyReductionInterval;
    // Shifting a 64-bit value by 64 or more, or by a negative count, is undefined, so those cases
    // are answered directly. The subsidy is gone well before that: a shift of 32 leaves 1 and a
    // shift of 33 leaves 0.
    if (shift < 0 || shift >= 64) return shift < 0 ? baseSubsidy : 0;
    return baseSubsidy >> shift;
}

// True once both limits of the lock lie strictly below the given height and median time. A lock
// height of 100 therefore holds the transaction back at 100 and lets it in at 101; one limit
// passed is not enough.
bool SequenceLockActive(const SequenceLock& lock, int32_t blockHeight,
                        std::chrono::sys_seconds medianTimePast) {
    return lock.Seconds < medianTimePast.time_since_epoch().count() &&
           lock.BlockHeight < blockHeight;
}

// Returns the fee, which is the sum of the inputs less the sum of the outputs. The view must
// already hold the entries the inputs refer to; it is only read and nothing is marked spent. An
// outpoint listed twice in the transaction is therefore not noticed here, which is why
// CheckTransactionSanity has to come first.
base::Result<int64_t> CheckTransactionInputs(const vornutil::Tx& tx, int32_t txHeight,
                                             const UtxoViewpoint& view,
                                             const chaincfg::Params& params) {
    // A coinbase refers to no earlier output, so there is nothing to look up and its fee is 0.
    if (IsCoinBase(tx)) return 0;
    const wire::MsgTx& msgTx = *tx.MsgTx();
    const chainhash::Hash& txHash = tx.Hash();
    int64_t totalIn = 0;
    for (size_t i = 0; i < msgTx.TxIn.size(); i++) {
        const wire::OutPoint& prev = msgTx.TxIn[i].PreviousOutPoint;
        UtxoEntryRef entry = view.LookupEntry(prev);
        if (!entry) {
            return base::Fail(ruleErrorf(ErrMissingTxOut,
                                         "output {} referenced from transaction {}:{} does not "
                                         "exist",
                                         prev.String(), txHash, i));
        }
        // A spent entry can still be in the view, so finding one is not enough. The two cases have
        // separate error codes.
        if (entry->IsSpent()) {
            return base::Fail(ruleErrorf(ErrSpentTxOut,
                                         "output {} referenced from transaction {}:{} has already "
                                         "been spent",
                                         prev.String(), txHash, i));
        }
        if (entry->IsCoinBase()) {
            int32_t originHeight = entry->BlockHeight();
            // Widened before subtracting, so no pair of heights can overflow. With a maturity of
            // 100, an output from height 500 is refused at 599, a distance of 99, and accepted at
            // 600.
            int64_t blocksSincePrev = int64_t(txHeight) - originHeight;
            if (blocksSincePrev < params.CoinbaseMaturity) {
                return base::Fail(ruleErrorf(ErrImmatureSpend,
                                             "tried to spend coinbase transaction output {} from "
                                             "height {} at height {} before required maturity of "
                                             "{} blocks",
                                             prev.String(), originHeight, txHeight,
                                             params.CoinbaseMaturity));
            }
        }
        int64_t amount = entry->Amount();
        if (amount < 0) {
            return base::Fail(ruleErrorf(ErrBadTxOutValue,
                                         "transaction output has negative value of {}",
                                         vornutil::Amount(amount)));
        }
        if (amount > maxSatoshi) {
            return base::Fail(ruleErrorf(ErrBadTxOutValue,
                                         "transaction output value of {} is higher than max "
                                         "allowed value of {}",
                                         vornutil::Amount(amount), maxSatoshiText));
        }
        int64_t lastTotal = totalIn;
        totalIn += amount;
        // The total was at most maxSatoshi before this addition and so is the amount, so the sum
        // stays near 4.2e15 at most, far inside 64 bits.
        if (totalIn < lastTotal || totalIn > maxSatoshi) {
            return base::Fail(ruleErrorf(ErrBadTxOutValue,
                                         "total value of all transaction inputs is {} which is "
                                         "higher than max allowed value of {}",
                                         totalIn, maxSatoshiText));
        }
    }

    // Bounded by the sanity checks; summed with wrap-around so that a caller who
    // skipped them gets a wrong total rather than undefined behaviour.
    uint64_t sumOut = 0;
    for (const auto& out : msgTx.TxOut) sumOut += static_cast<uint64_t>(out.Value);
    int64_t totalOut = static_cast<int64_t>(sumOut);
    // Equal totals pass and give a fee of zero.
    if (totalIn < totalOut) {
        return base::Fail(ruleErrorf(ErrSpendTooHigh,
                                     "total value of all transaction inputs for transaction {} is "
                                     "{} which is less than the amount spent of {}",
                                     txHash, totalIn, totalOut));
    }
    return totalIn - totalOut;
}

// Recognises two particular blocks. Height and hash must both match, so a different block at one
// of these heights, on another branch for instance, is not recognised.
bool isBIP0030Node(const blockNode& node) {
    // Parsed once, on the first call; C++ makes the initialisation of a local static safe when
    // several threads arrive together.
    static const chainhash::Hash block91842Hash =
        *newHashFromStr("00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec");
    static const chainhash::Hash block91880Hash =
        *newHashFromStr("00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721");
    return (node.height == 91842 && node.hash == block91842Hash) ||
           (node.height == 91880 && node.hash == block91880Hash);
}

}  // namespace blockchain
