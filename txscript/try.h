// Early-return helpers shared by the opcode handlers; internal to txscript.
#pragma once

// Returns the error of `expr` when it failed.
#define TRY(expr)                            \
    do {                                     \
        if (auto err_ = (expr)) return err_; \
    } while (0)

// Declares `var` from a Result, returning its error when it failed.
#define POP(var, expr)                    \
    auto var##_r = (expr);                \
    if (!var##_r) return var##_r.error(); \
    auto var = std::move(*var##_r)
