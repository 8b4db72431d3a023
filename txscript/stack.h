// The stack of byte strings that scripts run on. Positions count from the top:
// 0 is the top item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "txscript/scriptnum.h"

namespace txscript {

class stack {
public:
    int32_t Depth() const { return static_cast<int32_t>(stk_.size()); }

    void PushByteArray(base::Bytes data) { stk_.push_back(std::move(data)); }
    void PushByteArray(base::ByteSpan data) { stk_.emplace_back(data.begin(), data.end()); }
    void PushInt(scriptNum n) { stk_.push_back(n.Bytes()); }
    void PushBool(bool b) { stk_.push_back(fromBool(b)); }

    base::Result<base::Bytes> PopByteArray() { return nipN(0); }
    // The item is gone even when decoding fails.
    base::Result<scriptNum> PopInt();
    base::Result<bool> PopBool(bool requireMinimalIf);

    // Valid until the stack next changes.
    base::Result<const base::Bytes*> PeekByteArray(int32_t idx) const;

    base::Result<base::Bytes> nipN(int32_t idx);
    base::Error NipN(int32_t idx);
    base::Error Tuck();
    base::Error DropN(int32_t n);
    base::Error DupN(int32_t n);
    base::Error RotN(int32_t n);
    base::Error SwapN(int32_t n);
    base::Error OverN(int32_t n);
    base::Error PickN(int32_t n);
    base::Error RollN(int32_t n);

    std::string String() const;

    std::vector<base::Bytes>& items() { return stk_; }
    const std::vector<base::Bytes>& items() const { return stk_; }

    bool verifyMinimalData = false;
    int defaultScriptNumLen = 4;

private:
    base::Error invalidIndex(int32_t idx) const;
    std::vector<base::Bytes> stk_;
};

inline std::vector<base::Bytes> getStack(const stack& s) { return s.items(); }
inline void setStack(stack& s, std::vector<base::Bytes> items) { s.items() = std::move(items); }

}  // namespace txscript
