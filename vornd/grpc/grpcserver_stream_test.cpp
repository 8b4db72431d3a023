// The event streams end to end: a grpc++ client over TLS on loopback against the
// transport and the service, fed by the test's chain and pool.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "vornd/grpc/grpcserver.h"
#include "vornd/grpc/grpcserver_internal.h"
#include "vornd/grpc/grpcserver_test.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"
#include "vornrpc/testutil_test.h"
#include "vornutil/certgen.h"

namespace vornd::grpc::internal {

namespace {

using namespace std::chrono_literals;
using vornrpc::fakeBlockChain;
using vornrpc::fakeTxPool;

// Counts spend-journal loads.
class journalChain : public fakeBlockChain {
  public:
    using fakeBlockChain::fakeBlockChain;
    base::Result<std::vector<vornrpc::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& b) override {
        ++journalLoads;
        return fakeBlockChain::FetchSpendJournal(b);
    }
    std::atomic<int> journalLoads{0};
};

std::string addrOf(uint8_t fill) {
    return "bchreg:" +
           (*vornutil::NewAddressPubKeyHash(base::Bytes(20, fill), chaincfg::RegressionNetParams()))
               ->EncodeAddress();
}

std::shared_ptr<wire::MsgTx> spendTx(const wire::OutPoint& op, uint8_t payTo, int64_t value) {
    auto m = std::make_shared<wire::MsgTx>(1);
    m->AddTxIn(wire::NewTxIn(op, wire::Script{}));
    auto s = vornrpc::p2pkh(payTo);
    m->AddTxOut(wire::NewTxOut(value, wire::Script(s.begin(), s.end())));
    return m;
}

// Blocks 0..4 hold only coinbases; block 5 confirms pay (spending block 1's coinbase),
// block 6 holds an unrelated spend of block 2's coinbase, block 7 the spend of pay and
// block 8 a payment to a fourth address.
class GrpcStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        auto b1 = chain.blocks[1];
        // The pool's view of the chain before blocks 5 and 6 spend anything.
        vornrpc::fillUtxos(chain);
        payMsg = spendTx({b1->Transactions()[0]->Hash(), 0}, 0x11, 40'0000'0000);
        spendMsg = spendTx({payMsg->TxHash(), 0}, 0x22, 39'0000'0000);
        otherMsg = spendTx({chain.blocks[2]->Transactions()[0]->Hash(), 0}, 0x33, 1000);
        auto blk5 = vornrpc::testBlock(5);
        blk5->MsgBlock()->AddTransaction(payMsg);
        chain.add(vornutil::NewBlock(blk5->MsgBlock()));
        const auto& cbScript = b1->MsgBlock()->Transactions[0]->TxOut[0].PkScript;
        chain.journals[chain.blocks[5]->Hash()] = {
            vornrpc::SpentTxOut{50'0000'0000, base::Bytes(cbScript.begin(), cbScript.end())}};
        auto blk6 = vornrpc::testBlock(6);
        blk6->MsgBlock()->AddTransaction(otherMsg);
        chain.add(vornutil::NewBlock(blk6->MsgBlock()));
        auto blk7 = vornrpc::testBlock(7);
        blk7->MsgBlock()->AddTransaction(spendMsg);
        chain.add(vornutil::NewBlock(blk7->MsgBlock()));
        markerMsg = spendTx({chain.blocks[3]->Transactions()[0]->Hash(), 0}, 0x44, 7);
        auto blk8 = vornrpc::testBlock(8);
        blk8->MsgBlock()->AddTransaction(markerMsg);
        chain.add(vornutil::NewBlock(blk8->MsgBlock()));
        pay = pool.add(payMsg, 1000);
        spend = pool.add(spendMsg, 500);
        other = pool.add(otherMsg, 10);

        opts.Listeners = {"127.0.0.1:0"};
        opts.AuthToken = "secret";
        opts.CertFile = certs().cert;
        opts.KeyFile = certs().key;
        opts.WebOrigins = {"https://wallet.example"};
        opts.Threads = 2;
    }
    void build(vornrpc::QueueLimits limits = {}) {
        vornrpc::GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        cfg.TxMemPool = &pool;
        cfg.TxIndex = &txIndex;
        auto b = buildGrpcServer(opts, cfg, nullptr);
        ASSERT_TRUE(b) << b.error().Message();
        built = *b;
        built.service->streamQueueLimits = limits;
        built.service->Start();
    }
    void TearDown() override {
        if (built.service) {
            EXPECT_FALSE(built.service->Stop());
        }
    }
    // The client's window stays at its initial size, so an unread stream fills it soon.
    std::unique_ptr<pb::vornrpc::Stub> stub() {
        ::grpc::SslCredentialsOptions o;
        o.pem_root_certs = certs().pem;
        ::grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        return pb::vornrpc::NewStub(::grpc::CreateCustomChannel(
            fmt::format("127.0.0.1:{}", built.transport->Port()), ::grpc::SslCredentials(o), args));
    }
    static void prepare(::grpc::ClientContext& ctx) {
        ctx.AddMetadata("authenticationtoken", "secret");
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    }
    // Waits (bounded) until the dispatcher holds n subscriptions.
    bool subscribed(int n) {
        for (int i = 0; i < 2000 && built.service->Subscriptions() < n; ++i)
            std::this_thread::sleep_for(5ms);
        return built.service->Subscriptions() >= n;
    }
    void connect(int h) { chain.notify({blockchain::NTBlockConnected, chain.blocks[h]}); }
    void disconnect(int h) { chain.notify({blockchain::NTBlockDisconnected, chain.blocks[h]}); }
    void accept(const std::shared_ptr<vornrpc::TxDesc>& d) {
        built.service->NotifyNewTransactions({d});
    }
    static std::string txHashOf(const pb::TransactionNotification& n) {
        if (n.has_confirmed_transaction()) return n.confirmed_transaction().hash();
        return n.unconfirmed_transaction().transaction().hash();
    }

    journalChain chain{4};
    fakeTxPool pool{&chain};
    vornrpc::fakeTxIndex txIndex{chain};
    std::shared_ptr<wire::MsgTx> payMsg, spendMsg, otherMsg, markerMsg;
    std::shared_ptr<vornrpc::TxDesc> pay, spend, other;
    grpcTransportOptions opts;
    builtGrpc built;
};

TEST_F(GrpcStreams, SubscribeTransactionsPoolAndBlocks) {
    build();
    auto s = stub();
    pb::SubscribeTransactionsRequest mem;
    mem.mutable_subscribe()->add_addresses(addrOf(0x11));
    mem.set_include_mempool(true);
    pb::SubscribeTransactionsRequest blocks = mem;
    blocks.set_include_mempool(false);
    blocks.set_include_in_block(true);
    pb::SubscribeTransactionsRequest raw = mem;
    raw.set_serialize_tx(true);
    ::grpc::ClientContext c1, c2, c3;
    prepare(c1), prepare(c2), prepare(c3);
    auto r1 = s->SubscribeTransactions(&c1, mem);
    auto r2 = s->SubscribeTransactions(&c2, blocks);
    auto r3 = s->SubscribeTransactions(&c3, raw);
    ASSERT_TRUE(subscribed(3));

    accept(other);  // matches nobody
    accept(pay);
    accept(spend);  // matches through the outpoint pay added
    disconnect(4);
    connect(6);
    connect(5);

    pb::TransactionNotification n;
    ASSERT_TRUE(r1->Read(&n));
    EXPECT_EQ(n.type(), pb::TransactionNotification::UNCONFIRMED);
    const auto& u = n.unconfirmed_transaction();
    EXPECT_EQ(u.transaction().hash(), vornrpc::bytesOf(pay->Tx->Hash()));
    EXPECT_EQ(u.added_time(), 1700000000);
    EXPECT_EQ(u.added_height(), 4);
    EXPECT_EQ(u.fee(), 1000);
    EXPECT_EQ(u.fee_per_kb(), pay->FeePerKB);
    EXPECT_DOUBLE_EQ(u.starting_priority(), 1.5);
    EXPECT_EQ(u.transaction().inputs(0).value(), 50'0000'0000);
    ASSERT_TRUE(r1->Read(&n));
    EXPECT_EQ(txHashOf(n), vornrpc::bytesOf(spend->Tx->Hash()));

    ASSERT_TRUE(r2->Read(&n));
    EXPECT_EQ(n.type(), pb::TransactionNotification::CONFIRMED);
    const auto& t = n.confirmed_transaction();
    EXPECT_EQ(t.hash(), vornrpc::bytesOf(pay->Tx->Hash()));
    EXPECT_EQ(t.block_height(), 5);
    EXPECT_EQ(t.confirmations(), 4);
    EXPECT_EQ(t.inputs(0).value(), 50'0000'0000);  // from the transaction index

    for (const auto& want : {pay, spend}) {
        ASSERT_TRUE(r3->Read(&n));
        ASSERT_TRUE(n.has_serialized_transaction());
        EXPECT_EQ(n.serialized_transaction(), [&] {
            auto b = vornrpc::serialized(*want->Tx->MsgTx());
            return std::string(b.begin(), b.end());
        }());
    }

    // Nothing else came: the next event each stream sees is a fresh match.
    auto pay2 = pool.add(spendTx({chain.blocks[3]->Transactions()[0]->Hash(), 0}, 0x11, 5), 1);
    accept(pay2);
    ASSERT_TRUE(r1->Read(&n));
    EXPECT_EQ(txHashOf(n), vornrpc::bytesOf(pay2->Tx->Hash()));
    c2.TryCancel();
    EXPECT_FALSE(r2->Read(&n));
    c1.TryCancel();
    c3.TryCancel();
    while (r1->Read(&n)) {
    }
    while (r3->Read(&n)) {
    }
    EXPECT_EQ(r1->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

// Repeats an action until stopped: events the handler sees only once it took a
// request, without knowing when that happened.
struct ticker {
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread t;
    explicit ticker(std::function<void()> f)
        : t([this, f] {
              while (!stop) {
                  f();
                  ++count;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    int end() {
        stop = true;
        t.join();
        return count;
    }
};

TEST_F(GrpcStreams, SubscribeTransactionStreamRequests) {
    build();
    auto s = stub();
    ::grpc::ClientContext ctx;
    prepare(ctx);
    pb::TransactionNotification n;
    auto hashOf = [](const std::shared_ptr<wire::MsgTx>& m) {
        return vornrpc::bytesOf(m->TxHash());
    };
    {
        // Before the first request nothing is sent, whatever happens.
        ::grpc::ClientContext quiet;
        prepare(quiet);
        auto q = s->SubscribeTransactionStream(&quiet);
        ASSERT_TRUE(subscribed(1));
        accept(other);
        connect(6);
        ASSERT_TRUE(q->WritesDone());
        EXPECT_FALSE(q->Read(&n));
        EXPECT_TRUE(q->Finish().ok());
    }
    auto rw = s->SubscribeTransactionStream(&ctx);

    pb::SubscribeTransactionsRequest req;
    req.mutable_subscribe()->add_addresses(addrOf(0x11));
    req.mutable_subscribe()->add_addresses(addrOf(0x33));
    req.set_include_mempool(true);
    req.set_include_in_block(true);
    ASSERT_TRUE(rw->Write(req));
    {
        ticker tk([&] { accept(pay); });
        ASSERT_TRUE(rw->Read(&n));
        tk.end();
    }
    EXPECT_EQ(n.type(), pb::TransactionNotification::UNCONFIRMED);
    EXPECT_EQ(txHashOf(n), hashOf(payMsg));
    connect(6);  // marks the end of the pay notifications
    for (;;) {
        ASSERT_TRUE(rw->Read(&n));
        if (n.type() == pb::TransactionNotification::CONFIRMED) break;
        EXPECT_EQ(txHashOf(n), hashOf(payMsg));
    }
    EXPECT_EQ(txHashOf(n), hashOf(otherMsg));

    // Pool notifications off, and the outpoint the pay matches added unsubscribed:
    // neither pay from the pool nor its spend in block 7 is sent.
    pb::SubscribeTransactionsRequest next;
    auto* o = next.mutable_unsubscribe()->add_outpoints();
    o->set_hash(hashOf(payMsg));
    o->set_index(0);
    next.mutable_subscribe()->add_addresses(addrOf(0x44));
    next.set_include_in_block(true);
    ASSERT_TRUE(rw->Write(next));
    {
        ticker tk([&] { connect(8); });
        for (;;) {
            ASSERT_TRUE(rw->Read(&n));
            if (n.type() == pb::TransactionNotification::CONFIRMED) break;
            EXPECT_EQ(txHashOf(n), hashOf(payMsg));
        }
        EXPECT_EQ(txHashOf(n), hashOf(markerMsg));
        tk.end();
    }
    accept(pay);
    connect(7);
    connect(6);  // still watched: the last message
    for (;;) {
        ASSERT_TRUE(rw->Read(&n));
        if (txHashOf(n) == hashOf(otherMsg)) break;
        ASSERT_EQ(txHashOf(n), hashOf(markerMsg));  // the ticker's, never pay or its spend
    }
    // The client closing its side ends the stream without error.
    ASSERT_TRUE(rw->WritesDone());
    EXPECT_FALSE(rw->Read(&n));
    EXPECT_TRUE(rw->Finish().ok());
}

TEST_F(GrpcStreams, SubscribeTransactionStreamFilterError) {
    build();
    auto s = stub();
    ::grpc::ClientContext ctx;
    prepare(ctx);
    auto rw = s->SubscribeTransactionStream(&ctx);
    pb::SubscribeTransactionsRequest req;
    req.mutable_subscribe()->add_addresses("bitcoincash:qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq");
    ASSERT_TRUE(rw->Write(req));
    pb::TransactionNotification n;
    EXPECT_FALSE(rw->Read(&n));
    auto st = rw->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with("unable to decode address 'bitcoincash:"))
        << st.error_message();
}

TEST_F(GrpcStreams, SubscribeBlocksForms) {
    build();
    auto s = stub();
    pb::SubscribeBlocksRequest raw, hashes, full, info;
    raw.set_serialize_block(true);
    raw.set_full_block(true);
    hashes.set_full_block(true);
    full.set_full_block(true);
    full.set_full_transactions(true);
    ::grpc::ClientContext c[4];
    for (auto& x : c) prepare(x);
    auto rRaw = s->SubscribeBlocks(&c[0], raw);
    auto rHashes = s->SubscribeBlocks(&c[1], hashes);
    ASSERT_TRUE(subscribed(2));
    connect(5);
    pb::BlockNotification n;
    ASSERT_TRUE(rRaw->Read(&n));
    ASSERT_TRUE(n.has_serialized_block());
    ASSERT_TRUE(rHashes->Read(&n));
    ASSERT_TRUE(n.has_marshaled_block());
    ASSERT_EQ(n.marshaled_block().transaction_data_size(), 2);
    EXPECT_EQ(n.marshaled_block().transaction_data(1).transaction_hash(),
              vornrpc::bytesOf(pay->Tx->Hash()));
    EXPECT_EQ(chain.journalLoads.load(), 0);

    auto rFull = s->SubscribeBlocks(&c[2], full);
    auto rInfo = s->SubscribeBlocks(&c[3], info);
    ASSERT_TRUE(subscribed(4));
    disconnect(5);
    ASSERT_TRUE(rFull->Read(&n));
    EXPECT_EQ(n.type(), pb::BlockNotification::DISCONNECTED);
    const auto& blk = n.marshaled_block();
    EXPECT_EQ(blk.info().height(), 5);
    EXPECT_TRUE(blk.info().next_block_hash().empty());
    ASSERT_EQ(blk.transaction_data_size(), 2);
    EXPECT_EQ(blk.transaction_data(0).transaction().inputs(0).value(), 0);
    EXPECT_TRUE(blk.transaction_data(0).transaction().inputs(0).previous_script().empty());
    const auto& in = blk.transaction_data(1).transaction().inputs(0);
    EXPECT_EQ(in.value(), 50'0000'0000);
    EXPECT_FALSE(in.previous_script().empty());
    EXPECT_EQ(chain.journalLoads.load(), 1);
    ASSERT_TRUE(rInfo->Read(&n));
    EXPECT_EQ(n.type(), pb::BlockNotification::DISCONNECTED);
    ASSERT_TRUE(n.has_block_info());
    EXPECT_EQ(n.block_info().height(), 5);
    for (auto& x : c) x.TryCancel();
}

// One stream stops reading while many pool transactions and blocks flow: it ends
// with status 8, the other streams get every event in order, and the pool's
// announcer and the chain's callback never wait on it.
TEST_F(GrpcStreams, SlowSubscriberEndsAlone) {
    build({.MaxEvents = 500, .MaxBytes = 64 << 20});
    auto s = stub();
    pb::SubscribeTransactionsRequest all;
    all.mutable_subscribe()->set_all_transactions(true);
    all.set_include_mempool(true);
    all.set_include_in_block(true);
    ::grpc::ClientContext slowCtx, fastCtx, blocksCtx;
    prepare(slowCtx), prepare(fastCtx), prepare(blocksCtx);
    auto slow = s->SubscribeTransactions(&slowCtx, all);
    auto fast = s->SubscribeTransactions(&fastCtx, all);
    auto blocks = s->SubscribeBlocks(&blocksCtx, pb::SubscribeBlocksRequest{});
    ASSERT_TRUE(subscribed(3));

    constexpr int txs = 3000;
    std::vector<std::shared_ptr<const vornrpc::TxDesc>> descs;
    for (int i = 0; i < txs; ++i) {
        auto m = spendTx({chainhash::Hash{}, static_cast<uint32_t>(i)}, 0x44, i + 1);
        base::Bytes data(4000, 0x5a);
        base::Bytes push{0x6a, 0x4d, 0xa0, 0x0f};
        push.insert(push.end(), data.begin(), data.end());
        m->AddTxOut(wire::NewTxOut(0, wire::Script(push.begin(), push.end())));
        auto d = std::make_shared<vornrpc::TxDesc>();
        d->Tx = vornutil::NewTx(m);
        descs.push_back(d);
    }
    std::atomic<int> fastGot{0}, blocksGot{0};
    bool inOrder = true;
    std::thread fastReader([&] {
        pb::TransactionNotification n;
        int i = 0;
        while (i < txs && fast->Read(&n)) {
            if (n.type() != pb::TransactionNotification::UNCONFIRMED) continue;
            if (n.unconfirmed_transaction().transaction().hash() !=
                vornrpc::bytesOf(descs[i]->Tx->Hash()))
                inOrder = false;
            fastGot = ++i;
        }
    });
    std::thread blocksReader([&] {
        pb::BlockNotification n;
        while (blocksGot < 4 && blocks->Read(&n)) ++blocksGot;
    });
    // The announcer and the chain's callback finish although the slow stream sits
    // unread.
    // The producer keeps within the fast reader's bound by its progress; the slow
    // stream's backlog only grows.
    for (int i = 0; i < txs; ++i) {
        built.service->NotifyNewTransactions({descs[i]});
        if (i % 1000 == 0) connect(1 + i / 1000);
        if (i % 100 == 0) {
            for (int w = 0; w < 20000 && fastGot < i - 200; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    connect(4);
    fastReader.join();
    blocksReader.join();
    EXPECT_EQ(fastGot.load(), txs);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(blocksGot.load(), 4);

    pb::TransactionNotification n;
    int slowGot = 0;
    while (slow->Read(&n)) ++slowGot;
    EXPECT_LT(slowGot, txs);
    auto st = slow->Finish();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "subscriber too slow: events dropped");
    fastCtx.TryCancel();
    blocksCtx.TryCancel();
}

// Streams opened and cancelled in a loop, some by clients that vanish without
// cancelling, leave nothing behind; Stop then ends the open ones without error.
TEST_F(GrpcStreams, ChurnAndStop) {
    build();
    for (int round = 0; round < 20; ++round) {
        auto s = stub();
        ::grpc::ClientContext a, b;
        prepare(a), prepare(b);
        auto ra = s->SubscribeBlocks(&a, pb::SubscribeBlocksRequest{});
        auto rb = s->SubscribeTransactionStream(&b);
        if (round % 2 == 0) {
            a.TryCancel();
            b.TryCancel();
            pb::BlockNotification n;
            EXPECT_FALSE(ra->Read(&n));
            EXPECT_EQ(ra->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
        }
        // Odd rounds drop the calls and the channel unfinished, as a vanished client.
    }
    // Cancelled subscriptions leave the dispatcher at its next event.
    for (int i = 0; i < 2000 && built.service->Subscriptions() > 0; ++i) {
        connect(1);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(built.service->Subscriptions(), 0);

    auto s = stub();
    ::grpc::ClientContext live;
    prepare(live);
    auto r = s->SubscribeBlocks(&live, pb::SubscribeBlocksRequest{});
    ASSERT_TRUE(subscribed(1));
    EXPECT_FALSE(built.service->Stop());
    pb::BlockNotification n;
    while (r->Read(&n)) {
    }
    auto st = r->Finish();
    EXPECT_NE(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
    built.service.reset();
}

// The threads of this process right now.
size_t threadCount() {
    std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// One SubscribeBlocks call held open by the callback API, so that thousands cost the
// client no thread each.
class heldStream final : public ::grpc::ClientReadReactor<pb::BlockNotification> {
  public:
    struct tally {
        std::mutex mu;
        std::condition_variable cv;
        int done = 0;
        std::map<std::string, int> refusals;  // message -> count
        int otherEnds = 0;
    };
    explicit heldStream(tally* t) : t_(t) {}
    void Start(pb::vornrpc::Stub& stub) {
        ctx.AddMetadata("authenticationtoken", "secret");
        stub.async()->SubscribeBlocks(&ctx, &req_, this);
        StartRead(&n_);
        StartCall();
    }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        received.store(true);
        StartRead(&n_);
    }
    void OnDone(const ::grpc::Status& st) override {
        std::lock_guard lk(t_->mu);
        if (st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED)
            ++t_->refusals[st.error_message()];
        else
            ++t_->otherEnds;
        ++t_->done;
        finished.store(true);
        t_->cv.notify_all();
    }
    bool Finished() const { return finished.load(); }

    ::grpc::ClientContext ctx;
    std::atomic<bool> received{false};

  private:
    tally* t_;
    pb::SubscribeBlocksRequest req_;
    pb::BlockNotification n_;
    std::atomic<bool> finished{false};
};

// 5,000 stream attempts over four connections against bounds of 8 a connection and 24
// in all: 24 streams stay open, every other attempt is refused with RESOURCE_EXHAUSTED
// at once, and the process's threads stay within what 24 streams take.
TEST_F(GrpcStreams, StreamsAreBoundedPerConnectionAndInAll) {
    opts.MaxStreamsPerConn = 8;
    opts.MaxStreams = 24;
    build();
    constexpr int conns = 4, perConn = 1250;
    std::vector<std::unique_ptr<pb::vornrpc::Stub>> stubs;
    for (int i = 0; i < conns; ++i) {
        ::grpc::SslCredentialsOptions o;
        o.pem_root_certs = certs().pem;
        ::grpc::ChannelArguments args;
        // A connection of its own for each stub.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        stubs.push_back(pb::vornrpc::NewStub(
            ::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", built.transport->Port()),
                                        ::grpc::SslCredentials(o), args)));
        ::grpc::ClientContext c;
        prepare(c);
        pb::GetBlockchainInfoResponse r;
        ASSERT_TRUE(stubs.back()->GetBlockchainInfo(&c, {}, &r).ok());
    }

    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{0};
    std::jthread sampler([&] {
        while (sampling.load()) {
            size_t n = threadCount();
            if (n > most.load()) most.store(n);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(20ms);
    const size_t baseline = threadCount();

    heldStream::tally t;
    std::vector<std::unique_ptr<heldStream>> streams;
    // Whatever fails below, no reactor goes before its call has ended.
    struct ender {
        heldStream::tally& t;
        std::vector<std::unique_ptr<heldStream>>& s;
        ~ender() {
            for (auto& h : s)
                if (!h->Finished()) h->ctx.TryCancel();
            std::unique_lock lk(t.mu);
            t.cv.wait_for(lk, 30s, [&] { return t.done == static_cast<int>(s.size()); });
        }
    } endAll{t, streams};
    const std::string perConnMsg = "too many streams open on this connection (limit 8)";
    const std::string totalMsg = "too many streams open on the server (limit 24)";
    for (int c = 0; c < conns; ++c) {
        for (int i = 0; i < perConn; ++i) {
            streams.push_back(std::make_unique<heldStream>(&t));
            streams.back()->Start(*stubs[c]);
        }
        // The first three connections get 8 streams each, the last none.
        int open = std::min(8 * (c + 1), 24);
        std::unique_lock lk(t.mu);
        ASSERT_TRUE(t.cv.wait_for(lk, 60s, [&] { return t.done == perConn * (c + 1) - open; }))
            << "connection " << c << ": " << t.done << " ended";
    }
    ASSERT_TRUE(subscribed(24));
    std::this_thread::sleep_for(50ms);
    sampling.store(false);
    sampler.join();
    {
        std::lock_guard lk(t.mu);
        EXPECT_EQ(t.otherEnds, 0);
        EXPECT_EQ(t.refusals[perConnMsg], 3 * (perConn - 8));
        EXPECT_EQ(t.refusals[totalMsg], perConn);
    }
    EXPECT_EQ(built.transport->Limiter().Open(), 24u);
    EXPECT_EQ(built.service->Subscriptions(), 24);
    // A stream takes two tasks here (its handler and its queue); the slack is for the
    // platform's own.
    EXPECT_LE(most.load(), baseline + 2 * 24 + 40) << "baseline " << baseline;

    // The open streams are real ones; closing those of the first connection gives their
    // places to the last.
    connect(5);
    for (int i = 0; i < 2000; ++i) {
        if (std::all_of(streams.begin(), streams.end(),
                        [](const auto& s) { return s->Finished() || s->received.load(); }))
            break;
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < perConn; ++i) {
        EXPECT_TRUE(streams[i]->Finished() || streams[i]->received.load());
        if (!streams[i]->Finished()) streams[i]->ctx.TryCancel();
    }
    for (int i = 0; i < 2000 && built.transport->Limiter().Open() > 16; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(built.transport->Limiter().Open(), 16u);
    streams.push_back(std::make_unique<heldStream>(&t));
    streams.back()->Start(*stubs[3]);
    for (int i = 0; i < 2000 && built.transport->Limiter().Open() < 17; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(built.transport->Limiter().Open(), 17u);
    EXPECT_FALSE(streams.back()->Finished());

    // Stop ends the rest; each reactor must outlive its call.
    EXPECT_FALSE(built.service->Stop());
    std::unique_lock lk(t.mu);
    EXPECT_TRUE(t.cv.wait_for(lk, 30s, [&] { return t.done == conns * perConn + 1; }));
    lk.unlock();
    built.service.reset();
}

}  // namespace
}  // namespace vornd::grpc::internal

namespace vornd::grpc::internal {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// SubscribeBlocks through grpc-web: from the allowed origin each block comes as one
// data frame of a chunked response, and the client going away ends the call; any
// other origin is refused.
TEST_F(GrpcStreams, SubscribeBlocksThroughGrpcWeb) {
    build();
    asio::io_context ioc;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    auto send = [&](asio::ssl::stream<asio::ip::tcp::socket>& sock, const char* origin) {
        SSL_set_alpn_protos(sock.native_handle(),
                            reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
        sock.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), built.transport->Port()});
        sock.handshake(asio::ssl::stream_base::client);
        std::string msg = pb::SubscribeBlocksRequest{}.SerializeAsString();
        std::string body(5, '\0');
        body[4] = static_cast<char>(msg.size());
        http::request<http::string_body> r(http::verb::post, "/pb.vornrpc/SubscribeBlocks", 11);
        r.set(http::field::host, "127.0.0.1");
        r.set(http::field::origin, origin);
        r.set(http::field::content_type, "application/grpc-web+proto");
        r.set("authenticationtoken", "secret");
        r.body() = body + msg;
        r.prepare_payload();
        http::write(sock, r);
    };

    asio::ssl::stream<asio::ip::tcp::socket> other(ioc, tls);
    send(other, "https://elsewhere.example");
    boost::beast::flat_buffer obuf;
    http::response<http::string_body> refused;
    http::read(other, obuf, refused);
    EXPECT_EQ(refused.result(), http::status::forbidden);

    asio::ssl::stream<asio::ip::tcp::socket> sock(ioc, tls);
    send(sock, "https://wallet.example");
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    http::read_header(sock, buf, p);
    ASSERT_EQ(p.get().result(), http::status::ok);
    EXPECT_EQ(p.get()[http::field::access_control_allow_origin], "https://wallet.example");
    EXPECT_TRUE(p.chunked());
    ASSERT_TRUE(subscribed(1));
    // The body so far as whole frames: (flag, payload).
    auto frames = [&] {
        std::vector<std::pair<uint8_t, std::string>> out;
        std::string_view b = p.get().body();
        while (b.size() >= 5) {
            size_t n = 0;
            for (int i = 1; i <= 4; ++i) n = n << 8 | static_cast<uint8_t>(b[i]);
            if (b.size() < 5 + n) break;
            out.emplace_back(static_cast<uint8_t>(b[0]), std::string(b.substr(5, n)));
            b.remove_prefix(5 + n);
        }
        return out;
    };
    connect(5);
    connect(6);
    while (frames().size() < 2) http::read_some(sock, buf, p);
    auto got = frames();
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].first, 0);
        pb::BlockNotification n;
        ASSERT_TRUE(n.ParseFromString(got[i].second));
        EXPECT_EQ(n.type(), pb::BlockNotification::CONNECTED);
        EXPECT_EQ(n.block_info().height(), 5 + i);
    }

    // The client vanishes while nothing is sent: its call and task end all the same.
    boost::system::error_code ec;
    sock.lowest_layer().close(ec);
    // The subscription leaves the dispatcher at its next event.
    for (int i = 0; i < 2000 && (built.service->Subscriptions() > 0 ||
                                 built.transport->WebStreams() > 0);
         ++i) {
        connect(6);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(built.service->Subscriptions(), 0);
    EXPECT_EQ(built.transport->WebStreams(), 0u);
}

}  // namespace
}  // namespace vornd::grpc::internal
