// The client end to end on loopback: a small HTTP(S) server that records
// requests and answers canned replies, a small SOCKS5 proxy, and temporary home
// directories.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/vornctl/config.h"
#include "cmd/vornctl/run.h"
#include "vornutil/certgen.h"

namespace vornctl {
namespace {

namespace fs = std::filesystem;

// A loopback listener on a free port.
int listenLoopback(uint16_t &port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The zeroed address leaves sin_port at 0, which asks bind for any free port; getsockname
    // below then tells which one was given.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0)
        return -1;
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits for a connection for at most a few seconds.
int acceptWithin(int lfd, const std::atomic<bool> &stop) {
    // The wait is cut into 50 ms polls so that a set stop flag is noticed soon. The loop ends with
    // a connection or, once stop is set, with -1.
    while (!stop) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) return ::accept(lfd, nullptr, nullptr);
    }
    return -1;
}

// One-request-per-connection HTTP server, plain or over TLS.
class TestServer {
  public:
    // The same canned reply answers each connection the server accepts.
    struct Reply {
        int status = 200;
        std::string body;
    };

    // With tls null the server speaks plain HTTP; otherwise ctx_ is set and each connection starts
    // with a handshake. The pair is only read here, so it need not outlive the constructor.
    TestServer(Reply reply, const vornutil::TLSCertPair *tls = nullptr) : reply_(std::move(reply)) {
        // Listening starts before the constructor returns, so a client may connect at once: the
        // kernel queues it until the thread accepts.
        lfd_ = listenLoopback(port_);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            BIO *cb = BIO_new_mem_buf(tls->cert.data(), static_cast<int>(tls->cert.size()));
            X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO *kb = BIO_new_mem_buf(tls->key.data(), static_cast<int>(tls->key.size()));
            EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(ctx_, cert);
            SSL_CTX_use_PrivateKey(ctx_, key);
            // The context took its own references to the certificate and the key, so these can be
            // dropped.
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(cb);
            BIO_free(kb);
        }
        // The thread starts last because serve() reads lfd_ and ctx_ without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        // The order matters: the thread still uses the socket and the TLS context until join
        // returns, so both are released after it.
        stop_ = true;
        thread_.join();
        ::close(lfd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The raw text of the requests received so far.
    std::vector<std::string> Requests() {
        // The copy is made under the lock because the server thread may be appending.
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    // Handles one connection at a time: optional handshake, read one full request, record it,
    // answer, close.
    void serve() {
        while (!stop_) {
            int fd = acceptWithin(lfd_, stop_);
            if (fd < 0) continue;
            SSL *ssl = nullptr;
            if (ctx_) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                // A client that rejects the certificate or speaks plain HTTP fails here; nothing
                // is recorded and the server goes on to the next connection.
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    continue;
                }
            }
            // These two hide from the code below whether the connection is TLS or plain.
            auto rd = [&](char *b, int n) {
                return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n));
            };
            auto wr = [&](const std::string &s) {
                if (ssl)
                    SSL_write(ssl, s.data(), static_cast<int>(s.size()));
                else
                    (void)!::write(fd, s.data(), s.size());
            };
            std::string req;
            char buf[4096];
            // The total request size; npos means the end of the headers has not been seen yet.
            size_t need = std::string::npos;
            while (need == std::string::npos || req.size() < need) {
                int n = rd(buf, sizeof(buf));
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                size_t end = req.find("\r\n\r\n");
                // Runs once, when the blank line first appears. With it at offset 200 and a
                // Content-Length of 61, need becomes 200 + 4 + 61 = 265, and reading goes on until
                // that many bytes are in.
                if (need == std::string::npos && end != std::string::npos) {
                    size_t len = 0;
                    size_t cl = req.find("Content-Length: ");
                    // Only a match inside the headers counts, not one in the body. The 16 skips
                    // "Content-Length: ", and stoul stops at the carriage return.
                    if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
                    need = end + 4 + len;
                }
            }
            {
                // Recording comes before the reply, so a test that has its answer is sure to find
                // the request in Requests().
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            // The reason phrase is just "X", so a message such as "401 Unauthorized" in a test
            // must come from the client's own table.
            wr("HTTP/1.1 " + std::to_string(reply_.status) + " X\r\nContent-Length: " +
               std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n" + reply_.body);
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(fd);
        }
    }

    Reply reply_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    // Null for a plain HTTP server; serve() decides by this.
    SSL_CTX *ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    // Guards requests_, the one member both threads touch that is neither atomic nor fixed before
    // the thread starts.
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A SOCKS5 proxy that requires a user name and password and connects to
// 127.0.0.1.
class TestProxy {
  public:
    TestProxy() {
        lfd_ = listenLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestProxy() {
        // As in TestServer, the thread must be joined before its listening socket is closed.
        stop_ = true;
        thread_.join();
        ::close(lfd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The last login as "user:password", or empty if no client has got that far.
    std::string Credentials() {
        std::lock_guard lock(mu_);
        return creds_;
    }
    // The last requested destination as "host:port", with the host as the client sent it.
    std::string Target() {
        std::lock_guard lock(mu_);
        return target_;
    }

  private:
    // A stream socket may deliver fewer bytes than asked for, so this reads on until all n are in.
    // End of stream or an error gives false; n of 0 succeeds without reading.
    static bool readN(int fd, uint8_t *b, size_t n) {
        while (n > 0) {
            ssize_t r = ::read(fd, b, n);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            int fd = acceptWithin(lfd_, stop_);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }
    // Walks through the SOCKS5 steps in protocol order: method choice, login, connect request,
    // then relaying. Any unexpected input just returns, and serve() closes the socket.
    void handle(int fd) {
        // Large enough for the two-byte prefix plus the longest field a one-byte length allows, 2
        // + 255 = 257.
        uint8_t b[512];
        // The greeting is the version 5, a count of methods, then that many method bytes.
        if (!readN(fd, b, 2) || b[0] != 5 || !readN(fd, b + 2, b[1])) return;
        bool userPass = false;
        for (int i = 0; i < b[1]; i++) userPass = userPass || b[2 + i] == 2;
        // Method 2 is user name and password; 0xff tells the client that none of its offers is
        // acceptable.
        uint8_t method[2] = {5, static_cast<uint8_t>(userPass ? 2 : 0xff)};
        (void)!::write(fd, method, 2);
        if (!userPass) return;
        // The login message has a version byte and the length of the name, then the name, the
        // length of the password and the password.
        if (!readN(fd, b, 2) || !readN(fd, b + 2, b[1])) return;
        std::string user(reinterpret_cast<char *>(b + 2), b[1]);
        uint8_t plen;
        if (!readN(fd, &plen, 1) || !readN(fd, b, plen)) return;
        std::string pass(reinterpret_cast<char *>(b), plen);
        {
            // Stored before the login is answered, so the value is there by the time the client's
            // run ends.
            std::lock_guard lock(mu_);
            creds_ = user + ":" + pass;
        }
        // Status 0 accepts whatever was sent; the test compares the credentials afterwards.
        uint8_t ok[2] = {1, 0};
        (void)!::write(fd, ok, 2);
        // The four bytes are version, command, a reserved byte and the address type; command 1 is
        // CONNECT, the only one served.
        if (!readN(fd, b, 4) || b[1] != 1) return;
        std::string host;
        // Type 3 is a host name with a length byte in front, type 1 four raw IPv4 bytes. Keeping
        // the two apart lets a test see whether the client left name resolution to the proxy.
        if (b[3] == 3) {
            uint8_t n;
            if (!readN(fd, &n, 1) || !readN(fd, b + 4, n)) return;
            host.assign(reinterpret_cast<char *>(b + 4), n);
        } else if (b[3] == 1) {
            if (!readN(fd, b + 4, 4)) return;
            host = fmt::format("{}.{}.{}.{}", b[4], b[5], b[6], b[7]);
        } else {
            return;
        }
        uint8_t pb[2];
        if (!readN(fd, pb, 2)) return;
        // The port comes high byte first: 0x1f and 0x90 give 0x1f90, which is 8080.
        uint16_t port = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
        {
            std::lock_guard lock(mu_);
            target_ = host + ":" + std::to_string(port);
        }
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The connection goes to loopback whatever host was named, so no name is looked up here;
        // only the port is taken from the request.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
        if (::connect(up, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) reply[1] = 5;
        (void)!::write(fd, reply, sizeof(reply));
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        // Copies bytes both ways until one side closes or nothing arrives for 5 seconds. After a
        // failed connect the loop is not entered.
        while (reply[1] == 0 && ::poll(p, 2, 5000) > 0) {
            bool done = false;
            for (int i = 0; i < 2; i++) {
                // A hang-up is read as well, so that read() returns 0 and ends the relay.
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(p[i].fd, b, sizeof(b));
                if (n <= 0) {
                    done = true;
                    break;
                }
                (void)!::write(p[1 - i].fd, b, static_cast<size_t>(n));
            }
            if (done) break;
        }
        ::close(up);
    }

    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards creds_ and target_, which the proxy thread writes and the tests read.
    std::mutex mu_;
    std::string creds_, target_;
    std::thread thread_;
};

// A temporary home with the three application directories.
class Home {
  public:
    Home() {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a literal.
        std::string tmpl = (fs::temp_directory_path() / "vornctl-test-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        dirs_ = {root_ + "/.vornd", root_ + "/.vornctl", root_ + "/.vornwallet"};
        // A node configuration without credentials: no vornctl.conf is made from
        // it.
        write(".vornd/vornd.conf", "");
    }
    ~Home() { fs::remove_all(root_); }
    const Dirs &dirs() const { return dirs_; }
    const std::string &root() const { return root_; }
    // The path is relative to the temporary home; missing directories are made and an existing
    // file is overwritten.
    void write(const std::string &rel, const std::string &text) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so a client run that follows
        // sees the whole text.
        std::ofstream(p) << text;
    }
    // A file that does not exist reads as an empty string.
    std::string read(const std::string &rel) {
        std::ifstream f(fs::path(root_) / rel);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

  private:
    std::string root_;
    Dirs dirs_;
};

// What one client run left behind: exit status and the text of both output streams.
struct Outcome {
    int status;
    std::string out, err;
};

// Runs the client inside the test process, with string streams in place of the standard ones. The
// inserted program path gives the name "vornctl" that the expected messages contain.
Outcome run(const Home &home, std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), "/usr/bin/vornctl");
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = Run(args, home.dirs(), {in, out, err});
    return {status, out.str(), err.str()};
}

std::string bodyOf(const std::string &request) {
    // The request must contain the blank line that ends the headers; the 4 skips its "\r\n\r\n".
    return request.substr(request.find("\r\n\r\n") + 4);
}

TEST(Client, PostsTheRequest) {
    Home home;
    TestServer srv({200, R"({"result":7,"error":null,"id":1})"});
    auto o =
        run(home, {"--notls", "-u", "user", "-P", "pass", "-s", srv.Address(), "getblockcount"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "7\n");
    auto reqs = srv.Requests();
    // One command must lead to exactly one request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].starts_with("POST / HTTP/1.1\r\n")) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reqs[0]), R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":1})");
}

TEST(Client, Printing) {
    // Each case pairs a canned reply with the status and the exact text on both streams. Together
    // they cover objects, arrays, strings, null and numbers, then the error paths: a bare status,
    // a status with a body, a JSON-RPC error inside a 200, and a body that is not JSON.
    struct {
        TestServer::Reply reply;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {{200, R"({"result":{"a":1,"b":[1,2]},"error":null,"id":1})"},
         0,
         "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}\n",
         ""},
        {{200, R"({"result":null,"error":null,"id":1})"}, 0, "", ""},
        {{200, R"({"result":42,"error":null,"id":1})"}, 0, "42\n", ""},
        {{200, R"({"result":"line\n\u003c","error":null,"id":1})"}, 0, "line\n<\n", ""},
        {{200, R"({"result":[],"error":null,"id":1})"}, 0, "[]\n", ""},
        {{200, R"({"result":{"big":18446744073709551616,"f":1.0},"error":null,"id":1})"},
         0,
         "{\n  \"big\": 18446744073709551616,\n  \"f\": 1.0\n}\n",
         ""},
        {{401, ""}, 1, "", "401 Unauthorized\n"},
        {{500, "boom"}, 1, "", "boom\n"},
        {{200, R"({"result":null,"error":{"code":-5,"message":"Block not found"},"id":1})"},
         1,
         "",
         "-5: Block not found\n"},
        {{200, "not json"}, 1, "", "invalid character 'o' in literal null (expecting 'u')\n"},
    };
    for (const auto &c : cases) {
        // A new home and server for each case keep files and requests from carrying over.
        Home home;
        TestServer srv(c.reply);
        auto o = run(home, {"--notls", "-s", srv.Address(), "getblockcount"});
        EXPECT_EQ(o.status, c.status) << c.reply.body;
        EXPECT_EQ(o.out, c.out) << c.reply.body;
        EXPECT_EQ(o.err, c.err) << c.reply.body;
    }
}

TEST(Client, TLS) {
    Home home;
    auto pair = vornutil::NewTLSCertPair(
        "vornctl test", std::chrono::system_clock::now() + std::chrono::hours(1), {});
    ASSERT_TRUE(pair) << pair.error().Message();
    home.write("server.cert", std::string(pair->cert.begin(), pair->cert.end()));
    // A second certificate, well formed but not the one the server presents, for the mismatch
    // cases.
    auto other = vornutil::NewTLSCertPair(
        "other", std::chrono::system_clock::now() + std::chrono::hours(1), {});
    home.write("other.cert", std::string(other->cert.begin(), other->cert.end()));
    TestServer srv({200, R"({"result":true,"error":null,"id":1})"}, &*pair);
    std::string addr = srv.Address();

    auto o = run(home, {"-s", addr, "--rpccert", home.root() + "/server.cert", "getgenerate"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "true\n");
    // The node's own rpc.cert is the default.
    home.write(".vornd/rpc.cert", std::string(pair->cert.begin(), pair->cert.end()));
    // No certificate option is given, so the default path must be used. The server is also reached
    // by name here, so the certificate has to match "localhost" as well as 127.0.0.1.
    o = run(home, {"-s", "localhost:" + std::to_string(srv.Port()), "getgenerate"});
    EXPECT_EQ(o.status, 0) << o.err;

    o = run(home, {"-s", addr, "-c", home.root() + "/other.cert", "getgenerate"});
    EXPECT_EQ(o.status, 1);
    // The wording comes from the TLS library, so the test only asks for some message.
    EXPECT_FALSE(o.err.empty());
    // The same wrong certificate passes once verification is off.
    o = run(home, {"-s", addr, "-c", home.root() + "/other.cert", "--skipverify", "getgenerate"});
    EXPECT_EQ(o.status, 0) << o.err;
    o = run(home, {"-s", addr, "-c", home.root() + "/missing.cert", "getgenerate"});
    EXPECT_EQ(o.status, 1);
    // The exact text shows that the run stopped at opening the file, not at the handshake.
    EXPECT_EQ(o.err, "open " + home.root() + "/missing.cert: No such file or directory\n");
    // Skipping verification needs no certificate: neither a named one nor the
    // node's default.
    fs::remove(home.root() + "/.vornd/rpc.cert");
    for (std::vector<std::string> cert :
         {std::vector<std::string>{"-c", home.root() + "/missing.cert"},
          std::vector<std::string>{}}) {
        std::vector<std::string> args{"-s", addr, "--skipverify", "getgenerate"};
        // The second round inserts nothing, which leaves the default path, whose file was just
        // removed.
        args.insert(args.begin(), cert.begin(), cert.end());
        o = run(home, args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "true\n");
    }
    // Plain HTTP against the TLS server fails; the request was http.
    o = run(home, {"-s", addr, "--notls", "getgenerate"});
    EXPECT_EQ(o.status, 1);
}

TEST(Client, ThroughSocks5Proxy) {
    Home home;
    TestServer srv({200, R"({"result":"ok","error":null,"id":1})"});
    TestProxy proxy;
    auto o =
        run(home, {"--notls", "-s", "localhost:" + std::to_string(srv.Port()), "--proxy",
                   proxy.Address(), "--proxyuser", "pu", "--proxypass", "pp", "getbestblockhash"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok\n");
    EXPECT_EQ(proxy.Credentials(), "pu:pp");
    // The proxy must receive the name "localhost" and not an address, which shows that the client
    // did not resolve it itself.
    EXPECT_EQ(proxy.Target(), "localhost:" + std::to_string(srv.Port()));
    // The request still arrives at the real server, through the relay.
    ASSERT_EQ(srv.Requests().size(), 1u);
}

TEST(Client, Configuration) {
    {
        Home home;
        auto o = run(home, {"-h"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out.starts_with("Usage:\n  vornctl [OPTIONS]\n")) << o.out;
        EXPECT_NE(o.out.find("  -P, --rpcpass=      RPC password (default: -)\n"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("      --proxypass=    Password for proxy server (default: -)\n"),
                  std::string::npos);
        EXPECT_TRUE(
            o.out.ends_with("\n\nThe special parameter `-` indicates that "
                            "a parameter should be read from "
                            "the\nnext unread line from standard input.\n"))
            << o.out;
        // Given both options, the client prints the version alone and no command list.
        o = run(home, {"-V", "-l"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "vornctl version 0.20.0\n");
        EXPECT_EQ(o.err, "");
    }
    {
        // vornctl.conf made from vornd.conf, commented lines ignored.
        Home home;
        // The made file shows the reading rules: spaces around a value are trimmed, the first
        // rpcpass wins over the second, and lines starting with ";" or "#" do not count. As notls
        // is commented out, it is not carried over, and the run passes --notls itself.
        home.write(".vornd/vornd.conf",
                   "; rpcuser=commented\n[Application Options]\n  rpcuser=alice  \n"
                   "rpcpass=s3cret\nrpcpass=second\n#notls=1\n");
        TestServer srv({200, R"({"result":1,"error":null,"id":1})"});
        auto o = run(home, {"--notls", "-s", srv.Address(), "getblockcount"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(home.read(".vornctl/vornctl.conf"), "rpcuser=alice\nrpcpass=s3cret\n");
        struct stat st {};
        ::stat((home.root() + "/.vornctl/vornctl.conf").c_str(), &st);
        // The file holds a password, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The credentials must already be used in the run that created the file.
        EXPECT_NE(srv.Requests()[0].find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"),
                  std::string::npos);
    }
    {
        Home home;
        // Both settings are commented out, so there are no credentials to copy and no file may
        // appear.
        home.write(".vornd/vornd.conf", ";rpcuser=a\n;rpcpass=b\n");
        auto o = run(home, {"-l"});
        EXPECT_EQ(o.status, 0);
        // The outcome of this run is ignored; it only has to get past option loading, where the
        // file would be made.
        run(home, {"--notls", "-s", "127.0.0.1:1", "getblockcount"});
        EXPECT_FALSE(fs::exists(home.root() + "/.vornctl/vornctl.conf"));
    }
    {
        // The wallet option: credentials from vornwallet.conf, notls carried over.
        Home home;
        home.write(".vornwallet/vornwallet.conf", "rpcuser=w\nrpcpass=p\nnotls=1\n");
        TestServer srv({200, R"({"result":1,"error":null,"id":1})"});
        // No --notls is passed, so the run reaches the plain HTTP server only if the notls line of
        // the new file takes effect at once.
        auto o = run(home, {"--wallet", "-s", srv.Address(), "getbalance"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(home.read(".vornctl/vornctl.conf"), "rpcuser=w\nrpcpass=p\nnotls=1\n");
    }
    {
        Home home;
        home.write(".vornctl/vornctl.conf", "rpcuser=u\nbogus=1\n");
        auto o = run(home, {"getblockcount"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Error parsing config file: " + home.root() +
                             "/.vornctl/vornctl.conf:2: unknown option: bogus\nUse "
                             "vornctl -h to show options\n");
        // The configuration file named here does not exist, yet the clash of the two networks is
        // the only thing reported.
        o = run(home, {"--testnet", "--simnet", "-C", "/nonexistent/x.conf", "getblockcount"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  "loadConfig: The testnet and simnet params can't be used "
                  "together -- choose one of the two\n");
        // Likewise, an unknown flag is reported ahead of anything about the file.
        o = run(home, {"-C", "/nonexistent/x.conf", "--bogus"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "unknown flag `bogus'\nUse vornctl -h to show options\n");
    }
}

TEST(Client, DerivedSettings) {
    Dirs dirs{"/h/.vornd", "/h/.vornctl", "/h/.vornwallet"};
    // The port depends on network and wallet: 8334 by default, 8332 with wallet, 18334 and 18332
    // on testnet, 18556 and 18554 on simnet. An address that has a port keeps it, and a bare IPv6
    // address such as ::1 gains brackets so that its colons are not taken for a port separator.
    struct {
        const char *addr;
        bool testnet, simnet, wallet;
        const char *want;
    } addrs[] = {
        {"10.0.0.1", false, false, false, "10.0.0.1:8334"},
        {"10.0.0.1", true, false, true, "10.0.0.1:18332"},
        {"10.0.0.1", false, true, false, "10.0.0.1:18556"},
        {"10.0.0.1", false, true, true, "10.0.0.1:18554"},
        {"10.0.0.1", true, false, false, "10.0.0.1:18334"},
        {"10.0.0.1", false, false, true, "10.0.0.1:8332"},
        {"::1", false, false, false, "[::1]:8334"},
        {"[::1]:9", false, false, false, "[::1]:9"},
        {"10.0.0.1:9000", true, false, false, "10.0.0.1:9000"},
        {"localhost", false, false, false, "localhost:8334"},
    };
    for (const auto &c : addrs)
        EXPECT_EQ(normalizeAddress(c.addr, c.testnet, c.simnet, c.wallet), c.want) << c.addr;

    ::setenv("VORNCTL_TEST_DIR", "/env/dir", 1);
    ::unsetenv("VORNCTL_TEST_UNSET");
    // "~" is the parent of the client's directory, so "/h/.vornctl" gives "/h". An unset variable
    // expands to nothing, turning "/a/$VORNCTL_TEST_UNSET/b" into "/a//b" and then "/a/b". In
    // "rel/../.." the first ".." cancels "rel" and the second has nothing left to cancel, so it
    // stays.
    struct {
        const char *in;
        const char *want;
    } paths[] = {
        {"~/x/../y.cert", "/h/y.cert"},
        {"~", "/h"},
        {"$VORNCTL_TEST_DIR/a", "/env/dir/a"},
        {"${VORNCTL_TEST_DIR}//b/./c", "/env/dir/b/c"},
        {"/a/$VORNCTL_TEST_UNSET/b", "/a/b"},
        {"rel/../..", ".."},
        {"", ""},
    };
    for (const auto &c : paths) EXPECT_EQ(cleanAndExpandPath(c.in, dirs), c.want) << c.in;
}

TEST(Client, Commands) {
    Home home;
    // One server takes the requests of all cases, so the loop below checks its running total.
    TestServer srv({200, R"({"result":null,"error":null,"id":1})"});
    std::vector<std::string> base = {"--notls", "-s", srv.Address()};
    // Puts the connection options in front of a case's command words.
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> a = base;
        a.insert(a.end(), words.begin(), words.end());
        return a;
    };
    struct {
        // The words after the options. "--" ends option parsing, so "-1" reaches the command as a
        // parameter. 4294967296 is one more than a uint32 can hold, "0x10" is sent as 16, and
        // "true" for getblock is sent as the number 1.
        std::vector<std::string> words;
        // Standard input for the run: each "-" parameter takes one line, with its line ending,
        // "\n" or "\r\n", removed. A last line without a newline still counts, but a single line
        // for two "-" is an error.
        std::string input;
        int status;
        std::string body;  // the request sent, or empty
        std::string err;
    } cases[] = {
        {{"generate", "--", "-1"},
         "",
         1,
         "",
         "generate command: parameter #1 'numblocks' must parse to a uint32 "
         "(code: ErrInvalidType)\n"
         "Usage:\n  generate numblocks\n"},
        {{"getblockhash", "0x10"},
         "",
         0,
         R"({"jsonrpc":"1.0","method":"getblockhash","params":[16],"id":1})",
         ""},
        {{"setgenerate", "yes"},
         "",
         1,
         "",
         "setgenerate command: parameter #1 'generate' must parse to a bool "
         "(code: ErrInvalidType)\n"
         "Usage:\n  setgenerate generate (genproclimit=-1)\n"},
        {{"generate", "4294967296"},
         "",
         1,
         "",
         "generate command: parameter #1 'numblocks' overflows destination type "
         "uint32 (code: ErrInvalidType)\n"
         "Usage:\n  generate numblocks\n"},
        {{"notifyblocks"},
         "",
         1,
         "",
         "The 'notifyblocks' command can only be used via websockets\nSpecify -l "
         "to list available commands\n"},
        {{"nosuch"},
         "",
         1,
         "",
         "Unrecognized command 'nosuch'\nSpecify -l to list available "
         "commands\n"},
        {{"getbestblockhash", "x"},
         "",
         1,
         "",
         "getbestblockhash command: wrong number of params (expected 0, received "
         "1) (code: ErrNumParams)\n"
         "Usage:\n  getbestblockhash\n"},
        {{},
         "",
         1,
         "",
         "No command specified\nUsage:\n  vornctl [OPTIONS] <command> "
         "<args...>\n\nSpecify -h to show available "
         "options\nSpecify -l to list available commands\n"},
        {{"signmessage", "-", "-"},
         "addr\r\nmsg text\n",
         0,
         R"({"jsonrpc":"1.0","method":"signmessage","params":["addr","msg text"],"id":1})",
         ""},
        {{"signmessage", "-", "-"}, "last", 1, "", "Not enough lines provided on stdin\n"},
        {{"signmessage", "-", "-"},
         "a\nno newline",
         0,
         R"({"jsonrpc":"1.0","method":"signmessage","params":["a","no newline"],"id":1})",
         ""},
        {{"getblock", "h", "true"},
         "",
         0,
         R"({"jsonrpc":"1.0","method":"getblock","params":["h",1],"id":1})",
         ""},
        {{"node", "connect", "host", "temp"},
         "",
         0,
         R"({"jsonrpc":"1.0","method":"node","params":["connect","host","temp"],"id":1})",
         ""},
    };
    // How many requests the server should have seen so far.
    size_t sent = 0;
    for (const auto &c : cases) {
        auto o = run(home, with(c.words), c.input);
        std::string label = c.words.empty() ? "" : c.words[0];
        EXPECT_EQ(o.status, c.status) << label << o.err;
        EXPECT_EQ(o.err, c.err) << label;
        auto reqs = srv.Requests();
        if (c.body.empty()) {
            // A command refused locally must not reach the server, so the total stays the same.
            EXPECT_EQ(reqs.size(), sent) << label;
            continue;
        }
        // An accepted command adds exactly one request; the assertion also guards the use of
        // back() below.
        ASSERT_EQ(reqs.size(), ++sent) << label;
        EXPECT_EQ(bodyOf(reqs.back()), c.body);
    }

    auto o = run(home, {"-l"});
    EXPECT_EQ(o.status, 0);
    auto chainAt = o.out.find("Chain Server Commands:\n");
    // The pattern starts with the empty line between the two lists, so walletAt points at that
    // line's newline.
    auto walletAt = o.out.find("\nWallet Server Commands (--wallet):\n");
    ASSERT_EQ(chainAt, 0u);
    ASSERT_NE(walletAt, std::string::npos);
    auto count = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };
    // The part before walletAt holds the heading and 55 commands, one line each. Adding or
    // removing a listed command changes these counts.
    EXPECT_EQ(count(std::string_view(o.out).substr(0, walletAt)), 1 + 55);
    // The 36 is the length of the wallet heading with both of its newlines, so counting starts at
    // the first wallet command.
    EXPECT_EQ(count(std::string_view(o.out).substr(walletAt + 36)),
              46);  // 45 and the closing empty line
    EXPECT_NE(o.out.find("\naddnode \"addr\" \"add|remove|onetry\"\n"), std::string::npos);
    EXPECT_NE(o.out.find("\naddmultisigaddress nrequired [\"key\",...] (\"account\")\n"),
              std::string::npos);
    // Commands that work only over websockets, such as notifyblocks in the cases above, are left
    // out of the list.
    EXPECT_EQ(o.out.find("notifyblocks"), std::string::npos);
    EXPECT_EQ(o.out.find("walletislocked"), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("walletpassphrasechange \"oldpassphrase\" \"newpassphrase\"\n\n"));
}

}  // namespace
}  // namespace vornctl
