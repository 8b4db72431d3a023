// Loopback fixtures of the plovek tests: an HTTP server whose handlers can stall,
// cut a body short, refuse ranges and send chosen headers, and a tiny SOCKS5
// relay.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plovek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct seenRequest {
    std::string method;
    std::string target;                         // as sent: a path, or an absolute URL to a proxy
    std::map<std::string, std::string> header;  // lower-case names
    std::string get(const std::string& name) const {
        auto it = header.find(name);
        return it == header.end() ? "" : it->second;
    }
};

// Threads that block on sockets or on a stall until the fixture stops them.
class socketThreads {
  public:
    ~socketThreads() { stop(); }

    // Waits until the fixture stops or d passes; true when it stopped.
    bool sleep(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return stopping_; });
    }
    bool stopping() {
        std::lock_guard lk(mu_);
        return stopping_;
    }

  protected:
    void spawn(std::function<void()> f) {
        std::lock_guard lk(mu_);
        threads_.emplace_back(std::move(f));
    }
    void track(int fd) {
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    // Before the socket closes, so that a reused descriptor is never shut down.
    void untrack(int fd) {
        std::lock_guard lk(mu_);
        std::erase(fds_, fd);
    }
    void stop() {
        std::vector<std::thread> ts;
        {
            std::lock_guard lk(mu_);
            if (stopping_ && threads_.empty()) return;
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            cv_.notify_all();
        }
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (threads_.empty()) break;
                ts.swap(threads_);
            }
            for (auto& t : ts) t.join();
            ts.clear();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// One listening socket on 127.0.0.1 with an accept loop; connections are handed
// to onConn on threads of their own.
class listener : protected socketThreads {
  public:
    explicit listener(std::function<void(tcp::socket&)> onConn)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          onConn_(std::move(onConn)) {
        port_ = acceptor_.local_endpoint().port();
        track(acceptor_.native_handle());
        spawn([this] { acceptLoop(); });
    }
    ~listener() { stop(); }
    int port() const { return port_; }
    using socketThreads::sleep;
    using socketThreads::stopping;

  private:
    void acceptLoop() {
        for (;;) {
            auto s = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*s, ec);
            if (ec || stopping()) return;
            int fd = s->native_handle();
            track(fd);
            spawn([this, s, fd] {
                onConn_(*s);
                untrack(fd);
            });
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::function<void(tcp::socket&)> onConn_;
    int port_ = 0;
};

using beastRequest = beast::http::request<beast::http::string_body>;

// Writes raw bytes; false once the peer has gone.
inline bool sendRaw(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
}

class testServer {
  public:
    // A handler answers one request on the socket; returning false closes the
    // connection.
    using handler = std::function<bool(const seenRequest&, tcp::socket&)>;

    testServer() : l_([this](tcp::socket& s) { serve(s); }) {}

    void handle(const std::string& path, handler h) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(h);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(l_.port()) + path;
    }
    int port() const { return l_.port(); }
    std::vector<seenRequest> requests() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (auto& r : requests()) out.push_back(r.method);
        return out;
    }
    // Blocks a stalling handler until the server stops or d passes.
    void stall(std::chrono::milliseconds d = std::chrono::seconds(30)) { l_.sleep(d); }

  private:
    void serve(tcp::socket& s) {
        beast::flat_buffer buf;
        for (;;) {
            beastRequest req;
            boost::system::error_code ec;
            beast::http::read(s, buf, req, ec);
            if (ec) return;
            seenRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            for (auto& f : req) {
                std::string name(f.name_string());
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.header[name] = std::string(f.value());
            }
            // A proxied request carries the whole URL; route by its path.
            std::string path = r.target;
            if (auto p = path.find("://"); p != std::string::npos) {
                auto slash = path.find('/', p + 3);
                path = slash == std::string::npos ? "/" : path.substr(slash);
            }
            handler h;
            {
                std::lock_guard lk(mu_);
                seen_.push_back(r);
                if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
            }
            bool keep =
                h ? h(r, s) : sendRaw(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            if (!keep) {
                boost::system::error_code ig;
                s.shutdown(tcp::socket::shutdown_both, ig);
                return;
            }
        }
    }

    std::mutex mu_;
    std::map<std::string, handler> routes_;
    std::vector<seenRequest> seen_;
    listener l_;  // last: stopped first, before the routes go
};

// What a served file's handler does.
struct fileOpts {
    bool acceptRanges = true;   // "Accept-Ranges: bytes" on HEAD and GET, and ranges honoured
    bool ignoreRange = false;   // answer a ranged GET with 200 and the whole body
    int headStatus = 200;       // status of HEAD
    int getStatus = 200;        // status of a GET without a range
    bool chunked = false;       // no Content-Length; the body in chunks
    std::string extraHeaders;   // raw "Name: value\r\n" lines
    int64_t announce = -1;      // Content-Length to announce when not chunked; -1: the true one
    int64_t cutAt = -1;         // close after this many body bytes
    int64_t stallAt = -1;       // stop sending after this many body bytes (and hold)
    bool stallHeaders = false;  // send nothing at all
};

inline testServer::handler serveFile(testServer& srv, std::string body, fileOpts o = {}) {
    return [&srv, body = std::move(body), o](const seenRequest& r, tcp::socket& s) {
        if (o.stallHeaders) {
            srv.stall();
            return false;
        }
        bool head = r.method == "HEAD";
        int status = head ? o.headStatus : o.getStatus;
        size_t from = 0;
        std::string range = r.get("range");
        if (!head && o.acceptRanges && !o.ignoreRange && range.starts_with("bytes=") &&
            status == 200) {
            from = std::stoull(range.substr(6));
            status = 206;
        }
        std::string part = from <= body.size() ? body.substr(from) : "";
        std::string reason = status == 200 ? "OK" : status == 206 ? "Partial Content" : "Status";
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        if (o.acceptRanges) h += "Accept-Ranges: bytes\r\n";
        if (status == 206) {
            h += "Content-Range: bytes " + std::to_string(from) + "-" +
                 std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
        }
        if (status != 200 && status != 206) {
            return sendRaw(s, h + "Content-Length: 0\r\n\r\n");
        }
        h += o.extraHeaders;
        if (o.chunked) {
            h += "Transfer-Encoding: chunked\r\n\r\n";
        } else {
            int64_t n = o.announce >= 0 ? o.announce : static_cast<int64_t>(part.size());
            h += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
        }
        if (head) return sendRaw(s, h);
        if (!sendRaw(s, h)) return false;
        size_t limit = part.size();
        if (o.cutAt >= 0) limit = std::min(limit, static_cast<size_t>(o.cutAt));
        if (o.stallAt >= 0) limit = std::min(limit, static_cast<size_t>(o.stallAt));
        std::string_view out(part.data(), limit);
        if (o.chunked) {
            for (size_t i = 0; i < out.size(); i += 1000) {
                auto c = out.substr(i, 1000);
                char len[32];
                std::snprintf(len, sizeof len, "%zx\r\n", c.size());
                if (!sendRaw(s, std::string(len) + std::string(c) + "\r\n")) return false;
            }
        } else if (!sendRaw(s, out)) {
            return false;
        }
        if (o.stallAt >= 0) {
            srv.stall();
            return false;
        }
        if (o.cutAt >= 0) return false;
        if (o.chunked) return sendRaw(s, "0\r\n\r\n");
        return true;
    };
}

// A SOCKS5 relay without authentication that connects every request to one
// loopback port and remembers the host names it was asked for. Silent, it
// accepts and never answers.
class socksRelay {
  public:
    explicit socksRelay(int targetPort, bool silent = false)
        : target_(targetPort), silent_(silent), l_([this](tcp::socket& s) { serve(s); }) {}
    std::string addr() const { return "127.0.0.1:" + std::to_string(l_.port()); }
    std::vector<std::string> hosts() {
        std::lock_guard lk(mu_);
        return hosts_;
    }

  private:
    void serve(tcp::socket& s) {
        if (silent_) {
            l_.sleep(std::chrono::seconds(30));
            return;
        }
        boost::system::error_code ec;
        uint8_t hello[2];
        asio::read(s, asio::buffer(hello), ec);
        if (ec || hello[0] != 5) return;
        std::vector<uint8_t> methods(hello[1]);
        asio::read(s, asio::buffer(methods), ec);
        if (ec || !sendRaw(s, std::string("\x05\x00", 2))) return;
        uint8_t req[4];
        asio::read(s, asio::buffer(req), ec);
        if (ec || req[0] != 5 || req[1] != 1) return;
        std::string host;
        if (req[3] == 3) {
            uint8_t n = 0;
            asio::read(s, asio::buffer(&n, 1), ec);
            host.resize(n);
            asio::read(s, asio::buffer(host.data(), n), ec);
        } else {
            std::vector<uint8_t> a(req[3] == 1 ? 4 : 16);
            asio::read(s, asio::buffer(a), ec);
            host = "<address>";
        }
        uint8_t port[2];
        asio::read(s, asio::buffer(port), ec);
        if (ec) return;
        {
            std::lock_guard lk(mu_);
            hosts_.push_back(host);
        }
        tcp::socket up(s.get_executor());
        up.connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(target_)),
            ec);
        if (ec) {
            sendRaw(s, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            return;
        }
        if (!sendRaw(s, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) return;
        // Upstream to the client on a thread of its own, the other way here.
        std::thread down([&] {
            char b[16384];
            for (;;) {
                boost::system::error_code e;
                size_t n = up.read_some(asio::buffer(b), e);
                if (e || !sendRaw(s, std::string_view(b, n))) break;
            }
            boost::system::error_code ig;
            s.shutdown(tcp::socket::shutdown_both, ig);
        });
        char b[16384];
        for (;;) {
            size_t n = s.read_some(asio::buffer(b), ec);
            if (ec || !sendRaw(up, std::string_view(b, n))) break;
        }
        boost::system::error_code ig;
        up.shutdown(tcp::socket::shutdown_both, ig);
        down.join();
    }

    int target_;
    bool silent_;
    std::mutex mu_;
    std::vector<std::string> hosts_;
    listener l_;
};

// A fresh directory removed at the end of the test.
struct tempDir {
    tempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "plovektest-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~tempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

inline std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::string& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Distinct bytes, so that a misplaced range shows.
inline std::string payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
    return s;
}

}  // namespace plovek::testing
