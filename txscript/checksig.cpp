// Handlers of OP_CODESEPARATOR and the signature-checking opcodes.
#include <bit>

#include "chaincfg/chainhash/chainhash.h"
#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/handlers.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "txscript/try.h"

namespace txscript {

namespace {

// The mid-state record for fork-id digests. A shared record is only ever read:
// when the spent outputs are needed and the caller's record lacks them, the
// engine completes a private copy instead of writing into the shared one.
const TxSigHashes* sigHashesFor(Engine& vm) {
    bool tokens = vm.hasFlag(ScriptAllowCashTokens);
    // The caller's record serves as it is when token data is not needed or is already present.
    if (vm.hashCache != nullptr && (!tokens || vm.hashCache->tokenDataList)) return vm.hashCache;
    // Built at most once per engine and then shared by the later signature opcodes.
    if (!vm.privateSigHashes) {
        // Copying the caller's record keeps the hashes it already holds; without one they are
        // computed from the transaction.
        vm.privateSigHashes = vm.hashCache != nullptr ? std::make_shared<TxSigHashes>(*vm.hashCache)
                                                      : NewTxSigHashes(*vm.tx);
        if (tokens) vm.privateSigHashes->AddTxSigHashUtxoFromUtxoCache(*vm.tx, vm.utxoCache);
    }
    // The engine keeps ownership, so the pointer must not outlive it.
    return vm.privateSigHashes.get();
}

// Takes the current script from the last code separator to its end. The result is a copy, so
// removing signatures from it leaves the script being executed untouched.
parsedScript scriptCode(const Engine& vm) {
    const auto& s = vm.scripts[vm.scriptIdx];
    return parsedScript(s.begin() + vm.lastCodeSep, s.end());
}

// The script code serialised once per opcode; each signature's digest is computed
// from it, however many keys the signature is tried against.
base::Bytes codeBytesFor(const Engine& vm, const parsedScript& code) {
    return scriptCodeBytes(code, vm.hasFlag(ScriptVerifyBip143SigHash));
}

// The code bytes are shared between signatures, but the hash type belongs to one signature, so
// each needs its own digest. The record is null when the fork-id flag is off.
base::Result<chainhash::Hash> digestFor(Engine& vm, base::ByteSpan codeBytes, uint32_t hashType,
                                        const TxSigHashes* record) {
    return calcSignatureHashOfCode(codeBytes, record, hashType, *vm.tx, vm.txIdx, vm.inputAmount,
                                   vm.hasFlag(ScriptVerifyBip143SigHash));
}

// The cache is asked with the key's bytes before they are parsed: parsing a
// compressed key takes a square root, dearer than the lookup, and a hit means the
// bytes parse to the very key that verified.
bool knownValid(const Engine& vm, const chainhash::Hash& h, const Signature& sig,
                base::ByteSpan pkBytes) {
    // False only means not known, with or without a cache, and the caller must then verify in
    // full.
    return vm.sigCache != nullptr && vm.sigCache->ExistsEncoded(h, sig, pkBytes);
}

// Only successes are stored. This is what lets knownValid treat a hit as proof, and a failed check
// is simply repeated next time.
bool verifyAndRemember(Engine& vm, const chainhash::Hash& h, const Signature& sig,
                       const PublicKey& key) {
    if (!Verify(sig, h, key)) return false;
    if (vm.sigCache != nullptr) vm.sigCache->Add(h, sig, key);
    return true;
}

// Either flag demands strict DER; without both, the looser BER form is accepted.
base::Result<Signature> parseByFlags(const Engine& vm, base::ByteSpan sig) {
    if (vm.hasFlag(ScriptVerifyStrictEncoding) || vm.hasFlag(ScriptVerifyDERSignatures)) {
        return ParseDERSignature(sig);
    }
    return ParseBERSignature(sig);
}

base::Error disabledOp(const parsedOpcode& op) {
    return scriptErrorf(ErrorCode::ErrDisabledOpcode, "attempt to execute disabled opcode {}",
                        op.op->name);
}

}  // namespace

// Later signature checks in this script start their script code at the offset stored here, so
// signatures no longer cover what comes before it.
base::Error opcodeCodeSeparator(const parsedOpcode&, Engine& vm) {
    vm.lastCodeSep = vm.scriptOff;
    return {};
}

// The key is on top of the stack with the signature below it. A broken encoding rule is an error
// that ends the script, whereas a signature, key or digest that cannot be produced pushes false.
// Every path without an error pushes exactly one result, which opcodeCheckSigVerify relies on.
base::Error opcodeCheckSig(const parsedOpcode&, Engine& vm) {
    POP(pkBytes, vm.dstack.PopByteArray());
    POP(fullSig, vm.dstack.PopByteArray());
    // Must come before the hash type is read, because an empty signature has no last byte.
    if (fullSig.empty()) {
        // The key's encoding is a rule even when no signature is given.
        TRY(checkPubKeyEncoding(vm.flags, pkBytes));
        vm.dstack.PushBool(false);
        return {};
    }
    // The last byte is the hash type and the rest is the signature: 65 bytes on the stack are a
    // 64-byte Schnorr signature and its type. The span points into fullSig, which has to stay
    // alive and unchanged.
    uint32_t hashType = fullSig.back();
    base::ByteSpan sigBytes(fullSig.data(), fullSig.size() - 1);
    // The order of these three checks decides which error is reported when several rules are
    // broken.
    TRY(checkHashTypeEncoding(vm.flags, hashType));
    TRY(checkSignatureEncoding(vm.flags, sigBytes));
    TRY(checkPubKeyEncoding(vm.flags, pkBytes));

    // The signature is removed with its hash type byte, as it was pushed, since a signature cannot
    // cover itself.
    base::Bytes code = codeBytesFor(vm, removeOpcodeByData(scriptCode(vm), fullSig));
    const TxSigHashes* record = vm.hasFlag(ScriptVerifyBip143SigHash) ? sigHashesFor(vm) : nullptr;
    auto hash = digestFor(vm, code, hashType, record);
    if (!hash) {
        vm.dstack.PushBool(false);
        return {};
    }
    // A key or signature that does not parse only yields false, whichever is first.
    auto sig = (vm.hasFlag(ScriptVerifySchnorr) && fullSig.size() == 65)
                   ? ParseSchnorrSignature(sigBytes)
                   : parseByFlags(vm, sigBytes);
    if (!sig) {
        vm.dstack.PushBool(false);
        return {};
    }
    // On a hit the key is never parsed; on a miss it is parsed and verified, and a success is
    // stored.
    bool valid = knownValid(vm, *hash, *sig, pkBytes);
    if (!valid) {
        auto key = ParsePubKey(pkBytes);
        if (!key) {
            vm.dstack.PushBool(false);
            return {};
        }
        valid = verifyAndRemember(vm, *hash, *sig, *key);
    }
    vm.sigChecks++;
    // The empty signature has already returned above, so a failure here always concerns a
    // non-empty one.
    if (!valid && vm.hasFlag(ScriptVerifyNullFail)) {
        return scriptError(ErrorCode::ErrNullFail, "signature not empty on failed checksig");
    }
    vm.dstack.PushBool(valid);
    return {};
}

// Depends on the result that opcodeCheckSig leaves on the stack.
base::Error opcodeCheckSigVerify(const parsedOpcode& op, Engine& vm) {
    TRY(opcodeCheckSig(op, vm));
    return abstractVerify(op, vm, ErrorCode::ErrCheckSigVerify);
}

namespace {

// Keeps the work done for one signature while it is tried against several keys.
struct parsedSigInfo {
    base::Bytes signature;
    std::optional<Signature> parsedSignature;
    // Set once parsing has been tried. True with no parsedSignature means that the bytes did not
    // parse and must not be tried again.
    bool parsed = false;
    // The digest does not depend on the key, so it is computed once per signature.
    std::optional<base::Result<chainhash::Hash>> digest;
};

}  // namespace

// From the top, the stack holds the key count, the keys, the signature count, the signatures and
// one extra element, the dummy. Under ScriptVerifySchnorrMultisig a non-empty dummy is a bit field
// naming the key for each signature; otherwise signatures are matched by walking the keys. Counts
// are checked before they size a vector or drive a loop.
base::Error opcodeCheckMultiSig(const parsedOpcode&, Engine& vm) {
    POP(nKeys, vm.dstack.PopInt());
    int32_t numPubKeys = nKeys.Int32();
    if (numPubKeys < 0) {
        return scriptErrorf(ErrorCode::ErrInvalidPubKeyCount, "number of pubkeys {} is negative",
                            numPubKeys);
    }
    if (numPubKeys > MaxPubKeysPerMultiSig) {
        return scriptErrorf(ErrorCode::ErrInvalidPubKeyCount, "too many pubkeys: {} > {}",
                            numPubKeys, MaxPubKeysPerMultiSig);
    }
    // Each key counts as an operation, so a check with 3 keys adds 3 to the script's total.
    vm.numOps += numPubKeys;
    if (vm.numOps > MaxOpsPerScript) {
        return scriptErrorf(ErrorCode::ErrTooManyOperations, "exceeded max operation limit of {}",
                            MaxOpsPerScript);
    }
    // pubKeys[0] is the first key of the script.
    std::vector<base::Bytes> pubKeys(numPubKeys);
    // The last key is popped first, so the list is filled from the back: of 3 keys, the first one
    // popped becomes pubKeys[2].
    for (int32_t i = numPubKeys - 1; i >= 0; i--) {
        POP(pk, vm.dstack.PopByteArray());
        pubKeys[i] = std::move(pk);
    }
    POP(nSigs, vm.dstack.PopInt());
    int32_t numSigs = nSigs.Int32();
    if (numSigs < 0) {
        return scriptErrorf(ErrorCode::ErrInvalidSignatureCount,
                            "number of signatures {} is negative", numSigs);
    }
    if (numSigs > numPubKeys) {
        return scriptErrorf(ErrorCode::ErrInvalidSignatureCount,
                            "more signatures than pubkeys: {} > {}", numSigs, numPubKeys);
    }
    // sigs[0] is the first signature of the script.
    std::vector<parsedSigInfo> sigs(numSigs);
    for (int32_t i = numSigs - 1; i >= 0; i--) {
        POP(s, vm.dstack.PopByteArray());
        sigs[i].signature = std::move(s);
    }
    POP(dummy, vm.dstack.PopByteArray());
    // With the Schnorr multisig flag set, a non-empty dummy has a meaning and is examined further
    // down instead of being refused here.
    if (!vm.hasFlag(ScriptVerifySchnorrMultisig) && vm.hasFlag(ScriptStrictMultiSig) &&
        !dummy.empty()) {
        return scriptErrorf(ErrorCode::ErrSigNullDummy,
                            "multisig dummy argument has length {} instead of 0", dummy.size());
    }

    // Signatures are removed in the order they were popped: last of the script first.
    parsedScript codeOps = scriptCode(vm);
    for (int32_t i = numSigs - 1; i >= 0; i--) {
        codeOps = removeOpcodeByData(codeOps, sigs[i].signature);
    }
    base::Bytes code = codeBytesFor(vm, codeOps);

    const TxSigHashes* record = vm.hasFlag(ScriptVerifyBip143SigHash) ? sigHashesFor(vm) : nullptr;

    if (vm.hasFlag(ScriptVerifySchnorrMultisig) && !dummy.empty()) {
        // One bit per key, rounded up to whole bytes: 3 keys need 1 byte, 9 keys need 2.
        size_t want = (static_cast<size_t>(numPubKeys) + 7) / 8;
        if (dummy.size() != want) {
            return scriptErrorf(ErrorCode::ErrInvalidDummy,
                                "multisig dummy argument has length {} instead of {}", dummy.size(),
                                want);
        }
        uint32_t bits = 0;
        // Byte 0 holds the lowest bits, so the bytes 05 00 select keys 0 and 2. The shift stays
        // defined only while the key limit is 32 or less.
        for (size_t i = 0; i < dummy.size(); i++) bits |= uint32_t(dummy[i]) << (8 * i);
        int set = std::popcount(bits);
        // Each signature needs exactly one selected key, so both too few and too many bits are
        // refused.
        if (set != numSigs) {
            return scriptErrorf(
                ErrorCode::ErrInvalidBitCount,
                "Number of set bits in schnorr multisig ({}) is greater than number "
                "of signatures ({})",
                set, numSigs);
        }
        // Refuses bits beyond the last key: with 3 keys, 09 shifted right by 3 leaves 1. The test
        // against 32 avoids a shift by the full width, which is undefined.
        if (numPubKeys < 32 && (bits >> numPubKeys) != 0) {
            return scriptError(ErrorCode::ErrInvalidBitCount, "Invalid bit range");
        }
        int keyIdx = 0;
        // Signature s belongs to the key of the s-th set bit, counted from the lowest. With bits
        // 101, signature 0 goes to key 0 and signature 1 to key 2, and no other pairing is tried.
        for (int32_t s = 0; s < numSigs; s++) {
            while (keyIdx < 32 && !(bits & (1u << keyIdx))) keyIdx++;
            if (keyIdx >= 32) {
                return scriptError(ErrorCode::ErrInvalidBitCount, "Checkbits pubkey index invalid");
            }
            if (keyIdx >= numPubKeys) {
                return scriptErrorf(ErrorCode::ErrInvalidPubKeyCount,
                                    "Pubkey index too large: {} > {}", keyIdx, numPubKeys);
            }
            const base::Bytes& full = sigs[s].signature;
            // Tested before the hash type is read, which needs a last byte.
            if (full.empty()) {
                return scriptError(ErrorCode::ErrSigInvalidDataLen,
                                   "Schnorr signatures must be 64 bytes in CHECKMULTISIG");
            }
            uint32_t hashType = full.back();
            TRY(checkHashTypeEncoding(vm.flags, hashType));
            if (full.size() != 65) {
                return scriptError(ErrorCode::ErrSigInvalidDataLen,
                                   "Schnorr signatures must be 64 bytes in CHECKMULTISIG");
            }
            // The fixed 64 relies on the length check just above, which leaves 64 bytes and the
            // hash type.
            POP(sig, ParseSchnorrSignature(base::ByteSpan(full.data(), 64)));
            const base::Bytes& pk = pubKeys[keyIdx];
            TRY(checkPubKeyEncoding(vm.flags, pk));
            // A key that does not parse is an error even where the digest fails.
            auto hash = digestFor(vm, code, hashType, record);
            bool valid = hash && knownValid(vm, *hash, sig, pk);
            if (!valid) {
                POP(key, ParsePubKey(pk));
                if (!hash) {
                    vm.dstack.PushBool(false);
                    return {};
                }
                valid = verifyAndRemember(vm, *hash, sig, key);
            }
            // In this mode a signature that fails is an error whether or not ScriptVerifyNullFail
            // is set.
            if (!valid) {
                return scriptError(ErrorCode::ErrNullFail,
                                   "not all signatures empty on failed checkmultisig");
            }
            // Counts one check per signature, as each meets a single key; the walk below counts by
            // keys instead.
            vm.sigChecks++;
            keyIdx++;
        }
        if (keyIdx < 32 && (bits >> keyIdx) != 0) {
            return scriptErrorf(ErrorCode::ErrInvalidBitCount,
                                "dummy key index {} greater than num pubkeys", keyIdx);
        }
        // Also reached with no signatures and a dummy whose bits are all zero.
        vm.dstack.PushBool(true);
        return {};
    }

    // Key by key: both lists are walked from their last entries.
    int sigIdx = numSigs - 1;
    int keyIdx = numPubKeys - 1;
    int m = numSigs;
    bool lookedAtNonEmpty = false;
    bool success = true;
    // Each pass uses up one key, but a signature is left behind only when it matches, so
    // signatures must stand in the order of their keys. With 3 keys and signatures by keys 0 and
    // 2, sigs[1] matches key 2, sigs[0] fails on key 1 and then matches key 0.
    for (;;) {
        if (m == 0) break;
        // Here keyIdx + 1 keys are left. Fewer keys than signatures cannot succeed, and stopping
        // now also keeps keyIdx from being used below zero. Keys not reached by then never have
        // their encoding checked.
        if (m > keyIdx + 1) {
            success = false;
            break;
        }
        const base::Bytes& pk = pubKeys[keyIdx];
        keyIdx--;
        parsedSigInfo& info = sigs[sigIdx];
        if (info.signature.empty()) {
            // Every key tried has its encoding checked, also against an empty signature.
            TRY(checkPubKeyEncoding(vm.flags, pk));
            continue;
        }
        lookedAtNonEmpty = true;
        if (!info.parsed) {
            // Set ahead of the checks, so the hash type and encoding are examined only with the
            // first key tried.
            info.parsed = true;
            uint32_t hashType = info.signature.back();
            base::ByteSpan sigBytes(info.signature.data(), info.signature.size() - 1);
            TRY(checkHashTypeEncoding(vm.flags, hashType));
            TRY(checkSignatureEncoding(vm.flags, sigBytes));
            // With Schnorr enabled, 65 bytes is the length of a Schnorr signature with its hash
            // type, which this mode does not accept.
            if (vm.hasFlag(ScriptVerifySchnorr) && info.signature.size() == 65) {
                return scriptError(ErrorCode::ErrSigInvalidDataLen,
                                   "Signature cannot be 65 bytes in CHECKMULTISIG");
            }
            auto sig = parseByFlags(vm, sigBytes);
            if (sig) info.parsedSignature = *sig;
        }
        TRY(checkPubKeyEncoding(vm.flags, pk));
        // An unparsed signature matches nothing, yet the walk goes on, so the remaining keys it
        // meets still have their encoding checked.
        if (!info.parsedSignature) continue;
        // A key that does not parse is skipped even where the digest fails.
        if (!info.digest) info.digest = digestFor(vm, code, info.signature.back(), record);
        const auto& hash = *info.digest;
        bool valid = hash && knownValid(vm, *hash, *info.parsedSignature, pk);
        if (!valid) {
            auto key = ParsePubKey(pk);
            // A key that does not parse is passed over here, while the bit field mode treats it as
            // an error.
            if (!key) continue;
            if (!hash) {
                vm.dstack.PushBool(false);
                return {};
            }
            valid = verifyAndRemember(vm, *hash, *info.parsedSignature, *key);
        }
        if (valid) {
            sigIdx--;
            m--;
        }
    }
    // Counts every key listed, not just those tried: one signature among 3 keys costs 3 even if
    // the first try matches. When only empty signatures were met, nothing is counted.
    if (lookedAtNonEmpty) vm.sigChecks += numPubKeys;
    if (!success && vm.hasFlag(ScriptVerifyNullFail)) {
        // Looks at all signatures, including those the walk never reached.
        for (const auto& s : sigs) {
            if (!s.signature.empty()) {
                return scriptError(ErrorCode::ErrNullFail,
                                   "not all signatures empty on failed checkmultisig");
            }
        }
    }
    vm.dstack.PushBool(success);
    return {};
}

base::Error opcodeCheckMultiSigVerify(const parsedOpcode& op, Engine& vm) {
    TRY(opcodeCheckMultiSig(op, vm));
    return abstractVerify(op, vm, ErrorCode::ErrCheckMultiSigVerify);
}

// Checks a signature over a message taken from the stack, so neither the transaction nor the
// script code enters the digest. The key is on top, then the message, then the signature.
base::Error opcodeCheckDataSig(const parsedOpcode& op, Engine& vm) {
    // Tested before anything is popped, so a disabled opcode leaves the stack as it was.
    if (!vm.hasFlag(ScriptVerifyCheckDataSig)) return disabledOp(op);
    POP(pkBytes, vm.dstack.PopByteArray());
    POP(msg, vm.dstack.PopByteArray());
    POP(sigBytes, vm.dstack.PopByteArray());
    chainhash::Hash digest = chainhash::HashH(msg);
    // An empty signature is exempt from the encoding rule, but the key beside it is not.
    if (!sigBytes.empty()) TRY(checkSignatureEncoding(vm.flags, sigBytes));
    TRY(checkPubKeyEncoding(vm.flags, pkBytes));
    // The Schnorr length is 64 here and not 65, because no hash type byte follows the signature.
    auto sig = (vm.hasFlag(ScriptVerifySchnorr) && sigBytes.size() == 64)
                   ? ParseSchnorrSignature(sigBytes)
                   : parseByFlags(vm, sigBytes);
    if (!sig) {
        vm.dstack.PushBool(false);
        return {};
    }
    // Uses the same cache as the transaction signature opcodes, with the message digest in place
    // of the transaction's.
    bool valid = knownValid(vm, digest, *sig, pkBytes);
    if (!valid) {
        auto key = ParsePubKey(pkBytes);
        if (!key) {
            vm.dstack.PushBool(false);
            return {};
        }
        valid = verifyAndRemember(vm, digest, *sig, *key);
    }
    vm.sigChecks++;
    if (!valid && vm.hasFlag(ScriptVerifyNullFail)) {
        return scriptError(ErrorCode::ErrNullFail, "signature not empty on failed checksig");
    }
    vm.dstack.PushBool(valid);
    return {};
}

base::Error opcodeCheckDataSigVerify(const parsedOpcode& op, Engine& vm) {
    if (!vm.hasFlag(ScriptVerifyCheckDataSig)) return disabledOp(op);
    TRY(opcodeCheckDataSig(op, vm));
    return abstractVerify(op, vm, ErrorCode::ErrCheckDataSigVerify);
}

}  // namespace txscript
