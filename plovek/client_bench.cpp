// A 256 MB download from a loopback server into a file, against the same bytes
// read from a plain loopback socket into a file. Both sides are served by the same
// sender, read through a 32 KiB buffer, and end with the closed file (neither
// syncs); removing the file is outside the timing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plovek/client.h"

namespace plovek {
namespace {

// Decimal megabytes: 256,000,000 bytes, which serve sends as 244 full chunks of 1,048,576 bytes
// and a last one of 147,456.
constexpr int64_t totalBytes = 256LL * 1000 * 1000;

// Serves one connection at a time: with http, reads the request's head and sends
// a response head first; then sends totalBytes and closes.
class sender {
  public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns.
    explicit sender(bool http) : http_(http) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        chunk_.resize(1 << 20);
        // The shifted term changes the pattern from one 512-byte block to the next: byte 0 is 0,
        // while byte 512 is 1.
        for (size_t i = 0; i < chunk_.size(); i++)
            chunk_[i] = static_cast<char>(i * 131 + (i >> 9));
        thread_ = std::thread([this] { loop(); });
    }
    // The shutdown wakes a blocked accept, which then fails and ends the loop. The descriptor is
    // closed after the join, so the thread cannot meet a reused number.
    ~sender() {
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        ::close(lfd_);
    }
    int port() const { return port_; }

  private:
    void loop() {
        while (!stop_) {
            int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        }
    }
    void serve(int fd) {
        if (http_) {
            std::string head;
            char b[4096];
            // The head may arrive in several reads, so it is gathered until the blank line that
            // ends it.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, b, sizeof b);
                if (n <= 0) return;
                head.append(b, static_cast<size_t>(n));
            }
            std::string resp =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(totalBytes) + "\r\n\r\n";
            if (!sendAll(fd, resp.data(), resp.size())) return;
        }
        for (int64_t left = totalBytes; left > 0;) {
            size_t n =
                static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk_.size())));
            if (!sendAll(fd, chunk_.data(), n)) return;
            left -= static_cast<int64_t>(n);
        }
    }
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the reader into an error return instead of a SIGPIPE that would end the process.
    static bool sendAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    bool http_;
    int lfd_ = -1;
    int port_ = 0;
    std::string chunk_;
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The process id keeps benchmarks running at the same time from sharing a file.
std::string scratchFile(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(::getpid())))
        .string();
}

void BM_DownloadLoopback256MB(benchmark::State& state) {
    sender srv(true);
    const std::string dst = scratchFile("plovek-bench-dl");
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/snapshot";
    Client c = NewClientWithProxy(std::nullopt);
    for (auto _ : state) {
        state.PauseTiming();
        // A file left from the previous round would make the client send a HEAD, find the length
        // equal and skip the copy. With the file gone, it sends the GET directly.
        std::filesystem::remove(dst);
        auto req = NewRequest(dst, url);
        state.ResumeTiming();
        auto resp = c.Do(std::move(*req));
        if (auto err = resp->Err()) {
            state.SkipWithError(err.Message().c_str());
            break;
        }
    }
    std::filesystem::remove(dst);
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
// Wall-clock time, because the copy runs on a thread of its own and the benchmark thread's CPU
// time would miss it.
BENCHMARK(BM_DownloadLoopback256MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PlainSocketToFile256MB(benchmark::State& state) {
    sender srv(false);
    const std::string dst = scratchFile("plovek-bench-plain");
    // The same size as the client's default copy buffer, which the other benchmark uses.
    std::vector<char> buf(32 * 1024);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(dst);
        state.ResumeTiming();
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(srv.port()));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int64_t got = 0;
        for (;;) {
            ssize_t n = ::read(s, buf.data(), buf.size());
            // Without a head there is no length, so the sender's close marks the end. A read error
            // or a short write also leaves the loop, and the total below then exposes it.
            if (n <= 0) break;
            if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
            got += n;
        }
        ::close(fd);
        ::close(s);
        if (got != totalBytes) {
            state.SkipWithError("short read");
            break;
        }
    }
    std::filesystem::remove(dst);
    state.SetBytesProcessed(state.iterations() * totalBytes);
}
BENCHMARK(BM_PlainSocketToFile256MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace plovek
