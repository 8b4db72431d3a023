// Handlers of the opcodes that read the spending transaction, the input being
// verified and the outputs it spends.
#include <limits>

#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/handlers.h"
#include "txscript/sighash.h"
#include "txscript/try.h"
#include "txscript/txaccess.h"

namespace txscript {

namespace {

base::Error disabledOp(const parsedOpcode& op) {
    return scriptErrorf(ErrorCode::ErrDisabledOpcode, "attempt to execute disabled opcode {}",
                        op.op->name);
}

// Gate for the introspection opcodes. It takes effect when a handler runs, not when the script is
// parsed, so without the flag a script may still carry such an opcode in a branch that is not
// taken: 0 IF TXVERSION ENDIF 1 succeeds with no flags set.
base::Error requireNI(const parsedOpcode& op, const Engine& vm) {
    if (!vm.hasFlag(ScriptVerifyNativeIntrospection)) return disabledOp(op);
    return {};
}

// The token opcodes need both flags. Native introspection alone still gives ErrDisabledOpcode for
// UTXOTOKENAMOUNT, and so does the token flag without introspection.
base::Error requireCT(const parsedOpcode& op, const Engine& vm) {
    if (!vm.hasFlag(ScriptVerifyNativeIntrospection) || !vm.hasFlag(ScriptAllowCashTokens)) {
        return disabledOp(op);
    }
    return {};
}

// The size is checked before the stack is touched, so a refused element leaves nothing behind. The
// bound is inclusive: with a limit of 520, a string of 520 bytes is pushed and one of 521 fails
// with ErrElementTooBig.
base::Error pushBytecode(Engine& vm, base::ByteSpan b) {
    if (b.size() > static_cast<size_t>(MaxScriptElementSize)) {
        return scriptErrorf(ErrorCode::ErrElementTooBig, "size {} exceeds max allowed size {}",
                            b.size(), MaxScriptElementSize);
    }
    vm.dstack.PushByteArray(b);
    return {};
}

// Before the token rules an output's script field is one opaque locking script, so
// the bytecode opcodes see any token prefix as part of it.
base::Error pushScriptField(Engine& vm, const wire::TxOut& out) {
    if (vm.hasFlag(ScriptAllowCashTokens) || out.TokenData.IsEmpty()) {
        return pushBytecode(vm, out.PkScript);
    }
    // Token data comes first, then the locking script. They are joined before pushBytecode checks
    // the size, so their sum must fit: 34 bytes of token data and a script of 500 make 534 and are
    // refused.
    base::Bytes field = out.TokenData.TokenDataBuffer();
    field.insert(field.end(), out.PkScript.begin(), out.PkScript.end());
    return pushBytecode(vm, field);
}

// Pops an input index and returns the output which that input spends. An index outside TxIn and a
// failed cache lookup share one error, which does not show the index as popIndex does. An error
// from PopInt is passed on unchanged.
base::Result<wire::TxOut> popUtxo(Engine& vm) {
    auto n = vm.dstack.PopInt();
    if (!n) return base::Fail(n.error());
    int32_t idx = n->Int32();
    // The engine can be built without a UTXO cache, so the pointer is tested before use. Without
    // one, even index 0 counts as out of range.
    if (vm.utxoCache != nullptr && idx >= 0 && static_cast<size_t>(idx) < vm.tx->TxIn.size()) {
        auto out = vm.utxoCache->GetEntry(idx);
        if (out) return out;
    }
    return base::Fail(scriptError(ErrorCode::ErrInvalidIndex, "index out of range"));
}

// Accepts 0 to count - 1, so callers can hand the result straight to txIn or txOut. With a count
// of 0 no index passes.
base::Result<int32_t> popIndex(Engine& vm, size_t count) {
    auto n = vm.dstack.PopInt();
    if (!n) return base::Fail(n.error());
    // Int32 saturates. With 64-bit integers enabled, 4294967296 becomes 2147483647 and fails the
    // range check, where plain truncation would give 0 and select the first entry.
    int32_t idx = n->Int32();
    if (idx < 0 || static_cast<size_t>(idx) >= count) {
        return base::Fail(scriptErrorf(ErrorCode::ErrInvalidIndex, "index {} out of range", idx));
    }
    return idx;
}

// Index reader of the output token opcodes. Unlike popIndex it answers a negative value with a
// plain error that names the opcode and has no ErrorCode, so IsErrorCode cannot match it. Zero is
// accepted and selects the first output.
base::Result<int32_t> popOutputTokenIndex(const parsedOpcode& op, Engine& vm) {
    auto n = vm.dstack.PopInt();
    if (!n) return base::Fail(n.error());
    int64_t v = n->Int64();
    if (v < 0) {
        return base::Fail(base::Errorf("{} requires a positive index from the stack", op.op->name));
    }
    // Clamping before narrowing keeps a large value large: 4294967296 turns into 2147483647
    // instead of wrapping round to output 0.
    int32_t idx = v > maxInt32 ? static_cast<int32_t>(maxInt32) : static_cast<int32_t>(v);
    if (static_cast<size_t>(idx) >= vm.tx->TxOut.size()) {
        return base::Fail(scriptErrorf(ErrorCode::ErrInvalidIndex, "index {} out of range", idx));
    }
    return idx;
}

// The pushed length tells a script what it got: empty for no token, 32 bytes for a bare category,
// 33 when a capability byte follows. An immutable NFT and a purely fungible token both give the
// bare category.
void pushCategory(Engine& vm, const wire::TokenData& td) {
    if (td.IsEmpty()) {
        vm.dstack.PushInt(scriptNum{0});
        return;
    }
    base::Bytes b(td.CategoryID.begin(), td.CategoryID.end());
    if (td.IsMutableNFT()) {
        b.push_back(0x01);
    } else if (td.IsMintingNFT()) {
        b.push_back(0x02);
    }
    vm.dstack.PushByteArray(std::move(b));
}

// An output without an NFT and an NFT without a commitment both give an empty byte string, so a
// script cannot tell them apart by this value.
void pushCommitment(Engine& vm, const wire::TokenData& td) {
    if (td.HasNFT() && !td.Commitment.empty()) {
        vm.dstack.PushByteArray(base::ByteSpan(td.Commitment));
    } else {
        vm.dstack.PushByteArray(base::Bytes{});
    }
}

void pushAmount(Engine& vm, const wire::TokenData& td) {
    // When HasAmount is false the result is 0, whatever Amount holds.
    int64_t a = td.HasAmount() ? static_cast<int64_t>(td.Amount) : 0;
    vm.dstack.PushInt(scriptNum{a});
}

}  // namespace

base::Error opcodeInputIndex(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    vm.dstack.PushInt(scriptNum{vm.txIdx});
    return {};
}

base::Error opcodeActiveBytecode(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    const auto& script = vm.scripts[vm.scriptIdx];
    base::Bytes out;
    // lastCodeSep counts parsed opcodes, not bytes, and points just past the separator. In NOP
    // CODESEPARATOR ACTIVEBYTECODE SIZE NIP 5 EQUAL it is 2, so the five one-byte opcodes after
    // the separator are pushed.
    for (size_t i = static_cast<size_t>(vm.lastCodeSep); i < script.size(); i++) {
        auto b = script[i].bytes();
        if (!b) return b.error();
        out.insert(out.end(), b->begin(), b->end());
    }
    return pushBytecode(vm, out);
}

base::Error opcodeTxVersion(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    // The cast makes the version signed, so a version of -2 equals -2 in a script.
    vm.dstack.PushInt(scriptNum{static_cast<int32_t>(vm.tx->Version)});
    return {};
}

base::Error opcodeTxInputCount(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    vm.dstack.PushInt(scriptNum{static_cast<int64_t>(vm.tx->TxIn.size())});
    return {};
}

base::Error opcodeTxOutputCount(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    vm.dstack.PushInt(scriptNum{static_cast<int64_t>(vm.tx->TxOut.size())});
    return {};
}

base::Error opcodeTxLockTime(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    // Widening to int64_t keeps large lock times positive: 0xffffffff is pushed as ff ff ff ff 00,
    // where the last byte carries the sign.
    vm.dstack.PushInt(scriptNum{static_cast<int64_t>(vm.tx->LockTime)});
    return {};
}

base::Error opcodeUtxoValue(const parsedOpcode& op, Engine& vm) {
    // The flag is checked before the index is popped, so a disabled opcode reports
    // ErrDisabledOpcode whatever the stack holds.
    TRY(requireNI(op, vm));
    POP(out, popUtxo(vm));
    vm.dstack.PushInt(scriptNum{out.Value});
    return {};
}

base::Error opcodeUtxoBytecode(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(out, popUtxo(vm));
    return pushScriptField(vm, out);
}

base::Error opcodeOutpointTxHash(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxIn.size()));
    // The hash is pushed in stored byte order, the reverse of the usual printed form of a
    // transaction id.
    const auto& h = txIn(*vm.tx, idx).PreviousOutPoint.Hash;
    vm.dstack.PushByteArray(base::ByteSpan(h.bytes));
    return {};
}

base::Error opcodeOutpointIndex(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxIn.size()));
    vm.dstack.PushInt(scriptNum{static_cast<int64_t>(txIn(*vm.tx, idx).PreviousOutPoint.Index)});
    return {};
}

base::Error opcodeInputBytecode(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxIn.size()));
    // The index may also name the input being verified. An unlocking script above the element
    // limit makes the opcode fail.
    return pushBytecode(vm, txIn(*vm.tx, idx).SignatureScript);
}

base::Error opcodeInputSequenceNumber(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxIn.size()));
    vm.dstack.PushInt(scriptNum{static_cast<int64_t>(txIn(*vm.tx, idx).Sequence)});
    return {};
}

base::Error opcodeOutputValue(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxOut.size()));
    vm.dstack.PushInt(scriptNum{txOut(*vm.tx, idx).Value});
    return {};
}

base::Error opcodeOutputBytecode(const parsedOpcode& op, Engine& vm) {
    TRY(requireNI(op, vm));
    POP(idx, popIndex(vm, vm.tx->TxOut.size()));
    return pushScriptField(vm, txOut(*vm.tx, idx));
}

base::Error opcodeUtxoTokenCategory(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    POP(out, popUtxo(vm));
    pushCategory(vm, out.TokenData);
    return {};
}

base::Error opcodeUtxoTokenCommitment(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    POP(out, popUtxo(vm));
    pushCommitment(vm, out.TokenData);
    return {};
}

base::Error opcodeUtxoTokenAmount(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    POP(out, popUtxo(vm));
    pushAmount(vm, out.TokenData);
    return {};
}

base::Error opcodeOutputTokenCategory(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    // A negative index fails here without an ErrorCode, while opcodeUtxoTokenCategory reports it
    // as ErrInvalidIndex.
    POP(idx, popOutputTokenIndex(op, vm));
    pushCategory(vm, txOut(*vm.tx, idx).TokenData);
    return {};
}

base::Error opcodeOutputTokenCommitment(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    POP(idx, popOutputTokenIndex(op, vm));
    pushCommitment(vm, txOut(*vm.tx, idx).TokenData);
    return {};
}

base::Error opcodeOutputTokenAmount(const parsedOpcode& op, Engine& vm) {
    TRY(requireCT(op, vm));
    POP(idx, popOutputTokenIndex(op, vm));
    pushAmount(vm, txOut(*vm.tx, idx).TokenData);
    return {};
}

}  // namespace txscript
