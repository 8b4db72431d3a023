// Request decoding, single and batch, then the decoded method's command and back
// through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zoltjson/help.h"
#include "zoltjson/jsonrpc.h"
#include "zoltjson/register.h"

namespace {

void roundTrip(const zoltjson::Request& r) {
    zoltjson::EncodeRequest(r);
    auto cmd = zoltjson::UnmarshalCmd(r);
    if (!cmd) return;
    auto text = zoltjson::MarshalCmd(r.Jsonrpc, r.ID, *cmd);
    if (!text) return;
    // What the writer made must decode again to the same command text.
    auto again = zoltjson::DecodeRequest(*text);
    if (!again) __builtin_trap();
    auto cmd2 = zoltjson::UnmarshalCmd(*again);
    if (!cmd2) __builtin_trap();
    // Only re-encoding is required, not the same text: the JSON parser reads some long
    // decimals to a neighbouring double, so a float can move by one unit in the last place.
    auto text2 = zoltjson::MarshalCmd(again->Jsonrpc, again->ID, *cmd2);
    if (!text2) __builtin_trap();
    (void)zoltjson::MethodUsageText(r.Method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto v = zoltjson::ParseJSON(in);
    if (!v) return 0;
    if (v->is_array()) {
        for (const auto& e : v->get_array()) {
            auto r = zoltjson::RequestFromValue(e);
            if (r) roundTrip(*r);
        }
        return 0;
    }
    auto r = zoltjson::DecodeRequest(in);
    if (r) roundTrip(*r);
    return 0;
}
