// Notifications fanned out to 25 websocket clients through the notification manager,
// against raw Beast websocket writes of the same bytes to 25 clients.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "vornd/config.h"
#include "vornd/log.h"
#include "vornd/rpcserver.h"
#include "vornd/rpcwebsocket.h"
#include "zoltjson/chainsvrwscmds.h"

namespace vornd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int numClients = 25;
// Notifications per iteration, so the wait for delivery is a small part of each.
constexpr int perRound = 200;

std::string adminAuth() {
    std::string out(16, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>("user:pass"), 9);
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// A client that counts every message it reads; it only reads once started.
class reader {
  public:
    reader(uint16_t port, bool wsAuth, const std::vector<std::string>& requests) : ws_(io_) {
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        if (wsAuth)
            ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
                r.set(beast::http::field::authorization, adminAuth());
            }));
        ws_.handshake("127.0.0.1", "/ws");
        for (const auto& r : requests) {
            ws_.write(asio::buffer(r));
            beast::flat_buffer b;
            ws_.read(b);
        }
        thread_ = std::thread([this] {
            beast::flat_buffer b;
            boost::system::error_code ec;
            for (;;) {
                ws_.read(b, ec);
                if (ec) return;
                b.consume(b.size());
                count.fetch_add(1, std::memory_order_release);
            }
        });
    }
    std::atomic<int64_t> count{0};

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::thread thread_;
};

void waitAll(const std::vector<std::unique_ptr<reader>>& rs, int64_t want) {
    for (const auto& r : rs)
        while (r->count.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

// The raw side: a Beast server whose 25 connections each get the bytes from a writer
// thread of its own, as each websocket client has one output task.
class rawServer {
  public:
    rawServer() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        uint16_t port = acc_.local_endpoint().port();
        std::thread acceptor([this] {
            for (int i = 0; i < numClients; i++) {
                auto ws = std::make_unique<websocket::stream<tcp::socket>>(acc_.accept());
                ws->accept();
                ws->text(true);
                conns_.push_back(std::move(ws));
            }
        });
        for (int i = 0; i < numClients; i++)
            readers.push_back(std::make_unique<reader>(port, false, std::vector<std::string>{}));
        acceptor.join();
    }
    void send(const std::vector<std::string>& msgs, int times) {
        std::vector<std::thread> ts;
        for (auto& c : conns_)
            ts.emplace_back([&c, &msgs, times] {
                for (int i = 0; i < times; i++)
                    for (const auto& m : msgs) c->write(asio::buffer(m));
            });
        for (auto& t : ts) t.join();
    }
    std::vector<std::unique_ptr<reader>> readers;

  private:
    asio::io_context io_;
    tcp::acceptor acc_;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> conns_;
};

// The node side: a started server, 25 clients registered for blocks and transactions.
struct wsBench {
    std::unique_ptr<rpcServer> srv;
    std::vector<std::unique_ptr<reader>> readers;
    wsBench() {
        setLogLevels("warn");
        auto c = std::make_shared<config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpcmaxclients = 64;
        c->rpcmaxwebsockets = numClients;
        c->rpcmaxconcurrentreqs = 20;
        c->excessiveblocksize = defaultExcessiveBlockSize;
        cfg = c;
        rpcserverConfig rc;
        rc.ChainParams = &chaincfg::RegressionNetParams();
        auto l = listenRPC("tcp4", "127.0.0.1:0", nullptr);
        uint16_t port = l->Port();
        rc.Listeners.push_back(std::move(*l));
        srv = std::make_unique<rpcServer>(std::move(rc));
        srv->Start();
        std::vector<std::string> reqs{
            R"({"jsonrpc":"1.0","method":"notifyblocks","params":[],"id":1})",
            R"({"jsonrpc":"1.0","method":"notifynewtransactions","params":[],"id":2})"};
        for (int i = 0; i < numClients; i++)
            readers.push_back(std::make_unique<reader>(port, true, reqs));
    }
};

std::shared_ptr<vornutil::Block> sampleBlock() {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.Version = 0x20000000;
    mb->Header.Timestamp = wire::Timestamp(std::chrono::seconds(1700000000));
    auto tx = std::make_shared<wire::MsgTx>(1);
    tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, {1, 2, 3, 4}));
    tx->AddTxOut(wire::NewTxOut(5'000'000'000, base::Bytes(25, 0x76)));
    mb->Transactions.push_back(tx);
    auto b = vornutil::NewBlock(mb);
    b->SetHeight(812345);
    return b;
}

// The bytes the manager sends for the block: "blockconnected" and then
// "filteredblockconnected" without matches.
std::vector<std::string> blockBytes(const vornutil::Block& b) {
    const zoltjson::Value null;
    auto n1 = zoltjson::NewBlockConnectedNtfn(
        b.Hash().String(), b.Height(), b.MsgBlock()->Header.Timestamp.time_since_epoch().count());
    base::BytesWriter w;
    (void)b.MsgBlock()->Header.Serialize(w);
    zoltjson::FilteredBlockConnectedNtfn n2;
    n2.Height = b.Height();
    n2.Header = base::HexEncode(w.Data());
    return {*zoltjson::MarshalCmd("1.0", null, &n1), *zoltjson::MarshalCmd("1.0", null, &n2)};
}

std::vector<std::string> txBytes(const vornutil::Tx& tx) {
    const zoltjson::Value null;
    int64_t total = 0;
    for (const auto& o : tx.MsgTx()->TxOut) total += o.Value;
    auto n = zoltjson::NewTxAcceptedNtfn(tx.Hash().String(), double(total) / 1e8);
    return {*zoltjson::MarshalCmd("1.0", null, &n)};
}

wsBench& node() {
    static auto* b = new wsBench();
    return *b;
}
rawServer& raw() {
    static auto* r = new rawServer();
    return *r;
}

void BM_WebsocketBlockConnected(benchmark::State& state) {
    auto& n = node();
    auto block = sampleBlock();
    int64_t sent = n.readers[0]->count.load();
    for (auto _ : state) {
        for (int i = 0; i < perRound; i++) n.srv->NtfnMgr().NotifyBlockConnected(block);
        sent += 2 * perRound;
        waitAll(n.readers, sent);
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_RawBlockConnected(benchmark::State& state) {
    auto& r = raw();
    auto msgs = blockBytes(*sampleBlock());
    int64_t sent = r.readers[0]->count.load();
    for (auto _ : state) {
        r.send(msgs, perRound);
        sent += 2 * perRound;
        waitAll(r.readers, sent);
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_WebsocketTxAccepted(benchmark::State& state) {
    auto& n = node();
    auto tx = sampleBlock()->Transactions()[0];
    int64_t sent = n.readers[0]->count.load();
    for (auto _ : state) {
        for (int i = 0; i < perRound; i++) n.srv->NtfnMgr().NotifyMempoolTx(tx, true);
        sent += perRound;
        waitAll(n.readers, sent);
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_RawTxAccepted(benchmark::State& state) {
    auto& r = raw();
    auto msgs = txBytes(*sampleBlock()->Transactions()[0]);
    int64_t sent = r.readers[0]->count.load();
    for (auto _ : state) {
        r.send(msgs, perRound);
        sent += perRound;
        waitAll(r.readers, sent);
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

BENCHMARK(BM_WebsocketBlockConnected)->UseRealTime();
BENCHMARK(BM_RawBlockConnected)->UseRealTime();
BENCHMARK(BM_WebsocketTxAccepted)->UseRealTime();
BENCHMARK(BM_RawTxAccepted)->UseRealTime();

}  // namespace
}  // namespace vornd
