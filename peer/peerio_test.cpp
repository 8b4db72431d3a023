// A peer against a remote that misbehaves: bad bytes, silence, slowness, a remote
// that stops reading; and what is queued while the handshake runs.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "peer/peer.h"
#include "peer/task.h"
#include "peer/testutil_test.h"

namespace peer {
namespace {

using namespace peer::testing;
using namespace std::chrono_literals;

base::Bytes header(uint32_t magic, std::string_view cmd, uint32_t length) {
    base::Bytes h(24);
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, cmd.data(), std::min<size_t>(cmd.size(), 12));
    std::memcpy(h.data() + 16, &length, 4);
    return h;
}

class BadInput : public PeerTest {};

TEST_F(BadInput, EndsWithThePeerDown) {
    const uint32_t magic = chaincfg::TestNet3Params().Net;
    struct {
        const char* name;
        std::function<void(remote&)> send;
        bool reject;  // a "malformed" reject precedes the close
        std::string logged = "";
        // Long where idleness is not the point: the sender may start late.
        base::Duration idle = 30s;
    } cases[] = {
        {"garbage bytes",
         [](remote& r) {
             std::mt19937 rng(1);
             base::Bytes junk(200);
             for (auto& b : junk) b = static_cast<uint8_t>(rng());
             r.SendRaw(junk);
         },
         true},
        {"a 4 GiB payload announced",
         [&](remote& r) { r.SendRaw(header(magic, "tx", 0xffffffff)); }, true,
         "message payload is too large"},
        {"a foreign magic",
         [&](remote& r) {
             base::Bytes m = header(chaincfg::MainNetParams().Net, "ping", 8);
             m.resize(32);
             r.SendRaw(m);
         },
         true, "message from other network"},
        {"the stream ends inside a header",
         [&](remote& r) {
             base::Bytes h = header(magic, "ping", 8);
             h.resize(10);
             r.SendRaw(h);
             r.conn->Shutdown();
         },
         false},
        // Slower than the idle limit: the whole message must arrive within it.
        {"a message trickled in",
         [&](remote& r) {
             base::Bytes m = header(magic, "ping", 8);
             m.resize(32);
             for (uint8_t b : m) {
                 if (r.conn->Write(base::ByteSpan(&b, 1))) return;
                 std::this_thread::sleep_for(100ms);
             }
         },
         false, "no answer for 300ms -- disconnecting", 300ms},
        {"silence", [](remote&) {}, false, "no answer for 300ms -- disconnecting", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        internal::DefaultLimits().idleTimeout = c.idle;
        rig g = connectedRig(testConfig());
        auto start = base::Clock::now();
        std::thread sender([&] {
            SCOPED_TRACE(c.name);
            c.send(*g.r);
        });
        if (c.reject) {
            auto rej = g.r->Expect<wire::MsgReject>();
            ASSERT_TRUE(rej) << g.r->err.Message();
            EXPECT_EQ(rej->Cmd, "malformed");
            EXPECT_EQ(rej->Code, wire::RejectMalformed);
        }
        EXPECT_TRUE(g.r->WaitClosed());
        if (std::string_view(c.name) == "a message trickled in") {
            // Cut off near the limit, long before the last byte (3.2 s on).
            EXPECT_LT(base::Clock::now() - start, 2s);
        }
        // The sender ends first: a shutdown racing its write fails it even once
        // the bytes are out. The trickler stops at the first write the close fails.
        sender.join();
        g.r->conn->Shutdown();
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs->WaitFor(c.logged)) << logs->Text();
        }
        internal::PeerAccess::WaitForTasks(*g.p);
        EXPECT_FALSE(g.p->Connected());
        EXPECT_LE(waitThreads(baseline), baseline);
    }
}

// A message of about `size` bytes, too big to be announced as inventory.
std::shared_ptr<wire::MsgTx> bigTx(size_t size) {
    auto tx = std::make_shared<wire::MsgTx>(1);
    wire::TxOut out;
    out.PkScript = base::Bytes(size, 0x6a);
    tx->AddTxOut(out);
    return tx;
}

TEST_F(BadInput, RemoteThatNeverReads) {
    // Queued bytes hit their bound while the write waits on the full socket.
    {
        internal::DefaultLimits().maxQueuedBytes = 256 << 10;
        rig g = connectedRig(testConfig());
        auto msg = bigTx(100 << 10);
        std::vector<DoneChan> dones;
        for (int i = 0; i < 400 && g.p->Connected(); i++) {
            dones.push_back(base::MakeChan<std::monostate>(1));
            g.p->QueueMessage(msg, dones.back());
        }
        EXPECT_TRUE(
            logs->WaitFor("is not reading: more than 262144 bytes waiting -- disconnecting"));
        internal::PeerAccess::WaitForTasks(*g.p);
        for (auto& d : dones) EXPECT_TRUE(d->TryRecv());  // each signalled once
        for (auto& d : dones) EXPECT_FALSE(d->TryRecv());
        EXPECT_LE(waitThreads(baseline), baseline);
    }
    // Or the write itself times out.
    {
        internal::DefaultLimits() = {};
        internal::DefaultLimits().writeTimeout = 200ms;
        internal::DefaultLimits().writeChunk = 64 << 10;
        rig g = connectedRig(testConfig());
        auto msg = bigTx(1 << 20);
        for (int i = 0; i < 64 && g.p->Connected(); i++) g.p->QueueMessage(msg, nullptr);
        EXPECT_TRUE(logs->WaitFor("Failed to send message to " + g.p->String()));
        EXPECT_TRUE(logs->WaitFor("i/o timeout"));
        internal::PeerAccess::WaitForTasks(*g.p);
        EXPECT_LE(waitThreads(baseline), baseline);
    }
}

class Lifecycle : public PeerTest {};

// Messages queued while the handshake runs are all signalled when it fails, and
// senders blocked on the full queue are released.
// A process waits for its peers' threads before exiting: the wait lasts until each
// has returned and dropped what its function held (possibly the last peer reference).
TEST(Tasks, WaitForAllTasksOutlastsWhatTheyHold) {
    struct slowEnd {
        std::atomic<bool>* ended;
        ~slowEnd() {
            std::this_thread::sleep_for(100ms);
            ended->store(true);
        }
    };
    std::atomic<bool> ended{false}, go{false};
    auto held = std::make_shared<slowEnd>(&ended);
    ASSERT_TRUE(internal::goTask(internal::taskStackSize, [held = std::move(held), &go] {
        while (!go) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_FALSE(WaitForAllTasks(20ms));
    go = true;
    EXPECT_TRUE(WaitForAllTasks(5s));
    EXPECT_TRUE(ended.load());
}

TEST_F(Lifecycle, QueuedDuringAFailedHandshake) {
    rig g = makeRig(testConfig(), true);  // the remote stays silent
    std::vector<DoneChan> dones;
    for (int i = 0; i < 70; i++) dones.push_back(base::MakeChan<std::monostate>(1));
    std::vector<std::thread> senders;
    for (int i = 0; i < 70; i++) {
        senders.emplace_back(
            [&, i] { g.p->QueueMessage(std::make_shared<wire::MsgGetAddr>(), dones[i]); });
    }
    std::this_thread::sleep_for(50ms);  // 50 fit the queue, the rest wait
    g.r->Send(wire::MsgVerAck());       // not a version: the handshake fails
    for (auto& t : senders) t.join();
    for (auto& d : dones) EXPECT_TRUE(d->Recv());
    for (auto& d : dones) EXPECT_FALSE(d->TryRecv());
    internal::PeerAccess::WaitForTasks(*g.p);
    // Queueing after the end signals at once.
    auto late = base::MakeChan<std::monostate>(1);
    g.p->QueueMessage(std::make_shared<wire::MsgGetAddr>(), late);
    EXPECT_TRUE(late->TryRecv());
    EXPECT_LE(waitThreads(baseline), baseline);
}

TEST_F(Lifecycle, DisconnectReleasesBlockedSenders) {
    rig g = makeRig(testConfig(), true);
    std::atomic<int> returned{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 60; i++) {
        senders.emplace_back([&] {
            g.p->QueueMessage(std::make_shared<wire::MsgGetAddr>(), nullptr);
            returned++;
        });
    }
    auto until = base::Clock::now() + 5s;
    while (returned.load() < 50 && base::Clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(returned.load(), 50);  // the queue holds 50; the rest wait for room
    g.p->Disconnect();
    for (auto& t : senders) t.join();
    EXPECT_EQ(returned.load(), 60);
    internal::PeerAccess::WaitForTasks(*g.p);
}

TEST_F(Lifecycle, Stalls) {
    // The test hands the stall task its ticks: an hour on, every pending answer is
    // overdue. A tick taken while a message handler still runs counts the handler's
    // time as grace (as a real clock would) and cuts nothing, so the cases that cut
    // tick until the peer is down.
    struct {
        const char* name;
        std::function<void(Peer&, remote&)> act;
        bool down;
        std::string logged;
    } cases[] = {
        {"getheaders unanswered",
         [](Peer& p, remote&) { ASSERT_FALSE(p.PushGetHeadersMsg({}, chainhash::Hash{})); }, true,
         "appears to be stalled or misbehaving, headers timeout -- disconnecting"},
        {"getdata answered by notfound",
         [](Peer& p, remote& r) {
             p.QueueMessage(std::make_shared<wire::MsgGetData>(), nullptr);
             ASSERT_TRUE(r.Expect<wire::MsgGetData>());
             r.Send(*wire::NewMsgNotFound());
         },
         false, ""},
        {"getdata unanswered",
         [](Peer& p, remote&) { p.QueueMessage(std::make_shared<wire::MsgGetData>(), nullptr); },
         true, "appears to be stalled or misbehaving"},
        {"a ping is no request", [](Peer&, remote& r) { r.Send(*wire::NewMsgPing(3)); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ticks = base::MakeChan<base::TimePoint>(0);
        internal::DefaultLimits().stallTicks = ticks;
        internal::DefaultLimits().stallResponseTimeout = 100ms;
        internal::DefaultLimits().headersResponseTimeout = 200ms;
        rig g = connectedRig(testConfig());
        c.act(*g.p, *g.r);
        // Whatever act caused has reached the stall task before the next tick.
        ASSERT_TRUE(roundTrip(*g.r));
        // A tick is taken only once the one before was dealt with.
        for (int i = 0; i < (c.down ? 200 : 3) && g.p->Connected(); i++) {
            if (i > 0) std::this_thread::sleep_for(5ms);
            sendTick(ticks, base::Clock::now() + 1h, 200ms);
        }
        if (c.down) {
            EXPECT_TRUE(g.r->WaitClosed());
            EXPECT_TRUE(logs->WaitFor(c.logged)) << logs->Text();
        } else {
            EXPECT_TRUE(g.p->Connected());
            EXPECT_TRUE(roundTrip(*g.r, 4));
        }
        shutDown(g.p);
    }
    // With its own ticker the stall task finds an overdue answer too.
    internal::DefaultLimits().stallTicks = nullptr;
    internal::DefaultLimits().stallTickInterval = 20ms;
    rig g = connectedRig(testConfig());
    g.p->QueueMessage(std::make_shared<wire::MsgGetData>(), nullptr);
    EXPECT_TRUE(g.r->WaitClosed());
    EXPECT_TRUE(logs->WaitFor("appears to be stalled or misbehaving")) << logs->Text();
    shutDown(g.p);
}

TEST_F(Lifecycle, Pings) {
    internal::DefaultLimits().pingInterval = 100ms;
    // Taken before the ping task can exist, so that the pings' times since it are a
    // bound however slowly the handshake runs.
    auto start = base::Clock::now();
    rig g = connectedRig(testConfig());
    auto p1 = g.r->Expect<wire::MsgPing>();
    auto t1 = base::Clock::now();
    auto p2 = g.r->Expect<wire::MsgPing>();
    auto t2 = base::Clock::now();
    ASSERT_TRUE(p1 && p2);
    EXPECT_GE(t1 - start, 100ms);  // none before the first interval
    EXPECT_GE(t2 - start, 200ms);  // nor the second before the second
    EXPECT_NE(p1->Nonce, p2->Nonce);
    shutDown(g.p);
}

}  // namespace
}  // namespace peer
