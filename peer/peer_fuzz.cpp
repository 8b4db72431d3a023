// Frames read from arbitrary bytes, then summarised as the peer's debug lines do: the
// summaries of hostile messages must never crash, and their texts stay printable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "peer/log.h"
#include "wire/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    base::BytesReader r(base::ByteSpan(data, size));
    for (int i = 0; i < 8 && r.Remaining() > 0; i++) {
        auto res = wire::ReadMessageWithEncodingN(r, wire::ProtocolVersion, wire::TestNet3,
                                                  wire::BaseEncoding);
        if (res.Msg) (void)peer::messageSummary(*res.Msg);
        if (res.Err && res.BytesRead == 0) break;
    }
    std::string s = peer::sanitizeString(
        std::string_view(reinterpret_cast<const char*>(data), size), size % 300);
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            __builtin_trap();
        }
    }
    return 0;
}
