// The request body path: framing, batches, the limited user's check, command
// conversion and dispatch, with handlers that only re-encode their command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"

namespace {

vornd::rpc::rpcHandlerTable stubTable() {
    vornd::rpc::rpcHandlerTable t;
    for (const auto& m : zoltjson::RegisteredCmdMethods()) {
        t[m] = [](vornd::rpc::rpcServer&, const zoltjson::Cmd& cmd, const vornd::rpc::closeChan&) {
            auto again = zoltjson::MarshalCmd("1.0", zoltjson::Value(1), cmd);
            if (!again) return vornd::rpc::rpcReply{{}, again.error()};
            return vornd::rpc::rpcReply{vornd::rpc::rpcResult::Of(*again), {}};
        };
    }
    return t;
}

vornd::rpc::rpcServer& server() {
    static const vornd::rpc::rpcHandlerTable table = stubTable();
    static vornd::rpc::rpcServer* srv = [] {
        vornd::config::setLogLevels("critical");
        vornd::config::cfg = std::make_shared<vornd::config::config>();
        return new vornd::rpc::rpcServer(vornd::rpc::rpcserverConfig{}, table);
    }();
    return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const vornd::rpc::closeChan closed = vornd::rpc::newCloseChan();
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
