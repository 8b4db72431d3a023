// Script engine errors: one record with a code from a closed set and a text.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace txscript {

// Gives script failures a code that callers can test plus a text, and carries both inside
// base::Error. Code that detects a failure calls scriptError with a ready text or scriptErrorf
// with a format, and both end in base::MakeError. A caller that needs the cause asks IsErrorCode,
// which looks for the concrete type before it compares codes. The enumerators count up from 0
// without gaps, so inserting one in the middle renumbers those after it.
enum class ErrorCode : int {
    ErrInternal = 0,
    ErrInvalidFlags,
    ErrInvalidIndex,
    ErrUnsupportedAddress,
    ErrNotMultisigScript,
    ErrTooManyRequiredSigs,
    ErrTooMuchNullData,
    ErrEarlyReturn,
    ErrEmptyStack,
    ErrEvalFalse,
    ErrScriptUnfinished,
    ErrInvalidProgramCounter,
    ErrScriptTooBig,
    ErrElementTooBig,
    ErrTooManyOperations,
    ErrStackOverflow,
    ErrInvalidPubKeyCount,
    ErrInvalidSignatureCount,
    ErrNumberTooBig,
    ErrNumberTooSmall,
    ErrVerify,
    ErrEqualVerify,
    ErrNumEqualVerify,
    ErrCheckSigVerify,
    ErrCheckMultiSigVerify,
    ErrCheckDataSigVerify,
    ErrDisabledOpcode,
    ErrReservedOpcode,
    ErrMalformedPush,
    ErrInvalidStackOperation,
    ErrUnbalancedConditional,
    ErrInvalidInputLength,
    ErrMinimalData,
    ErrMinimalIf,
    ErrInvalidSigHashType,
    ErrSigTooShort,
    ErrSigTooLong,
    ErrSigInvalidSeqID,
    ErrSigInvalidDataLen,
    ErrSigMissingSTypeID,
    ErrSigMissingSLen,
    ErrSigInvalidSLen,
    ErrSigInvalidRIntID,
    ErrSigZeroRLen,
    ErrSigNegativeR,
    ErrSigTooMuchRPadding,
    ErrSigInvalidSIntID,
    ErrSigZeroSLen,
    ErrSigNegativeS,
    ErrSigTooMuchSPadding,
    ErrSigHighS,
    ErrNotPushOnly,
    ErrSigNullDummy,
    ErrPubKeyType,
    ErrCleanStack,
    ErrNullFail,
    ErrDiscourageUpgradableNOPs,
    ErrNegativeLockTime,
    ErrUnsatisfiedLockTime,
    ErrInvalidDummy,
    ErrInvalidBitCount,
    ErrInputSigChecks,
    ErrIntegerOverflow,
};

// One more than the last enumerator: ErrInternal is 0 and ErrIntegerOverflow is 62. Adding a code
// means raising this too.
inline constexpr int numErrorCodes = 63;

// The code's name, or "Unknown ErrorCode (n)".
std::string String(ErrorCode c);

// The engine's error record. Its text is the description alone.
class Error final : public base::ErrorObject {
public:
    // The member hides the enum of the same name inside this class, hence the qualified type here
    // and in the constructor.
    txscript::ErrorCode ErrorCode;
    std::string Description;

    Error(txscript::ErrorCode code, std::string desc) : ErrorCode(code), Description(std::move(desc)) {}
    std::string Message() const override { return Description; }
};

inline base::Error scriptError(ErrorCode code, std::string desc) {
    return base::MakeError<Error>(code, std::move(desc));
}

template <class... Args>
base::Error scriptErrorf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
    return scriptError(code, fmt::format(f, std::forward<Args>(args)...));
}

// True when err is a script error with the given code.
inline bool IsErrorCode(const base::Error& err, ErrorCode code) {
    // As gives null when err holds another kind of error, so that test has to come before the code
    // is read.
    auto* e = err.As<Error>();
    return e != nullptr && e->ErrorCode == code;
}

}  // namespace txscript

// Parsing is inherited from the string formatter, so width and alignment such as {:>30} apply to
// the code's name.
template <>
struct fmt::formatter<txscript::ErrorCode> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(txscript::ErrorCode c, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(txscript::String(c), ctx);
    }
};
