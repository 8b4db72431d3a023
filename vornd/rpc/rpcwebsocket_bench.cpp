// Notifications fanned out to 25 websocket clients through the notification manager,
// against raw Beast websocket writes of the same bytes to 25 clients.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcwebsocket.h"
#include "vornd/testing/roundlatch_test.h"

namespace vornd::rpc {

using vornd::config::cfg;
using vornd::config::config;
using vornd::config::defaultExcessiveBlockSize;
using vornd::config::setLogLevels;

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

using vornd::testing::roundLatch;

// A client that reads every message on a thread of its own once its requests are
// answered, keeping the first `keep` of them. It ends when the server closes.
class reader {
  public:
    reader(uint16_t port, bool wsAuth, const std::vector<std::string>& requests, roundLatch& latch,
           size_t keep = 0)
        : ws_(io_) {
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
        thread_ = std::thread([this, &latch, keep] {
            beast::flat_buffer b;
            boost::system::error_code ec;
            for (;;) {
                ws_.read(b, ec);
                if (ec) return;
                if (kept.size() < keep) kept.push_back(beast::buffers_to_string(b.data()));
                b.consume(b.size());
                latch.got();
            }
        });
    }
    ~reader() { thread_.join(); }
    std::vector<std::string> kept;

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::thread thread_;
};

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
            readers.push_back(
                std::make_unique<reader>(port, false, std::vector<std::string>{}, latch));
        acceptor.join();
        for (auto& c : conns_) writers_.emplace_back([this, &c] { write(*c); });
    }
    ~rawServer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& w : writers_) w.join();
        boost::system::error_code ec;
        for (auto& c : conns_) c->next_layer().shutdown(tcp::socket::shutdown_both, ec);
        readers.clear();
    }
    // Each connection writes msgs `times` times over; returns once every reader has
    // read them all.
    void send(const std::vector<std::string>& msgs, int times) {
        latch.arm(int64_t(msgs.size()) * times * numClients);
        {
            std::lock_guard lk(mu_);
            msgs_ = &msgs;
            times_ = times;
            ++round_;
        }
        cv_.notify_all();
        latch.done.acquire();
    }
    roundLatch latch;
    std::vector<std::unique_ptr<reader>> readers;

  private:
    void write(websocket::stream<tcp::socket>& c) {
        uint64_t seen = 0;
        for (;;) {
            const std::vector<std::string>* msgs;
            int times;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return round_ > seen || stop_; });
                if (stop_) return;
                seen = round_;
                msgs = msgs_;
                times = times_;
            }
            for (int i = 0; i < times; i++)
                for (const auto& m : *msgs) c.write(asio::buffer(m));
        }
    }
    asio::io_context io_;
    tcp::acceptor acc_;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> conns_;
    std::vector<std::thread> writers_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t round_ = 0;
    bool stop_ = false;
    const std::vector<std::string>* msgs_ = nullptr;
    int times_ = 0;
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

// The node side: a started server, 25 clients registered for blocks and transactions.
// A warm-up block and transaction give the bytes the raw side sends: "blockconnected"
// and "filteredblockconnected" for the block, "txaccepted" for the transaction.
struct wsBench {
    std::unique_ptr<rpcServer> srv;
    roundLatch latch;
    std::vector<std::unique_ptr<reader>> readers;
    std::shared_ptr<vornutil::Block> block = sampleBlock();
    std::shared_ptr<vornutil::Tx> tx = block->Transactions()[0];
    std::vector<std::string> blockMsgs, txMsgs;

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
            readers.push_back(std::make_unique<reader>(port, true, reqs, latch, i == 0 ? 3 : 0));

        latch.arm(int64_t{2} * numClients);
        srv->NtfnMgr().NotifyBlockConnected(block);
        latch.done.acquire();
        latch.arm(numClients);
        srv->NtfnMgr().NotifyMempoolTx(tx, true);
        latch.done.acquire();
        const auto& k = readers[0]->kept;
        if (k.size() != 3 || k[0].find("\"blockconnected\"") == std::string::npos ||
            k[1].find("\"filteredblockconnected\"") == std::string::npos ||
            k[2].find("\"txaccepted\"") == std::string::npos)
            std::abort();
        blockMsgs = {k[0], k[1]};
        txMsgs = {k[2]};
    }
    // Stopping the server closes every client.
    ~wsBench() {
        (void)srv->Stop();
        readers.clear();
    }
};

wsBench& node() {
    static wsBench b;
    return b;
}
rawServer& raw() {
    node();  // the raw side sends the node's bytes
    static rawServer r;
    return r;
}

void BM_WebsocketBlockConnected(benchmark::State& state) {
    auto& n = node();
    for (auto _ : state) {
        n.latch.arm(int64_t{2} * perRound * numClients);
        for (int i = 0; i < perRound; i++) n.srv->NtfnMgr().NotifyBlockConnected(n.block);
        n.latch.done.acquire();
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_RawBlockConnected(benchmark::State& state) {
    auto& r = raw();
    const auto& msgs = node().blockMsgs;
    for (auto _ : state) r.send(msgs, perRound);
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_WebsocketTxAccepted(benchmark::State& state) {
    auto& n = node();
    for (auto _ : state) {
        n.latch.arm(int64_t{perRound} * numClients);
        for (int i = 0; i < perRound; i++) n.srv->NtfnMgr().NotifyMempoolTx(n.tx, true);
        n.latch.done.acquire();
    }
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

void BM_RawTxAccepted(benchmark::State& state) {
    auto& r = raw();
    const auto& msgs = node().txMsgs;
    for (auto _ : state) r.send(msgs, perRound);
    state.SetItemsProcessed(state.iterations() * perRound * numClients);
}

BENCHMARK(BM_WebsocketBlockConnected)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBlockConnected)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketTxAccepted)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTxAccepted)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornd::rpc
