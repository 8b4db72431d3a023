/*
 * Appends opcodes, data pushes and integers to script_, using the shortest encoding for each
 * value. The Add calls return *this so they can be chained, and the first refusal is kept in err_
 * and turns later ones into no-ops. AddData checks the limits before addData writes, so a refused
 * element leaves no partial push behind. AddInt64 writes small numbers itself and hands the rest
 * to AddData.
 */
#include "txscript/scriptbuilder.h"

#include "txscript/opcode.h"
#include "txscript/scriptflags.h"
#include "txscript/scriptnum.h"

namespace txscript {

namespace {

// Only reserves capacity to avoid early reallocations; it is not a size limit.
constexpr size_t defaultScriptAlloc = 500;

template <class... Args>
base::Error notCanonical(fmt::format_string<Args...> f, Args&&... args) {
    return base::MakeError<ErrScriptNotCanonical>(fmt::format(f, std::forward<Args>(args)...));
}

// Bytes the canonical push of data takes.
size_t canonicalDataSize(base::ByteSpan data) {
    // These branches must match those of addData, or the length check in AddData would measure
    // something other than what is written. For 76 bytes the result is 2 + 76 = 78.
    const size_t n = data.size();
    if (n == 0 || (n == 1 && (data[0] <= 16 || data[0] == 0x81))) return 1;
    if (n < OP_PUSHDATA1) return 1 + n;
    if (n <= 0xff) return 2 + n;
    if (n <= 0xffff) return 3 + n;
    return 5 + n;
}

}  // namespace

ScriptBuilder::ScriptBuilder() { script_.reserve(defaultScriptAlloc); }

ScriptBuilder& ScriptBuilder::AddOp(uint8_t opcode) {
    if (err_) return *this;
    if (script_.size() + 1 > MaxScriptSize) {
        err_ = notCanonical(
            "adding an opcode would exceed the maximum allowed canonical script length of {}",
            MaxScriptSize);
        return *this;
    }
    script_.push_back(opcode);
    return *this;
}

void ScriptBuilder::addData(base::ByteSpan data) {
    const size_t n = data.size();
    // A single zero byte is also written as OP_0, so the script pushes an empty string in its
    // place.
    if (n == 0 || (n == 1 && data[0] == 0)) {
        script_.push_back(OP_0);
        return;
    }
    if (n == 1 && data[0] <= 16) {
        script_.push_back(static_cast<uint8_t>(OP_1 - 1 + data[0]));
        return;
    }
    if (n == 1 && data[0] == 0x81) {
        script_.push_back(OP_1NEGATE);
        return;
    }
    if (n < OP_PUSHDATA1) {
        script_.push_back(static_cast<uint8_t>(OP_DATA_1 - 1 + n));
    } else if (n <= 0xff) {
        script_.push_back(OP_PUSHDATA1);
        script_.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        script_.push_back(OP_PUSHDATA2);
        // Low byte first: 300 is written as 2c 01.
        script_.push_back(static_cast<uint8_t>(n));
        script_.push_back(static_cast<uint8_t>(n >> 8));
    } else {
        script_.push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) script_.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    script_.insert(script_.end(), data.begin(), data.end());
}

ScriptBuilder& ScriptBuilder::AddData(base::ByteSpan data) {
    if (err_) return *this;
    const size_t size = canonicalDataSize(data);
    // Counts the opcode and count field too, not just the data.
    if (script_.size() + size > MaxScriptSize) {
        err_ = notCanonical(
            "adding {} bytes of data would exceed the maximum allowed canonical script length of "
            "{}",
            size, MaxScriptSize);
        return *this;
    }
    if (data.size() > MaxScriptElementSize) {
        err_ = notCanonical(
            "adding a data element of {} bytes would exceed the maximum allowed script element "
            "size of {}",
            data.size(), MaxScriptElementSize);
        return *this;
    }
    addData(data);
    return *this;
}

ScriptBuilder& ScriptBuilder::AddInt64(int64_t n) {
    if (err_) return *this;
    if (script_.size() + 1 > MaxScriptSize) {
        // "allow" is the text callers have always seen.
        err_ = notCanonical(
            "adding an integer would exceed the maximum allow canonical script length of {}",
            MaxScriptSize);
        return *this;
    }
    if (n == 0) {
        script_.push_back(OP_0);
        return *this;
    }
    if (n == -1 || (n >= 1 && n <= 16)) {
        // For -1 this gives 0x4f, OP_1NEGATE; for 16 it gives 0x60.
        script_.push_back(static_cast<uint8_t>(OP_1 - 1 + n));
        return *this;
    }
    // The check above allowed for one byte only, so AddData measures the real size.
    return AddData(scriptNum{n}.Bytes());
}

}  // namespace txscript
