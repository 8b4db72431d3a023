/*
 * Pins the texts and numbers that the error types show to callers. One test walks the whole range
 * of codes against its own list of names, then steps just outside it; the other compares messages
 * of the rule, assertion and deployment errors and checks how a rule error is recognised by its
 * code.
 */
#include "blockchain/error.h"

#include <gtest/gtest.h>

#include <limits>

namespace blockchain {
namespace {

// The names are written out again here, so a swap or insertion in either the enum or the string
// table shows up as a mismatch.
TEST(ErrorCode, EveryNameAndTheUnknownForms) {
    const char* names[] = {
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
    // The array takes its size from its initialisers, so a code added without a name here stops
    // the build and the loop below cannot run past the end.
    static_assert(std::size(names) == numErrorCodes);
    for (int i = 0; i < numErrorCodes; i++) {
        EXPECT_EQ(String(static_cast<ErrorCode>(i)), names[i]) << i;
    }
    // Fixed numbers catch a renumbering that moves the enum and both name lists together, which
    // the loop would not notice.
    EXPECT_EQ(ErrBlockTooSmall, 42);
    EXPECT_EQ(ErrCashTokensValidation, 44);
    // 45 is the first value past the table and -1 the nearest below it, one for each side of the
    // range check.
    EXPECT_EQ(String(static_cast<ErrorCode>(45)), "Unknown ErrorCode (45)");
    EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "Unknown ErrorCode (-1)");
    EXPECT_EQ(fmt::format("{}", ErrHighHash), "ErrHighHash");
}

// Empty descriptions show that a rule error adds nothing of its own, while an assertion keeps its
// prefix.
TEST(ErrorTexts, RuleAssertAndDeployment) {
    struct {
        base::Error err;
        std::string want;
    } cases[] = {
        {ruleError(ErrHighHash, "block hash of 00 is higher than expected max of 01"),
         "block hash of 00 is higher than expected max of 01"},
        {ruleError(ErrDuplicateBlock, ""), ""},
        {assertError(""), "assertion failed: "},
        {assertError("unable to obtain relative ancestor"),
         "assertion failed: unable to obtain relative ancestor"},
        {base::MakeError<DeploymentError>(7u), "deployment ID 7 does not exist"},
        {base::MakeError<DeploymentError>(std::numeric_limits<uint32_t>::max()),
         "deployment ID 4294967295 does not exist"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);

    base::Error err = ruleError(ErrBadMerkleRoot, "x");
    ASSERT_NE(err.As<RuleError>(), nullptr);
    EXPECT_EQ(err.As<RuleError>()->ErrorCode, ErrBadMerkleRoot);
    EXPECT_TRUE(IsErrorCode(err, ErrBadMerkleRoot));
    EXPECT_FALSE(IsErrorCode(err, ErrHighHash));
    // ErrDuplicateBlock is 0, so this also shows that an error of another type is not taken for a
    // rule error with code zero.
    EXPECT_FALSE(IsErrorCode(assertError("x"), ErrDuplicateBlock));
}

}  // namespace
}  // namespace blockchain
