// Block and transaction notifications fanned out to 16 subscribers through the node's
// gRPC transport and stream service, beside a trivial grpc++ server-streaming service
// on grpc++'s own TLS port writing the very same notifications to 16 clients.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "vornd/grpc/grpcserver_internal.h"
#include "vornd/grpc/grpcserver_test.h"
#include "vornd/testing/roundlatch_test.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"
#include "vornrpc/testutil_test.h"

namespace vornd::grpc::internal {

namespace {

using namespace std::chrono_literals;

constexpr int subscribers = 16;
// Notifications per iteration, so the wait for the last delivery is a small part of each.
constexpr int perRound = 200;

// A one-input, two-output payment of the usual size (a 107-byte signature script).
std::shared_ptr<const vornrpc::TxDesc> benchTx(uint32_t i) {
    auto m = std::make_shared<wire::MsgTx>(1);
    chainhash::Hash prev{};
    prev[0] = static_cast<uint8_t>(i);
    prev[1] = static_cast<uint8_t>(i >> 8);
    m->AddTxIn(wire::NewTxIn({prev, 0}, wire::Script(107, 0x30)));
    auto s = vornrpc::p2pkh(0x44);
    m->AddTxOut(wire::NewTxOut(1'000'000 + i, wire::Script(s.begin(), s.end())));
    m->AddTxOut(wire::NewTxOut(2'000'000 + i, wire::Script(s.begin(), s.end())));
    auto d = std::make_shared<vornrpc::TxDesc>();
    d->Tx = vornutil::NewTx(m);
    d->Added = std::chrono::system_clock::now();
    d->Height = 2;
    d->Fee = 226;
    d->FeePerKB = 1000;
    return d;
}

std::shared_ptr<::grpc::Channel> tlsChannel(int port) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = certs().pem;
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per subscriber
    return ::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), ::grpc::SslCredentials(o),
                                       args);
}

std::string keyPem() {
    std::ifstream f(certs().key, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using vornd::testing::roundLatch;

// The two streams measured: the request each subscriber sends, the message it reads,
// and how the node is made to send perRound of them.
struct txStream {
    using Request = pb::SubscribeTransactionsRequest;
    using Message = pb::TransactionNotification;
    static Request request() {
        Request r;
        r.mutable_subscribe()->set_all_transactions(true);
        r.set_include_mempool(true);
        return r;
    }
    static auto call(pb::vornrpc::Stub& s, ::grpc::ClientContext* c, const Request& r) {
        return s.SubscribeTransactions(c, r);
    }
};
struct blockStream {
    using Request = pb::SubscribeBlocksRequest;
    using Message = pb::BlockNotification;
    static Request request() { return {}; }  // the block's info
    static auto call(pb::vornrpc::Stub& s, ::grpc::ClientContext* c, const Request& r) {
        return s.SubscribeBlocks(c, r);
    }
};

// One subscriber on a connection of its own, read by a thread of its own. With keep,
// the first perRound messages it reads are kept (the baseline sends them).
template <class K>
class subscriber {
  public:
    subscriber(int port, roundLatch& latch, bool keep)
        : stub_(pb::vornrpc::NewStub(tlsChannel(port))) {
        ctx_.AddMetadata("authenticationtoken", "secret");
        reader_ = K::call(*stub_, &ctx_, K::request());
        thread_ = std::thread([this, &latch, keep] {
            typename K::Message n;
            while (reader_->Read(&n)) {
                if (keep && kept.size() < perRound) kept.push_back(n);
                latch.got();
            }
        });
    }
    ~subscriber() {
        ctx_.TryCancel();
        thread_.join();
        (void)reader_->Finish();
    }
    std::vector<typename K::Message> kept;

  private:
    std::unique_ptr<pb::vornrpc::Stub> stub_;
    ::grpc::ClientContext ctx_;
    std::unique_ptr<::grpc::ClientReader<typename K::Message>> reader_;
    std::thread thread_;
};

// The baseline: each stream writes the round's messages whenever a round starts.
class plainStreams final : public pb::vornrpc::Service {
  public:
    ::grpc::Status SubscribeTransactions(
        ::grpc::ServerContext* ctx, const pb::SubscribeTransactionsRequest*,
        ::grpc::ServerWriter<pb::TransactionNotification>* w) override {
        return serve(ctx, txMsgs, w);
    }
    ::grpc::Status SubscribeBlocks(::grpc::ServerContext* ctx, const pb::SubscribeBlocksRequest*,
                                   ::grpc::ServerWriter<pb::BlockNotification>* w) override {
        return serve(ctx, blockMsgs, w);
    }
    void startRound() {
        {
            std::lock_guard lk(mu_);
            ++round_;
        }
        cv_.notify_all();
    }
    // Whether n handlers are waiting for rounds (bounded wait).
    bool waitStreams(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return streams_ >= n; });
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    // Set before the first subscriber calls.
    std::vector<pb::TransactionNotification> txMsgs;
    std::vector<pb::BlockNotification> blockMsgs;

  private:
    template <class M>
    ::grpc::Status serve(::grpc::ServerContext* ctx, const std::vector<M>& msgs,
                         ::grpc::ServerWriter<M>* w) {
        uint64_t seen;
        {
            std::lock_guard lk(mu_);
            seen = round_;
            ++streams_;
        }
        cv_.notify_all();
        for (;;) {
            {
                std::unique_lock lk(mu_);
                cv_.wait_for(lk, 50ms, [&] { return round_ > seen || stop_; });
                if (stop_) return ::grpc::Status::OK;
                if (round_ == seen) {
                    if (ctx->IsCancelled()) return ::grpc::Status::OK;
                    continue;
                }
                seen = round_;
            }
            for (const auto& m : msgs)
                if (!w->Write(m)) return ::grpc::Status::OK;
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t round_ = 0;
    int streams_ = 0;
    bool stop_ = false;
};

// Both servers and 16 subscribers to each, built once for the run for one kind of
// stream. A warm-up round of ours supplies the baseline's messages, so both sides send
// the same bytes.
template <class K>
struct fanOut {
    vornrpc::fakeBlockChain chain{2};
    vornrpc::fakeTxPool pool{&chain};
    builtGrpc ours;
    std::vector<std::shared_ptr<const vornrpc::TxDesc>> txs;
    roundLatch oursLatch, plainLatch;
    std::vector<std::unique_ptr<subscriber<K>>> oursSubs, plainSubs;
    plainStreams plain;
    std::unique_ptr<::grpc::Server> plainServer;
    int plainPort = 0;

    fanOut() {
        grpcTransportOptions o;
        o.Listeners = {"127.0.0.1:0"};
        o.AuthToken = "secret";
        o.CertFile = certs().cert;
        o.KeyFile = certs().key;
        vornrpc::GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        cfg.TxMemPool = &pool;
        auto b = buildGrpcServer(o, cfg, nullptr);
        if (!b || !b->service) std::abort();
        ours = *b;
        ours.service->Start();
        for (int i = 0; i < perRound; ++i) txs.push_back(benchTx(static_cast<uint32_t>(i)));

        for (int i = 0; i < subscribers; ++i)
            oursSubs.push_back(
                std::make_unique<subscriber<K>>(ours.transport->Port(), oursLatch, i == 0));
        for (int i = 0; i < 2000 && ours.service->Subscriptions() < subscribers; ++i)
            std::this_thread::sleep_for(5ms);
        if (ours.service->Subscriptions() != subscribers) std::abort();
        oursRound();
        if (oursSubs[0]->kept.size() != perRound) std::abort();
        if constexpr (std::is_same_v<K, txStream>)
            plain.txMsgs = oursSubs[0]->kept;
        else
            plain.blockMsgs = oursSubs[0]->kept;

        ::grpc::SslServerCredentialsOptions so;
        so.pem_key_cert_pairs.push_back({keyPem(), certs().pem});
        ::grpc::ServerBuilder sb;
        sb.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(so), &plainPort);
        sb.RegisterService(&plain);
        plainServer = sb.BuildAndStart();
        if (!plainServer || plainPort == 0) std::abort();
        for (int i = 0; i < subscribers; ++i)
            plainSubs.push_back(std::make_unique<subscriber<K>>(plainPort, plainLatch, false));
        // A round started before a handler runs would pass that stream by.
        if (!plain.waitStreams(subscribers)) std::abort();
        plainRound();
    }
    ~fanOut() {
        oursSubs.clear();
        plain.stop();
        plainSubs.clear();
        plainServer->Shutdown(std::chrono::system_clock::now() + 1s);
        (void)ours.service->Stop();
    }
    void oursRound() {
        oursLatch.arm(int64_t{perRound} * subscribers);
        if constexpr (std::is_same_v<K, txStream>) {
            ours.service->NotifyNewTransactions(txs);
        } else {
            for (int i = 0; i < perRound; ++i)
                chain.notify({blockchain::NTBlockConnected, chain.blocks.back()});
        }
        oursLatch.done.acquire();
    }
    void plainRound() {
        plainLatch.arm(int64_t{perRound} * subscribers);
        plain.startRound();
        plainLatch.done.acquire();
    }
};

template <class K>
fanOut<K>& shared() {
    static fanOut<K> f;
    return f;
}

template <class K>
void BM_GrpcStreamOurs(benchmark::State& state) {
    auto& f = shared<K>();
    for (auto _ : state) f.oursRound();
    state.SetItemsProcessed(state.iterations() * perRound * subscribers);
    state.counters["msg_bytes"] = double(f.oursSubs[0]->kept.front().ByteSizeLong());
}

template <class K>
void BM_GrpcStreamPlain(benchmark::State& state) {
    auto& f = shared<K>();
    for (auto _ : state) f.plainRound();
    state.SetItemsProcessed(state.iterations() * perRound * subscribers);
}

BENCHMARK(BM_GrpcStreamOurs<blockStream>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcStreamPlain<blockStream>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcStreamOurs<txStream>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcStreamPlain<txStream>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornd::grpc::internal
