// Handlers of the constant, flow-control, stack, splice, bitwise, arithmetic and
// hash opcodes.
#include "txscript/handlers.h"

#include <openssl/evp.h>

#include <algorithm>

#include "chaincfg/chainhash/chainhash.h"
#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/try.h"
#include "txscript/txaccess.h"

namespace txscript {

namespace {

// Carries out opcodes against an Engine: handlers take operands from its data stack, push results
// back, and return an empty base::Error on success or a coded one on failure. Operands come off
// top first, so the one pushed last is the right-hand one. Families share a helper such as binary,
// bitwise or hashOp that pops, computes and pushes, and hand it a small function for their own
// step. Conditionals work on condStack, and the lock-time checks also read the transaction. A
// handler that fails does not put back what it has popped.
base::Error disabled(const parsedOpcode& op) {
    return scriptErrorf(ErrorCode::ErrDisabledOpcode, "attempt to execute disabled opcode {}",
                        op.op->name);
}

}  // namespace

// The Verify opcodes here run their plain form first, which pushes a boolean, and then call this
// to consume it, so success leaves nothing behind. The op passed is the Verify opcode itself, so
// its name appears in the error.
base::Error abstractVerify(const parsedOpcode& op, Engine& vm, ErrorCode code) {
    // False switches off the minimal-boolean demand, which ifCommon alone can switch on, by flag.
    POP(ok, vm.dstack.PopBool(false));
    if (!ok) return scriptErrorf(code, "{} failed", op.op->name);
    return {};
}

base::Error opcodeDisabled(const parsedOpcode& op, Engine&) { return disabled(op); }

base::Error opcodeReserved(const parsedOpcode& op, Engine&) {
    return scriptErrorf(ErrorCode::ErrReservedOpcode, "attempt to execute reserved opcode {}",
                        op.op->name);
}

// Shares its code with opcodeReserved, so the text alone tells the two apart.
base::Error opcodeInvalid(const parsedOpcode& op, Engine&) {
    return scriptErrorf(ErrorCode::ErrReservedOpcode, "attempt to execute invalid opcode {}",
                        op.op->name);
}

base::Error opcodeFalse(const parsedOpcode&, Engine& vm) {
    // The empty array is the script form of both zero and false.
    vm.dstack.PushByteArray(base::Bytes{});
    return {};
}

base::Error opcodePushData(const parsedOpcode& op, Engine& vm) {
    vm.dstack.PushByteArray(op.data);
    return {};
}

base::Error opcode1Negate(const parsedOpcode&, Engine& vm) {
    vm.dstack.PushInt(scriptNum{-1});
    return {};
}

base::Error opcodeN(const parsedOpcode& op, Engine& vm) {
    // Opcode values run on from OP_1, so the distance is the number: OP_1 gives 1 and OP_1 + 15
    // gives 16.
    vm.dstack.PushInt(scriptNum{op.op->value - (OP_1 - 1)});
    return {};
}

base::Error opcodeNop(const parsedOpcode& op, Engine& vm) {
    uint8_t v = op.op->value;
    // Plain OP_NOP is exempt, because the flag concerns the numbered ones that a later rule may
    // give a meaning. The number in the text comes from the same kind of distance: OP_NOP1 + 3
    // prints as OP_NOP4.
    if (v != OP_NOP && vm.hasFlag(ScriptDiscourageUpgradableNops)) {
        return scriptErrorf(ErrorCode::ErrDiscourageUpgradableNOPs,
                            "OP_NOP{} reserved for soft-fork upgrades", v - (OP_NOP1 - 1));
    }
    return {};
}

namespace {

// An entry is pushed even when the surrounding branch is not executing, so that each nested ENDIF
// still finds its own IF. In that case the data stack is left alone, since the skipped code never
// produced a condition to pop.
base::Error ifCommon(Engine& vm, bool invert) {
    // Skip marks a conditional nested in a branch that does not run; neither of its halves may
    // execute.
    int cond = OpCondSkip;
    if (vm.IsBranchExecuting()) {
        POP(ok, vm.dstack.PopBool(vm.hasFlag(ScriptVerifyMinimalIf)));
        if (invert) ok = !ok;
        cond = ok ? OpCondTrue : OpCondFalse;
    }
    vm.condStack.push_back(cond);
    return {};
}

base::Error unbalanced(const parsedOpcode& op) {
    return scriptErrorf(ErrorCode::ErrUnbalancedConditional,
                        "encountered opcode {} with no matching opcode to begin conditional "
                        "execution",
                        op.op->name);
}

}  // namespace

base::Error opcodeIf(const parsedOpcode&, Engine& vm) { return ifCommon(vm, false); }
base::Error opcodeNotIf(const parsedOpcode&, Engine& vm) { return ifCommon(vm, true); }

// Flips the innermost state in place and does not count how often, so a second ELSE turns the
// first half back on. A skipped entry stays skipped; flipping it would run code inside a branch
// that was not taken.
base::Error opcodeElse(const parsedOpcode& op, Engine& vm) {
    if (vm.condStack.empty()) return unbalanced(op);
    int& top = vm.condStack.back();
    if (top == OpCondTrue) {
        top = OpCondFalse;
    } else if (top == OpCondFalse) {
        top = OpCondTrue;
    }
    return {};
}

base::Error opcodeEndif(const parsedOpcode& op, Engine& vm) {
    // Besides reporting the imbalance, this keeps pop_back from running on an empty container,
    // which is undefined.
    if (vm.condStack.empty()) return unbalanced(op);
    vm.condStack.pop_back();
    return {};
}

base::Error opcodeVerify(const parsedOpcode& op, Engine& vm) {
    return abstractVerify(op, vm, ErrorCode::ErrVerify);
}

base::Error opcodeReturn(const parsedOpcode&, Engine&) {
    return scriptError(ErrorCode::ErrEarlyReturn, "script returned early");
}

namespace {

// Both values must lie on the same side of threshold, because the two sides are different units
// and comparing across them means nothing. With a threshold of 500000000, a transaction value of
// 600000 against a stack value of 1600000000 is a mismatch, while 600000 against 600000 passes,
// since equality satisfies the lock.
base::Error verifyLockTime(int64_t txLockTime, int64_t threshold, int64_t lockTime) {
    if (!((txLockTime < threshold && lockTime < threshold) ||
          (txLockTime >= threshold && lockTime >= threshold))) {
        return scriptErrorf(ErrorCode::ErrUnsatisfiedLockTime,
                            "mismatched locktime types -- tx locktime {}, stack locktime {}",
                            txLockTime, lockTime);
    }
    if (lockTime > txLockTime) {
        return scriptErrorf(ErrorCode::ErrUnsatisfiedLockTime,
                            "locktime requirement not satisfied -- locktime is greater than the "
                            "transaction locktime: {} > {}",
                            lockTime, txLockTime);
    }
    return {};
}

// Peeks rather than pops, so the operand stays on the stack and the opcode has the same stack
// effect as the NOP it replaces.
base::Result<int64_t> peekLockOperand(Engine& vm) {
    auto top = vm.dstack.PeekByteArray(0);
    if (!top) return base::Fail(top.error());
    // Five bytes, because script numbers are signed: four reach only 2147483647, while lock times
    // and sequences are unsigned 32-bit values up to 4294967295.
    auto n = makeScriptNum(**top, vm.dstack.verifyMinimalData, 5);
    if (!n) return base::Fail(n.error());
    return n->Int64();
}

// Lock times below this are block heights; from here up they are Unix times in seconds.
constexpr int64_t lockTimeThreshold = 500000000;

}  // namespace

base::Error opcodeCheckLockTimeVerify(const parsedOpcode&, Engine& vm) {
    // Without its flag the opcode is still a NOP and must succeed without looking at the stack,
    // even an empty one.
    if (!vm.hasFlag(ScriptVerifyCheckLockTimeVerify)) {
        if (vm.hasFlag(ScriptDiscourageUpgradableNops)) {
            return scriptError(ErrorCode::ErrDiscourageUpgradableNOPs,
                               "OP_NOP2 reserved for soft-fork upgrades");
        }
        return {};
    }
    POP(lt, peekLockOperand(vm));
    if (lt < 0) return scriptErrorf(ErrorCode::ErrNegativeLockTime, "negative lock time: {}", lt);
    TRY(verifyLockTime(static_cast<int64_t>(vm.tx->LockTime), lockTimeThreshold, lt));
    // An input with the maximum sequence opts out of the transaction's lock time. If it were
    // accepted, the comparison above could pass while the lock itself was not enforced.
    if (txIn(*vm.tx, vm.txIdx).Sequence == 0xffffffffu) {
        return scriptError(ErrorCode::ErrUnsatisfiedLockTime, "transaction input is finalized");
    }
    return {};
}

base::Error opcodeCheckSequenceVerify(const parsedOpcode&, Engine& vm) {
    if (!vm.hasFlag(ScriptVerifyCheckSequenceVerify)) {
        if (vm.hasFlag(ScriptDiscourageUpgradableNops)) {
            return scriptError(ErrorCode::ErrDiscourageUpgradableNOPs,
                               "OP_NOP3 reserved for soft-fork upgrades");
        }
        return {};
    }
    POP(seq, peekLockOperand(vm));
    // This has to precede the disable-bit test: a small negative number such as -1 has that bit
    // set in two's complement and would otherwise count as success.
    if (seq < 0) return scriptErrorf(ErrorCode::ErrNegativeLockTime, "negative sequence: {}", seq);
    constexpr int64_t disabledFlag = 0x80000000;
    // An operand with bit 31 set asks for no relative lock, so the opcode succeeds without reading
    // the transaction.
    if (seq & disabledFlag) return {};
    int32_t version = static_cast<int32_t>(vm.tx->Version);
    if (version < 2) {
        return scriptErrorf(ErrorCode::ErrUnsatisfiedLockTime, "invalid transaction version: {}",
                            version);
    }
    uint32_t txSeq = txIn(*vm.tx, vm.txIdx).Sequence;
    // With this bit set the input's own relative lock is off, so nothing would back the demand
    // made by the script.
    if (txSeq & 0x80000000u) {
        return scriptErrorf(ErrorCode::ErrUnsatisfiedLockTime,
                            "transaction sequence has sequence locktime disabled bit set: 0x{:x}",
                            txSeq);
    }
    // Keeps the unit bit and the 16-bit amount; other bits carry no lock meaning and must not sway
    // the comparison.
    constexpr int64_t mask = 0x400000 | 0xffff;
    // The unit bit doubles as the threshold: a masked block count is at most 0xffff and so below
    // it, a masked time is at or above it. Stack 0x400005 against input 0x40000a passes, while
    // stack 5 against the same input is a type mismatch.
    return verifyLockTime(static_cast<int64_t>(txSeq) & mask, 0x400000, seq & mask);
}

base::Error opcodeToAltStack(const parsedOpcode&, Engine& vm) {
    POP(v, vm.dstack.PopByteArray());
    vm.astack.PushByteArray(std::move(v));
    return {};
}

base::Error opcodeFromAltStack(const parsedOpcode&, Engine& vm) {
    POP(v, vm.astack.PopByteArray());
    vm.dstack.PushByteArray(std::move(v));
    return {};
}

base::Error opcode2Drop(const parsedOpcode&, Engine& vm) { return vm.dstack.DropN(2); }
base::Error opcode2Dup(const parsedOpcode&, Engine& vm) { return vm.dstack.DupN(2); }
base::Error opcode3Dup(const parsedOpcode&, Engine& vm) { return vm.dstack.DupN(3); }
// The argument is the size of the group handled as one, so this and opcodeOver differ only in 2
// against 1.
base::Error opcode2Over(const parsedOpcode&, Engine& vm) { return vm.dstack.OverN(2); }
base::Error opcode2Rot(const parsedOpcode&, Engine& vm) { return vm.dstack.RotN(2); }
base::Error opcode2Swap(const parsedOpcode&, Engine& vm) { return vm.dstack.SwapN(2); }

// Tests the top without removing it; a false item is left single.
base::Error opcodeIfDup(const parsedOpcode&, Engine& vm) {
    POP(top, vm.dstack.PeekByteArray(0));
    if (asBool(*top)) return vm.dstack.DupN(1);
    return {};
}

base::Error opcodeDepth(const parsedOpcode&, Engine& vm) {
    // The depth is read before the push, so the new item does not count itself; an empty stack
    // gives 0.
    vm.dstack.PushInt(scriptNum{vm.dstack.Depth()});
    return {};
}

base::Error opcodeDrop(const parsedOpcode&, Engine& vm) { return vm.dstack.DropN(1); }
base::Error opcodeDup(const parsedOpcode&, Engine& vm) { return vm.dstack.DupN(1); }
base::Error opcodeNip(const parsedOpcode&, Engine& vm) { return vm.dstack.NipN(1); }
base::Error opcodeOver(const parsedOpcode&, Engine& vm) { return vm.dstack.OverN(1); }

// The index is popped before the lookup, so 0 means the item that lay directly beneath it. The
// same holds for opcodeRoll.
base::Error opcodePick(const parsedOpcode&, Engine& vm) {
    POP(n, vm.dstack.PopInt());
    return vm.dstack.PickN(n.Int32());
}

base::Error opcodeRoll(const parsedOpcode&, Engine& vm) {
    POP(n, vm.dstack.PopInt());
    return vm.dstack.RollN(n.Int32());
}

base::Error opcodeRot(const parsedOpcode&, Engine& vm) { return vm.dstack.RotN(1); }
base::Error opcodeSwap(const parsedOpcode&, Engine& vm) { return vm.dstack.SwapN(1); }
base::Error opcodeTuck(const parsedOpcode&, Engine& vm) { return vm.dstack.Tuck(); }

base::Error opcodeCat(const parsedOpcode&, Engine& vm) {
    POP(b, vm.dstack.PopByteArray());
    POP(a, vm.dstack.PopByteArray());
    size_t n = a.size() + b.size();
    // The limit applies to the joined length, and is tested before a grows. Two empty operands are
    // fine and give an empty result.
    if (n > static_cast<size_t>(MaxScriptElementSize)) {
        return scriptErrorf(ErrorCode::ErrElementTooBig,
                            "concatenated size {} exceeds max allowed size {}", n,
                            MaxScriptElementSize);
    }
    a.insert(a.end(), b.begin(), b.end());
    vm.dstack.PushByteArray(std::move(a));
    return {};
}

// Cuts x in two, leaving the tail on top. Five bytes split at 2 give items of two and three bytes;
// a position of 0 or of the full length is allowed and makes one part empty.
base::Error opcodeSplit(const parsedOpcode&, Engine& vm) {
    POP(n, vm.dstack.PopInt());
    POP(x, vm.dstack.PopByteArray());
    int32_t pos = n.Int32();
    // The size is made signed so that a negative position falls through to its own check; compared
    // as unsigned it would look huge. Both checks must precede the iterator arithmetic below.
    if (pos > static_cast<int64_t>(x.size())) {
        return scriptError(ErrorCode::ErrNumberTooBig, "n is larger than length of array");
    }
    if (pos < 0) return scriptError(ErrorCode::ErrNumberTooSmall, "n is negative");
    // The tail is copied out first, since the resize below discards it.
    base::Bytes second(x.begin() + pos, x.end());
    x.resize(pos);
    vm.dstack.PushByteArray(std::move(x));
    vm.dstack.PushByteArray(std::move(second));
    return {};
}

// Widens a number to exactly n bytes, little-endian with the sign in the top bit of the last byte.
// For -5 and n = 4, 85 is split into sign 80 and magnitude 05, padded to 05 00 00, and closed with
// 80, giving 05 00 00 80.
base::Error opcodeNum2Bin(const parsedOpcode&, Engine& vm) {
    POP(n, vm.dstack.PopInt());
    POP(x, vm.dstack.PopByteArray());
    int64_t size = n.Int64();
    if (size > MaxScriptElementSize) {
        return scriptErrorf(ErrorCode::ErrNumberTooBig, "n is larger than the max of {}",
                            MaxScriptElementSize);
    }
    // Padding is stripped first, so the fit is judged by the value and not by how the input was
    // written: 05 00 00 fits into one byte.
    base::Bytes m = minimallyEncode(x);
    // Also turns away a negative n, since the encoded size is at least 0.
    if (size < static_cast<int64_t>(m.size())) {
        return scriptError(ErrorCode::ErrNumberTooSmall, "cannot fit it into n sized array");
    }
    // An exact fit must leave here. The steps below would cut off its last byte, and for a zero
    // with n = 0 the length size - 1 would be negative.
    if (size == static_cast<int64_t>(m.size())) {
        vm.dstack.PushByteArray(std::move(m));
        return {};
    }
    uint8_t sign = 0;
    // Zero encodes as an empty array, which has no last byte to take a sign from; it becomes n
    // zero bytes.
    if (!m.empty()) {
        sign = m.back() & 0x80;
        m.back() &= 0x7f;
    }
    m.resize(static_cast<size_t>(size - 1), 0);
    m.push_back(sign);
    vm.dstack.PushByteArray(std::move(m));
    return {};
}

base::Error opcodeBin2Num(const parsedOpcode&, Engine& vm) {
    POP(x, vm.dstack.PopByteArray());
    base::Bytes m = minimallyEncode(x);
    int limit = vm.dstack.defaultScriptNumLen;
    // The limit is applied after the reduction, so a long but padded input can pass: 05 followed
    // by twenty zero bytes becomes 05.
    if (static_cast<int>(m.size()) > limit) {
        return scriptErrorf(ErrorCode::ErrNumberTooBig, "script numbers are limited to {} bytes",
                            limit);
    }
    vm.dstack.PushByteArray(std::move(m));
    return {};
}

// The measured item stays on the stack, beneath its length in bytes.
base::Error opcodeSize(const parsedOpcode&, Engine& vm) {
    POP(top, vm.dstack.PeekByteArray(0));
    int64_t n = static_cast<int64_t>(top->size());
    vm.dstack.PushInt(scriptNum{n});
    return {};
}

base::Error opcodeReverseBytes(const parsedOpcode& op, Engine& vm) {
    if (!vm.hasFlag(ScriptVerifyReverseBytes)) return disabled(op);
    POP(x, vm.dstack.PopByteArray());
    std::reverse(x.begin(), x.end());
    vm.dstack.PushByteArray(std::move(x));
    return {};
}

namespace {

// Writes the result over a, which the length check makes long enough to index together with b. Two
// empty arrays pass and give an empty one.
template <class F>
base::Error bitwise(Engine& vm, F f) {
    POP(b, vm.dstack.PopByteArray());
    POP(a, vm.dstack.PopByteArray());
    if (a.size() != b.size()) {
        return scriptError(ErrorCode::ErrInvalidInputLength, "byte arrays are not the same length");
    }
    for (size_t i = 0; i < a.size(); i++) a[i] = f(a[i], b[i]);
    vm.dstack.PushByteArray(std::move(a));
    return {};
}

}  // namespace

base::Error opcodeAnd(const parsedOpcode&, Engine& vm) {
    return bitwise(vm, [](uint8_t x, uint8_t y) { return uint8_t(x & y); });
}
base::Error opcodeOr(const parsedOpcode&, Engine& vm) {
    return bitwise(vm, [](uint8_t x, uint8_t y) { return uint8_t(x | y); });
}
base::Error opcodeXor(const parsedOpcode&, Engine& vm) {
    return bitwise(vm, [](uint8_t x, uint8_t y) { return uint8_t(x ^ y); });
}

// Compares raw bytes, not numbers: 05 and 05 00 differ here, though both stand for five.
base::Error opcodeEqual(const parsedOpcode&, Engine& vm) {
    POP(b, vm.dstack.PopByteArray());
    POP(a, vm.dstack.PopByteArray());
    vm.dstack.PushBool(a == b);
    return {};
}

base::Error opcodeEqualVerify(const parsedOpcode& op, Engine& vm) {
    TRY(opcodeEqual(op, vm));
    return abstractVerify(op, vm, ErrorCode::ErrEqualVerify);
}

namespace {

constexpr int64_t minInt64 = INT64_MIN;

base::Error overflow() { return scriptError(ErrorCode::ErrIntegerOverflow, "integer overflow"); }

// A sum of -2^63 is refused even though int64_t can hold it: script numbers store sign and
// magnitude, and eight bytes reach a magnitude of 2^63 - 1. So -(2^63 - 1) plus -1 does not wrap
// and still fails.
base::Result<int64_t> checkedAdd(int64_t a, int64_t b) {
    int64_t c;
    bool wrapped = __builtin_add_overflow(a, b, &c);
    if (wrapped || c == minInt64) return base::Fail(overflow());
    return c;
}

base::Result<int64_t> checkedSub(int64_t a, int64_t b) {
    int64_t c;
    bool wrapped = __builtin_sub_overflow(a, b, &c);
    if (wrapped || c == minInt64) return base::Fail(overflow());
    return c;
}

// The result is checked before it is pushed, so an overflowing step never leaves a wrong number on
// the stack.
template <class F>
base::Error unary(Engine& vm, F f) {
    POP(a, vm.dstack.PopInt());
    auto r = f(a.Int64());
    if (!r) return r.error();
    vm.dstack.PushInt(scriptNum{*r});
    return {};
}

// The top is popped as b, so f sees the operands in script order: 7 3 SUB computes 7 - 3 = 4.
template <class F>
base::Error binary(Engine& vm, F f) {
    POP(b, vm.dstack.PopInt());
    POP(a, vm.dstack.PopInt());
    auto r = f(a.Int64(), b.Int64());
    if (!r) return r.error();
    vm.dstack.PushInt(scriptNum{*r});
    return {};
}

using R = base::Result<int64_t>;

}  // namespace

base::Error opcode1Add(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return checkedAdd(a, 1); });
}
base::Error opcode1Sub(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return checkedSub(a, 1); });
}
// Operands are never -2^63, so negation and absolute value cannot overflow.
base::Error opcodeNegate(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return R(-a); });
}
base::Error opcodeAbs(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return R(a < 0 ? -a : a); });
}
// Logical, not bitwise: 0 becomes 1, and 5 becomes 0.
base::Error opcodeNot(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return R(a == 0 ? 1 : 0); });
}
base::Error opcode0NotEqual(const parsedOpcode&, Engine& vm) {
    return unary(vm, [](int64_t a) { return R(a != 0 ? 1 : 0); });
}
base::Error opcodeAdd(const parsedOpcode&, Engine& vm) { return binary(vm, checkedAdd); }
base::Error opcodeSub(const parsedOpcode&, Engine& vm) { return binary(vm, checkedSub); }

// Until its flag is set, the opcode fails just like one that is permanently disabled, before it
// touches the stack.
base::Error opcodeMul(const parsedOpcode& op, Engine& vm) {
    if (!vm.hasFlag(ScriptVerify64BitIntegers)) return disabled(op);
    return binary(vm, [](int64_t a, int64_t b) -> R {
        if (a == 0 || b == 0) return 0;
        int64_t c;
        if (__builtin_mul_overflow(a, b, &c) || c == minInt64) return base::Fail(overflow());
        return c;
    });
}

// Truncates toward zero, so -7 / 2 is -3. The zero test must come first, as integer division by
// zero is undefined; the other overflowing case, -2^63 / -1, needs an operand that cannot occur.
base::Error opcodeDiv(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) -> R {
        if (b == 0) return base::Fail(scriptError(ErrorCode::ErrNumberTooSmall, "divide by zero"));
        return a / b;
    });
}

// The remainder takes the sign of the dividend: -7 mod 3 is -1.
base::Error opcodeMod(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) -> R {
        if (b == 0) return base::Fail(scriptError(ErrorCode::ErrNumberTooSmall, "mod by zero"));
        return a % b;
    });
}

base::Error opcodeBoolAnd(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a != 0 && b != 0); });
}
base::Error opcodeBoolOr(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a != 0 || b != 0); });
}
// Compares decoded values, where opcodeEqual compares bytes. The boolean becomes 1 or 0 when
// converted to R.
base::Error opcodeNumEqual(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a == b); });
}
base::Error opcodeNumEqualVerify(const parsedOpcode& op, Engine& vm) {
    TRY(opcodeNumEqual(op, vm));
    return abstractVerify(op, vm, ErrorCode::ErrNumEqualVerify);
}
base::Error opcodeNumNotEqual(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a != b); });
}
base::Error opcodeLessThan(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a < b); });
}
base::Error opcodeGreaterThan(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a > b); });
}
base::Error opcodeLessThanOrEqual(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a <= b); });
}
base::Error opcodeGreaterThanOrEqual(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(a >= b); });
}
base::Error opcodeMin(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(std::min(a, b)); });
}
base::Error opcodeMax(const parsedOpcode&, Engine& vm) {
    return binary(vm, [](int64_t a, int64_t b) { return R(std::max(a, b)); });
}

// The range is half-open: with bounds 3 and 5, the value 3 is inside and 5 is not. An upper bound
// at or below the lower one matches nothing.
base::Error opcodeWithin(const parsedOpcode&, Engine& vm) {
    POP(maxV, vm.dstack.PopInt());
    POP(minV, vm.dstack.PopInt());
    POP(x, vm.dstack.PopInt());
    vm.dstack.PushBool(x.Int64() >= minV.Int64() && x.Int64() < maxV.Int64());
    return {};
}

namespace {

// A digest fetched once, and a context per thread: the one-shot call fetches its
// digest anew each time, under a lock and a reference count that every script
// thread shares. Without the provider's digest the library's own stands in.
const EVP_MD* fetchedMd(const char* name, const EVP_MD* fallback) {
    // The fetched reference is not released; callers keep it in a static for the life of the
    // process.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

base::Bytes calcHash(base::ByteSpan data, const EVP_MD* md) {
    struct ctxHolder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~ctxHolder() { EVP_MD_CTX_free(ctx); }
    };
    // Each thread reuses its own context without locking, and the holder's destructor frees it
    // when the thread ends.
    thread_local ctxHolder holder;
    // Sized for the largest digest; n receives the real length, 20 for RIPEMD-160, and bounds the
    // copy returned.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = holder.ctx;
    // Initialising on every call resets the reused context, so nothing from the previous hash
    // carries over.
    if (!ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &n) != 1) {
        n = 0;
    }
    return base::Bytes(out, out + n);
}

base::Bytes ripemd160(base::ByteSpan data) {
    // A function-local static is initialised once even when threads arrive together, so the fetch
    // is not repeated.
    static const EVP_MD* md = fetchedMd("RIPEMD160", EVP_ripemd160());
    return calcHash(data, md);
}

template <class F>
base::Error hashOp(Engine& vm, F f) {
    POP(x, vm.dstack.PopByteArray());
    vm.dstack.PushByteArray(f(x));
    return {};
}

}  // namespace

base::Error opcodeRipemd160(const parsedOpcode&, Engine& vm) {
    return hashOp(vm, [](const base::Bytes& x) { return ripemd160(x); });
}
base::Error opcodeSha1(const parsedOpcode&, Engine& vm) {
    // The lambda reads md without capturing it because it has static storage.
    static const EVP_MD* md = fetchedMd("SHA1", EVP_sha1());
    return hashOp(vm, [](const base::Bytes& x) { return calcHash(x, md); });
}
base::Error opcodeSha256(const parsedOpcode&, Engine& vm) {
    return hashOp(vm, [](const base::Bytes& x) { return chainhash::HashB(x); });
}
base::Error opcodeHash160(const parsedOpcode&, Engine& vm) {
    // The 32-byte SHA-256 digest is hashed again, down to 20 bytes.
    return hashOp(vm, [](const base::Bytes& x) { return ripemd160(chainhash::HashB(x)); });
}
base::Error opcodeHash256(const parsedOpcode&, Engine& vm) {
    return hashOp(vm, [](const base::Bytes& x) { return chainhash::DoubleHashB(x); });
}

}  // namespace txscript
