// The builder of canonical scripts: every push in its smallest form, small numbers
// as their one-byte opcodes, never past the script and element size limits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace txscript {

// The builder's error: just its text.
class ErrScriptNotCanonical final : public base::ErrorObject {
  public:
    explicit ErrScriptNotCanonical(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;
};

// Builds one script. The first error sticks: after it, AddOp, AddData and AddInt64
// leave the builder unchanged. A builder belongs to one task.
class ScriptBuilder {
  public:
    ScriptBuilder();

    ScriptBuilder& AddOp(uint8_t opcode);
    // The canonical push of data (OP_0 for empty or 00, OP_1..OP_16, OP_1NEGATE for
    // 81, else the shortest OP_DATA_n / OP_PUSHDATA form).
    ScriptBuilder& AddData(base::ByteSpan data);
    // A small-integer opcode, or the canonical push of the number's encoding.
    ScriptBuilder& AddInt64(int64_t n);

    // The script so far (also when an error is set) and the error:
    // `auto [script, err] = b.Script();`
    std::pair<base::Bytes, base::Error> Script() const { return {script_, err_}; }
    base::Error Err() const { return err_; }

  private:
    void addData(base::ByteSpan data);

    base::Bytes script_;
    base::Error err_;
};

inline ScriptBuilder NewScriptBuilder() { return ScriptBuilder(); }

}  // namespace txscript
