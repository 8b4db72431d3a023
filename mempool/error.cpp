#include "mempool/error.h"

namespace mempool {

rejectCodeResult extractRejectCode(const base::Error& err) {
    base::Error e = err;
    if (auto* re = dynamic_cast<const RuleError*>(e.get())) e = re->Err;
    if (auto* te = dynamic_cast<const TxRuleError*>(e.get())) return {te->RejectCode, true};
    return {wire::RejectInvalid, false};
}

}  // namespace mempool
