// Unary calls per second through the node's gRPC transport (TLS, HTTP/2 pumped into
// grpc++, token and readiness checks) beside a trivial grpc++ service answering the
// same method with the same reply on grpc++'s own TLS port.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "vornd/grpc/grpcserver.h"
#include "vornd/grpc/grpcserver_internal.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"
#include "vornrpc/testutil_test.h"
#include "vornutil/certgen.h"

namespace vornd::grpc::internal {

namespace {

using namespace std::chrono_literals;

// A fresh certificate and key, kept both as files, which the transport loads by path, and as
// strings, which grpc++ and the clients take directly. The process ID in the directory name keeps
// runs at the same time apart.
struct benchCerts {
    std::string dir, cert, key, pem, keyPem;
    benchCerts() {
        dir = (std::filesystem::temp_directory_path() /
               fmt::format("grpcserver_bench_{}", ::getpid()))
                  .string();
        std::filesystem::create_directories(dir);
        auto pair =
            vornutil::NewTLSCertPair("vornd bench", std::chrono::system_clock::now() + 24h, {});
        if (!pair) std::abort();
        cert = dir + "/rpc.cert";
        key = dir + "/rpc.key";
        pem.assign(pair->cert.begin(), pair->cert.end());
        keyPem.assign(pair->key.begin(), pair->key.end());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a server opens it.
        std::ofstream(cert, std::ios::binary) << pem;
        std::ofstream(key, std::ios::binary) << keyPem;
    }
    ~benchCerts() { std::filesystem::remove_all(dir); }
};

// The baseline: the method answered by grpc++ alone with a fixed reply.
class echoService final : public pb::vornrpc::Service {
  public:
    explicit echoService(pb::GetBlockchainInfoResponse reply) : reply_(std::move(reply)) {}
    ::grpc::Status GetBlockchainInfo(::grpc::ServerContext*, const pb::GetBlockchainInfoRequest*,
                                     pb::GetBlockchainInfoResponse* resp) override {
        *resp = reply_;
        return ::grpc::Status::OK;
    }

  private:
    // Never written after construction, so grpc++'s threads can copy it at the same time without a
    // lock.
    pb::GetBlockchainInfoResponse reply_;
};

// Both servers, built once for every benchmark of the run.
struct servers {
    // Declared first and so destroyed last: the files and the chain outlive the servers that use
    // them.
    benchCerts certs;
    vornrpc::fakeBlockChain chain{10};
    builtGrpc ours;
    std::unique_ptr<echoService> echo;
    std::unique_ptr<::grpc::Server> echoServer;
    int echoPort = 0;

    servers() {
        grpcTransportOptions o;
        // Port 0 lets the system pick a free port; the benchmark asks the transport for the real
        // one.
        o.Listeners = {"127.0.0.1:0"};
        o.AuthToken = "secret";
        o.CertFile = certs.cert;
        o.KeyFile = certs.key;
        vornrpc::GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        auto b = buildGrpcServer(o, cfg, nullptr);
        // The builder reports no error when there is no service, so both have to be checked.
        if (!b || !b->service) std::abort();
        ours = *b;
        ours.service->Start();

        pb::GetBlockchainInfoResponse reply;
        struct ctx : vornrpc::CallContext {};
        // Calls the service directly, past the transport, to get the real reply. The baseline then
        // sends the same content, so the two differ in transport and not in payload.
        if (!ours.service->GetBlockchainInfo(ctx{}, {}, &reply).ok()) std::abort();
        echo = std::make_unique<echoService>(reply);
        ::grpc::SslServerCredentialsOptions so;
        so.pem_key_cert_pairs.push_back({certs.keyPem, certs.pem});
        ::grpc::ServerBuilder sb;
        // grpc++ writes the chosen port to echoPort during BuildAndStart; it stays 0 if the bind
        // failed, which the check below catches.
        sb.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(so), &echoPort);
        sb.RegisterService(echo.get());
        echoServer = sb.BuildAndStart();
        if (!echoServer || echoPort == 0) std::abort();
    }
    ~servers() {
        echoServer->Shutdown(std::chrono::system_clock::now() + 1s);
        (void)ours.service->Stop();
    }
    std::unique_ptr<pb::vornrpc::Stub> stub(int port) const {
        ::grpc::SslCredentialsOptions o;
        o.pem_root_certs = certs.pem;
        // One connection per client thread, on both sides.
        ::grpc::ChannelArguments args;
        // Without a local pool, channels with equal targets and arguments share one connection,
        // and eight client threads would then measure a single connection.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return pb::vornrpc::NewStub(::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                                                ::grpc::SslCredentials(o), args));
    }
};

servers& shared() {
    // Built on first use. The language makes other benchmark threads wait for a first construction
    // in progress, so they all get the same pair of servers.
    static servers s;
    return s;
}

// The timed loop of both benchmarks: one blocking call per iteration, with a stub of its own for
// each client thread.
void runCalls(benchmark::State& state, int port, bool token) {
    auto stub = shared().stub(port);
    pb::GetBlockchainInfoRequest req;
    pb::GetBlockchainInfoResponse resp;
    {  // The connection and TLS handshake stay outside the timing.
        ::grpc::ClientContext c;
        if (token) c.AddMetadata("authenticationtoken", "secret");
        if (!stub->GetBlockchainInfo(&c, req, &resp).ok()) state.SkipWithError("warm-up failed");
    }
    for (auto _ : state) {
        ::grpc::ClientContext c;
        // A ClientContext serves a single call, so the metadata has to be added again each time.
        if (token) c.AddMetadata("authenticationtoken", "secret");
        auto st = stub->GetBlockchainInfo(&c, req, &resp);
        if (!st.ok()) {
            state.SkipWithError(st.error_message().c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(resp);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GrpcTransport_GetBlockchainInfo(benchmark::State& state) {
    runCalls(state, shared().ours.transport->Port(), true);
}
void BM_GrpcEcho_GetBlockchainInfo(benchmark::State& state) {
    // The baseline ignores the token but is sent it all the same, so both sides carry equal
    // request metadata.
    runCalls(state, shared().echoPort, true);
}

// The client thread mostly waits while the server's threads work, so its CPU time would overstate
// the rate; wall time is used instead.
BENCHMARK(BM_GrpcTransport_GetBlockchainInfo)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GrpcEcho_GetBlockchainInfo)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vornd::grpc::internal
