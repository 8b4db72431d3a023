/*
 * Turns an ErrorCode into its printable name by using the code's number as an index into a fixed
 * table, and falls back to a text with the number when the code lies outside the table.
 */
#include "blockchain/error.h"

#include <array>
#include <string_view>

namespace blockchain {

namespace {

// Position is the only link to the enum: entry 0 names code 0, entry 44 names code 44. A surplus
// name fails to compile, but a shortfall leaves empty strings at the end.
constexpr std::array<std::string_view, numErrorCodes> errorCodeStrings = {
    "ErrDuplicateBlock",
    "ErrBlockTooBig",
    "ErrBlockVersionTooOld",
    "ErrInvalidTime",
    "ErrTimeTooOld",
    "ErrTimeTooNew",
    "ErrDifficultyTooLow",
    "ErrUnexpectedDifficulty",
    "ErrHighHash",
    "ErrBadMerkleRoot",
    "ErrBadCheckpoint",
    "ErrForkTooOld",
    "ErrCheckpointTimeTooOld",
    "ErrNoTransactions",
    "ErrNoTxInputs",
    "ErrNoTxOutputs",
    "ErrTxTooBig",
    "ErrTxTooSmall",
    "ErrTxTooManySigChecks",
    "ErrBadTxOutValue",
    "ErrDuplicateTxInputs",
    "ErrBadTxInput",
    "ErrMissingTxOut",
    "ErrSpentTxOut",
    "ErrUnfinalizedTx",
    "ErrDuplicateTx",
    "ErrOverwriteTx",
    "ErrImmatureSpend",
    "ErrSpendTooHigh",
    "ErrBadFees",
    "ErrTooManySigChecks",
    "ErrFirstTxNotCoinbase",
    "ErrMultipleCoinbases",
    "ErrBadCoinbaseScriptLen",
    "ErrBadCoinbaseValue",
    "ErrMissingCoinbaseHeight",
    "ErrBadCoinbaseHeight",
    "ErrScriptMalformed",
    "ErrScriptValidation",
    "ErrPreviousBlockUnknown",
    "ErrInvalidAncestorBlock",
    "ErrPrevBlockNotBest",
    "ErrBlockTooSmall",
    "ErrInvalidTxOrder",
    "ErrCashTokensValidation",
};

}  // namespace

std::string String(ErrorCode c) {
    int v = static_cast<int>(c);
    // Both bounds are checked before indexing, since any int can be cast to ErrorCode. 8 gives
    // "ErrHighHash"; 45 and -1 fall through.
    if (v >= 0 && v < numErrorCodes) return std::string(errorCodeStrings[v]);
    return fmt::format("Unknown ErrorCode ({})", v);
}

}  // namespace blockchain
