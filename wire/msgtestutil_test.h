// Helpers for the message tests: encode to bytes, decode from bytes.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "wire/message.h"

namespace wire::testutil {

inline base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

// The payload of msg at pver; fails the test on an encoding error.
inline base::Result<base::Bytes> Encode(const Message& msg, uint32_t pver) {
    base::BytesWriter w;
    if (auto err = msg.VornEncode(w, pver, BaseEncoding)) return base::Fail(err);
    return w.Take();
}

inline base::Error Decode(Message& msg, base::ByteSpan payload, uint32_t pver) {
    base::BytesReader r(payload);
    return msg.VornDecode(r, pver, BaseEncoding);
}

inline std::string ErrText(const base::Error& err) { return err ? err.Message() : ""; }

}  // namespace wire::testutil
