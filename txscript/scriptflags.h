// Rule flags that switch consensus rules per network upgrade, and the engine's
// fixed limits.
#pragma once

#include <cstdint>

namespace txscript {

using ScriptFlags = uint32_t;

// Each flag owns one bit, so sets are joined with | and tested with HasFlag. The values must stay
// distinct.
inline constexpr ScriptFlags ScriptBip16 = 1u << 0;
inline constexpr ScriptFlags ScriptStrictMultiSig = 1u << 1;
inline constexpr ScriptFlags ScriptDiscourageUpgradableNops = 1u << 2;
inline constexpr ScriptFlags ScriptVerifyCheckLockTimeVerify = 1u << 3;
inline constexpr ScriptFlags ScriptVerifyCheckSequenceVerify = 1u << 4;
inline constexpr ScriptFlags ScriptVerifyCleanStack = 1u << 5;
inline constexpr ScriptFlags ScriptVerifyDERSignatures = 1u << 6;
// Turns on the whole DER format check in checkSignatureEncoding even without
// ScriptVerifyDERSignatures, because S can be compared only once its place is known.
inline constexpr ScriptFlags ScriptVerifyLowS = 1u << 7;
inline constexpr ScriptFlags ScriptVerifyMinimalData = 1u << 8;
inline constexpr ScriptFlags ScriptVerifyMinimalIf = 1u << 9;
inline constexpr ScriptFlags ScriptVerifyNullFail = 1u << 10;
inline constexpr ScriptFlags ScriptVerifySigPushOnly = 1u << 11;
// checkHashTypeEncoding does nothing without this flag, whatever other flags are set.
inline constexpr ScriptFlags ScriptVerifyStrictEncoding = 1u << 12;
inline constexpr ScriptFlags ScriptVerifyCompressedPubkey = 1u << 13;
inline constexpr ScriptFlags ScriptVerifyBip143SigHash = 1u << 14;
inline constexpr ScriptFlags ScriptVerifyCheckDataSig = 1u << 15;
// Lets a signature of exactly 64 bytes pass checkSignatureEncoding with no DER check.
inline constexpr ScriptFlags ScriptVerifySchnorr = 1u << 16;
inline constexpr ScriptFlags ScriptVerifyAllowSegwitRecovery = 1u << 17;
inline constexpr ScriptFlags ScriptVerifySchnorrMultisig = 1u << 18;
inline constexpr ScriptFlags ScriptReportSigChecks = 1u << 19;
inline constexpr ScriptFlags ScriptVerifyInputSigChecks = 1u << 20;
inline constexpr ScriptFlags ScriptVerifyReverseBytes = 1u << 21;
inline constexpr ScriptFlags ScriptVerify64BitIntegers = 1u << 22;
inline constexpr ScriptFlags ScriptVerifyNativeIntrospection = 1u << 23;
inline constexpr ScriptFlags ScriptAllowCashTokens = 1u << 24;

// Every rule except minimal-if, compressed keys, segwit recovery and tokens.
inline constexpr ScriptFlags StandardVerifyFlags = 0xFDDDFF;

// True when every bit of flag is set in flags.
constexpr bool HasFlag(ScriptFlags flags, ScriptFlags flag) { return (flags & flag) == flag; }

// Inclusive, as is the element limit: the builder accepts a script of 10000 bytes and an element
// of 520.
inline constexpr int MaxScriptSize = 10000;
inline constexpr int MaxScriptElementSize = 520;
inline constexpr int MaxOpsPerScript = 201;
inline constexpr int MaxStackSize = 1000;
inline constexpr int MaxPubKeysPerMultiSig = 20;
// The top bit is the sign, so four bytes span -2147483647 to 2147483647.
inline constexpr int defaultSmallScriptNumLen = 4;
// Also the longest encoding makeScriptNum can decode, since its accumulator has 64 bits.
inline constexpr int defaultBigScriptNumLen = 8;

// Pay-to-script-hash activation: 2012-04-01 00:00:00 UTC, seconds since the epoch.
inline constexpr int64_t Bip16Activation = 1333238400;

// Ties the literal to the named flags: 0x1FFFFFF is bits 0 to 24, and clearing bits 9, 13, 17 and
// 24 gives 0xFDDDFF. A flag added at bit 25 goes unnoticed here until the mask is widened too.
static_assert(StandardVerifyFlags ==
              (0x1FFFFFFu & ~(ScriptVerifyMinimalIf | ScriptVerifyCompressedPubkey |
                              ScriptVerifyAllowSegwitRecovery | ScriptAllowCashTokens)));

}  // namespace txscript
