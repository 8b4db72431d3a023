// The method table of pb.vornrpc: what the transport routes each call path to.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <vector>

#include "vornrpc/server.h"

namespace vornrpc {

enum class MethodKind { Unary, ServerStreaming, BidiStreaming };

struct Method {
    std::string_view Name;
    std::string Path;  // "/pb.vornrpc/<Name>"
    MethodKind Kind;
    // Unary methods only: decodes the request bytes, runs the method and encodes
    // its reply into *reply. Undecodable bytes give status 13.
    grpc::Status (*Unary)(GrpcServer& s, const CallContext& ctx, std::string_view request,
                          std::string* reply) = nullptr;
};

// Every method of the service, in the schema's order.
const std::vector<Method>& Methods();
// The method of a full path, or null.
const Method* FindMethod(std::string_view path);

}  // namespace vornrpc
