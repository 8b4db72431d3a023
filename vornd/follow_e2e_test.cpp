// Two and three vornd processes on the regression test network following each other:
// after every burst of blocks, and after a node restarted on a shorter chain mines past
// the others, every node reaches the best tip within seconds.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chaincfg/params.h"
#include "vornd/nodeproc_test.h"
#include "vornec/testsign_test_helpers.h"
#include "vornutil/address.h"
#include "vornutil/hash160.h"

namespace vornd {

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::ReadFile;
using testing::Tail;

// How long every node has to reach the best tip after a burst.
constexpr auto followLimit = 10s;

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One JSON-RPC call over TLS with the node's own certificate; the result, or none with
// the reason in err.
std::optional<json::value> rpcCall(uint16_t port, const std::string& cert,
                                   const std::string& method, json::array params,
                                   std::string* err = nullptr) {
    CURL* c = curl_easy_init();
    if (!c) return std::nullopt;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    const std::string body = json::serialize(
        json::object{{"jsonrpc", "1.0"}, {"id", 1}, {"method", method}, {"params", params}});
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, "u:p");
    curl_easy_setopt(c, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
        if (err) *err = curl_easy_strerror(rc);
        return std::nullopt;
    }
    boost::system::error_code ec;
    json::value v = json::parse(reply, ec);
    if (ec || !v.is_object()) {
        if (err) *err = "unreadable reply: " + reply;
        return std::nullopt;
    }
    const auto& o = v.as_object();
    if (o.contains("error") && !o.at("error").is_null()) {
        if (err) *err = json::serialize(o.at("error"));
        return std::nullopt;
    }
    return o.contains("result") ? o.at("result") : json::value();
}

// One node: peer-to-peer on 127.0.0.1 and 127.0.0.2, JSON-RPC on 127.0.0.1. Its chain
// starts afresh at every start.
struct node {
    std::string home;
    uint16_t port = 0, rpcPort = 0, grpcPort = 0;
    pid_t pid = -1;

    std::string out() const { return home + "/out.log"; }
    std::string cert() const { return home + "/rpc.cert"; }

    void start(const std::string& miningAddr, const std::vector<std::string>& peers) {
        std::vector<std::string> args{testing::NodeProgram(),
                                      "--regtest",
                                      "--nodnsseed",
                                      "--rpcuser=u",
                                      "--rpcpass=p",
                                      "--rpclisten=127.0.0.1:" + std::to_string(rpcPort),
                                      "--grpclisten=127.0.0.1:" + std::to_string(grpcPort),
                                      "--rpccert=" + cert(),
                                      "--rpckey=" + home + "/rpc.key",
                                      "--datadir=" + home + "/data",
                                      "--logdir=" + home + "/logs",
                                      "--listen=127.0.0.1:" + std::to_string(port),
                                      "--listen=127.0.0.2:" + std::to_string(port),
                                      "--miningaddr=" + miningAddr};
        for (const auto& p : peers) args.push_back("--addpeer=" + p);
        pid = testing::Spawn(args, home, out(), out());
        ASSERT_GT(pid, 0);
    }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool stop() {
        if (pid <= 0) return false;
        ::kill(pid, SIGTERM);
        int st = testing::WaitExit(pid, 60000ms);
        if (st < 0) kill();
        pid = -1;
        return st == 0;
    }

    std::optional<json::value> call(const std::string& method, json::array params = {},
                                    std::string* err = nullptr) const {
        return rpcCall(rpcPort, cert(), method, std::move(params), err);
    }
    std::string best() const {
        auto v = call("getbestblockhash");
        return v && v->is_string() ? std::string(v->as_string()) : "";
    }
    int64_t height() const {
        auto v = call("getblockcount");
        return v && v->is_int64() ? v->as_int64() : -1;
    }
    size_t peerCount() const {
        auto v = call("getpeerinfo");
        return v && v->is_array() ? v->as_array().size() : 0;
    }
    bool ready(std::chrono::milliseconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (height() >= 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// The lines of a node's output that hold the word.
size_t countLines(const std::string& path, const std::string& word) {
    std::istringstream in(ReadFile(path));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) n++;
    return n;
}

std::string sanitizerReport(const std::string& path) {
    auto s = ReadFile(path);
    auto at = s.find("ERROR: AddressSanitizer");
    if (at == std::string::npos) at = s.find("WARNING: ThreadSanitizer");
    if (at == std::string::npos) at = s.find("runtime error:");
    return at == std::string::npos ? "" : s.substr(at, 8000);
}

class Follow : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto priv = vornec::testsign::PrivFromSeed(41);
        auto pub = vornec::testsign::PubKeyFor(priv).SerializeCompressed();
        auto addr =
            vornutil::NewAddressPubKeyHash(vornutil::Hash160(pub), chaincfg::RegressionNetParams());
        ASSERT_TRUE(addr);
        miningAddr = (*addr)->EncodeAddress();
        nodes.resize(GetParam());
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].home = dir / ("n" + std::to_string(i));
            std::filesystem::create_directories(nodes[i].home);
            nodes[i].port = testing::FreePort();
            nodes[i].rpcPort = testing::FreePort();
            nodes[i].grpcPort = testing::FreePort();
        }
    }
    void TearDown() override {
        for (auto& n : nodes) n.kill();
        curl_global_cleanup();
    }

    // Node i dials every node before it. The last one dials them on 127.0.0.2, so it
    // never takes them for sync peers (the regression test network syncs from
    // 127.0.0.1 only): it must follow what they announce, and they, who see it on
    // 127.0.0.1, must follow it whatever height it reported.
    std::vector<std::string> peersOf(size_t i) const {
        std::vector<std::string> out;
        const std::string host = i + 1 == nodes.size() ? "127.0.0.2:" : "127.0.0.1:";
        for (size_t j = 0; j < i; j++) out.push_back(host + std::to_string(nodes[j].port));
        return out;
    }
    void startNode(size_t i) {
        nodes[i].start(miningAddr, peersOf(i));
        ASSERT_TRUE(nodes[i].ready(60s)) << Tail(nodes[i].out());
    }
    // Waits until every node sees every other one.
    bool connected(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            for (const auto& n : nodes) all = all && n.peerCount() + 1 >= nodes.size();
            if (all) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool generate(size_t i, int64_t n) {
        std::string err;
        auto r = nodes[i].call("generate", json::array{n}, &err);
        EXPECT_TRUE(r) << "generate " << n << " on node " << i << ": " << err;
        return r.has_value();
    }
    // Whether every node has the tip within the limit; the laggards' view otherwise.
    std::string followed(const std::string& tip) {
        auto end = std::chrono::steady_clock::now() + followLimit;
        for (;;) {
            std::string lagging;
            for (size_t i = 0; i < nodes.size(); i++) {
                if (nodes[i].best() != tip)
                    lagging +=
                        " node " + std::to_string(i) + " at " + std::to_string(nodes[i].height());
            }
            if (lagging.empty()) return "";
            if (std::chrono::steady_clock::now() >= end) return "behind:" + lagging;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::string logs() const {
        std::string s;
        for (size_t i = 0; i < nodes.size(); i++)
            s += "node " + std::to_string(i) + ":\n" + Tail(nodes[i].out(), 3000);
        return s;
    }

    testing::TempDir dir;
    std::string miningAddr;
    std::vector<node> nodes;
};

TEST_P(Follow, EveryNodeReachesTheBestTip) {
    for (size_t i = 0; i < nodes.size(); i++) startNode(i);
    ASSERT_TRUE(connected(30s)) << logs();

    const size_t last = nodes.size() - 1;
    size_t burstOrphans = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t miner = round % nodes.size();
        const bool restart = round % 7 == 6;
        const size_t orphans = countLines(nodes[0].out(), "Adding orphan block");
        if (restart) {
            // The last node loses its chain, comes back below the others, and once
            // they know it mines past them.
            nodes[last].kill();
            startNode(last);
            ASSERT_TRUE(connected(30s)) << logs();
            ASSERT_EQ(nodes[last].height(), 0);
            miner = last;
            ASSERT_TRUE(generate(miner, nodes[0].height() + 3));
        } else {
            // Bursts: a compact block arrives while the one before it is rebuilt.
            for (int b = 0; b < 3; b++) ASSERT_TRUE(generate(miner, 2));
        }
        const std::string tip = nodes[miner].best();
        ASSERT_FALSE(tip.empty());
        auto lag = followed(tip);
        ASSERT_EQ(lag, "") << logs();
        if (!restart) burstOrphans += countLines(nodes[0].out(), "Adding orphan block") - orphans;
    }

    // Blocks of one peer reach a node that is caught up in order: with two nodes no
    // burst made an orphan on the first, which never restarted. (With three, a block
    // forwarded by the third node may overtake its parent from the miner.)
    if (nodes.size() == 2) {
        EXPECT_EQ(burstOrphans, 0u) << Tail(nodes[0].out());
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_TRUE(nodes[i].stop()) << "node " << i << " " << sanitizerReport(nodes[i].out());
        EXPECT_EQ(sanitizerReport(nodes[i].out()), "") << "node " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, Follow, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Nodes"; });

}  // namespace
}  // namespace vornd
