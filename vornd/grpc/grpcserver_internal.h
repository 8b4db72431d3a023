// The transport's pieces, shared by its source files and its tests.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "vornd/grpc/grpcserver.h"

namespace vornd::grpc::internal {

// The gRPC server metrics: calls started and handled by code, stream messages and
// the handling-time histogram, in one process-wide registry.
class grpcMetrics {
  public:
    static grpcMetrics& Get();
    prometheus::Registry& Registry() { return *registry_; }
    // Every series of every method exists at zero from here on.
    void InitMethod(std::string_view type, std::string_view service, std::string_view method);
    void Started(std::string_view type, std::string_view service, std::string_view method);
    void Handled(std::string_view type, std::string_view service, std::string_view method,
                 ::grpc::StatusCode code, double seconds);
    void MsgReceived(std::string_view type, std::string_view service, std::string_view method);
    void MsgSent(std::string_view type, std::string_view service, std::string_view method);

  private:
    grpcMetrics();
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>* started_;
    prometheus::Family<prometheus::Counter>* handled_;
    prometheus::Family<prometheus::Counter>* received_;
    prometheus::Family<prometheus::Counter>* sent_;
    prometheus::Family<prometheus::Histogram>* seconds_;
};

// The status code's name as the metrics label it ("OK", "InvalidArgument", ...).
std::string_view codeName(::grpc::StatusCode code);

// Set once when a metrics endpoint is configured.
extern std::atomic<bool> prometheusEnabled;

class grpcTransport;

// Bounds the event streams open at once, on one connection and in all (0: no bound).
class streamLimiter : public std::enable_shared_from_this<streamLimiter> {
  public:
    streamLimiter(size_t perConn, size_t total) : perConn_(perConn), total_(total) {}

    // One stream's place, held until it is reset or destroyed; it may outlive the
    // transport.
    class slot {
      public:
        slot() = default;
        slot(slot&& o) noexcept : l_(std::move(o.l_)), conn_(o.conn_) {}
        slot& operator=(slot&& o) noexcept {
            if (this != &o) {
                reset();
                l_ = std::move(o.l_);
                conn_ = o.conn_;
            }
            return *this;
        }
        ~slot() { reset(); }
        void reset();

      private:
        friend class streamLimiter;
        std::shared_ptr<streamLimiter> l_;
        std::optional<uint64_t> conn_;
    };

    // Takes a place for a stream of the connection (none: a connection that carries
    // one stream at most, as grpc-web's do); RESOURCE_EXHAUSTED when a bound is met.
    ::grpc::Status Acquire(std::optional<uint64_t> conn, slot* out);
    size_t Open() const {
        std::lock_guard lk(mu_);
        return open_;
    }

  private:
    void release(std::optional<uint64_t> conn);

    const size_t perConn_, total_;
    mutable std::mutex mu_;
    size_t open_ = 0;
    std::map<uint64_t, size_t> byConn_;
};

// Routes every call by its path, after the token and readiness checks.
class genericDispatcher final : public ::grpc::CallbackGenericService {
  public:
    explicit genericDispatcher(grpcTransport* t) : t_(t) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(
        ::grpc::GenericCallbackServerContext* ctx) override;

  private:
    grpcTransport* t_;
};

// The TLS listener with its grpc++ server and grpc-web bridge.
class grpcTransport final : public vornrpc::HTTPServer,
                            public std::enable_shared_from_this<grpcTransport> {
  public:
    explicit grpcTransport(grpcTransportOptions opts);
    ~grpcTransport() override;

    // Loads the certificate pair and builds the grpc++ server; nothing listens yet.
    base::Error Init();
    // Binds the first listener; Serve then accepts on it.
    base::Error Listen();
    void Serve();
    // Binds the metrics endpoint; ServeMetrics then serves it until the transport is
    // destroyed.
    base::Error ListenMetrics();
    void ServeMetrics();
    base::Error Close() override;

    void SetService(std::weak_ptr<vornrpc::GrpcServer> s) { service_ = std::move(s); }
    std::shared_ptr<vornrpc::GrpcServer> Service() const { return service_.lock(); }
    const grpcTransportOptions& Options() const { return opts_; }
    uint16_t Port() const { return port_.load(); }
    uint16_t MetricsPort() const { return metricsPort_.load(); }

    // The client's address for a grpc++ peer text of one of our connections.
    std::string PeerName(const std::string& grpcPeer);
    // The identity of the TLS connection behind a grpc++ peer text; none for the
    // in-process calls of grpc-web.
    std::optional<uint64_t> ConnID(const std::string& grpcPeer);
    streamLimiter& Limiter() { return *limiter_; }
    boost::asio::thread_pool& Workers() { return workers_; }

    // ---- used by the connection objects
    ::grpc::Server* Server() { return server_.get(); }
    ::grpc::GenericStub& InProcess() { return *inproc_; }
    void registerFd(int fd, std::string peer);
    void forgetFd(int fd, const std::string& peer);
    bool Closed() const { return closed_.load(); }
    // The event streams' tasks: Close waits for every one to end.
    void StreamStarted() { streams_.Add(1); }
    void StreamEnded() { streams_.Done(); }
    // The grpc-web streams: none starts once Close has begun, and Close waits for the
    // last one while the connections' tasks still run.
    bool WebStreamStarted() {
        std::lock_guard lk(webMu_);
        if (webClosed_) return false;
        ++webStreams_;
        return true;
    }
    void WebStreamEnded() {
        std::lock_guard lk(webMu_);
        if (--webStreams_ == 0) webCv_.notify_all();
    }
    size_t WebStreams() {
        std::lock_guard lk(webMu_);
        return webStreams_;
    }
    template <class C>
    void track(const std::shared_ptr<C>& c) {
        std::lock_guard lk(connsMu_);
        std::erase_if(conns_, [](const auto& w) { return w.expired(); });
        conns_.push_back(c);
    }

  private:
    void doAccept();
    void doAcceptMetrics();

    grpcTransportOptions opts_;
    boost::asio::io_context ioc_;
    boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
    // The metrics endpoint speaks HTTP/1.1 only, so it offers only that in ALPN.
    boost::asio::ssl::context metricsSsl_{boost::asio::ssl::context::tls_server};
    // A strand: Close closes it while its accept handler may be running.
    boost::asio::ip::tcp::acceptor acceptor_{boost::asio::make_strand(ioc_)};
    std::vector<std::thread> threads_;
    std::unique_ptr<genericDispatcher> dispatcher_;
    std::unique_ptr<::grpc::Server> server_;
    std::unique_ptr<::grpc::GenericStub> inproc_;
    std::shared_ptr<streamLimiter> limiter_;
    boost::asio::thread_pool workers_;
    std::weak_ptr<vornrpc::GrpcServer> service_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> closed_{false};
    base::WaitGroup streams_;
    std::mutex closeMu_;
    std::mutex webMu_;
    std::condition_variable webCv_;
    bool webClosed_ = false;
    size_t webStreams_ = 0;

    std::mutex connsMu_;
    std::vector<std::weak_ptr<class connBase>> conns_;
    struct fdConn {
        std::string peer;
        uint64_t id;
    };
    std::mutex fdMu_;
    std::map<int, fdConn> fdPeers_;
    uint64_t nextConnID_ = 0;

    // The metrics endpoint lives on its own tasks: closing the API leaves it up.
    boost::asio::io_context metricsIoc_;
    boost::asio::ip::tcp::acceptor metricsAcceptor_{metricsIoc_};
    std::thread metricsThread_;
    std::atomic<uint16_t> metricsPort_{0};
};

class connBase {
  public:
    virtual ~connBase() = default;
    // Closes the connection from any task.
    virtual void Shutdown() = 0;
};

// Builds the transport and the service as newGrpcServer does, keeping the
// transport for the tests (ports, metrics).
struct builtGrpc {
    std::shared_ptr<vornrpc::GrpcServer> service;
    std::shared_ptr<grpcTransport> transport;
};
base::Result<builtGrpc> buildGrpcServer(const grpcTransportOptions& opts,
                                        vornrpc::GrpcServerConfig cfg, vornrpc::NetManager* netMgr);

// A message's bytes, in one piece ("" if the buffer cannot be read).
std::string flatten(const ::grpc::ByteBuffer& b);

// grpc-web framing: a data frame, a trailer frame with the status.
std::string grpcWebFrames(const ::grpc::Status& st, const std::string* message);
// The first data frame's message of a grpc-web body, or an error text.
base::Result<std::string> grpcWebFirstMessage(std::string_view body);

// The v1alpha reflection answer to one encoded request.
std::string reflectionAnswer(std::string_view request);

}  // namespace vornd::grpc::internal
