// The memory pool's error records: every rule failure of the pool is a RuleError,
// around a TxRuleError (relay policy) or the chain's own rule error (consensus).
// Any other error from the pool is an internal failure, not the sender's fault.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "wire/msgreject.h"

namespace mempool {

// A policy failure, with the code a reject message would carry.
class TxRuleError final : public base::ErrorObject {
  public:
    TxRuleError(wire::RejectCode code, std::string desc)
        : RejectCode(code), Description(std::move(desc)) {}
    std::string Message() const override { return Description; }

    wire::RejectCode RejectCode;
    std::string Description;
};

// The error every rule failure of the pool comes as. Its text is that of Err, or
// "<nil>" when Err is empty.
class RuleError final : public base::ErrorObject {
  public:
    explicit RuleError(base::Error err) : Err(std::move(err)) {}
    std::string Message() const override { return Err.Message(); }
    base::Error Unwrap() const override { return Err; }

    base::Error Err;
};

// A RuleError around a new TxRuleError.
inline base::Error txRuleError(wire::RejectCode code, std::string desc) {
    return base::MakeError<RuleError>(base::MakeError<TxRuleError>(code, std::move(desc)));
}

template <class... Args>
base::Error txRuleErrorf(wire::RejectCode code, fmt::format_string<Args...> f, Args&&... args) {
    return txRuleError(code, fmt::format(f, std::forward<Args>(args)...));
}

// A RuleError around a rule error of the chain.
inline base::Error chainRuleError(base::Error chainErr) {
    return base::MakeError<RuleError>(std::move(chainErr));
}

struct rejectCodeResult {
    wire::RejectCode code;
    bool found;
};

// The reject code an error carries: a RuleError is looked through once, then a
// TxRuleError gives its own code and a chain rule error one by its error code.
// Anything else gives {RejectInvalid, false}.
rejectCodeResult extractRejectCode(const base::Error& err);

// The code and reason of a reject message for any pool or chain error, for
// transactions and blocks alike: a rule error's code and text; otherwise
// RejectInvalid with "rejected", or "rejected: " and the error's text.
std::pair<wire::RejectCode, std::string> ErrToRejectErr(const base::Error& err);

}  // namespace mempool
