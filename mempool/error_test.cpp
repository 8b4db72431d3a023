/*
 * Runs ErrToRejectErr over a table of errors, wrapped and bare, and compares the code and the
 * reason text of each with the expected pair.
 */
#include "mempool/error.h"

#include <gtest/gtest.h>

#include "blockchain/error.h"

namespace mempool {
namespace {

TEST(ErrToRejectErr, MapsEveryKindOfError) {
    // The chain cases share one text, so what tells them apart is the code, and a reason without
    // "rejected: " shows that the error was recognised as a rule error.
    auto chain = [](blockchain::ErrorCode c) { return blockchain::ruleError(c, "chain says no"); };
    struct Case {
        const char* name;
        base::Error err;
        wire::RejectCode code;
        std::string reason;
    } cases[] = {
        {"no error", {}, wire::RejectInvalid, "rejected"},
        {"internal failure", base::New("disk on fire"), wire::RejectInvalid,
         "rejected: disk on fire"},
        {"policy", txRuleError(wire::RejectDuplicate, "output x:0 already spent"),
         wire::RejectDuplicate, "output x:0 already spent"},
        {"bare policy", base::MakeError<TxRuleError>(wire::RejectDust, "dust"), wire::RejectDust,
         "dust"},
        {"duplicate block", chainRuleError(chain(blockchain::ErrDuplicateBlock)),
         wire::RejectDuplicate, "chain says no"},
        {"old version", chainRuleError(chain(blockchain::ErrBlockVersionTooOld)),
         wire::RejectObsolete, "chain says no"},
        {"difficulty", chainRuleError(chain(blockchain::ErrDifficultyTooLow)),
         wire::RejectCheckpoint, "chain says no"},
        {"checkpoint", chainRuleError(chain(blockchain::ErrBadCheckpoint)), wire::RejectCheckpoint,
         "chain says no"},
        {"fork too old", chainRuleError(chain(blockchain::ErrForkTooOld)), wire::RejectCheckpoint,
         "chain says no"},
        {"checkpoint time", chainRuleError(chain(blockchain::ErrCheckpointTimeTooOld)),
         wire::RejectCheckpoint, "chain says no"},
        {"other consensus rule", chainRuleError(chain(blockchain::ErrBlockTooBig)),
         wire::RejectInvalid, "chain says no"},
        {"bare chain rule", chain(blockchain::ErrBadCheckpoint), wire::RejectCheckpoint,
         "chain says no"},
        {"wrapped twice", chainRuleError(chainRuleError(chain(blockchain::ErrBadCheckpoint))),
         wire::RejectInvalid, "rejected: chain says no"},
    };
    // In the "wrapped twice" case one RuleError is removed and another remains, which is neither a
    // policy nor a chain error. The result is the unrecognised form: RejectInvalid and a prefixed
    // text, although the innermost code alone would give RejectCheckpoint.
    for (const auto& c : cases) {
        auto [code, reason] = ErrToRejectErr(c.err);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
    // A RuleError around nothing must still produce a text.
    EXPECT_EQ(base::MakeError<RuleError>(base::Error()).Message(), "<nil>");
}

}  // namespace
}  // namespace mempool
