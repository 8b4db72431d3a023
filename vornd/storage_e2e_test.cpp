// The node's storage as a user sees it through real vornd processes that mine with
// generate: killed at random while it mines, it keeps every block it reported more
// than 10 seconds before the kill; on a full disk it stops with an error instead of
// running on, and it never reports a block it could not keep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "chaincfg/params.h"
#include "vornd/nodeproc_test.h"
#include "vornutil/address.h"

namespace vornd {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One JSON-RPC call over plain HTTP with basic authentication: the reply's result, or
// none with the error (or the transport's failure) in err.
std::optional<json::value> call(uint16_t port, const std::string& method, const std::string& params,
                                std::string& err, std::chrono::seconds limit = 30s) {
    err.clear();
    try {
        asio::io_context ioc;
        beast::tcp_stream s(ioc);
        s.expires_after(limit);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        http::request<http::string_body> req(http::verb::post, "/", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Basic dTpw");  // u:p
        req.set(http::field::content_type, "application/json");
        req.body() =
            R"({"jsonrpc":"1.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
        req.prepare_payload();
        http::write(s, req);
        beast::flat_buffer b;
        http::response<http::string_body> res;
        http::read(s, b, res);
        auto v = json::parse(res.body()).as_object();
        if (!v["error"].is_null()) {
            err = json::serialize(v["error"]);
            return std::nullopt;
        }
        return v["result"];
    } catch (const std::exception& e) {
        err = std::string("transport: ") + e.what();
        return std::nullopt;
    }
}

std::string miningAddress() {
    const uint8_t opTrue[] = {0x51};
    return (*vornutil::NewAddressScriptHash(opTrue, chaincfg::RegressionNetParams()))
        ->EncodeAddress();
}

// A regression-test node over a data directory that outlives it.
struct miner {
    miner(std::string home, std::string datadir)
        : home(std::move(home)), datadir(std::move(datadir)) {}
    ~miner() { kill(); }

    std::string out() const { return home + "/out.log"; }

    void start() {
        port = testing::FreePort();
        std::vector<std::string> args = {testing::NodeProgram(),
                                         "--regtest",
                                         "--regtestnoreset",
                                         "--nolisten",
                                         "--nodnsseed",
                                         "--notls",
                                         "--rpcuser=u",
                                         "--rpcpass=p",
                                         "--rpclisten=127.0.0.1:" + std::to_string(port),
                                         "--datadir=" + datadir,
                                         "--logdir=" + home + "/logs",
                                         "--miningaddr=" + miningAddress()};
        pid = testing::Spawn(args, home, out(), out());
    }
    bool ready(std::chrono::seconds limit = 60s) {
        auto end = Clock::now() + limit;
        std::string err;
        while (Clock::now() < end) {
            if (exited(0ms)) return false;
            if (call(port, "getblockcount", "[]", err, 5s)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool exited(std::chrono::milliseconds limit) {
        if (pid <= 0) return true;
        int st = testing::WaitExit(pid, limit);
        if (st < 0) return false;
        status = st;
        pid = -1;
        return true;
    }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        exited(60s);
    }
    int64_t height() {
        std::string err;
        auto v = call(port, "getblockcount", "[]", err);
        return v ? v->as_int64() : -1;
    }
    std::string hashAt(int64_t h) {
        std::string err;
        auto v = call(port, "getblockhash", "[" + std::to_string(h) + "]", err);
        return v ? std::string(v->as_string()) : "";
    }
    std::string logTail() const { return "node output:\n" + testing::Tail(out()); }

    std::string home, datadir;
    uint16_t port = 0;
    pid_t pid = -1;
    int status = -1;
};

// A block generate reported, with the time its reply arrived.
struct reported {
    Clock::time_point at;
    int64_t height;
    std::string hash;
};

// Mines one block at a time until the time is up; the blocks as generate reported
// them. The first failure ends it, with its text in err.
std::vector<reported> mineFor(miner& m, Clock::duration d, int64_t height, std::string& err) {
    std::vector<reported> out;
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
        auto v = call(m.port, "generate", "[1]", err);
        if (!v) break;
        out.push_back({Clock::now(), ++height, std::string(v->as_array().at(0).as_string())});
    }
    return out;
}

// The issue's bound: a node at the tip killed at random keeps every block it
// reported at least 10 s before the kill.
TEST(StorageE2E, KilledMinerKeepsAllButTheLastTenSeconds) {
    testing::TempDir dir;
    miner m(dir.path(), dir / "data");
    std::mt19937 rng(std::random_device{}());
    std::vector<reported> all;  // every block reported so far, by height
    Clock::time_point killedAt;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        m.start();
        ASSERT_TRUE(m.ready()) << m.logTail();
        int64_t h = m.height();
        ASSERT_GE(h, 0);
        if (round > 0) {
            // Everything reported 10 s or more before the last kill is there, as it was.
            int64_t must = 0;
            for (const auto& r : all)
                if (killedAt - r.at >= 10s) must = std::max(must, r.height);
            ASSERT_GE(h, must) << "lost blocks reported more than 10 s before the kill\n"
                               << m.logTail();
            for (const auto& r : all) {
                if (r.height == must) {
                    EXPECT_EQ(m.hashAt(must), r.hash);
                }
            }
        }
        // The blocks above the height the node came back with are gone or replaced.
        while (!all.empty() && all.back().height > h) all.pop_back();
        std::string err;
        auto mined = mineFor(m, std::chrono::milliseconds(2000 + rng() % 2500), h, err);
        ASSERT_FALSE(mined.empty()) << err << "\n" << m.logTail();
        all.insert(all.end(), mined.begin(), mined.end());
        killedAt = Clock::now();
        m.kill();
    }
}

// A tmpfs of the given size mounted at a fresh directory, unmounted at the end; none
// when mounting is not allowed here.
struct smallDisk {
    explicit smallDisk(const std::string& at, const std::string& size) : path(at) {
        std::filesystem::create_directories(path);
        ok = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + size).c_str()) == 0;
        if (!ok) why = std::strerror(errno);
    }
    ~smallDisk() {
        if (ok) ::umount2(path.c_str(), MNT_DETACH);
    }
    // Fills what is left with a file; false when that could not be done.
    bool fill() {
        std::ofstream f(path + "/filler", std::ios::binary);
        std::string chunk(64 * 1024, 'x');
        while (f.write(chunk.data(), std::streamsize(chunk.size()))) {
        }
        f.close();
        // The last pages: byte by byte.
        std::ofstream g(path + "/filler2", std::ios::binary);
        for (int i = 0; i < 1 << 20 && g.put('x'); i++) {
            g.flush();
        }
        return true;
    }
    void free() {
        std::filesystem::remove(path + "/filler");
        std::filesystem::remove(path + "/filler2");
    }
    std::string path, why;
    bool ok = false;
};

size_t countLines(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) n++;
    return n;
}

// With its data on a full file system, the node stops with one clear error and a
// non-zero status, never says a failed flush succeeded, and keeps what it reported.
TEST(StorageE2E, FullDiskStopsTheNodeWithAnError) {
    testing::TempDir dir;
    smallDisk disk(dir / "disk", "64m");
    if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why;
    miner m(dir.path(), disk.path + "/data");
    m.start();
    ASSERT_TRUE(m.ready()) << m.logTail();
    std::string err;
    auto before = mineFor(m, 1s, m.height(), err);
    ASSERT_FALSE(before.empty()) << err;
    ASSERT_TRUE(disk.fill());

    // Mining goes on until a write fails; from then on nothing is reported as mined.
    std::vector<reported> accepted = before;
    std::string failure;
    auto end = Clock::now() + 60s;
    while (Clock::now() < end && failure.empty()) {
        auto v = call(m.port, "generate", "[1]", err);
        if (!v) {
            failure = err;
            break;
        }
        accepted.push_back({Clock::now(), accepted.back().height + 1,
                            std::string(v->as_array().at(0).as_string())});
    }
    ASSERT_FALSE(failure.empty()) << "the node mined on with a full disk\n" << m.logTail();
    auto again = call(m.port, "generate", "[1]", err);
    EXPECT_FALSE(again) << "a block was reported after the write had failed";

    // It stops by itself, with an error status.
    ASSERT_TRUE(m.exited(60s)) << "the node ran on after the failed write\n" << m.logTail();
    EXPECT_EQ(m.status, 1) << m.logTail();
    auto log = testing::ReadFile(m.out());
    EXPECT_EQ(countLines(log, "Writing to the database failed, so it accepts no more changes"), 1u)
        << m.logTail();
    EXPECT_LT(log.size(), 2u << 20) << "the log filled up";
    const bool closed = log.find("Database has gracefully shutdown") != std::string::npos;
    const bool lost = log.find("Database shutdown failed") != std::string::npos;
    EXPECT_NE(closed, lost) << m.logTail();

    // With room again, the node has every block it reported, unless its shut-down said
    // that the final flush failed.
    disk.free();
    m.start();
    ASSERT_TRUE(m.ready()) << m.logTail();
    if (closed) {
        EXPECT_GE(m.height(), accepted.back().height) << m.logTail();
        EXPECT_EQ(m.hashAt(accepted.back().height), accepted.back().hash);
    }
    m.kill();
}

}  // namespace
}  // namespace vornd
