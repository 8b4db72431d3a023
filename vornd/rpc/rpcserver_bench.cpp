/*
 * Measures the cost of one JSON-RPC round trip over loopback HTTP, next to a bare Beast echo
 * server as the floor. Each benchmark function first gets a port, which starts its server on first
 * use, and then hands over to a shared client loop that sends one fixed request over a keep-alive
 * connection. The RPC handlers return constants, so the timings cover transport, authentication,
 * decoding and dispatch but no chain or pool work. The servers run on their own threads in the
 * same process and are shared by the benchmarks that use them.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"

namespace vornd::rpc {

using vornd::config::cfg;
using vornd::config::config;
using vornd::config::defaultExcessiveBlockSize;
using vornd::config::setLogLevels;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// As many I/O threads as the JSON-RPC server runs.
unsigned ioThreads() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

// The baseline: a bare Beast server that answers every request with its own body.
class echoServer {
  public:
    echoServer() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acc_.local_endpoint().port();
        accept();
        // The accept is queued before the threads start because run() returns once a context has
        // no work. The thread count is half the hardware threads held to 2 to 4: 16 gives 4, 6
        // gives 3, and an unknown count of 0 gives 2.
        for (unsigned i = 0; i < ioThreads(); i++) threads_.emplace_back([this] { io_.run(); });
    }
    uint16_t port = 0;

  private:
    // The pending handlers' shared pointers keep a session alive. On an error no further operation
    // is started, so the last pointer goes and the socket closes.
    struct session : std::enable_shared_from_this<session> {
        explicit session(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        void read() {
            // Clears the previous request's fields and moved-from body before the next parse; buf
            // is kept, as it may already hold bytes of the next request.
            req = {};
            http::async_read(sock, buf, req, [self = shared_from_this()](auto ec, size_t) {
                if (ec) return;
                self->res = {http::status::ok, self->req.version()};
                self->res.set(http::field::content_type, "application/json");
                self->res.body() = std::move(self->req.body());
                self->res.keep_alive(self->req.keep_alive());
                self->res.prepare_payload();
                http::async_write(self->sock, self->res, [self](auto ec, size_t) {
                    if (!ec) self->read();
                });
            });
        }
    };
    void accept() {
        // Several threads run io_, so each connection gets its own strand to keep its handlers
        // from overlapping.
        acc_.async_accept(asio::make_strand(io_), [this](auto ec, tcp::socket s) {
            if (!ec) std::make_shared<session>(std::move(s))->read();
            accept();
        });
    }
    asio::io_context io_;
    tcp::acceptor acc_;
    std::vector<std::thread> threads_;
};

std::string adminAuth() {
    // The 9 input bytes encode to 12 characters plus a terminating NUL, 13 in all, so 16 is
    // enough; the resize then cuts to the 12.
    std::string out(16, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>("user:pass"), 9);
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// The JSON-RPC server with a getblockcount that answers at once.
struct rpcBench {
    // The server holds a reference to this table, so it is declared before srv and destroyed after
    // it.
    rpcHandlerTable table;
    std::unique_ptr<rpcServer> srv;
    uint16_t port = 0;
    rpcBench() {
        setLogLevels("warn");
        auto c = std::make_shared<config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpcmaxclients = 64;
        c->excessiveblocksize = defaultExcessiveBlockSize;
        // Must be set before the server is constructed, since the constructor reads the
        // credentials and limits from it.
        cfg = c;
        table["getblockcount"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            return rpcReply{rpcResult::Of(int64_t(812345)), {}};
        };
        table["sendrawtransaction"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            return rpcReply{rpcResult::Of(std::string(64, 'a')), {}};
        };
        rpcserverConfig rc;
        rc.RPCAuthTimeout = 10;
        auto l = listenRPC("tcp4", "127.0.0.1:0", nullptr);
        // Port 0 lets the system choose, so the real port is read here, before the listener is
        // moved away.
        port = l->Port();
        rc.Listeners.push_back(std::move(*l));
        srv = std::make_unique<rpcServer>(std::move(rc), table);
        srv->Start();
    }
};

// Both servers live for the whole run; they are never torn down.
uint16_t echoPort() {
    // Initialization of a local static runs once, so benchmark threads arriving together share one
    // server.
    static auto* s = new echoServer();
    return s->port;
}
uint16_t rpcPort() {
    static auto* s = new rpcBench();
    return s->port;
}

constexpr const char* getBlockCountBody =
    R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":1})";

// One keep-alive connection per benchmark thread; each iteration is one round trip
// of the same request and headers to either server.
void roundTrips(benchmark::State& state, uint16_t port, std::string body = getBlockCountBody) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.set_option(tcp::no_delay(true));
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, adminAuth());
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    // Lives across iterations because a read may leave surplus bytes in it for the next response.
    beast::flat_buffer buf;
    for (auto _ : state) {
        http::write(sock, req);
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        if (res.result_int() != 200) {
            state.SkipWithError("bad reply");
            break;
        }
        benchmark::DoNotOptimize(res.body().data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RPCGetBlockCount(benchmark::State& state) { roundTrips(state, rpcPort()); }
void BM_BeastEcho(benchmark::State& state) { roundTrips(state, echoPort()); }
// A request of a one-in, two-out transaction's size (about 700 bytes with its
// headers), answered at once: what the transport costs a submitted transaction.
void BM_RPCSendRawTransactionSized(benchmark::State& state) {
    roundTrips(state, rpcPort(),
               R"({"jsonrpc":"1.0","method":"sendrawtransaction","params":[")" +
                   std::string(452, '0') + R"("],"id":1})");
}

// Wall-clock time is used because the client thread mostly sleeps on its socket, and its CPU time
// would miss the server's share.
BENCHMARK(BM_RPCGetBlockCount)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BeastEcho)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RPCSendRawTransactionSized)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vornd::rpc
