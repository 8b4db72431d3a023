/*
 * Turns script error codes into their names for messages and test output. A code's integer value
 * is the index into a constant table, and a value outside the table gets a text with its number
 * instead of a lookup.
 */
#include "txscript/error.h"

#include <array>
#include <string_view>

namespace txscript {

namespace {

// Entries are found by position, so they must stand in the order of the ErrorCode values, and a
// new code needs its name at the same place. A surplus entry does not compile, but a missing one
// leaves an empty string at the end, and a swapped pair goes unnoticed by the compiler.
constexpr std::array<std::string_view, numErrorCodes> errorCodeStrings = {
    "ErrInternal",
    "ErrInvalidFlags",
    "ErrInvalidIndex",
    "ErrUnsupportedAddress",
    "ErrNotMultisigScript",
    "ErrTooManyRequiredSigs",
    "ErrTooMuchNullData",
    "ErrEarlyReturn",
    "ErrEmptyStack",
    "ErrEvalFalse",
    "ErrScriptUnfinished",
    "ErrInvalidProgramCounter",
    "ErrScriptTooBig",
    "ErrElementTooBig",
    "ErrTooManyOperations",
    "ErrStackOverflow",
    "ErrInvalidPubKeyCount",
    "ErrInvalidSignatureCount",
    "ErrNumberTooBig",
    "ErrNumberTooSmall",
    "ErrVerify",
    "ErrEqualVerify",
    "ErrNumEqualVerify",
    "ErrCheckSigVerify",
    "ErrCheckMultiSigVerify",
    "ErrCheckDataSigVerify",
    "ErrDisabledOpcode",
    "ErrReservedOpcode",
    "ErrMalformedPush",
    "ErrInvalidStackOperation",
    "ErrUnbalancedConditional",
    "ErrInvalidInputLength",
    "ErrMinimalData",
    "ErrMinimalIf",
    "ErrInvalidSigHashType",
    "ErrSigTooShort",
    "ErrSigTooLong",
    "ErrSigInvalidSeqID",
    "ErrSigInvalidDataLen",
    "ErrSigMissingSTypeID",
    "ErrSigMissingSLen",
    "ErrSigInvalidSLen",
    "ErrSigInvalidRIntID",
    "ErrSigZeroRLen",
    "ErrSigNegativeR",
    "ErrSigTooMuchRPadding",
    "ErrSigInvalidSIntID",
    "ErrSigZeroSLen",
    "ErrSigNegativeS",
    "ErrSigTooMuchSPadding",
    "ErrSigHighS",
    "ErrNotPushOnly",
    "ErrSigNullDummy",
    "ErrPubKeyType",
    "ErrCleanStack",
    "ErrNullFail",
    "ErrDiscourageUpgradableNOPs",
    "ErrNegativeLockTime",
    "ErrUnsatisfiedLockTime",
    "ErrInvalidDummy",
    "ErrInvalidBitCount",
    "ErrInputSigChecks",
    "ErrIntegerOverflow",
};

}  // namespace

std::string String(ErrorCode c) {
    int v = static_cast<int>(c);
    // Any integer can be cast to the enum, so both ends are checked before indexing; -1, for
    // example, gives "Unknown ErrorCode (-1)".
    if (v >= 0 && v < numErrorCodes) return std::string(errorCodeStrings[v]);
    return fmt::format("Unknown ErrorCode ({})", v);
}

}  // namespace txscript
