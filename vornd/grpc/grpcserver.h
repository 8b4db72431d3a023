// The gRPC API's transport: one TLS listener that carries gRPC over HTTP/2 and
// grpc-web over HTTP/1.1, the token and readiness checks every call passes, and the
// optional Prometheus metrics endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vornrpc/server.h"

namespace vornd::config {
struct config;
}  // namespace vornd::config

namespace vornd::grpc {

using vornd::config::config;

struct grpcTransportOptions {
    std::vector<std::string> Listeners;  // "host:port"; only the first is served
    std::string AuthToken;               // empty: no token check
    std::string PrometheusListen;        // empty: no metrics endpoint
    std::string CertFile;
    std::string KeyFile;
    // Bounds the TLS handshake and the wait for a connection's first request.
    std::chrono::milliseconds AuthTimeout{std::chrono::seconds(10)};
    // Origins whose browsers may call through grpc-web; "*" admits every origin.
    // Empty admits only requests that carry no Origin header.
    std::vector<std::string> WebOrigins;
    // Serving tasks of the listener; 0 picks from the CPU count.
    int Threads = 0;
    // Event streams open at once, on one connection and in all. Each stream holds two
    // or three tasks, so these bound the node's threads whoever can reach the listener;
    // the excess is refused with RESOURCE_EXHAUSTED. A wallet or indexer needs a few.
    size_t MaxStreamsPerConn = 100;
    size_t MaxStreams = 1000;
};

// The options of the node's configuration.
grpcTransportOptions grpcTransportOptionsFromConfig(const config& cfg);

// Builds the transport and the service on it and starts serving at once; calls are
// refused with 9 until the service's Start. No listener: no service, no error.
// A certificate or key that cannot be loaded, or a gRPC or metrics address that cannot
// be bound, fails with an error that names the listener. cfg's NetMgr and HTTPServer are
// filled here.
base::Result<std::shared_ptr<vornrpc::GrpcServer>> newGrpcServer(const grpcTransportOptions& opts,
                                                                 vornrpc::GrpcServerConfig cfg,
                                                                 vornrpc::NetManager* netMgr);

// The token rule: empty token accepts; otherwise the first value under the
// metadata key "authenticationtoken" must equal the token, compared in constant
// time. A refusal is the plain error "invalid authentication token", which the call
// answers with UNAUTHENTICATED.
base::Error validateAuthenticationToken(std::string_view token,
                                        const std::vector<std::string_view>& values);

// Whether a grpc-web request with this Origin header (absent: nullopt) may pass.
bool grpcWebOriginAllowed(const std::vector<std::string>& allowed,
                          const std::optional<std::string_view>& origin);

}  // namespace vornd::grpc
