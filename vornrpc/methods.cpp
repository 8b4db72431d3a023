#include "vornrpc/methods.h"

#include <fmt/format.h>

#include <unordered_map>

namespace vornrpc {

namespace {

template <class Req, class Resp,
          grpc::Status (GrpcServer::*F)(const CallContext&, const Req&, Resp*)>
grpc::Status unaryThunk(GrpcServer& s, const CallContext& ctx, std::string_view in,
                        std::string* out) {
    Req req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
    }
    Resp resp;
    auto st = (s.*F)(ctx, req, &resp);
    if (!st.ok()) return st;
    if (!resp.SerializeToString(out)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error marshalling response");
    }
    return grpc::Status::OK;
}

std::string pathOf(std::string_view name) { return fmt::format("/{}/{}", ServiceFullName, name); }

std::vector<Method> build() {
    std::vector<Method> m;
#define VORNRPC_UNARY_ENTRY(Name)                               \
    m.push_back(Method{#Name, pathOf(#Name), MethodKind::Unary, \
                       &unaryThunk<pb::Name##Request, pb::Name##Response, &GrpcServer::Name>});
    VORNRPC_UNARY_METHODS(VORNRPC_UNARY_ENTRY)
#undef VORNRPC_UNARY_ENTRY
    m.push_back(Method{"SubscribeTransactions", pathOf("SubscribeTransactions"),
                       MethodKind::ServerStreaming});
    m.push_back(Method{"SubscribeTransactionStream", pathOf("SubscribeTransactionStream"),
                       MethodKind::BidiStreaming});
    m.push_back(Method{"SubscribeBlocks", pathOf("SubscribeBlocks"), MethodKind::ServerStreaming});
    return m;
}

}  // namespace

const std::vector<Method>& Methods() {
    static const std::vector<Method> m = build();
    return m;
}

const Method* FindMethod(std::string_view path) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Method*> idx;
        for (const auto& m : Methods()) idx.emplace(m.Path, &m);
        return idx;
    }();
    auto it = index.find(path);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace vornrpc
