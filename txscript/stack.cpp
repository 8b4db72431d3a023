/*
 * Implements the script stack on a vector whose back is the top, so index 0 maps to the last
 * element. Pops, drops, rotations, swaps and rolls go through nipN, which takes one item out by
 * its distance from the top. The multi-item operations repeat one step at a constant distance,
 * because each push shifts the next wanted item into that place. Bad indexes and counts come back
 * as ErrInvalidStackOperation.
 */
#include "txscript/stack.h"

#include <algorithm>

#include "txscript/error.h"

namespace txscript {

base::Error stack::invalidIndex(int32_t idx) const {
    return scriptErrorf(ErrorCode::ErrInvalidStackOperation, "index {} is invalid for stack size {}",
                        idx, Depth());
}

base::Result<scriptNum> stack::PopInt() {
    auto v = PopByteArray();
    if (!v) return base::Fail(v.error());
    return makeScriptNum(*v, verifyMinimalData, defaultScriptNumLen);
}

base::Result<bool> stack::PopBool(bool requireMinimalIf) {
    auto v = PopByteArray();
    if (!v) return base::Fail(v.error());
    // The accepted encodings are the empty item and the single byte 1; {0x00} and {0x02} both fail
    // here. The item has already been popped by then.
    if (requireMinimalIf && !(v->empty() || (v->size() == 1 && (*v)[0] == 1))) {
        return base::Fail(scriptError(ErrorCode::ErrMinimalIf, "not minimal if encoding"));
    }
    return asBool(*v);
}

base::Result<const base::Bytes*> stack::PeekByteArray(int32_t idx) const {
    if (idx < 0 || idx >= Depth()) return base::Fail(invalidIndex(idx));
    return &stk_[stk_.size() - 1 - idx];
}

// Moves the bytes out before erasing the slot; the items above it shift down by one.
base::Result<base::Bytes> stack::nipN(int32_t idx) {
    if (idx < 0 || idx >= Depth()) return base::Fail(invalidIndex(idx));
    size_t pos = stk_.size() - 1 - idx;
    base::Bytes v = std::move(stk_[pos]);
    stk_.erase(stk_.begin() + pos);
    return v;
}

base::Error stack::NipN(int32_t idx) {
    auto r = nipN(idx);
    return r ? base::Error() : r.error();
}

base::Error stack::Tuck() {
    if (Depth() < 2) return invalidIndex(1);
    // Copied first, then placed below the top two: [a b] becomes [b a b].
    base::Bytes top = stk_.back();
    stk_.insert(stk_.end() - 2, std::move(top));
    return {};
}

base::Error stack::DropN(int32_t n) {
    if (n < 1) {
        return scriptErrorf(ErrorCode::ErrInvalidStackOperation, "attempt to drop {} items from stack",
                            n);
    }
    // Pops one at a time with no depth check up front, so a count above the depth empties the
    // stack before the error returns.
    for (; n > 0; n--) {
        if (auto err = NipN(0)) return err;
    }
    return {};
}

base::Error stack::DupN(int32_t n) {
    if (n < 1) {
        return scriptErrorf(ErrorCode::ErrInvalidStackOperation, "attempt to dup {} stack items", n);
    }
    if (Depth() < n) return invalidIndex(n - 1);
    for (int32_t i = n; i > 0; i--) {
        // The offset stays n because each push lengthens the stack: for n = 2, [a b] gains a, then
        // b, giving [a b a b].
        base::Bytes v = stk_[stk_.size() - n];
        stk_.push_back(std::move(v));
    }
    return {};
}

base::Error stack::RotN(int32_t n) {
    if (n < 1) {
        return scriptErrorf(ErrorCode::ErrInvalidStackOperation, "attempt to rotate {} stack items",
                            n);
    }
    // Index of the deepest item involved, computed in 64 bits because 3 * n can overflow int32_t.
    int64_t entry = 3 * int64_t(n) - 1;
    if (Depth() <= entry) return invalidIndex(static_cast<int32_t>(entry));
    for (int32_t i = n; i > 0; i--) {
        // Cannot fail after the depth check, since each round removes one item and adds one. For n
        // = 1, entry is 2 and [a b c] becomes [b c a].
        auto v = nipN(static_cast<int32_t>(entry));
        stk_.push_back(std::move(*v));
    }
    return {};
}

base::Error stack::SwapN(int32_t n) {
    if (n < 1) {
        return scriptErrorf(ErrorCode::ErrInvalidStackOperation, "attempt to swap {} stack items", n);
    }
    int64_t entry = 2 * int64_t(n) - 1;
    if (Depth() <= entry) return invalidIndex(static_cast<int32_t>(entry));
    for (int32_t i = n; i > 0; i--) {
        // For n = 2, entry is 3: [a b c d] becomes [b c d a], then [c d a b].
        auto v = nipN(static_cast<int32_t>(entry));
        stk_.push_back(std::move(*v));
    }
    return {};
}

base::Error stack::OverN(int32_t n) {
    if (n < 1) {
        return scriptErrorf(ErrorCode::ErrInvalidStackOperation,
                            "attempt to perform over on {} stack items", n);
    }
    int64_t entry = 2 * int64_t(n) - 1;
    if (Depth() <= entry) return invalidIndex(static_cast<int32_t>(entry));
    for (int32_t i = n; i > 0; i--) {
        // For n = 2, entry is 3: [a b c d] gains a, then b.
        base::Bytes v = stk_[stk_.size() - 1 - entry];
        stk_.push_back(std::move(v));
    }
    return {};
}

base::Error stack::PickN(int32_t n) {
    auto v = PeekByteArray(n);
    if (!v) return v.error();
    // Copied before the push, which may reallocate the vector and leave the peeked pointer
    // dangling.
    base::Bytes copy = **v;
    stk_.push_back(std::move(copy));
    return {};
}

base::Error stack::RollN(int32_t n) {
    auto v = nipN(n);
    if (!v) return v.error();
    stk_.push_back(std::move(*v));
    return {};
}

namespace {

// The canonical hex dump: offset, 16 bytes in two groups of eight, characters.
void hexDump(std::string& out, const base::Bytes& b) {
    static const char* hex = "0123456789abcdef";
    for (size_t off = 0; off < b.size(); off += 16) {
        out += fmt::format("{:08x}  ", off);
        size_t n = std::min<size_t>(16, b.size() - off);
        for (size_t i = 0; i < 16; i++) {
            if (i < n) {
                out += hex[b[off + i] >> 4];
                out += hex[b[off + i] & 0xf];
                out += ' ';
            } else {
                // Pads a short last row so that its character column lines up with the rows above.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (size_t i = 0; i < n; i++) {
            uint8_t c = b[off + i];
            out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
}

}  // namespace

std::string stack::String() const {
    std::string out;
    for (const auto& item : stk_) {
        // hexDump writes nothing for an empty item, so it gets a line of its own. Items are listed
        // from the bottom of the stack to the top.
        if (item.empty()) {
            out += "00000000  <empty>\n";
        } else {
            hexDump(out, item);
        }
    }
    return out;
}

}  // namespace txscript
