// The chain's error kinds: a consensus rule failure with its code, a broken internal
// invariant and an unknown deployment identifier.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace blockchain {

// The failed consensus rule. The values are part of what callers outside the chain
// (memory pool, sync manager, RPC servers) switch on; never renumber them.
enum ErrorCode : int {
    ErrDuplicateBlock = 0,
    ErrBlockTooBig,
    ErrBlockVersionTooOld,
    ErrInvalidTime,
    ErrTimeTooOld,
    ErrTimeTooNew,
    ErrDifficultyTooLow,
    ErrUnexpectedDifficulty,
    ErrHighHash,
    ErrBadMerkleRoot,
    ErrBadCheckpoint,
    ErrForkTooOld,
    ErrCheckpointTimeTooOld,
    ErrNoTransactions,
    ErrNoTxInputs,
    ErrNoTxOutputs,
    ErrTxTooBig,
    ErrTxTooSmall,
    ErrTxTooManySigChecks,
    ErrBadTxOutValue,
    ErrDuplicateTxInputs,
    ErrBadTxInput,
    ErrMissingTxOut,
    ErrSpentTxOut,
    ErrUnfinalizedTx,
    ErrDuplicateTx,
    ErrOverwriteTx,
    ErrImmatureSpend,
    ErrSpendTooHigh,
    ErrBadFees,
    ErrTooManySigChecks,
    ErrFirstTxNotCoinbase,
    ErrMultipleCoinbases,
    ErrBadCoinbaseScriptLen,
    ErrBadCoinbaseValue,
    ErrMissingCoinbaseHeight,
    ErrBadCoinbaseHeight,
    ErrScriptMalformed,
    ErrScriptValidation,
    ErrPreviousBlockUnknown,
    ErrInvalidAncestorBlock,
    ErrPrevBlockNotBest,
    ErrBlockTooSmall,
    ErrInvalidTxOrder,
    ErrCashTokensValidation,
};

inline constexpr int numErrorCodes = 45;

// The code's name, or "Unknown ErrorCode (n)".
std::string String(ErrorCode c);

// A consensus failure. Its text is the description alone; the code is for callers
// that choose their reaction by it. The chain marks a block failed only for this type.
class RuleError final : public base::ErrorObject {
  public:
    RuleError(blockchain::ErrorCode code, std::string desc)
        : ErrorCode(code), Description(std::move(desc)) {}
    std::string Message() const override { return Description; }

    blockchain::ErrorCode ErrorCode;
    std::string Description;
};

inline base::Error ruleError(ErrorCode code, std::string desc) {
    return base::MakeError<RuleError>(code, std::move(desc));
}

template <class... Args>
base::Error ruleErrorf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
    return ruleError(code, fmt::format(f, std::forward<Args>(args)...));
}

// True when err is a rule error with the given code.
inline bool IsErrorCode(const base::Error& err, ErrorCode code) {
    auto* e = err.As<RuleError>();
    return e != nullptr && e->ErrorCode == code;
}

// A broken internal invariant: "assertion failed: " and the text.
class AssertError final : public base::ErrorObject {
  public:
    explicit AssertError(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return "assertion failed: " + text_; }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

inline base::Error assertError(std::string text) {
    return base::MakeError<AssertError>(std::move(text));
}

template <class... Args>
base::Error assertErrorf(fmt::format_string<Args...> f, Args&&... args) {
    return assertError(fmt::format(f, std::forward<Args>(args)...));
}

// An unknown deployment identifier.
class DeploymentError final : public base::ErrorObject {
  public:
    explicit DeploymentError(uint32_t id) : ID(id) {}
    std::string Message() const override {
        return fmt::format("deployment ID {} does not exist", ID);
    }

    uint32_t ID;
};

}  // namespace blockchain

template <>
struct fmt::formatter<blockchain::ErrorCode> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(blockchain::ErrorCode c, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(blockchain::String(c), ctx);
    }
};
