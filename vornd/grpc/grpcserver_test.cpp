/*
 * Drives the gRPC transport from outside over loopback TLS, with fake chain and pool objects
 * behind it, and tests its token, gRPC-Web, reflection and setup helpers directly. The fixture
 * holds the options and the built server; a test may change the options, then calls build(), and
 * calls Start() when it needs RPCs answered rather than refused as not ready. Native calls go
 * through call() or rawCall(), while browser-style, metrics and raw socket traffic uses Asio and
 * Beast clients. Stopping belongs to TearDown(), unless a test stops the service itself and then
 * clears the pointer.
 */
#include "vornd/grpc/grpcserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vornd/config/optparse.h"
#include "vornd/grpc/grpcserver_internal.h"
#include "vornd/grpc/grpcserver_test.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"
#include "vornrpc/pb/vornrpc.pb.h"
#include "vornrpc/testutil_test.h"
#include "vornutil/certgen.h"

namespace vornd::grpc::internal {

using vornd::config::config;
using vornd::config::defaultPaths;
using vornd::config::newConfig;
using vornd::config::internal::parseArgs;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

using vornrpc::fakeChain;

class GrpcTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so tests must ask the built transport for the
        // real one.
        opts.Listeners = {"127.0.0.1:0", "127.0.0.1:1"};
        opts.AuthToken = "secret";
        opts.PrometheusListen = "127.0.0.1:0";
        opts.CertFile = certs().cert;
        opts.KeyFile = certs().key;
        // Short, so that the test of silent connections sees them dropped well inside its
        // five-second bounds. Tests with slow handshakes must raise it before build().
        opts.AuthTimeout = 300ms;
        opts.WebOrigins = {"https://wallet.example"};
        opts.Threads = 2;
    }
    // Separate from SetUp() so that a test can still edit opts. It returns void because the ASSERT
    // macros leave the function with a bare return.
    void build() {
        vornrpc::GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.TxMemPool = &pool;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        auto b = buildGrpcServer(opts, cfg, nullptr);
        ASSERT_TRUE(b) << b.error().Message();
        built = *b;
        ASSERT_TRUE(built.service);
        ASSERT_NE(built.transport->Port(), 0);
    }
    void TearDown() override {
        // The pointer is null when build() was not called or failed, or when a test has already
        // stopped the service and reset it. Stop() returns an error value, so false means success.
        if (built.service) {
            EXPECT_FALSE(built.service->Stop());
        }
    }
    std::shared_ptr<::grpc::Channel> channel() {
        ::grpc::SslCredentialsOptions o;
        // The client trusts exactly the test certificate as its root; with the system roots the
        // handshake would fail before any RPC status could be seen.
        o.pem_root_certs = certs().pem;
        return ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", built.transport->Port()),
                                     ::grpc::SslCredentials(o));
    }
    ::grpc::Status call(const std::vector<std::pair<std::string, std::string>>& md) {
        auto stub = pb::vornrpc::NewStub(channel());
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        // Metadata is a multimap: a repeated key is sent as a further value, not as a replacement.
        // The token test relies on this to send two tokens in one call.
        for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
        pb::GetBlockchainInfoRequest req;
        pb::GetBlockchainInfoResponse resp;
        return stub->GetBlockchainInfo(&ctx, req, &resp);
    }
    ::grpc::Status rawCall(const std::string& path, const std::string& bytes, std::string* out) {
        ::grpc::GenericStub stub(channel());
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        // The right token is sent each time, so the resulting status depends on the path, the
        // payload and readiness alone.
        ctx.AddMetadata("authenticationtoken", "secret");
        ::grpc::Slice s(bytes);
        ::grpc::ByteBuffer req(&s, 1), resp;
        // The callback runs on a library thread and writes through references to these locals.
        // Waiting on the future keeps them alive until the call has finished.
        std::promise<::grpc::Status> done;
        stub.UnaryCall(&ctx, path, ::grpc::StubOptions(), &req, &resp,
                       [&](::grpc::Status st) { done.set_value(st); });
        auto st = done.get_future().get();
        if (out) {
            // A reply may be split over several slices, so they are joined in order. After a
            // failed call there is nothing to join and out ends up empty.
            std::vector<::grpc::Slice> slices;
            (void)resp.Dump(&slices);
            out->clear();
            for (auto& sl : slices)
                out->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        return st;
    }

    // One HTTP/1.1 request over TLS; the response, or an empty one when the server
    // closed the connection.
    // alpn is the protocol list the client offers; *chosen gets the server's pick.
    http::response<http::string_body> https(uint16_t port, http::request<http::string_body> req,
                                            std::string_view alpn = "\x08http/1.1",
                                            std::string* chosen = nullptr) {
        asio::io_context ioc;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
        // ALPN wants each name behind a length byte: "\x08http/1.1" is 9 bytes, an 8 and eight
        // characters. It has to be set before the handshake, since the offer travels in the client
        // hello.
        SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
        s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        s.handshake(asio::ssl::stream_base::client);
        if (chosen) {
            // OpenSSL leaves the pointer null and the length 0 when no protocol was agreed, which
            // gives the caller an empty string.
            const unsigned char* p = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(s.native_handle(), &p, &len);
            chosen->assign(reinterpret_cast<const char*>(p), p ? len : 0);
        }
        req.set(http::field::host, "127.0.0.1");
        // Sets Content-Length from the body, so it must run after the body is final and before the
        // write.
        req.prepare_payload();
        // Writing and reading get separate codes. A failed write is ignored because a reply may
        // already be waiting; only the read decides whether there was a response.
        boost::system::error_code ec, wec;
        // The server may answer and close before the whole body is written.
        http::write(s, req, wec);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res, ec);
        if (ec) {
            // Drops whatever was parsed before the error, so that a partial reply can't pass for a
            // real one. Callers recognise a missing response by the status unknown.
            res = {};
            res.result(http::status::unknown);
        }
        return res;
    }

    // Whether the server closes a connection of this client within the bound.
    bool closedBy(std::function<void(asio::ip::tcp::socket&)> client, std::chrono::seconds bound) {
        asio::io_context ioc;
        asio::ip::tcp::socket s(ioc);
        s.connect({asio::ip::make_address("127.0.0.1"), built.transport->Port()});
        client(s);
        auto start = std::chrono::steady_clock::now();
        char b[4096];
        boost::system::error_code ec;
        // Bytes that arrive before the close, such as a TLS alert, are read and thrown away; the
        // loop ends on the first error.
        while (!ec && std::chrono::steady_clock::now() - start < bound) {
            s.read_some(asio::buffer(b), ec);
        }
        // A peer that closes while input is still unread may cause a reset instead of an orderly
        // end of stream, so both count as closed.
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    // The server configuration holds pointers to chain and pool. Members are destroyed in reverse
    // order, so built, declared last, goes before the objects it points to.
    fakeChain chain;
    vornrpc::fakeTxPool pool;
    grpcTransportOptions opts;
    builtGrpc built;
};

// Shows that the token is checked before readiness: a bad token gets UNAUTHENTICATED in both
// phases, while the right one gets FAILED_PRECONDITION before Start() and OK after it. Only the
// first metadata value counts, so "wrong" followed by "secret" is refused.
TEST_F(GrpcTransport, TokenThenReadiness) {
    build();
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> md;
        ::grpc::StatusCode before;  // before Start
        ::grpc::StatusCode after;
    } cases[] = {
        {"missing", {}, ::grpc::UNAUTHENTICATED, ::grpc::UNAUTHENTICATED},
        {"empty", {{"authenticationtoken", ""}}, ::grpc::UNAUTHENTICATED, ::grpc::UNAUTHENTICATED},
        {"second value only",
         {{"authenticationtoken", "wrong"}, {"authenticationtoken", "secret"}},
         ::grpc::UNAUTHENTICATED,
         ::grpc::UNAUTHENTICATED},
        {"prefix",
         {{"authenticationtoken", "secre"}},
         ::grpc::UNAUTHENTICATED,
         ::grpc::UNAUTHENTICATED},
        {"longer",
         {{"authenticationtoken", "secrets"}},
         ::grpc::UNAUTHENTICATED,
         ::grpc::UNAUTHENTICATED},
        {"right", {{"authenticationtoken", "secret"}}, ::grpc::FAILED_PRECONDITION, ::grpc::OK},
    };
    for (int phase = 0; phase < 2; ++phase) {
        for (const auto& c : cases) {
            auto st = call(c.md);
            auto want = phase == 0 ? c.before : c.after;
            EXPECT_EQ(st.error_code(), want)
                << c.name << " phase " << phase << ": " << st.error_message();
            if (want == ::grpc::UNAUTHENTICATED) {
                EXPECT_EQ(st.error_message(), "invalid authentication token");
            }
            if (want == ::grpc::FAILED_PRECONDITION) {
                EXPECT_EQ(st.error_message(), "service pb.vornrpc is not ready");
            }
        }
        // Start() runs once, between the phases; the second pass then repeats the same calls
        // against the same server.
        if (phase == 0) built.service->Start();
    }
}

TEST_F(GrpcTransport, ReflectionAndUnknownServices) {
    build();
    // list_services, before Start: v1alpha answers at once.
    std::string req;
    // A protobuf key is the field number shifted left by three, plus the wire type. Field 7 with
    // type 2 (length-delimited) gives 58, and the zero after it is the length of an empty string.
    req.push_back(static_cast<char>(7 << 3 | 2));
    req.push_back(0);
    std::string out;
    auto st = rawCall("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_NE(out.find("pb.vornrpc"), std::string::npos);
    EXPECT_NE(out.find("grpc.reflection.v1alpha.ServerReflection"), std::string::npos);

    // Only the v1alpha name is served. The v1 path is answered like a service that does not exist,
    // with the name repeated in the message.
    st = rawCall("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", req, nullptr);
    EXPECT_EQ(st.error_code(), ::grpc::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "service grpc.reflection.v1.ServerReflection not found");

    // Needed before the next calls: until Start(), a call to this service with a good token is
    // refused as not ready, which would hide the statuses tested here.
    built.service->Start();
    // Undecodable payloads, unknown methods: statuses, never a crash.
    st = rawCall("/pb.vornrpc/GetBlockInfo", std::string("\xff\xff\xff\xff", 4), nullptr);
    // Four 0xff bytes all have the continuation bit set, so they form a varint that never ends and
    // the request can't be parsed.
    EXPECT_EQ(st.error_code(), ::grpc::INTERNAL);
    st = rawCall("/pb.vornrpc/NoSuchMethod", "", nullptr);
    EXPECT_EQ(st.error_code(), ::grpc::UNIMPLEMENTED);
}

TEST(Reflection, FileByName) {
    std::string req;
    std::string name = "vornrpc.proto";
    // Field 3, length-delimited: 3 * 8 + 2 = 26. The name has 13 characters, and a length below
    // 128 fits in the single byte that follows.
    req.push_back(static_cast<char>(3 << 3 | 2));
    req.push_back(static_cast<char>(name.size()));
    req += name;
    auto out = reflectionAnswer(req);
    // A file descriptor response (field 4) that carries the service.
    EXPECT_NE(out.find("vornrpc.proto"), std::string::npos);
    // The request does not contain this method name, so finding it shows that the descriptor
    // itself was returned and not just an echo of the file name.
    EXPECT_NE(out.find("GetBlockchainInfo"), std::string::npos);
    // A symbol that does not exist: an error response (field 7) with NOT_FOUND.
    std::string bad;
    // Field 4, length-delimited, gives 34; the 3 that follows is the length of "x.Y".
    bad.push_back(static_cast<char>(4 << 3 | 2));
    bad.push_back(3);
    bad += "x.Y";
    EXPECT_NE(reflectionAnswer(bad).find("Symbol not found."), std::string::npos);
}

TEST_F(GrpcTransport, GrpcWebOriginsAndMetrics) {
    build();
    auto port = built.transport->Port();
    // Sends an empty GetBlockchainInfo request as a browser would. Without an origin the header is
    // left out altogether, which is a different case from an empty header.
    auto web = [&](std::optional<std::string> origin, std::string key, bool text) {
        http::request<http::string_body> req{http::verb::post, "/pb.vornrpc/GetBlockchainInfo", 11};
        req.set(http::field::content_type,
                text ? "application/grpc-web-text" : "application/grpc-web+proto");
        if (origin) req.set(http::field::origin, *origin);
        req.set(key, "secret");
        // A gRPC-Web frame is one flag byte and a four-byte length, so five zero bytes are an
        // uncompressed message of length 0. "AAAAAAA=" is the base64 form of the same five bytes.
        std::string frame(5, '\0');
        req.body() = text ? "AAAAAAA=" : frame;
        return https(port, req);
    };
    // gRPC-Web carries the trailers inside the body, so the status is cut out of there, up to its
    // line end. An empty result means that no status was found.
    auto trailer = [](const http::response<http::string_body>& r) {
        auto p = r.body().find("grpc-status:");
        return p == std::string::npos ? std::string()
                                      : r.body().substr(p, r.body().find("\r\n", p) - p);
    };

    auto mport = built.transport->MetricsPort();
    ASSERT_NE(mport, 0);
    const std::string refused =
        "grpc_server_handled_total{grpc_code=\"FailedPrecondition\",grpc_method="
        "\"GetBlockchainInfo\","
        "grpc_service=\"pb.vornrpc\",grpc_type=\"unary\"} ";
    // The counters are the process's: read the series before and after.
    auto series = [&](const std::string& prefix) {
        // Returns the number that follows the prefix, or -1 when the series is absent, so that a
        // missing series differs from one at zero. The prefix must include the closing brace and
        // the space, because stod starts right after it.
        http::request<http::string_body> m{http::verb::get, "/metrics", 11};
        auto text = https(mport, m).body();
        auto p = text.find(prefix);
        if (p == std::string::npos) return -1.0;
        return std::stod(text.substr(p + prefix.size()));
    };
    double before = series(refused);
    EXPECT_GE(before, 0);

    // Before Start: the bridge carries the refusal of the same checks.
    auto r = web(std::nullopt, "AuthenticationToken", false);
    EXPECT_EQ(r.result(), http::status::ok);
    // The HTTP status stays 200 while the RPC fails; the gRPC code is in the trailer, where 9 is
    // FAILED_PRECONDITION.
    EXPECT_EQ(trailer(r), "grpc-status:9");
    built.service->Start();
    // The key in any case; no Origin, or an allowed one.
    for (std::string key : {"AuthenticationToken", "AUTHENTICATIONTOKEN", "authenticationtoken"}) {
        r = web("https://wallet.example", key, false);
        EXPECT_EQ(r.result(), http::status::ok) << key;
        EXPECT_EQ(r[http::field::access_control_allow_origin], "https://wallet.example");
        EXPECT_EQ(trailer(r), "grpc-status:0") << key;
    }
    // In text mode the body is base64, so trailer() could not find its plain text there. Only the
    // content type and a non-empty body are checked.
    r = web(std::nullopt, "authenticationtoken", true);
    EXPECT_EQ(r[http::field::content_type], "application/grpc-web-text+proto");
    EXPECT_FALSE(r.body().empty());
    // Another origin: the request and its preflight are refused.
    EXPECT_EQ(web("https://evil.example", "authenticationtoken", false).result(),
              http::status::forbidden);
    // A preflight carries no token: it only announces the method and headers of the later POST, so
    // it has to be answered on the origin alone.
    auto preflight = [&](std::string origin, std::string path) {
        http::request<http::string_body> req{http::verb::options, path, 11};
        req.set(http::field::origin, origin);
        req.set(http::field::access_control_request_method, "POST");
        req.set(http::field::access_control_request_headers,
                "content-type,x-grpc-web,authenticationtoken");
        return https(port, req);
    };
    EXPECT_EQ(preflight("https://evil.example", "/pb.vornrpc/GetBlock").result(),
              http::status::forbidden);
    auto ok = preflight("https://wallet.example", "/pb.vornrpc/GetBlock");
    EXPECT_EQ(ok.result(), http::status::no_content);
    EXPECT_EQ(ok[http::field::access_control_allow_headers],
              "content-type,x-grpc-web,authenticationtoken");
    // A grpc-web body over the message limit: 413, or the connection closed while the
    // client still writes.
    http::request<http::string_body> big{http::verb::post, "/pb.vornrpc/SubmitTransaction", 11};
    big.set(http::field::content_type, "application/grpc-web+proto");
    // 6 << 20 is 6,291,456 bytes, or 6 MiB.
    big.body() = std::string(6 << 20, '\0');
    auto bigRes = https(port, big).result();
    EXPECT_TRUE(bigRes == http::status::payload_too_large || bigRes == http::status::unknown);
    // Plain HTTP/1.1 that is no grpc-web: a status and a closed connection.
    http::request<http::string_body> get{http::verb::get, "/", 11};
    EXPECT_EQ(https(port, get).result(), http::status::unsupported_media_type);

    // Metrics: the refused call counted once under its code; never-called methods'
    // series exist at zero.
    EXPECT_EQ(series(refused), before + 1);
    EXPECT_EQ(
        series(
            "grpc_server_started_total{grpc_method=\"SubscribeBlocks\",grpc_service=\"pb.vornrpc\","
            "grpc_type=\"server_stream\"} "),
        0);
    http::request<http::string_body> other{http::verb::get, "/other", 11};
    EXPECT_EQ(https(mport, other).result(), http::status::not_found);
}

// The metrics endpoint serves HTTP/1.1 only, so a client that offers h2 as well (as
// curl does) is given http/1.1; the API listener still picks h2.
TEST_F(GrpcTransport, MetricsNegotiatesOnlyHTTP1) {
    build();
    http::request<http::string_body> get{http::verb::get, "/metrics", 11};
    std::string chosen;
    auto r = https(built.transport->MetricsPort(), get, "\x02h2\x08http/1.1", &chosen);
    EXPECT_EQ(chosen, "http/1.1");
    EXPECT_EQ(r.result(), http::status::ok);
    EXPECT_NE(r.body().find("grpc_server_started_total"), std::string::npos);
    // Only h2 offered: no protocol is agreed, and the scrape is still HTTP/1.1.
    r = https(built.transport->MetricsPort(), get, "\x02h2", &chosen);
    EXPECT_EQ(chosen, "");
    EXPECT_EQ(r.result(), http::status::ok);

    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
    // The handshake is done by hand because https() would go on to send an HTTP/1.1 request, which
    // does not fit a connection that agreed on h2. The offer is 12 bytes: 3 for h2 and 9 for
    // http/1.1.
    SSL_set_alpn_protos(s.native_handle(),
                        reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), built.transport->Port()});
    s.handshake(asio::ssl::stream_base::client);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &p, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), p ? len : 0), "h2");
}

TEST_F(GrpcTransport, SilentAndGarbageConnectionsAreClosed) {
    build();
    // Never starts TLS.
    EXPECT_TRUE(closedBy([](auto&) {}, 5s));
    // Garbage instead of a TLS hello.
    EXPECT_TRUE(closedBy(
        [](auto& s) { asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n"))); }, 5s));
    // TLS done, then silence on HTTP/2.
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
    // Offering h2 alone makes HTTP/2 the only protocol that can be agreed. The length is 3: one
    // length byte and two characters.
    SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), built.transport->Port()});
    s.handshake(asio::ssl::stream_base::client);
    char b[64];
    boost::system::error_code ec;
    // The clock starts after the handshake, so only the silence that follows is measured. The
    // server may send its own HTTP/2 frames first; these are read and dropped until an error ends
    // the loop.
    auto start = std::chrono::steady_clock::now();
    while (!ec && std::chrono::steady_clock::now() - start < 5s) s.read_some(asio::buffer(b), ec);
    EXPECT_TRUE(ec) << "a silent HTTP/2 connection stays open";
}

// Runs 32 clients against a chain that changes about every millisecond, then stops the server
// under load. The first half expects no failed call, the second that all clients and the event
// queue come to an end.
TEST_F(GrpcTransport, ManyClientsWhileBlocksConnect) {
    // 32 handshakes at once on a loaded machine may outlast the silent-client bound.
    opts.AuthTimeout = 30s;
    build();
    built.service->Start();
    auto sub = built.service->subscribeEvents();
    std::atomic<bool> done{false};
    std::jthread miner([&] {
        for (int32_t h = 1; !done.load(); ++h) {
            auto best = std::make_shared<blockchain::BestState>();
            best->Height = h;
            best->Bits = 0x207fffff;
            // The new best state is set before the notification goes out, so whoever reacts to the
            // block already finds its height in the chain.
            chain.setBest(best);
            chain.notify({blockchain::NTBlockConnected, vornrpc::testBlock(h)});
            std::this_thread::sleep_for(1ms);
        }
    });
    // Keeps emptying the event queue and ends only when Recv() reports that the queue has closed.
    std::jthread drain([&] {
        while (sub->Events()->Recv()) {
        }
    });
    std::atomic<int> answered{0}, failed{0};
    std::mutex mu;
    std::string firstFailure;
    {
        // The vector's jthreads join when the scope ends, so the counters are final when they are
        // checked below.
        std::vector<std::jthread> clients;
        for (int i = 0; i < 32; ++i) {
            clients.emplace_back([&, i] {
                auto stub = pb::vornrpc::NewStub(channel());
                for (int k = 0; k < 6; ++k) {
                    ::grpc::ClientContext c;
                    c.set_deadline(std::chrono::system_clock::now() + 30s);
                    // Under load the client library's own connect can fail once (seen as
                    // errno 2 from connect); it retries the channel, the server is not at fault.
                    c.set_wait_for_ready(true);
                    c.AddMetadata("authenticationtoken", "secret");
                    ::grpc::Status st;
                    // The sum spreads the four methods over clients and rounds: client 1 starts
                    // with GetMempoolInfo, client 2 with GetSlpParsedScript. With six rounds each
                    // client uses every method, and each method is called 48 times in all.
                    switch ((i + k) % 4) {
                        case 0: {
                            pb::GetBlockchainInfoResponse r;
                            st = stub->GetBlockchainInfo(&c, {}, &r);
                            break;
                        }
                        case 1: {
                            pb::GetMempoolInfoResponse r;
                            st = stub->GetMempoolInfo(&c, {}, &r);
                            break;
                        }
                        case 2: {
                            pb::GetSlpParsedScriptResponse r;
                            st = stub->GetSlpParsedScript(&c, {}, &r);
                            break;
                        }
                        default: {
                            pb::GetBlockInfoResponse r;  // the fake chain has no blocks
                            st = stub->GetBlockInfo(&c, {}, &r);
                            // NOT_FOUND is the correct answer here, so it counts as answered; any
                            // other error still counts as a failure.
                            if (st.error_code() == ::grpc::NOT_FOUND) st = ::grpc::Status::OK;
                            break;
                        }
                    }
                    if (!st.ok()) {
                        // The counters are atomic, but the string is not, so the lock covers both
                        // the empty test and the write. Only the first failure is kept for the
                        // report.
                        std::lock_guard lk(mu);
                        if (firstFailure.empty())
                            firstFailure =
                                fmt::format("{} {}", int(st.error_code()), st.error_message());
                    }
                    (st.ok() ? answered : failed)++;
                }
            });
        }
    }
    // The flag has to be set before the join, as the miner loops until it sees it.
    done = true;
    miner.join();
    EXPECT_EQ(failed.load(), 0) << firstFailure;
    EXPECT_EQ(answered.load(), 32 * 6);

    // Stop during calls: every client ends with a status and the queue closes.
    std::atomic<int> ended{0};
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                auto stub = pb::vornrpc::NewStub(channel());
                for (;;) {
                    ::grpc::ClientContext c;
                    // Unlike the calls above, these don't wait for readiness: once the server is
                    // gone they fail at once instead of waiting out the deadline, and the loop
                    // ends.
                    c.set_deadline(std::chrono::system_clock::now() + 30s);
                    c.AddMetadata("authenticationtoken", "secret");
                    pb::GetBlockchainInfoResponse r;
                    if (!stub->GetBlockchainInfo(&c, {}, &r).ok()) break;
                }
                ++ended;
            });
        }
        // Gives the clients time to connect and be in the middle of calls when Stop() runs.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(built.service->Stop());
    }
    EXPECT_EQ(ended.load(), 8);
    // Returns only because Stop() closed the queue; if the queue stayed open, the test would hang
    // here. Unsubscribing comes after it, when no thread reads from sub any more.
    drain.join();
    sub->Unsubscribe();
    // Clearing the pointer keeps TearDown() from stopping the service a second time.
    built.service.reset();
}

TEST_F(GrpcTransport, StopEndsServing) {
    build();
    built.service->Start();
    EXPECT_TRUE(call({{"authenticationtoken", "secret"}}).ok());
    EXPECT_FALSE(built.service->Stop());
    // The transport object outlives Stop() and still reports its port, so this call reaches for
    // the old address and finds nobody listening.
    EXPECT_EQ(call({{"authenticationtoken", "secret"}}).error_code(), ::grpc::UNAVAILABLE);
    built.service.reset();
}

TEST(GrpcTransportSetup, NoListenerAndBadCertificate) {
    vornrpc::GrpcServerConfig cfg;
    grpcTransportOptions o;
    o.PrometheusListen = "127.0.0.1:0";
    auto none = newGrpcServer(o, cfg, nullptr);
    ASSERT_TRUE(none);
    // Having no gRPC listener is not an error: the result is a success that holds a null pointer,
    // even though a metrics address is set. Callers must check both levels.
    EXPECT_EQ(*none, nullptr);
    o.Listeners = {"127.0.0.1:0"};
    o.CertFile = certs().dir + "/missing.cert";
    o.KeyFile = certs().key;
    EXPECT_FALSE(newGrpcServer(o, cfg, nullptr));
}

// A listener that cannot start fails the set-up with an error that names it.
TEST(GrpcTransportSetup, ListenerFailuresNameTheListener) {
    asio::io_context ioc;
    // Holds a port for the whole test, so that each bind to the address in busy fails. It must
    // stay in scope until the loop is done.
    asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string busy = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
    struct {
        std::string listen, prometheus, cert;
        std::string err;  // the error's beginning
    } cases[] = {
        {busy, "", certs().cert, fmt::format("gRPC listener {}: bind: ", busy)},
        {"127.0.0.1:0", busy, certs().cert,
         fmt::format("Prometheus metrics listener {}: bind: ", busy)},
        {"127.0.0.1:0", "", certs().dir + "/missing.cert",
         fmt::format("gRPC listener 127.0.0.1:0: open {}/missing.cert", certs().dir)},
    };
    for (const auto& c : cases) {
        grpcTransportOptions o;
        o.Listeners = {c.listen};
        o.PrometheusListen = c.prometheus;
        o.CertFile = c.cert;
        o.KeyFile = certs().key;
        auto b = newGrpcServer(o, vornrpc::GrpcServerConfig{}, nullptr);
        ASSERT_FALSE(b) << c.err;
        // Only the beginning is compared, because the text after it comes from the system and may
        // differ.
        EXPECT_TRUE(b.error().Message().starts_with(c.err)) << b.error().Message();
    }
    // A host name binds to its address.
    grpcTransportOptions o;
    o.Listeners = {"localhost:0"};
    o.CertFile = certs().cert;
    o.KeyFile = certs().key;
    auto b = buildGrpcServer(o, vornrpc::GrpcServerConfig{}, nullptr);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_NE(b->transport->Port(), 0);
    EXPECT_FALSE(b->service->Stop());
}

// Pins the rule for tokens: with an empty configured token a call without values passes; otherwise
// the first value must match in full. So "to" fails against "tok", and {"x", "tok"} fails because
// later values are not considered.
TEST(TokenRule, ConstantTimeCompare) {
    struct {
        std::string_view token;
        std::vector<std::string_view> values;
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"tok", {}, false},
        {"tok", {""}, false},
        {"tok", {"to"}, false},
        {"tok", {"tok"}, true},
        {"tok", {"tok", "x"}, true},
        {"tok", {"x", "tok"}, false},
    };
    for (const auto& c : cases) {
        auto err = validateAuthenticationToken(c.token, c.values);
        EXPECT_EQ(!err, c.ok);
        if (err) {
            EXPECT_EQ(err.Message(), "invalid authentication token");
        }
    }
}

TEST(GrpcWeb, OriginsAndFrames) {
    // The three lists cover no origin, one named origin and the wildcard. A request without an
    // Origin header passes even with an empty list, while one that names an origin needs a match
    // or "*".
    std::vector<std::string> none, some{"https://a"}, all{"*"};
    EXPECT_TRUE(grpcWebOriginAllowed(none, std::nullopt));
    EXPECT_FALSE(grpcWebOriginAllowed(none, "https://a"));
    EXPECT_TRUE(grpcWebOriginAllowed(some, "https://a"));
    EXPECT_FALSE(grpcWebOriginAllowed(some, "https://b"));
    EXPECT_TRUE(grpcWebOriginAllowed(all, "https://b"));

    // The repeatable node option reaches the transport as given.
    config cfg = newConfig(defaultPaths::Under("/h"));
    const std::vector<std::string> args{"--grpcweborigin=https://a", "--grpcweborigin=*"};
    std::vector<std::string> rest;
    ASSERT_FALSE(parseArgs(cfg, args, &rest));
    EXPECT_EQ(grpcTransportOptionsFromConfig(cfg).WebOrigins,
              (std::vector<std::string>{"https://a", "*"}));
    EXPECT_TRUE(
        grpcTransportOptionsFromConfig(newConfig(defaultPaths::Under("/h"))).WebOrigins.empty());

    std::string msg = "ab";
    auto f = grpcWebFrames(::grpc::Status::OK, &msg);
    // Flag 0, the length 2 as four big-endian bytes, then the payload: 7 bytes. The literal is
    // split because a and b are hex digits and would be taken into the \x02 escape; the explicit
    // size is needed because of the zero bytes.
    EXPECT_EQ(f.substr(0, 7), std::string("\x00\x00\x00\x00\x02"
                                          "ab",
                                          7));
    auto err =
        grpcWebFrames(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "bad\n%"), nullptr);
    // Skipping the five header bytes leaves the trailer text. The newline and the percent sign in
    // the message are percent-encoded, so a message can't break the line structure of the
    // trailers.
    EXPECT_EQ(err.substr(5), "grpc-status:3\r\ngrpc-message:bad%0A%25\r\n");
    // The high bit of the flag byte marks a trailer frame. The cast is needed because char may be
    // signed, and 0x80 would then compare as -128.
    EXPECT_EQ(static_cast<uint8_t>(err[0]), 0x80);

    // f also holds the trailer frame behind the message; only the first message is returned.
    EXPECT_EQ(*grpcWebFirstMessage(f), "ab");
    // The header announces 9 bytes but only 2 follow, so there is no complete message to return.
    EXPECT_FALSE(
        grpcWebFirstMessage(std::string("\x00\x00\x00\x00\x09"
                                        "ab",
                                        7)));
    // Flag 1 marks a compressed message, which is refused even at length 0. The next case is
    // shorter than the five-byte header.
    EXPECT_FALSE(grpcWebFirstMessage(std::string("\x01\x00\x00\x00\x00", 5)));
    EXPECT_FALSE(grpcWebFirstMessage("abc"));
}

}  // namespace
}  // namespace vornd::grpc::internal
