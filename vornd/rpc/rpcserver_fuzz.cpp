// The request body path: framing, batches, the limited user's check, command
// conversion and dispatch, with handlers that only re-encode their command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vornd/config.h"
#include "vornd/log.h"
#include "vornd/rpcserver.h"

namespace {

vornd::rpcHandlerTable stubTable() {
    vornd::rpcHandlerTable t;
    for (const auto& m : zoltjson::RegisteredCmdMethods()) {
        t[m] = [](vornd::rpcServer&, const zoltjson::Cmd& cmd, const vornd::closeChan&) {
            auto again = zoltjson::MarshalCmd("1.0", zoltjson::Value(1), cmd);
            if (!again) return vornd::rpcReply{{}, again.error()};
            return vornd::rpcReply{vornd::rpcResult::Of(*again), {}};
        };
    }
    return t;
}

vornd::rpcServer& server() {
    static const vornd::rpcHandlerTable table = stubTable();
    static vornd::rpcServer* srv = [] {
        vornd::setLogLevels("critical");
        vornd::cfg = std::make_shared<vornd::config>();
        return new vornd::rpcServer(vornd::rpcserverConfig{}, table);
    }();
    return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const vornd::closeChan closed = vornd::newCloseChan();
    bool isAdmin = data[0] & 1;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reply = server().jsonRPCReply(body, isAdmin, closed);
    // Whatever came in, what goes out is empty or one JSON value.
    if (!reply.empty() && !zoltjson::ParseJSON(reply)) {
        std::fprintf(stderr, "reply is not JSON: %s\n", reply.c_str());
        std::abort();
    }
    return 0;
}
