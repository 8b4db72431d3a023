/*
 * Tests transactions against the relay rules and computes the minimum fee for a size. The
 * whole-transaction check goes from version, finality and size to the inputs and then the outputs,
 * and returns at the first broken rule, so the order decides which error a caller sees. New output
 * scripts and spent scripts are classified through one helper, which applies the upgrade rule to
 * both. The functions keep no state: height, time, fee and activation come in as arguments.
 */
#include "mempool/policy.h"

#include "blockchain/validate.h"
#include "mempool/error.h"
#include "txscript/opcode.h"

namespace mempool {

namespace {

base::Error nonStandard(std::string desc) {
    return txRuleError(wire::RejectNonstandard, std::move(desc));
}

// A script class as the rules of the next block know it: before upgrade 9 a 32-byte
// script hash is only a bare script, not pay-to-script-hash.
txscript::ScriptClass classAtNextBlock(base::ByteSpan script, bool upgrade9Active) {
    const auto cls = txscript::GetScriptClass(script);
    // Both callers refuse NonStandardTy, so mapping to it is enough to keep such scripts out until
    // activation.
    if (cls == txscript::ScriptHash32Ty && !upgrade9Active) return txscript::NonStandardTy;
    return cls;
}

}  // namespace

base::Error checkTransactionStandard(const vornutil::Tx& tx, int32_t height,
                                     std::chrono::system_clock::time_point medianTimePast,
                                     vornutil::Amount minRelayTxFee, int32_t maxTxVersion,
                                     bool upgrade9Active) {
    const wire::MsgTx& msgTx = *tx.MsgTx();
    if (msgTx.Version > maxTxVersion || msgTx.Version < 1) {
        return nonStandard(fmt::format("transaction version {} is not in the valid range of {}-{}",
                                       msgTx.Version, 1, maxTxVersion));
    }
    // The median time is cut to whole seconds, so a started second does not count towards finality
    // yet.
    if (!blockchain::IsFinalizedTransaction(
            tx, height, std::chrono::floor<std::chrono::seconds>(medianTimePast))) {
        return nonStandard("transaction is not finalized");
    }
    const int size = msgTx.SerializeSize();
    if (size > maxStandardTxSize) {
        return nonStandard(
            fmt::format("size of transaction {} is larger than max allowed size of {}", size,
                        maxStandardTxSize));
    }
    for (size_t i = 0; i < msgTx.TxIn.size(); ++i) {
        const auto& sigScript = msgTx.TxIn[i].SignatureScript;
        if (sigScript.size() > size_t(maxStandardSigScriptSize)) {
            return nonStandard(
                fmt::format("transaction input {}: signature script size of {} bytes is large "
                            "than max allowed size of {} bytes",
                            i, sigScript.size(), maxStandardSigScriptSize));
        }
        if (!txscript::IsPushOnlyScript(sigScript)) {
            return nonStandard(
                fmt::format("transaction input {}: signature script is not push only", i));
        }
    }
    // Sums whole scripts, opcodes included, over all null data outputs: scripts of 111 and 112
    // bytes reach 223 together.
    size_t nullDataBytes = 0;
    for (size_t i = 0; i < msgTx.TxOut.size(); ++i) {
        const auto& out = msgTx.TxOut[i];
        if (!upgrade9Active && !out.TokenData.IsEmpty()) {
            return nonStandard("txn-tokens-before-activation");
        }
        const auto cls = classAtNextBlock(out.PkScript, upgrade9Active);
        // The script check knows no output index, so its error is wrapped in a new one that adds
        // the index and keeps the reject code.
        if (auto err = checkPkScriptStandard(out.PkScript, cls)) {
            auto [code, found] = extractRejectCode(err);
            if (!found) code = wire::RejectNonstandard;
            return txRuleErrorf(code, "transaction output {}: {}", i, err);
        }
        // Null data outputs skip the dust test, so they may carry a value of 0.
        if (cls == txscript::NullDataTy) {
            nullDataBytes += out.PkScript.size();
        } else if (isDust(out, minRelayTxFee)) {
            return txRuleErrorf(wire::RejectDust, "transaction output {}: payment of {} is dust", i,
                                out.Value);
        }
    }
    if (nullDataBytes > txscript::MaxDataCarrierSize) {
        return nonStandard(
            fmt::format("transaction nulldata exceeds {} bytes", txscript::MaxDataCarrierSize));
    }
    return {};
}

// Takes the class as given and does not derive it again, so a caller must pass the one adjusted
// for the upgrade. Only multisig needs a look into the script: 1 to 3 keys, and 1 signature up to
// the number of keys.
base::Error checkPkScriptStandard(base::ByteSpan pkScript, txscript::ScriptClass scriptClass) {
    switch (scriptClass) {
        case txscript::NonStandardTy:
            return nonStandard("non-standard script form");
        case txscript::MultiSigTy: {
            auto stats = txscript::CalcMultiSigStats(pkScript);
            if (!stats) {
                return nonStandard(
                    fmt::format("multi-signature script parse failure: {}", stats.error()));
            }
            if (stats->numPubKeys < 1) return nonStandard("multi-signature script with no pubkeys");
            if (stats->numPubKeys > maxStandardMultiSigKeys) {
                return nonStandard(fmt::format(
                    "multi-signature script with {} public keys which is more than the allowed "
                    "max of {}",
                    stats->numPubKeys, maxStandardMultiSigKeys));
            }
            if (stats->numSigs < 1) return nonStandard("multi-signature script with no signatures");
            if (stats->numSigs > stats->numPubKeys) {
                return nonStandard(fmt::format(
                    "multi-signature script with {} signatures which is more than the available "
                    "{} public keys",
                    stats->numSigs, stats->numPubKeys));
            }
            return {};
        }
        default:
            return {};
    }
}

base::Error checkInputsStandard(const vornutil::Tx& tx, const spentScriptFunc& spentScript,
                                bool upgrade9Active) {
    // Only the class of each spent script counts here; the multisig key limits of
    // checkPkScriptStandard are not applied.
    const auto& ins = tx.MsgTx()->TxIn;
    for (size_t i = 0; i < ins.size(); ++i) {
        if (classAtNextBlock(spentScript(ins[i].PreviousOutPoint), upgrade9Active) ==
            txscript::NonStandardTy) {
            return nonStandard(
                fmt::format("transaction input #{} has a non-standard script form", i));
        }
    }
    return {};
}

bool isDust(const wire::TxOut& txOut, vornutil::Amount minRelayTxFee) {
    // A P2PKH output without a token has 34 bytes, so the total is 182 and the divisor 546. At a
    // fee of 1000, 545 satoshi give a rate of 998 and are dust, while 546 give exactly 1000 and
    // pass.
    const int64_t totalSize = int64_t(txOut.SerializeSize()) + dustSpendSize;
    // 128 bits, so no value can overflow the product; equal to the 64-bit rule
    // wherever that fits.
    const __int128 rate = __int128(txOut.Value) * 1000 / (3 * totalSize);
    return rate < int64_t(minRelayTxFee);
}

int64_t calcMinRequiredTxRelayFee(int64_t serializedSize, vornutil::Amount minRelayTxFee) {
    const int64_t feePerKB = minRelayTxFee;
    __int128 fee = __int128(serializedSize) * feePerKB / 1000;
    // 250 bytes at a rate of 1 divide down to 0. The fee then becomes the whole rate, not 1: 1
    // byte at 999 costs 999.
    if (fee == 0 && feePerKB > 0) fee = feePerKB;
    // Clamped before the cast, since the 128-bit quotient may not fit 64 bits. A negative rate can
    // end at maxMoney too.
    if (fee < 0 || fee > maxMoney) fee = maxMoney;
    return int64_t(fee);
}

}  // namespace mempool
