/*
 * Turns an error into the code and text of a reject message. extractRejectCode classifies the
 * error, and ErrToRejectErr uses its found flag to decide whether the text goes out as it is or
 * behind a prefix.
 */
#include "mempool/error.h"

#include "blockchain/error.h"

namespace mempool {

rejectCodeResult extractRejectCode(const base::Error& err) {
    base::Error e = err;
    if (auto* re = dynamic_cast<const RuleError*>(e.get())) e = re->Err;
    if (auto* te = dynamic_cast<const TxRuleError*>(e.get())) return {te->RejectCode, true};
    if (auto* ce = dynamic_cast<const blockchain::RuleError*>(e.get())) {
        switch (ce->ErrorCode) {
            case blockchain::ErrDuplicateBlock:
                return {wire::RejectDuplicate, true};
            case blockchain::ErrBlockVersionTooOld:
                return {wire::RejectObsolete, true};
            case blockchain::ErrDifficultyTooLow:
            case blockchain::ErrBadCheckpoint:
            case blockchain::ErrForkTooOld:
            case blockchain::ErrCheckpointTimeTooOld:
                return {wire::RejectCheckpoint, true};
            default:
                // An unlisted chain code still counts as found, so its text gets no prefix.
                return {wire::RejectInvalid, true};
        }
    }
    return {wire::RejectInvalid, false};
}

std::pair<wire::RejectCode, std::string> ErrToRejectErr(const base::Error& err) {
    if (auto [code, found] = extractRejectCode(err); found) return {code, err.Message()};
    // Tested apart because an empty error's text is "<nil>", which would otherwise follow the
    // prefix.
    if (!err) return {wire::RejectInvalid, "rejected"};
    return {wire::RejectInvalid, "rejected: " + err.Message()};
}

}  // namespace mempool
