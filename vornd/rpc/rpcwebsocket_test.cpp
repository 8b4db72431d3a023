#include "vornd/rpc/rpcwebsocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "vornd/config/config.h"
#include "vornd/rpc/rpcwebsockettestutil_test.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wstest::basicAuth;
using wstest::client;

const std::string admin = basicAuth("user", "pass");
const std::string limited = basicAuth("limit", "lpass");

// Handlers that show what ran; "ping" waits until released.
struct fakeNode {
    std::atomic<int> counted{0};
    std::mutex mu;
    std::condition_variable cv;
    int blocked = 0;
    base::ChanPtr<std::monostate> release = base::MakeChan<std::monostate>();

    bool waitBlocked(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return blocked >= n; });
    }

    rpcHandlerTable table() {
        rpcHandlerTable t;
        t["getblockcount"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan&) {
            ++counted;
            return rpcReply{rpcResult::Of(int64_t(7)), {}};
        };
        t["getnetworkhashps"] = [](rpcServer&, const zoltjson::Cmd&, const closeChan&) -> rpcReply {
            throw std::runtime_error("handler blew up");
        };
        t["ping"] = [this](rpcServer&, const zoltjson::Cmd&, const closeChan& closed) {
            {
                std::lock_guard lk(mu);
                blocked++;
                cv.notify_all();
            }
            base::Select().Recv(release).Recv(closed).Wait();
            return rpcReply{};
        };
        return t;
    }
};

struct serverOpts {
    uint32_t authTimeout = 0;
};

class testServer {
  public:
    explicit testServer(fakeNode& node, serverOpts o = {}) : table_(node.table()) {
        auto c = std::make_shared<config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpclimituser = "limit";
        c->rpclimitpass = "lpass";
        c->rpcmaxclients = 10;
        c->rpcmaxwebsockets = 25;
        c->rpcmaxconcurrentreqs = 20;
        c->excessiveblocksize = 32'000'000;
        vornd::config::cfg = c;
        rpcserverConfig rc;
        rc.RPCAuthTimeout = o.authTimeout;
        auto l = listenRPC("tcp4", "127.0.0.1:0", nullptr);
        EXPECT_TRUE(l) << l.error().Message();
        port = l->Port();
        rc.Listeners.push_back(std::move(*l));
        srv = std::make_unique<rpcServer>(std::move(rc), table_);
        srv->Start();
    }

    uint16_t port = 0;

  private:
    rpcHandlerTable table_;

  public:
    std::unique_ptr<rpcServer> srv;
};

std::string req(std::string_view method, std::string_view params = "[]",
                std::string_view id = "1") {
    return fmt::format(R"({{"jsonrpc":"1.0","method":"{}","params":{},"id":{}}})", method, params,
                       id);
}

std::string reply(std::string_view result, std::string_view id = "1") {
    return fmt::format(R"({{"jsonrpc":"1.0","result":{},"error":null,"id":{}}})", result, id);
}

std::string errReply(int code, std::string_view msg, std::string_view id = "1",
                     std::string_view version = "1.0") {
    return fmt::format(
        R"({{"jsonrpc":"{}","result":null,"error":{{"code":{},"message":"{}"}},"id":{}}})", version,
        code, msg, id);
}

TEST(WebsocketClients, Authentication) {
    fakeNode node;
    testServer s(node);

    // Without credentials anything but "authenticate" ends the connection unanswered.
    client anon(s.port);
    ASSERT_TRUE(anon.ok());
    anon.send(req("getblockcount"));
    EXPECT_TRUE(anon.closedWithin());
    EXPECT_EQ(node.counted.load(), 0);

    client wrong(s.port);
    wrong.send(R"({"jsonrpc":"1.0","method":"authenticate","params":["limit","nope"],"id":1})");
    EXPECT_TRUE(wrong.closedWithin());

    client lim(s.port);
    EXPECT_EQ(
        lim.call(R"({"jsonrpc":"1.0","method":"authenticate","params":["limit","lpass"],"id":1})"),
        R"({"jsonrpc":"1.0","result":null,"error":null,"id":1})");
    EXPECT_EQ(lim.call(req("getblockcount")), reply("7"));
    EXPECT_EQ(
        lim.call(req("stopnotifyblocks", "[]", "2")),
        R"({"jsonrpc":"1.0","result":null,"error":{"code":-32602,"message":"limited user not authorized for this method"},"id":2})");
    EXPECT_EQ(lim.call(req("notifyblocks")), reply("null"));
    // A second "authenticate" disconnects.
    lim.send(R"({"jsonrpc":"1.0","method":"authenticate","params":["limit","lpass"],"id":3})");
    EXPECT_TRUE(lim.closedWithin());

    // Credentials in the upgrade request authenticate; a wrong header is refused there.
    client byHeader(s.port, limited);
    EXPECT_EQ(byHeader.call(req("getblockcount")), reply("7"));
    client badHeader(s.port, basicAuth("user", "nope"));
    EXPECT_FALSE(badHeader.ok());
    client adm(s.port, admin);
    EXPECT_EQ(adm.call(req("stopnotifyblocks")), reply("null"));
}

// What over HTTP is a 400 on a closed connection drops the websocket client, alone or
// inside a batch; the server serves on.
TEST(WebsocketClients, AThrowingRequestDropsItsClient) {
    fakeNode node;
    testServer s(node);
    testing::internal::CaptureStdout();
    {
        client c(s.port, admin);
        c.send(req("getnetworkhashps"));
        EXPECT_TRUE(c.closedWithin());
    }
    {
        client c(s.port, admin);
        c.send("[" + req("getblockcount") + "," + req("getnetworkhashps") + "]");
        EXPECT_TRUE(c.closedWithin());
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Failed to serve request from websocket client 127.0.0.1:"));
    client c(s.port, admin);
    EXPECT_EQ(c.call(req("getblockcount")), reply("7"));
}

TEST(WebsocketClients, BatchOverTheBoundIsRefused) {
    fakeNode node;
    testServer s(node);
    client c(s.port, admin);
    std::string tooMany = "[";
    for (size_t i = 0; i <= maxBatchRequests; i++) tooMany += i ? ",1" : "1";
    tooMany += "]";
    EXPECT_EQ(
        c.call(tooMany),
        errReply(-32600,
                 fmt::format("Invalid request: batch of more than {} requests", maxBatchRequests),
                 "null", "2.0"));
    EXPECT_EQ(c.call(req("getblockcount")), reply("7"));
}

// A failed "authenticate" is answered, by the close, late.
TEST(WebsocketClients, FailedAuthenticateIsAnsweredLate) {
    fakeNode node;
    testServer s(node);
    client c(s.port);
    auto t0 = std::chrono::steady_clock::now();
    c.send(R"({"jsonrpc":"1.0","method":"authenticate","params":["user","nope"],"id":1})");
    EXPECT_TRUE(c.closedWithin());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, authFailureDelay);
}

TEST(WebsocketClients, Requests) {
    fakeNode node;
    testServer s(node);
    client c(s.port, admin);
    const std::string emptyBatch = errReply(-32600, "Invalid request: empty batch", "null", "2.0");
    struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"[]", emptyBatch},
        {"[" + req("getblockcount", "[]", "null") + "," + req("getblockcount") + "]",
         "[" + reply("7") + "]"},
        {"[" + req("getblockcount", "[]", "null") + "," + req("getblockcount", "[]", "null") + "]",
         ""},
        {"[" + req("getblockcount", "[]", "2") + ",{\"method\":\"getblockcount\",\"id\":{}}," +
             req("getblockcount", "[]", "3") + "]",
         "[" + reply("7", "2") + "," + reply("7", "3") + "]"},
        {R"({"jsonrpc":"1.0","method":"getblockcount","id":4})", reply("7", "4")},
        {R"({"jsonrpc":"1.0","method":"getblockcount","params":null,"id":5})",
         errReply(-32600, "Invalid request: malformed", "5")},
        {R"({"jsonrpc":"1.0","method":"","params":[],"id":6})",
         errReply(-32600, "Invalid request: malformed", "6")},
        {req("nosuchmethod"), errReply(-32601, "Method not found")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(c.call(tc.in), tc.want);
    }

    // A bare number inside a batch, a method that is not a string, a batch that does
    // not decode: answered, and the client stays.
    auto num = c.call("[1," + req("getblockcount") + "]");
    ASSERT_TRUE(num);
    EXPECT_THAT(
        *num,
        StartsWith(
            R"([{"jsonrpc":"2.0","result":null,"error":{"code":-32600,"message":"Invalid request: )"));
    EXPECT_THAT(*num, HasSubstr("," + reply("7") + "]"));
    auto notString = c.call(R"({"jsonrpc":"1.0","method":5,"params":[],"id":7})");
    ASSERT_TRUE(notString);
    EXPECT_THAT(
        *notString,
        StartsWith(
            R"({"jsonrpc":"1.0","result":null,"error":{"code":-32700,"message":"Failed to parse request: )"));
    EXPECT_THAT(*c.call("[1,"),
                StartsWith(R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700)"));
    auto conv = c.call(req("session", "[1]"));
    ASSERT_TRUE(conv);
    EXPECT_THAT(*conv, HasSubstr(R"("code":-8)"));

    // An object id runs the request, but its reply cannot be built: nothing is sent.
    int before = node.counted.load();
    c.send(R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":{}})");
    EXPECT_EQ(c.call(req("getblockcount", "[]", "8")), reply("7", "8"));
    EXPECT_EQ(node.counted.load(), before + 2);

    // A batch element "authenticate" authenticates the elements after it.
    client anon(s.port);
    auto batch =
        anon.call(R"([{"jsonrpc":"1.0","method":"authenticate","params":["user","pass"],"id":1},)" +
                  req("getblockcount", "[]", "2") + "]");
    EXPECT_EQ(batch, "[" + reply("null") + "," + reply("7", "2") + "]");
}

TEST(WebsocketClients, SessionPerConnection) {
    fakeNode node;
    testServer s(node);
    client a(s.port, admin), b(s.port, admin);
    auto a1 = a.call(req("session")), a2 = a.call(req("session")), b1 = b.call(req("session"));
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_THAT(*a1, StartsWith(R"({"jsonrpc":"1.0","result":{"sessionid":)"));
    EXPECT_EQ(*a1, *a2);
    EXPECT_NE(*a1, *b1);
}

TEST(WebsocketClients, ClientLimit) {
    fakeNode node;
    testServer s(node);
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 25; i++) {
        cs.push_back(std::make_unique<client>(s.port, admin));
        ASSERT_EQ(cs.back()->call(req("getblockcount")), reply("7"));
    }
    // Registrations reach the manager on its own task.
    for (int i = 0; i < 500 && s.srv->NtfnMgr().NumClients() < 25; i++)
        std::this_thread::sleep_for(10ms);
    client extra(s.port, admin);
    EXPECT_TRUE(extra.closedWithin());
    cs.front()->close();
    // The leaving client is unregistered soon after its connection closes.
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; i++) {
        client again(s.port, admin);
        again.send(req("getblockcount"));
        accepted = again.next(2s) == reply("7");
        if (!accepted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(accepted);
}

TEST(WebsocketClients, ConcurrentRequestLimit) {
    fakeNode node;
    testServer s(node);
    client c(s.port, admin);
    for (int i = 0; i < 20; i++) c.send(req("ping", "[]", std::to_string(100 + i)));
    ASSERT_TRUE(node.waitBlocked(20));
    // The reading task waits for a free slot: this request is not read yet.
    c.send(req("getblockcount"));
    EXPECT_EQ(c.next(300ms), std::nullopt);
    EXPECT_EQ(node.counted.load(), 0);
    node.release->Send({});
    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_THAT(*first, HasSubstr(R"("result":null,"error":null)"));
    EXPECT_EQ(c.next(), reply("7"));
    node.release->Close();
    for (int i = 0; i < 19; i++) EXPECT_TRUE(c.next());
}

TEST(WebsocketClients, Deadlines) {
    fakeNode node;
    testServer s(node, {.authTimeout = 1});
    // Dropped for not authenticating in time ...
    client idle(s.port);
    EXPECT_TRUE(idle.closedWithin(5s));
    // ... but not once authenticated.
    client authed(s.port);
    EXPECT_EQ(
        authed.call(R"({"jsonrpc":"1.0","method":"authenticate","params":["user","pass"],"id":1})"),
        reply("null"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(authed.call(req("getblockcount")), reply("7"));
    // A message over the small limit before authenticating ends the connection; once
    // authenticated the request body limit applies.
    client big(s.port);
    big.send(std::string(s.srv->NtfnMgr().Limits().preAuthMessageMax + 1, ' '));
    EXPECT_TRUE(big.closedWithin());
    std::string padded = req("getblockcount");
    padded.insert(1, std::string(100000, ' '));
    EXPECT_EQ(authed.call(padded), reply("7"));
}

TEST(WebsocketClients, StopDisconnectsEveryClient) {
    fakeNode node;
    testServer s(node);
    client a(s.port, admin), b(s.port);
    ASSERT_EQ(a.call(req("getblockcount")), reply("7"));
    ASSERT_FALSE(s.srv->Stop());
    EXPECT_TRUE(a.closedWithin());
    EXPECT_TRUE(b.closedWithin());
    EXPECT_EQ(s.srv->NtfnMgr().NumClients(), 0);
}

// A block and a transaction whose verbose form is large (a long output script).
struct sampleEvents {
    std::shared_ptr<vornutil::Block> block;
    std::shared_ptr<vornutil::Tx> tx;
    sampleEvents() {
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Header.Version = 0x20000000;
        mb->Header.Timestamp = wire::Timestamp(std::chrono::seconds(1700000000));
        auto cb = std::make_shared<wire::MsgTx>(1);
        cb->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, {1, 2, 3, 4}));
        cb->AddTxOut(wire::NewTxOut(5'000'000'000, base::Bytes(25, 0x76)));
        mb->Transactions.push_back(cb);
        block = vornutil::NewBlock(mb);
        block->SetHeight(5);
        auto t = std::make_shared<wire::MsgTx>(2);
        t->AddTxIn(wire::NewTxIn({chainhash::Hash{}, 0}, {}));
        t->AddTxOut(wire::NewTxOut(1000, base::Bytes(20000, 0x61)));
        tx = vornutil::NewTx(t);
    }
};

TEST(WebsocketClients, SlowClientIsDroppedOthersGetEverything) {
    fakeNode node;
    testServer s(node);
    auto& mgr = s.srv->NtfnMgr();
    mgr.Limits().maxPendingNtfns = 100;
    mgr.Limits().writeTimeout = 60s;
    std::vector<std::unique_ptr<client>> fast;
    for (int i = 0; i < 3; i++) {
        fast.push_back(std::make_unique<client>(s.port, admin));
        ASSERT_EQ(fast.back()->call(req("notifyblocks")), reply("null"));
        ASSERT_EQ(fast.back()->call(req("notifynewtransactions")), reply("null"));
    }
    // It asks for the large verbose form and never reads.
    client slow(s.port, admin, false);
    slow.send(req("notifynewtransactions", "[true]"));
    for (int i = 0; i < 500 && mgr.NumClients() < 4; i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // its registration runs in a request task

    sampleEvents ev;
    constexpr int rounds = 400;
    for (int i = 0; i < rounds; i++) {
        mgr.NotifyBlockConnected(ev.block);
        mgr.NotifyMempoolTx(ev.tx, true);
    }
    for (auto& c : fast) {
        for (int i = 0; i < rounds; i++) {
            auto a = c->next(), b = c->next(), t = c->next();
            ASSERT_TRUE(a && b && t) << i;
            ASSERT_THAT(*a, StartsWith(R"({"jsonrpc":"1.0","method":"blockconnected")"));
            ASSERT_THAT(*b, StartsWith(R"({"jsonrpc":"1.0","method":"filteredblockconnected")"));
            ASSERT_THAT(*t, StartsWith(R"({"jsonrpc":"1.0","method":"txaccepted")"));
        }
    }
    bool dropped = false;
    for (int i = 0; i < 1000 && !dropped; i++) {
        dropped = mgr.NumClients() == 3;
        if (!dropped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(dropped);
}

int threadCount() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator()));
}

// Clients calling and receiving notifications while others come and go; everything
// ends with the server.
void churnRound() {
    fakeNode node;
    testServer s(node);
    auto& mgr = s.srv->NtfnMgr();
    sampleEvents ev;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; i++) {
        callers.emplace_back([&, i] {
            client c(s.port, admin);
            c.send(req("notifyblocks"));
            c.send(req("notifynewtransactions", i % 2 ? "[true]" : "[]"));
            for (int n = 0; n < 30 && !stop.load(); n++) c.send(req("getblockcount"));
            while (c.next(2s)) {
            }
        });
    }
    std::thread churn([&] {
        for (int i = 0; i < 13; i++) {
            client c(s.port, i % 3 ? std::optional(admin) : std::nullopt);
            c.send(req("session"));
            if (i % 2) c.next(1s);
        }
    });
    for (int i = 0; i < 100; i++) {
        mgr.NotifyBlockConnected(ev.block);
        mgr.NotifyMempoolTx(ev.tx, true);
    }
    churn.join();
    stop = true;
    EXPECT_FALSE(s.srv->Stop());
    for (auto& t : callers) t.join();
}

TEST(WebsocketClients, ChurnLeavesNoThreads) {
    churnRound();
    int after1 = threadCount();
    churnRound();
    EXPECT_EQ(threadCount(), after1);
}
}  // namespace
}  // namespace vornd::rpc
