// The TLS front of the gRPC API: HTTP/2 connections are handed to grpc++ over a
// socket pair, HTTP/1.1 connections speak grpc-web through an in-process bridge, and
// the metrics endpoint answers "/metrics".
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <openssl/ssl.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <fstream>
#include <sstream>

#include "vornd/grpc/grpcserver_internal.h"
#include "vornrpc/log.h"
#include "vornrpc/methods.h"

namespace vornd::grpc::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using vornrpc::log;

namespace {

// grpc++'s own limit on a received message; a grpc-web body may hold one message
// and its 5-byte frame header (base64 makes text bodies a third larger).
constexpr size_t maxWebBody = (4u << 20) / 3 * 4 + 64;
constexpr auto metricsTimeout = std::chrono::seconds(10);

// Reads the whole file as bytes. An empty file is no error here; it fails later, when loadPair
// finds no certificate or key in it.
base::Result<std::string> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::unexpected(base::Errorf("open {}: no such file or unreadable", path));
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

base::Result<tcp::endpoint> parseEndpoint(const std::string& addr) {
    // The last colon splits host from port, so "[::1]:8335" gives "[::1]" and "8335"; the brackets
    // are then stripped for the address parser.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos)
        return std::unexpected(base::Errorf("address {}: missing port in address", addr));
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long p = 0;
    // stoul stops at the first character that is no digit, so "80x" would pass as 80 without the
    // check on used. Empty, trailing and out-of-range input all end in the same error.
    try {
        size_t used = 0;
        p = std::stoul(port, &used);
        if (used != port.size() || p > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
        return std::unexpected(base::Errorf("address {}: invalid port", addr));
    }
    boost::system::error_code ec;
    auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(host, ec);
    if (ec) {
        // A host name such as localhost: its first address.
        asio::io_context ioc;
        // This lookup blocks the caller, which is acceptable because addresses are parsed while
        // the listeners are set up, before serving starts.
        auto found = tcp::resolver(ioc).resolve(host, port, ec);
        if (ec || found.empty())
            return std::unexpected(
                base::Errorf("lookup {}: {}", host, ec ? ec.message() : "no addresses found"));
        return found.begin()->endpoint();
    }
    return tcp::endpoint(ip, static_cast<uint16_t>(p));
}

// Opens, binds and listens, each step running only if those before it succeeded. step names the
// one that failed, so the error reads like "bind: Address already in use". On failure the acceptor
// is left closed.
base::Error listenOn(tcp::acceptor& acc, const std::string& addr, std::atomic<uint16_t>& port) {
    auto ep = parseEndpoint(addr);
    if (!ep) return ep.error();
    boost::system::error_code ec;
    std::string_view step = "socket";
    acc.open(ep->protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        step = "bind";
        acc.bind(*ep, ec);
    }
    if (!ec) {
        step = "listen";
        acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code cec;
        acc.close(cec);
        return base::Errorf("{}: {}", step, ec.message());
    }
    // The port is read back from the socket because a configured port of 0 is replaced by one the
    // system picks.
    port.store(acc.local_endpoint().port());
    return {};
}

// The first of the protocols we serve, in our order, that the client offers.
int alpnChoose(std::initializer_list<std::string_view> ours, const unsigned char** out,
               unsigned char* outlen, const unsigned char* in, unsigned int inlen) {
    // The offer is a run of names, each behind one length byte: 2 "h2" 8 "http/1.1". Our list is
    // the outer loop, so our preference decides and not the client's order.
    for (std::string_view want : ours) {
        for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            // A length that points past the end of the offer stops the scan, so nothing is read
            // beyond the buffer.
            if (i + 1 + len > inlen) break;
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    // The handshake goes on without an agreed protocol; apiConn then treats the connection as
    // HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
    // Prefer h2; browsers that offer both get HTTP/2 and speak grpc-web over it only
    // through the bridge of another listener, so grpc-web clients offer http/1.1.
    return alpnChoose({"h2", "http/1.1"}, out, outlen, in, inlen);
}

int alpnSelectHTTP1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // The metrics endpoint has no HTTP/2 side, so h2 is not chosen even when the client offers it.
    return alpnChoose({"http/1.1"}, out, outlen, in, inlen);
}

// The pair into a server context that accepts TLS 1.2 or newer.
base::Error loadPair(asio::ssl::context& ctx, const std::string& certFile, const std::string& cert,
                     const std::string& keyFile, const std::string& key) {
    boost::system::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    // Takes the file's text, not its path, so that Init can load two contexts from a single read;
    // certFile and keyFile serve the error messages alone.
    ctx.use_certificate_chain(asio::buffer(cert), ec);
    if (ec) return base::Errorf("tls: failed to load certificate {}: {}", certFile, ec.message());
    ctx.use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
    if (ec) return base::Errorf("tls: failed to load key {}: {}", keyFile, ec.message());
    return {};
}

// base64 as grpc-web-text writes it: any number of padded chunks back to back.
std::optional<std::string> base64Decode(std::string_view in) {
    // Accepts both the standard alphabet and the URL one, where '-' and '_' stand for '+' and '/'.
    // Any other character, a line break included, fails the whole input.
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '=') {
            // Padding ends a chunk: drop the partial bits.
            acc = 0;
            bits = 0;
            continue;
        }
        int v = val(c);
        if (v < 0) return std::nullopt;
        // Six bits enter per character and a byte leaves once eight are there. "TWE=" gives "M"
        // after two characters and "a" after three, with two bits left over that the padding
        // clears. Older bits shift out of acc and do no harm, since the output is masked.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::string base64Encode(std::string_view in) {
    static constexpr char tbl[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four: 4 input bytes give 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int s : {18, 12, 6, 0}) out.push_back(tbl[(v >> s) & 63]);
    }
    // One or two bytes remain. The missing ones count as zero and are marked by padding: "M"
    // becomes "TQ==" and "Ma" becomes "TWE=". As the output is always padded, separately encoded
    // frames can follow each other in one body.
    if (size_t rest = in.size() - i) {
        uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
        out.push_back(tbl[(v >> 18) & 63]);
        out.push_back(tbl[(v >> 12) & 63]);
        out.push_back(rest == 2 ? tbl[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Makes a status message fit on one trailer line: "50% done\n" becomes "50%25 done%0A". A raw line
// break would end the trailer early, and a bare percent sign would be read as an escape.
std::string percentEncode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c <= 0x7e && c != '%')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Request headers that are the browser's or HTTP's own, never call metadata.
bool forwardHeader(std::string_view name) {
    // Names are compared in lower case, so the caller has to lower them first.
    static const std::set<std::string_view> skip = {"host",
                                                    "connection",
                                                    "content-type",
                                                    "content-length",
                                                    "origin",
                                                    "referer",
                                                    "user-agent",
                                                    "accept",
                                                    "accept-encoding",
                                                    "accept-language",
                                                    "x-grpc-web",
                                                    "x-user-agent",
                                                    "te",
                                                    "cookie",
                                                    "pragma",
                                                    "cache-control",
                                                    "keep-alive",
                                                    "upgrade",
                                                    "transfer-encoding",
                                                    "grpc-timeout",
                                                    "grpc-encoding",
                                                    "grpc-accept-encoding",
                                                    "authorization"};
    if (skip.contains(name)) return false;
    // Whole families are dropped by prefix: browser headers, cross-origin headers and those that
    // gRPC reserves for itself.
    if (name.starts_with("sec-") || name.starts_with("access-control-") ||
        name.starts_with("grpc-") || name.starts_with(":")) {
        return false;
    }
    for (char c : name) {
        // Metadata keys allow just these characters. An upper-case letter fails too, which is
        // another reason to lower the name beforehand.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.')) {
            return false;
        }
    }
    return !name.empty();
}

// Plain metadata values must be visible ASCII or spaces; grpc++ would fail the call on others.
bool printable(std::string_view v) {
    for (unsigned char c : v) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, and char may be signed, hence the cast to unsigned
    // char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

using sslStream = asio::ssl::stream<tcp::socket>;

// The request's headers that travel as call metadata, so every check applies.
void forwardMetadata(const http::request<http::string_body>& req, ::grpc::ClientContext& ctx) {
    // Must run before the call starts, since metadata added later is not sent. A header that does
    // not qualify is left out without failing the request; repeated headers are added one by one
    // in their order.
    for (const auto& f : req) {
        auto name = lower(f.name_string());
        if (forwardHeader(name) && (name.ends_with("-bin") || printable(f.value()))) {
            ctx.AddMetadata(name, std::string(f.value()));
        }
    }
}

class apiConn;

// A grpc-web server stream over the in-process call: each message goes out as one
// chunk of the HTTP/1.1 response, and the next is read only once that chunk is
// written. A hold keeps the call open until the last read, so no read can follow
// its end.
class webStream final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
  public:
    webStream(std::shared_ptr<apiConn> c, grpcTransport* t, bool text)
        : conn_(std::move(c)), t_(t), text_(text) {}
    void OnReadDone(bool ok) override;
    void OnDone(const ::grpc::Status& st) override;

    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer req;
    ::grpc::ByteBuffer in;

  private:
    // Keeps the connection object alive for as long as the call exists. The connection points back
    // with a plain pointer, so the two do not hold each other for ever.
    std::shared_ptr<apiConn> conn_;
    grpcTransport* t_;
    bool text_;
};

// One accepted TLS connection of the API listener.
class apiConn final : public connBase, public std::enable_shared_from_this<apiConn> {
  public:
    apiConn(grpcTransport* t, tcp::socket sock, asio::ssl::context& ctx)
        : t_(t), strand_(sock.get_executor()), s_(std::move(sock), ctx), timer_(strand_) {
        boost::system::error_code ec;
        // The peer's address is taken once, while the socket is open. IPv6 gets brackets so that
        // the port stays distinct, as in "[::1]:50000"; if the lookup fails the name stays empty.
        auto ep = s_.lowest_layer().remote_endpoint(ec);
        if (!ec) {
            peer_ = ep.address().is_v6()
                        ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                        : fmt::format("{}:{}", ep.address().to_string(), ep.port());
        }
    }

    void Start() {
        // One timer covers the handshake and, for HTTP/2, the wait for the first bytes as well,
        // since it is not restarted there. An HTTP/1.1 connection gets a new full period for its
        // first request.
        arm(t_->Options().AuthTimeout);
        s_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](
                                                               boost::system::error_code ec) {
            if (ec) return self->close();
            const unsigned char* p = nullptr;
            unsigned len = 0;
            SSL_get0_alpn_selected(self->s_.native_handle(), &p, &len);
            // p is null when no protocol was agreed, which counts as HTTP/1.1.
            if (std::string_view(reinterpret_cast<const char*>(p), p ? len : 0) == "h2") {
                self->startH2();
            } else {
                self->arm(self->t_->Options().AuthTimeout);
                self->readRequest();
            }
        });
    }

    void Shutdown() override {
        // Called from other threads, so the close is posted to the strand on which the
        // connection's state lives.
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

  private:
    void arm(std::chrono::milliseconds d) {
        // Cancelling a timer cannot recall a handler that is already queued with success. Such a
        // handler carries an older number than gen_ and so does nothing; without the number it
        // could close a connection whose timer had just been restarted.
        uint64_t gen = ++gen_;
        timer_.expires_after(d);
        timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
            if (!ec && gen == self->gen_) self->close();
        });
    }
    void disarm() {
        ++gen_;
        timer_.cancel();
    }

    void close() {
        // Several pending handlers may each fail and call this; the first does the work and the
        // rest return here.
        if (closed_) return;
        closed_ = true;
        disarm();
        // Ends the in-process call, whose OnDone then queues the last chunk. stream_ is not
        // cleared here because the object lives until that chunk is handled.
        if (stream_) stream_->ctx.TryCancel();
        boost::system::error_code ec;
        s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        s_.lowest_layer().close(ec);
        if (local_) {
            // Closing our end of the pair shows grpc++ an end of stream, so it drops its HTTP/2
            // connection.
            local_->shutdown(asio::socket_base::shutdown_both, ec);
            local_->close(ec);
            t_->forgetFd(grpcFd_, peer_);
        }
    }

    // ---- HTTP/2: bytes between the TLS stream and grpc++'s end of a socket pair.
    void startH2() {
        int sv[2];
        // grpc++ can adopt a connected descriptor but not a TLS stream, so it gets one end of this
        // pair and the plain bytes are pumped through the other.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return close();
        for (int fd : sv) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        grpcFd_ = sv[0];
        // Registered before grpc++ sees the descriptor, so that even the first call finds its
        // peer's address and connection number.
        t_->registerFd(sv[0], peer_);
        ::grpc::AddInsecureChannelFromFd(t_->Server(), sv[0]);
        // Our end belongs to local_ from here on; the other end is now grpc++'s to close.
        local_.emplace(strand_, asio::local::stream_protocol(), sv[1]);
        readUp();
        readDown();
    }
    // Client to grpc++. The next read starts only after the write is complete, so one buffer is
    // enough and a slow grpc++ slows the client down instead of filling memory.
    void readUp() {
        s_.async_read_some(asio::buffer(up_),
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                               if (ec || self->closed_) return self->close();
                               // The first bytes of the client's request end the silent-client
                               // bound.
                               if (!self->gotFirst_) {
                                   self->gotFirst_ = true;
                                   self->disarm();
                               }
                               asio::async_write(*self->local_, asio::buffer(self->up_.data(), n),
                                                 [self](boost::system::error_code ec2, size_t) {
                                                     if (ec2 || self->closed_) return self->close();
                                                     self->readUp();
                                                 });
                           });
    }
    // The same loop from grpc++ to the client. The two directions run independently, but an end or
    // error in either closes both.
    void readDown() {
        local_->async_read_some(asio::buffer(down_), [self = shared_from_this()](
                                                         boost::system::error_code ec, size_t n) {
            if (ec || self->closed_) return self->close();
            asio::async_write(self->s_, asio::buffer(self->down_.data(), n),
                              [self](boost::system::error_code ec2, size_t) {
                                  if (ec2 || self->closed_) return self->close();
                                  self->readDown();
                              });
        });
    }

    // ---- HTTP/1.1: grpc-web and its preflights.
    void readRequest() {
        // A parser handles one message, so each request gets a new one. buf_ is kept, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(16 << 10);
        // A 4 MiB message with its 5-byte header takes 5592412 characters in base64; the limit
        // works out at 5592468.
        parser_->body_limit(maxWebBody);
        http::async_read(s_, buf_, *parser_,
                         [self = shared_from_this()](boost::system::error_code ec, size_t) {
                             // The timer covers the whole request, body included. It is off while
                             // the call runs, so AuthTimeout does not limit how long a method may
                             // take.
                             self->disarm();
                             if (self->closed_) return;
                             if (ec == http::error::body_limit) {
                                 // The rest of the body was not read, so the connection cannot
                                 // serve another request and is closed after the answer.
                                 return self->plain(http::status::payload_too_large, false);
                             }
                             if (ec) return self->close();
                             self->handle(self->parser_->release());
                         });
    }

    // Answers without a gRPC status, for requests that never become a call. extra may add headers;
    // it runs before prepare_payload fixes the length. 204 must not carry a body.
    void plain(http::status status, bool keepAlive,
               std::function<void(http::response<http::string_body>&)> extra = {}) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        if (status != http::status::no_content)
            res->body() = std::string(http::obsolete_reason(status)) + "\n";
        if (extra) extra(*res);
        res->keep_alive(keepAlive);
        res->prepare_payload();
        write(res);
    }

    void write(std::shared_ptr<http::response<http::string_body>> res) {
        // async_write keeps a reference to the message, so the handler holds res until the write
        // is over.
        http::async_write(s_, *res,
                          [self = shared_from_this(), res](boost::system::error_code ec, size_t) {
                              if (ec || !res->keep_alive() || self->closed_) return self->close();
                              // A connection kept alive has AuthTimeout to deliver its next
                              // request, so an idle one is closed after that.
                              self->arm(self->t_->Options().AuthTimeout);
                              self->readRequest();
                          });
    }

    void handle(http::request<http::string_body> req) {
        std::optional<std::string> origin;
        if (auto it = req.find(http::field::origin); it != req.end())
            origin = std::string(it->value());
        bool allowed = grpcWebOriginAllowed(t_->Options().WebOrigins, origin);
        std::string path(req.target());
        // Used for the preflight answer alone. A POST to an unknown path still goes in-process and
        // comes back with that call's status.
        bool known = vornrpc::FindMethod(path) != nullptr ||
                     vornrpc::serviceName(path) == vornrpc::ReflectionV1Alpha;
        auto ct = lower(req[http::field::content_type]);
        bool keep = req.keep_alive();
        // Names the caller's own origin and not "*", and Vary stops a cache from giving the answer
        // to another origin. origin is copied because the lambda also runs after this method has
        // returned.
        auto cors = [origin](http::response<http::string_body>& r) {
            if (!origin) return;
            r.set(http::field::access_control_allow_origin, *origin);
            r.set(http::field::vary, "Origin");
        };

        // OPTIONS with this header is a browser's preflight. It carries no message, so it is
        // answered here; OPTIONS without it falls through to the 415 below.
        if (req.method() == http::verb::options &&
            req.find(http::field::access_control_request_method) != req.end()) {
            if (!allowed) return plain(http::status::forbidden, false);
            if (!known) return plain(http::status::not_found, keep);
            std::string hdrs(req[http::field::access_control_request_headers]);
            return plain(http::status::no_content, keep, [&](auto& r) {
                cors(r);
                r.set(http::field::access_control_allow_methods, "POST, OPTIONS");
                // Grants exactly the headers asked for; the ones that become metadata are chosen
                // later by forwardHeader.
                if (!hdrs.empty()) r.set(http::field::access_control_allow_headers, hdrs);
                r.set(http::field::access_control_max_age, "600");
            });
        }
        if (req.method() != http::verb::post || !ct.starts_with("application/grpc-web")) {
            return plain(http::status::unsupported_media_type, false);
        }
        if (!allowed) return plain(http::status::forbidden, false);
        bool text = ct.starts_with("application/grpc-web-text");
        std::string body = std::move(req.body());
        // From here on both encodings are handled as binary frames; text matters again only when
        // the answer is encoded.
        if (text) {
            auto dec = base64Decode(body);
            if (!dec) return plain(http::status::bad_request, false);
            body = std::move(*dec);
        }
        // A failed call is still HTTP 200: its gRPC status sits in the trailer frame at the end of
        // the body, where grpc-web clients look for it.
        auto reply = [self = shared_from_this(), text, keep, cors](const ::grpc::Status& st,
                                                                   const std::string* msg) {
            auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
            res->set(http::field::content_type,
                     text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
            res->set(http::field::access_control_expose_headers, "grpc-status,grpc-message");
            cors(*res);
            std::string frames = grpcWebFrames(st, msg);
            res->body() = text ? base64Encode(frames) : std::move(frames);
            res->keep_alive(keep);
            res->prepare_payload();
            self->write(res);
        };
        auto msg = grpcWebFirstMessage(body);
        if (!msg) {
            // The HTTP request was sound but its frame was not, so the error goes back as a gRPC
            // status.
            return reply(::grpc::Status(::grpc::StatusCode::INTERNAL, msg.error().Message()),
                         nullptr);
        }

        // grpc-web carries one request message; a bidirectional stream called this way
        // sees its client's side closed after it.
        if (auto* m = vornrpc::FindMethod(path); m && m->Kind != vornrpc::MethodKind::Unary) {
            return startStream(path, req, *msg, text, origin);
        }

        // The context and both buffers must stay in place until the call is over, so the callback
        // shares ownership of them.
        struct webCall {
            ::grpc::ClientContext ctx;
            ::grpc::ByteBuffer req, resp;
        };
        auto call = std::make_shared<webCall>();
        forwardMetadata(req, call->ctx);
        ::grpc::Slice slice(*msg);
        call->req = ::grpc::ByteBuffer(&slice, 1);
        // The callback arrives on one of grpc++'s threads, so it posts to the strand before
        // touching the connection. If the connection was closed meanwhile, the reply is dropped.
        t_->InProcess().UnaryCall(&call->ctx, path, ::grpc::StubOptions(), &call->req, &call->resp,
                                  [self = shared_from_this(), call, reply](::grpc::Status st) {
                                      asio::post(self->strand_, [self, call, reply, st] {
                                          if (self->closed_) return;
                                          if (!st.ok()) return reply(st, nullptr);
                                          std::string out = flatten(call->resp);
                                          reply(st, &out);
                                      });
                                  });
    }

    // ---- grpc-web server streams: one chunked response, closed after its last chunk.
    void startStream(const std::string& path, const http::request<http::string_body>& req,
                     const std::string& msg, bool text, const std::optional<std::string>& origin) {
        // A refusal closes the connection with no answer. Once this has succeeded, WebStreamEnded
        // must follow exactly once, or Close would wait for ever; webStream's last chunk sees to
        // that.
        if (!t_->WebStreamStarted()) return close();
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
        res->set(http::field::content_type,
                 text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
        res->set(http::field::access_control_expose_headers, "grpc-status,grpc-message");
        if (origin) {
            res->set(http::field::access_control_allow_origin, *origin);
            res->set(http::field::vary, "Origin");
        }
        res->chunked(true);
        // The end of the connection also marks the end of the stream, which lets watchPeer treat
        // any further input as a reason to stop.
        res->keep_alive(false);
        // The serializer refers to *res, so the handler has to hold both.
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        // The stream owns itself and is deleted after its last chunk, which is why the call below
        // is started even when the header could not be written.
        auto* ws = new webStream(shared_from_this(), t_, text);
        stream_ = ws;
        forwardMetadata(req, ws->ctx);
        ::grpc::Slice slice(msg);
        ws->req = ::grpc::ByteBuffer(&slice, 1);
        t_->InProcess().PrepareBidiStreamingCall(&ws->ctx, path, ::grpc::StubOptions(), ws);
        // Released by RemoveHold once a read reports the end.
        ws->AddHold();
        ws->StartWriteLast(&ws->req, ::grpc::WriteOptions());
        // The call starts once the head is out, so no chunk can overtake it.
        http::async_write_header(
            s_, *sr, [self = shared_from_this(), res, sr, ws](boost::system::error_code ec, size_t) {
                // On failure close cancels the context first; the call that starts below then ends
                // at once and cleans up through OnDone.
                if (ec || self->closed_) {
                    self->close();
                } else {
                    self->watchPeer();
                }
                ws->StartRead(&ws->in);
                ws->StartCall();
            });
    }
    // The client sends nothing more on a streaming connection: whatever it does next,
    // data or its end, closes the connection and with it the call.
    void watchPeer() {
        s_.async_read_some(asio::buffer(up_),
                           [self = shared_from_this()](boost::system::error_code, size_t) {
                               self->close();
                           });
    }

  public:
    // From the stream's call, any task: writes one chunk, then runs next.
    void queueChunk(std::string data, bool last, std::function<void()> next) {
        // Calls come from grpc++'s threads, so the queue is changed on the strand. A size of 1
        // means nothing was being written; otherwise finishChunk picks the new chunk up later.
        asio::post(strand_, [self = shared_from_this(), data = std::move(data), last,
                             next = std::move(next)]() mutable {
            self->chunks_.push_back({std::move(data), last, std::move(next)});
            if (self->chunks_.size() == 1) self->writeChunk();
        });
    }

  private:
    struct chunk {
        std::string data;
        bool last;
        // Runs when the chunk is finished, whether it was written or not. The stream depends on it
        // to read on and, at the end, to delete itself.
        std::function<void()> next;
    };
    void writeChunk() {
        // After a close nothing is written, but the chunk is still finished, so that the stream
        // can reach its end.
        if (closed_) return finishChunk(asio::error::operation_aborted);
        // The chunk stays at the front of the queue during the write because the buffers point
        // into its data.
        auto& c = chunks_.front();
        auto done = [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->finishChunk(ec);
        };
        if (c.last) {
            // The trailer frame and the terminating chunk in one write.
            asio::async_write(s_,
                              beast::buffers_cat(http::make_chunk(asio::buffer(c.data)),
                                                 http::make_chunk_last()),
                              done);
        } else {
            asio::async_write(s_, http::make_chunk(asio::buffer(c.data)), done);
        }
    }
    void finishChunk(boost::system::error_code ec) {
        // The order matters. The chunk leaves the queue first, and stream_ is cleared before close
        // so that close does not cancel a finished call. next comes after both, since for the last
        // chunk it deletes the stream.
        auto c = std::move(chunks_.front());
        chunks_.pop_front();
        if (c.last) stream_ = nullptr;
        if (ec || c.last) close();
        if (c.next) c.next();
        if (!chunks_.empty()) writeChunk();
    }

    // A deque keeps references to its elements valid when others are added at the back, which the
    // write in progress relies on.
    std::deque<chunk> chunks_;
    webStream* stream_ = nullptr;

    grpcTransport* t_;
    // Wraps the strand that the accepted socket already runs on, so posted work and socket
    // handlers do not overlap. It stands before s_ because it reads the socket's executor before
    // s_ takes the socket over.
    asio::strand<asio::any_io_executor> strand_;
    sslStream s_;
    asio::steady_timer timer_;
    uint64_t gen_ = 0;
    bool closed_ = false;
    bool gotFirst_ = false;
    std::string peer_;
    std::optional<asio::local::stream_protocol::socket> local_;
    // grpc++'s end of the pair, kept as a number for forgetFd; grpc++ closes it.
    int grpcFd_ = -1;
    // Holds client bytes for the HTTP/2 pump, or what watchPeer reads and discards; one connection
    // does not do both.
    std::array<char, 64 << 10> up_{};
    std::array<char, 64 << 10> down_{};
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void webStream::OnReadDone(bool ok) {
    // No more messages will come. Dropping the hold lets grpc++ call OnDone, which sends the
    // trailer.
    if (!ok) return RemoveHold();
    std::string msg = flatten(in);
    std::string frame(1, '\0');
    auto n = static_cast<uint32_t>(msg.size());
    // Flag byte 0 and then the length, highest byte first: a 300-byte message starts with 00 00 00
    // 01 2C.
    for (int s : {24, 16, 8, 0}) frame.push_back(static_cast<char>((n >> s) & 0xff));
    frame += msg;
    // The next read starts when this chunk is finished, so a slow client holds back the handler
    // and at most one message waits here.
    conn_->queueChunk(text_ ? base64Encode(frame) : std::move(frame), false,
                      [this] { StartRead(&in); });
}

void webStream::OnDone(const ::grpc::Status& st) {
    std::string trailer = grpcWebFrames(st, nullptr);
    conn_->queueChunk(text_ ? base64Encode(trailer) : std::move(trailer), true, [this] {
        // The pointer is copied out because the members are gone after the delete. The count drops
        // last, so Close cannot pass its wait while the call's context still exists.
        auto* t = t_;
        delete this;
        t->WebStreamEnded();
    });
}

// One connection of the metrics endpoint: 10 s to read a request, 10 s to write.
class metricsConn final : public std::enable_shared_from_this<metricsConn> {
  public:
    metricsConn(tcp::socket sock, asio::ssl::context& ctx)
        : s_(std::move(sock), ctx), timer_(s_.get_executor()) {}

    void Start() {
        arm();
        s_.async_handshake(asio::ssl::stream_base::server,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               if (ec) return self->close();
                               self->read();
                           });
    }

  private:
    void arm() {
        // The same guard against late timer handlers as in apiConn. No strand is needed, because a
        // single thread runs this endpoint.
        uint64_t gen = ++gen_;
        timer_.expires_after(metricsTimeout);
        timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
            if (!ec && gen == self->gen_) self->close();
        });
    }
    void close() {
        ++gen_;
        timer_.cancel();
        boost::system::error_code ec;
        s_.lowest_layer().close(ec);
    }
    void read() {
        // Restarts the 10 seconds for each request, so an idle connection is closed after that
        // time as well.
        arm();
        // The read parses into this message, so what the previous request left must be cleared.
        req_ = {};
        http::async_read(s_, buf_, req_,
                         [self = shared_from_this()](boost::system::error_code ec, size_t) {
                             if (ec) return self->close();
                             self->answer();
                         });
    }
    void answer() {
        auto res =
            std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
        std::string_view target = req_.target();
        // Drops the query, so "/metrics?x=1" is answered like "/metrics".
        if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
        if (target == "/metrics") {
            res->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            // The metrics are collected anew for each request; nothing is cached between scrapes.
            res->body() =
                prometheus::TextSerializer().Serialize(grpcMetrics::Get().Registry().Collect());
        } else {
            res->result(http::status::not_found);
            res->set(http::field::content_type, "text/plain; charset=utf-8");
            res->body() = "404 page not found\n";
        }
        res->keep_alive(req_.keep_alive());
        res->prepare_payload();
        arm();
        http::async_write(s_, *res,
                          [self = shared_from_this(), res](boost::system::error_code ec, size_t) {
                              if (ec || !res->keep_alive()) return self->close();
                              self->read();
                          });
    }

    sslStream s_;
    asio::steady_timer timer_;
    uint64_t gen_ = 0;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
};

}  // namespace

// Builds the end of a grpc-web body: the message frame for a successful unary call, then the
// trailer frame, marked by 0x80. Success with an empty message gives a 30-byte trailer, so its
// header is 80 00 00 00 1E. A null message gives the trailer alone, as streams need.
std::string grpcWebFrames(const ::grpc::Status& st, const std::string* message) {
    std::string out;
    auto frame = [&](uint8_t flag, std::string_view payload) {
        out.push_back(static_cast<char>(flag));
        uint32_t n = static_cast<uint32_t>(payload.size());
        for (int s : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> s) & 0xff));
        out.append(payload);
    };
    if (st.ok() && message) frame(0x00, *message);
    frame(0x80, fmt::format("grpc-status:{}\r\ngrpc-message:{}\r\n",
                            static_cast<int>(st.error_code()), percentEncode(st.error_message())));
    return out;
}

// Takes the message out of the first frame: one flag byte, four length bytes, then the payload. A
// length of 0 is valid and gives an empty string. Bytes after the first frame are ignored.
base::Result<std::string> grpcWebFirstMessage(std::string_view body) {
    if (body.size() < 5) return std::unexpected(base::Errorf("grpc-web: truncated message frame"));
    auto flag = static_cast<uint8_t>(body[0]);
    uint32_t n = 0;
    for (int i = 1; i <= 4; ++i) n = n << 8 | static_cast<uint8_t>(body[i]);
    if (flag & 0x80) return std::unexpected(base::Errorf("grpc-web: no message frame"));
    if (flag & 0x01)
        return std::unexpected(base::Errorf("grpc-web: compressed messages are not supported"));
    // The size is at least 5 here, so the subtraction cannot wrap; adding 5 to n instead could
    // overflow for a huge length.
    if (n > body.size() - 5)
        return std::unexpected(base::Errorf("grpc-web: truncated message frame"));
    return std::string(body.substr(5, n));
}

void streamLimiter::slot::reset() {
    // Moving the pointer out empties the slot, so a second reset gives nothing back twice. The
    // slot shares ownership, so the limiter outlives its last slot.
    if (auto l = std::move(l_)) l->release(conn_);
}

::grpc::Status streamLimiter::Acquire(std::optional<uint64_t> conn, slot* out) {
    std::lock_guard lk(mu_);
    // A limit of 0 is not enforced, and a call without a connection number counts towards the
    // total alone. Both limits are checked before a count changes, so a refusal has nothing to
    // undo.
    if (conn && perConn_) {
        auto it = byConn_.find(*conn);
        // With a limit of 100, the 100th stream finds 99 open and passes; the 101st finds 100 and
        // is refused.
        if (it != byConn_.end() && it->second >= perConn_) {
            return ::grpc::Status(
                ::grpc::StatusCode::RESOURCE_EXHAUSTED,
                fmt::format("too many streams open on this connection (limit {})", perConn_));
        }
    }
    if (total_ && open_ >= total_) {
        return ::grpc::Status(
            ::grpc::StatusCode::RESOURCE_EXHAUSTED,
            fmt::format("too many streams open on the server (limit {})", total_));
    }
    ++open_;
    if (conn) ++byConn_[*conn];
    out->reset();
    out->l_ = shared_from_this();
    out->conn_ = conn;
    return ::grpc::Status::OK;
}

void streamLimiter::release(std::optional<uint64_t> conn) {
    std::lock_guard lk(mu_);
    --open_;
    if (conn) {
        // An entry goes when its last stream ends, so the map holds just the connections with open
        // streams and does not grow with past ones.
        if (auto it = byConn_.find(*conn); it != byConn_.end() && --it->second == 0)
            byConn_.erase(it);
    }
}

// The workers number twice the CPUs, but from 4 to 32: 8 CPUs give 16 and 24 give 32. An unknown
// CPU count, reported as 0, gives 4.
grpcTransport::grpcTransport(grpcTransportOptions opts)
    : opts_(std::move(opts)),
      limiter_(std::make_shared<streamLimiter>(opts_.MaxStreamsPerConn, opts_.MaxStreams)),
      workers_(static_cast<size_t>(
          std::max(4u, std::min(32u, 2 * std::thread::hardware_concurrency())))) {}

grpcTransport::~grpcTransport() {
    (void)Close();
    // Close leaves the metrics endpoint running, so its thread is stopped here.
    metricsIoc_.stop();
    if (metricsThread_.joinable()) metricsThread_.join();
}

base::Error grpcTransport::Init() {
    // Both files are read once, so the API and the metrics endpoint get the same pair even if the
    // files are replaced in the meantime.
    auto cert = readFile(opts_.CertFile);
    if (!cert) return cert.error();
    auto key = readFile(opts_.KeyFile);
    if (!key) return key.error();
    for (auto* ctx : {&ssl_, &metricsSsl_}) {
        if (auto err = loadPair(*ctx, opts_.CertFile, *cert, opts_.KeyFile, *key)) return err;
    }
    SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), alpnSelect, nullptr);
    SSL_CTX_set_alpn_select_cb(metricsSsl_.native_handle(), alpnSelectHTTP1, nullptr);

    // The server is built without a port of its own: calls reach it through adopted descriptors
    // and the in-process channel. It must exist before Serve, since each connection uses one or
    // the other.
    dispatcher_ = std::make_unique<genericDispatcher>(this);
    ::grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(dispatcher_.get());
    server_ = b.BuildAndStart();
    if (!server_) return base::Errorf("grpc: server could not be built");
    ::grpc::ChannelArguments args;
    inproc_ = std::make_unique<::grpc::GenericStub>(server_->InProcessChannel(args));
    return {};
}

// Separate from Serve, so that a bind error is reported and the port is known before any thread
// starts.
base::Error grpcTransport::Listen() { return listenOn(acceptor_, opts_.Listeners.front(), port_); }

void grpcTransport::Serve() {
    // Queued before the threads start, because run returns at once when there is nothing to do.
    doAccept();
    int n = opts_.Threads > 0
                ? opts_.Threads
                : static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void grpcTransport::doAccept() {
    // Each connection gets a strand of its own, so its handlers run one at a time although several
    // threads serve the context.
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [this](boost::system::error_code ec, tcp::socket s) {
                               if (ec) {
                                   // An error after closing ends the loop; one from a single
                                   // failed connection must not, or the listener would stop taking
                                   // clients.
                                   if (closed_ || !acceptor_.is_open()) return;
                                   log().Debugf("gRPC accept: {}", ec.message());
                                   return doAccept();
                               }
                               // grpc++ writes headers, data and trailers apart; each must
                               // leave at once, as on grpc++'s own ports.
                               boost::system::error_code nec;
                               s.set_option(tcp::no_delay(true), nec);
                               auto c = std::make_shared<apiConn>(this, std::move(s), ssl_);
                               // conns_ holds weak pointers, so tracking does not keep a finished
                               // connection alive; its pending handlers do.
                               track(std::static_pointer_cast<connBase>(c));
                               c->Start();
                               doAccept();
                           });
}

base::Error grpcTransport::ListenMetrics() {
    return listenOn(metricsAcceptor_, opts_.PrometheusListen, metricsPort_);
}

void grpcTransport::ServeMetrics() {
    doAcceptMetrics();
    // A context and thread of its own keep scrapes from taking up the API's threads.
    metricsThread_ = std::thread([this] { metricsIoc_.run(); });
}

void grpcTransport::doAcceptMetrics() {
    metricsAcceptor_.async_accept(metricsIoc_, [this](boost::system::error_code ec, tcp::socket s) {
        if (ec) {
            if (!metricsAcceptor_.is_open()) return;
            return doAcceptMetrics();
        }
        std::make_shared<metricsConn>(std::move(s), metricsSsl_)->Start();
        doAcceptMetrics();
    });
}

base::Error grpcTransport::Close() {
    std::lock_guard lk(closeMu_);
    // A later call, such as the destructor's after an explicit Close, returns here. One made at
    // the same time first waits on closeMu_ until the shutdown is complete.
    if (closed_.exchange(true)) return {};
    {
        std::lock_guard wlk(webMu_);
        webClosed_ = true;
    }
    std::promise<void> accClosed;
    // The acceptor is not thread-safe and an accept may be running, so it is closed on its own
    // executor. Once that is done, no new connection joins the list below.
    asio::post(acceptor_.get_executor(), [&] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        accClosed.set_value();
    });
    // Before Serve no thread would run the posted close, and waiting for it would never end.
    if (!threads_.empty()) accClosed.get_future().wait();
    std::vector<std::shared_ptr<connBase>> live;
    {
        std::lock_guard clk(connsMu_);
        for (auto& w : conns_) {
            if (auto c = w.lock()) live.push_back(std::move(c));
        }
        conns_.clear();
    }
    // The connections are shut down outside connsMu_; each then closes itself on its strand.
    for (auto& c : live) c->Shutdown();
    live.clear();
    // Every running call's context ends here; the handlers see it as cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    // Handlers may still be using the service and this transport, so nothing they need is stopped
    // before they return.
    streams_.Wait();
    {
        // A web stream ends on its connection's tasks, so those run until then.
        std::unique_lock wlk(webMu_);
        webCv_.wait(wlk, [&] { return webStreams_ == 0; });
    }
    workers_.join();
    // Comes last: the waits above depend on handlers that run on these threads, and stopping
    // sooner would leave web streams unfinished and Close stuck.
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return {};
}

void grpcTransport::registerFd(int fd, std::string peer) {
    std::lock_guard lk(fdMu_);
    // The system reuses descriptor numbers, so each connection also gets a number that is not
    // given out again. Assigning replaces an entry left over from an earlier use of the
    // descriptor.
    fdPeers_[fd] = fdConn{std::move(peer), ++nextConnID_};
}

void grpcTransport::forgetFd(int fd, const std::string& peer) {
    std::lock_guard lk(fdMu_);
    // grpc++ may have closed the descriptor already and a newer connection may have its number, so
    // the entry is removed only if it still names this peer.
    if (auto it = fdPeers_.find(fd); it != fdPeers_.end() && it->second.peer == peer)
        fdPeers_.erase(it);
}

namespace {
// grpc++ names a connection made from a descriptor "fd:<n>".
std::optional<int> peerFd(const std::string& grpcPeer) {
    if (!grpcPeer.starts_with("fd:")) return std::nullopt;
    // "fd:17" gives 17; atoi stops at the first character that is no digit.
    return std::atoi(grpcPeer.c_str() + 3);
}
}  // namespace

std::string grpcTransport::PeerName(const std::string& grpcPeer) {
    // Turns grpc++'s descriptor name back into the client's network address. Names of other kinds,
    // such as those of in-process calls, and descriptors no longer registered are returned
    // unchanged.
    if (auto fd = peerFd(grpcPeer)) {
        std::lock_guard lk(fdMu_);
        if (auto it = fdPeers_.find(*fd); it != fdPeers_.end()) return it->second.peer;
    }
    return grpcPeer;
}

std::optional<uint64_t> grpcTransport::ConnID(const std::string& grpcPeer) {
    // Looks up the number that registerFd gave the connection. Calls that did not come through a
    // registered descriptor, grpc-web's among them, have none.
    if (auto fd = peerFd(grpcPeer)) {
        std::lock_guard lk(fdMu_);
        if (auto it = fdPeers_.find(*fd); it != fdPeers_.end()) return it->second.id;
    }
    return std::nullopt;
}

}  // namespace vornd::grpc::internal
