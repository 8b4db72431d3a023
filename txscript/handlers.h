// Opcode handlers bound by the opcode table; internal to the package.
#pragma once

#include "base/error.h"
#include "txscript/error.h"
#include "txscript/opcode.h"

namespace txscript {

// Declares the opcode handlers through a macro, so that they all have one signature and a table
// can hold any of them as the same kind of function. A handler receives the parsed opcode, with
// its name, value and data, and the Engine whose stacks it changes, and reports failure by the
// base::Error it returns. The macro is undefined again after the list; a new handler needs its
// line here and a definition with exactly these parameter types.
#define VORN_HANDLER(name) base::Error name(const parsedOpcode& op, Engine& vm)
VORN_HANDLER(opcodeDisabled);
VORN_HANDLER(opcodeReserved);
VORN_HANDLER(opcodeInvalid);
VORN_HANDLER(opcodeFalse);
VORN_HANDLER(opcodePushData);
VORN_HANDLER(opcode1Negate);
VORN_HANDLER(opcodeN);
VORN_HANDLER(opcodeNop);
// The four conditional handlers share the engine's condStack. They have to be called inside
// skipped branches as well, or nesting would lose count and ELSE could never switch a branch on.
VORN_HANDLER(opcodeIf);
VORN_HANDLER(opcodeNotIf);
VORN_HANDLER(opcodeElse);
VORN_HANDLER(opcodeEndif);
VORN_HANDLER(opcodeVerify);
VORN_HANDLER(opcodeReturn);
// Both lock-time handlers leave their operand in place, so a script has to drop it itself.
VORN_HANDLER(opcodeCheckLockTimeVerify);
VORN_HANDLER(opcodeCheckSequenceVerify);
VORN_HANDLER(opcodeToAltStack);
VORN_HANDLER(opcodeFromAltStack);
VORN_HANDLER(opcode2Drop);
VORN_HANDLER(opcode2Dup);
VORN_HANDLER(opcode3Dup);
VORN_HANDLER(opcode2Over);
VORN_HANDLER(opcode2Rot);
VORN_HANDLER(opcode2Swap);
VORN_HANDLER(opcodeIfDup);
VORN_HANDLER(opcodeDepth);
VORN_HANDLER(opcodeDrop);
VORN_HANDLER(opcodeDup);
VORN_HANDLER(opcodeNip);
VORN_HANDLER(opcodeOver);
VORN_HANDLER(opcodePick);
VORN_HANDLER(opcodeRoll);
VORN_HANDLER(opcodeRot);
VORN_HANDLER(opcodeSwap);
VORN_HANDLER(opcodeTuck);
VORN_HANDLER(opcodeCat);
VORN_HANDLER(opcodeSplit);
VORN_HANDLER(opcodeNum2Bin);
VORN_HANDLER(opcodeBin2Num);
VORN_HANDLER(opcodeSize);
// Depends on an engine flag, as does opcodeMul: without it the call fails with ErrDisabledOpcode.
VORN_HANDLER(opcodeReverseBytes);
VORN_HANDLER(opcodeAnd);
VORN_HANDLER(opcodeOr);
VORN_HANDLER(opcodeXor);
VORN_HANDLER(opcodeEqual);
// Runs opcodeEqual and then abstractVerify, so a mismatch fails with ErrEqualVerify and a match
// leaves no result.
VORN_HANDLER(opcodeEqualVerify);
VORN_HANDLER(opcode1Add);
VORN_HANDLER(opcode1Sub);
VORN_HANDLER(opcodeNegate);
VORN_HANDLER(opcodeAbs);
VORN_HANDLER(opcodeNot);
VORN_HANDLER(opcode0NotEqual);
VORN_HANDLER(opcodeAdd);
VORN_HANDLER(opcodeSub);
VORN_HANDLER(opcodeMul);
VORN_HANDLER(opcodeDiv);
VORN_HANDLER(opcodeMod);
VORN_HANDLER(opcodeBoolAnd);
VORN_HANDLER(opcodeBoolOr);
VORN_HANDLER(opcodeNumEqual);
VORN_HANDLER(opcodeNumEqualVerify);
VORN_HANDLER(opcodeNumNotEqual);
VORN_HANDLER(opcodeLessThan);
VORN_HANDLER(opcodeGreaterThan);
VORN_HANDLER(opcodeLessThanOrEqual);
VORN_HANDLER(opcodeGreaterThanOrEqual);
VORN_HANDLER(opcodeMin);
VORN_HANDLER(opcodeMax);
// Expects the value lowest, then the minimum, with the maximum on top.
VORN_HANDLER(opcodeWithin);
VORN_HANDLER(opcodeRipemd160);
VORN_HANDLER(opcodeSha1);
VORN_HANDLER(opcodeSha256);
VORN_HANDLER(opcodeHash160);
VORN_HANDLER(opcodeHash256);
VORN_HANDLER(opcodeCodeSeparator);
VORN_HANDLER(opcodeCheckSig);
VORN_HANDLER(opcodeCheckSigVerify);
VORN_HANDLER(opcodeCheckMultiSig);
VORN_HANDLER(opcodeCheckMultiSigVerify);
VORN_HANDLER(opcodeCheckDataSig);
VORN_HANDLER(opcodeCheckDataSigVerify);
VORN_HANDLER(opcodeInputIndex);
VORN_HANDLER(opcodeActiveBytecode);
VORN_HANDLER(opcodeTxVersion);
VORN_HANDLER(opcodeTxInputCount);
VORN_HANDLER(opcodeTxOutputCount);
VORN_HANDLER(opcodeTxLockTime);
VORN_HANDLER(opcodeUtxoValue);
VORN_HANDLER(opcodeUtxoBytecode);
VORN_HANDLER(opcodeOutpointTxHash);
VORN_HANDLER(opcodeOutpointIndex);
VORN_HANDLER(opcodeInputBytecode);
VORN_HANDLER(opcodeInputSequenceNumber);
VORN_HANDLER(opcodeOutputValue);
VORN_HANDLER(opcodeOutputBytecode);
VORN_HANDLER(opcodeUtxoTokenCategory);
VORN_HANDLER(opcodeUtxoTokenCommitment);
VORN_HANDLER(opcodeUtxoTokenAmount);
VORN_HANDLER(opcodeOutputTokenCategory);
VORN_HANDLER(opcodeOutputTokenCommitment);
VORN_HANDLER(opcodeOutputTokenAmount);
#undef VORN_HANDLER

// Pops a boolean; false fails with code and "<opcode name> failed".
base::Error abstractVerify(const parsedOpcode& op, Engine& vm, ErrorCode code);

}  // namespace txscript
