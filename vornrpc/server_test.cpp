/*
 * Drives the server through start, stop and event delivery, with a fake chain feeding it.
 * Readiness is asked for by service name before Start, after it and once the server is gone. The
 * dispatch tests push block and transaction notices in and read them back from subscriptions, each
 * with a queue of its own. Queues are read only through two helpers with a time limit, so a
 * missing event fails an expectation and does not hang the read.
 */
#include "vornrpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/select.h"
#include "vornrpc/methods.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

using namespace std::chrono_literals;

// Counts Close calls, so that a repeated Stop can be shown to close the HTTP server just once.
struct countingHTTP : HTTPServer {
    std::atomic<int> closed{0};
    base::Error Close() override {
        ++closed;
        return {};
    }
};

// An empty result means either that d passed or that the queue is closed; closedWithin is there to
// tell the two apart. At most one event is taken per call.
std::optional<rpcEvent> recvWithin(const std::shared_ptr<rpcEventSubscription>& sub,
                                   std::chrono::milliseconds d) {
    std::optional<rpcEvent> got;
    bool closed = false;
    base::Select()
        .Recv(sub->Events(),
              [&](std::optional<rpcEvent> e) {
                  if (e)
                      got = std::move(e);
                  else
                      closed = true;
              })
        .After(d)
        .Wait();
    (void)closed;
    return got;
}

// Takes and throws away pending events until the empty optional that marks a closed queue arrives
// or d runs out. True therefore does not mean that the queue was empty.
bool closedWithin(const std::shared_ptr<rpcEventSubscription>& sub, std::chrono::milliseconds d) {
    bool closed = false;
    // The 10ms slices let the loop look at its deadline even while the queue stays silent.
    for (auto end = std::chrono::steady_clock::now() + d;
         !closed && std::chrono::steady_clock::now() < end;) {
        base::Select()
            .Recv(sub->Events(), [&](std::optional<rpcEvent> e) { closed = !e; })
            .After(10ms)
            .Wait();
    }
    return closed;
}

TEST(ServiceReady, NamesAndReadiness) {
    fakeChain chain;
    auto http = std::make_shared<countingHTTP>();
    GrpcServerConfig cfg;
    cfg.Chain = &chain;
    cfg.HTTPServer = http;
    auto s = NewGrpcServer(cfg);

    // The before code holds between NewGrpcServer and Start, the after code once Start has
    // returned; msg is compared only before Start.
    struct {
        std::string_view method;
        grpc::StatusCode before, after;
        std::string msg;
    } cases[] = {
        {"/pb.vornrpc/GetBlock", grpc::FAILED_PRECONDITION, grpc::OK,
         "service pb.vornrpc is not ready"},
        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", grpc::OK, grpc::OK, ""},
        {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", grpc::UNIMPLEMENTED,
         grpc::UNIMPLEMENTED, "service grpc.reflection.v1.ServerReflection not found"},
        {"/other.Svc/M", grpc::UNIMPLEMENTED, grpc::UNIMPLEMENTED, "service other.Svc not found"},
    };
    for (const auto& c : cases) {
        auto st = ServiceReady(serviceName(c.method));
        EXPECT_EQ(st.error_code(), c.before) << c.method;
        EXPECT_EQ(st.error_message(), c.msg) << c.method;
    }
    s->Start();
    EXPECT_EQ(chain.subscribers(), 1u);
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceReady(serviceName(c.method)).error_code(), c.after) << c.method;
    }
    // An error converts to true, so EXPECT_FALSE here means that the stop succeeded.
    EXPECT_FALSE(s->Stop());
    EXPECT_FALSE(s->Stop());  // only logs
    EXPECT_EQ(http->closed.load(), 1);
    // The name stays known after the reset, hence not ready instead of not found.
    s.reset();
    // A dropped service no longer counts as ready.
    EXPECT_EQ(ServiceReady("pb.vornrpc").error_code(), grpc::FAILED_PRECONDITION);
}

TEST(ServiceReady, ServiceNameAndMethodTable) {
    EXPECT_EQ(serviceName("/pb.vornrpc/GetBlock"), "pb.vornrpc");
    EXPECT_EQ(serviceName("/pb.vornrpc"), "pb.vornrpc");
    ASSERT_EQ(Methods().size(), 24u);
    EXPECT_EQ(Methods().front().Path, "/pb.vornrpc/GetMempoolInfo");
    ASSERT_NE(FindMethod("/pb.vornrpc/SubmitTransaction"), nullptr);
    EXPECT_EQ(FindMethod("/pb.vornrpc/SubscribeBlocks")->Kind, MethodKind::ServerStreaming);
    EXPECT_EQ(FindMethod("/pb.vornrpc/SubscribeTransactionStream")->Kind,
              MethodKind::BidiStreaming);
    EXPECT_EQ(FindMethod("/pb.vornrpc/Nope"), nullptr);
    // 21 unary methods out of 24 leave 3 streaming ones, so a new method changes the total and
    // perhaps this count.
    int unary = 0;
    for (const auto& m : Methods()) unary += m.Kind == MethodKind::Unary;
    EXPECT_EQ(unary, 21);
}

TEST(ServiceReady, UndecodableRequestIsAStatus) {
    GrpcServerConfig cfg;
    auto s = NewGrpcServer(cfg);
    std::string reply;
    // Every byte has its top bit set, so the protobuf varint never ends and parsing fails.
    auto st = FindMethod("/pb.vornrpc/GetBlockInfo")
                  ->Unary(*s, CallContext{}, std::string_view("\xff\xff\xff", 3), &reply);
    EXPECT_EQ(st.error_code(), grpc::INTERNAL);
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GrpcServerConfig cfg;
        cfg.Chain = &chain;
        s = NewGrpcServer(cfg);
        s->Start();
    }
    void TearDown() override {
        if (s) {
            EXPECT_FALSE(s->Stop());
        }
    }
    void connect(int32_t height) {
        chain.notify({blockchain::NTBlockConnected, testBlock(height)});
    }
    // The config hands the server a bare pointer to it, so it is declared before s and destroyed
    // after it.
    fakeChain chain;
    std::shared_ptr<GrpcServer> s;
};

TEST_F(DispatchTest, EventsInOrderAndAcceptedBlocksIgnored) {
    connect(1);  // no subscription yet: taken and dropped
    auto a = s->subscribeEvents();
    auto b = s->subscribeEvents();
    chain.notify({blockchain::NTBlockAccepted, testBlock(2)});
    chain.notify({blockchain::NTBlockConnected, nullptr});  // not a block: no event
    connect(3);
    chain.notify({blockchain::NTBlockDisconnected, testBlock(3)});
    auto tx = std::make_shared<TxDesc>();
    tx->Tx = testBlock(4)->Transactions()[0];
    s->NotifyNewTransactions({tx});
    for (auto& sub : {a, b}) {
        auto e1 = recvWithin(sub, 2s);
        ASSERT_TRUE(e1);
        ASSERT_TRUE(std::holds_alternative<rpcEventBlockConnected>(*e1));
        EXPECT_EQ(std::get<rpcEventBlockConnected>(*e1).Block->Height(), 3);
        auto e2 = recvWithin(sub, 2s);
        ASSERT_TRUE(e2 && std::holds_alternative<rpcEventBlockDisconnected>(*e2));
        auto e3 = recvWithin(sub, 2s);
        ASSERT_TRUE(e3 && std::holds_alternative<rpcEventTxAccepted>(*e3));
        // Nothing is left: neither the accepted block 2 nor the null block made an event.
        EXPECT_FALSE(recvWithin(sub, 20ms));
    }
    a->Unsubscribe();
    b->Unsubscribe();
}

TEST_F(DispatchTest, CancelledQueueEndsAtOnceOthersUnaffected) {
    auto gone = s->subscribeEvents();
    auto stays = s->subscribeEvents();
    connect(1);
    connect(2);
    gone->Unsubscribe();
    // Cancelled with events pending: its queue closes without the next event.
    EXPECT_TRUE(closedWithin(gone, 2s));
    connect(3);
    // The blocks queued before the other subscription was cancelled and the one after it all
    // arrive, in order.
    for (int32_t h : {1, 2, 3}) {
        auto e = recvWithin(stays, 2s);
        ASSERT_TRUE(e);
        EXPECT_EQ(std::get<rpcEventBlockConnected>(*e).Block->Height(), h);
    }
    stays->Unsubscribe();
}

TEST_F(DispatchTest, SlowConsumerOverflowsWithoutHoldingTheChain) {
    auto slow = s->subscribeEvents(QueueLimits{.MaxEvents = 3, .MaxBytes = 1 << 20});
    // Ten blocks stay far below 100 events, so only the byte limit can overflow this queue.
    auto bytesBound = s->subscribeEvents(QueueLimits{.MaxEvents = 100, .MaxBytes = 1});
    auto fast = s->subscribeEvents();
    std::vector<std::optional<rpcEvent>> got;
    std::thread reader([&] {
        for (int i = 0; i < 10; ++i) got.push_back(recvWithin(fast, 5s));
    });
    // Nobody reads slow: its queue overflows, the chain's task never waits on it.
    for (int32_t h = 1; h <= 10; ++h) connect(h);
    // The vector got belongs to the reader thread until this join.
    reader.join();
    for (auto& e : got) EXPECT_TRUE(e);
    EXPECT_TRUE(closedWithin(slow, 2s));
    EXPECT_TRUE(slow->Overflowed());
    EXPECT_TRUE(closedWithin(bytesBound, 2s));
    EXPECT_TRUE(bytesBound->Overflowed());
    EXPECT_FALSE(fast->Overflowed());
    for (auto& sub : {slow, bytesBound, fast}) sub->Unsubscribe();
}

TEST_F(DispatchTest, StopClosesEveryQueue) {
    auto sub = s->subscribeEvents();
    connect(1);  // queued, never read
    EXPECT_FALSE(s->Stop());
    // After the stop queued events are dropped and the queue is closed.
    EXPECT_TRUE(closedWithin(sub, 2s));
    // Subscribing after the stop gives a closed subscription at once.
    auto late = s->subscribeEvents();
    EXPECT_TRUE(closedWithin(late, 2s));
    // Events after the stop are dropped, never block.
    connect(2);
    s.reset();
}

TEST(Dispatch, StopWithoutStart) {
    GrpcServerConfig cfg;
    auto s = NewGrpcServer(cfg);
    std::shared_ptr<rpcEventSubscription> sub;
    // Without Start nothing serves the request, so the call blocks and needs its own thread until
    // Stop releases it.
    std::thread t([&] { sub = s->subscribeEvents(); });  // waits for the dispatcher
    // Gives the thread time to reach its wait. Should it come later than Stop, it still gets a
    // closed subscription, as in StopClosesEveryQueue.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s->Stop());
    t.join();
    EXPECT_TRUE(closedWithin(sub, 2s));
}

}  // namespace
}  // namespace vornrpc
