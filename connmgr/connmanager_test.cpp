/*
 * The tests run a real manager with its threads and observe it through callbacks, request states
 * and captured log text, polling with WaitFor where the handler works asynchronously. Retry delays
 * are mostly intercepted: Delays queues what the manager wanted to run later, and the test runs it
 * by hand. Callbacks capture test locals by reference, so those are declared before the manager,
 * whose destructor stops and waits if an assertion returns early.
 */
#include "connmgr/connmanager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <optional>

#include "connmgr/testutil_test.h"

namespace connmgr {

// The manager names this struct as a friend, which gives the tests its private config and delay
// function.
struct connManagerAccess {
    static const Config& cfg(ConnManager& m) { return m.cfg_; }
    static void setAfter(ConnManager& m,
                         std::function<void(base::Duration, std::function<void()>)> f) {
        // A plain unlocked write, so call it before Start, while no handler thread can read the
        // field.
        m.afterFunc_ = std::move(f);
    }
};

namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Delayed runs the manager asked for, recorded instead of waited out.
struct Delays {
    // The handler thread appends to q while the test thread takes from it.
    std::mutex mu;
    std::deque<std::pair<base::Duration, std::function<void()>>> q;
    void Install(ConnManager& m) {
        // Runs recorded here are not counted in the manager's tasks, so Wait does not wait for
        // them; one that is never called simply does not happen.
        connManagerAccess::setAfter(m, [this](base::Duration d, std::function<void()> f) {
            std::lock_guard lk(mu);
            q.emplace_back(d, std::move(f));
        });
    }
    size_t Size() {
        std::lock_guard lk(mu);
        return q.size();
    }
    // Waits for the next one and takes it; empty when none came.
    std::optional<std::pair<base::Duration, std::function<void()>>> Next() {
        // The predicate locks mu through Size, so mu must not be held yet. The entry seen is still
        // there after the gap because only the test thread removes entries.
        if (!WaitFor([&] { return Size() > 0; })) return std::nullopt;
        std::lock_guard lk(mu);
        auto d = std::move(q.front());
        q.pop_front();
        return d;
    }
};

AddrPtr addr(std::string text) { return std::make_shared<SimpleAddr>("tcp", std::move(text)); }

base::Result<base::ConnPtr> refused(const AddrPtr&) {
    return base::Fail(base::New("connection refused"));
}

TEST(ConnManager, New) {
    auto bad = ConnManager::New(Config{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ErrDialNil);
    EXPECT_EQ(bad.error().Message(), "Config: Dial cannot be nil");

    Config cfg;
    cfg.Dial = refused;
    // A negative duration and the untouched zero target both have to come out as defaults.
    cfg.RetryDuration = -1s;
    auto m = ConnManager::New(cfg).value();
    EXPECT_EQ(connManagerAccess::cfg(*m).TargetOutbound, 8u);
    EXPECT_EQ(connManagerAccess::cfg(*m).RetryDuration, base::Duration(5s));
}

TEST(ConnManager, KeepsOutboundTarget) {
    CapturedLog log;
    LoopbackServer server;
    std::mutex mu;
    std::vector<ConnReqPtr> connected;
    std::atomic<int> asked{0};
    Config cfg;
    cfg.TargetOutbound = 3;
    cfg.GetNewAddress = [&]() -> base::Result<AddrPtr> {
        // Each call gives a new text, peer0, peer1 and so on, so the duplicate check turns none of
        // them down.
        return addr(fmt::format("peer{}", asked++));
    };
    cfg.Dial = [&](const AddrPtr&) { return server.Dial(); };
    cfg.OnConnection = [&](ConnReqPtr c, base::ConnPtr) {
        std::lock_guard lk(mu);
        connected.push_back(c);
    };
    auto m = ConnManager::New(cfg).value();
    m->Start();
    auto count = [&] {
        std::lock_guard lk(mu);
        return connected.size();
    };
    ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
    ConnReqPtr first;
    {
        std::lock_guard lk(mu);
        first = connected[0];
    }
    EXPECT_EQ(first->State(), ConnEstablished);

    // A lost connection below the target is replaced by a new request.
    m->Disconnect(first->ID());
    // The drop leaves 2 of 3 connections, so the handler starts one new request at once. It asks
    // for one more address, which takes asked from 3 to 4.
    ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
    EXPECT_EQ(asked.load(), 4);
    EXPECT_TRUE(log.Has(fmt::format("Disconnected from {}", first->String())));
    // Its own connection was closed.
    ASSERT_TRUE(
        WaitFor([&] { return log.Has(fmt::format("Reconnecting to {}", first->String())); }));
    m->Stop();
    m->Wait();
}

TEST(ConnManager, PermanentRetryDelays) {
    CapturedLog log;
    Delays delays;
    std::atomic<int> dials{0};
    Config cfg;
    cfg.Dial = [&](const AddrPtr& a) {
        dials++;
        return refused(a);
    };
    // With no GetNewAddress the automatic requests return before registering, so the request below
    // gets id 1 and every dial is its own.
    auto m = ConnManager::New(cfg).value();
    delays.Install(*m);
    m->Start();
    auto req = std::make_shared<ConnReq>(addr("seed:8333"), true);
    m->Connect(req);
    for (int i = 1; i <= 62; ++i) {
        auto next = delays.Next();
        ASSERT_TRUE(next) << i;
        auto [d, f] = *next;
        // The delay grows by 5s per failure: 5s, 10s, 1m at the 12th, 5m at the 60th. The 61st and
        // 62nd check that it stays there.
        base::Duration want = std::min<base::Duration>(i * 5s, 5min);
        EXPECT_EQ(d, want) << i;
        // The handler sets ConnFailing before it asks for the delay, so the state is settled once
        // Next returns.
        EXPECT_EQ(req->State(), ConnFailing);
        f();  // the retry: dials again
    }
    // One dial from Connect and 62 from the loop. Each ran in this thread, so no waiting is
    // needed.
    EXPECT_EQ(dials.load(), 63);
    EXPECT_TRUE(log.Has("Failed to connect to seed:8333 (reqid 1): connection refused"));
    EXPECT_TRUE(log.Has("Retrying connection to seed:8333 (reqid 1) in 5s\n"));
    EXPECT_TRUE(log.Has("Retrying connection to seed:8333 (reqid 1) in 1m0s\n"));
    EXPECT_TRUE(log.Has("Retrying connection to seed:8333 (reqid 1) in 5m0s\n"));
    m->Stop();
    m->Wait();
}

TEST(ConnManager, FailuresSlowDownAfter25) {
    CapturedLog log;
    Delays delays;
    std::atomic<int> dials{0};
    std::atomic<int> asked{0};
    Config cfg;
    // One automatic request means a single chain of failures, each starting one successor, which
    // makes the counts below exact.
    cfg.TargetOutbound = 1;
    cfg.GetNewAddress = [&]() -> base::Result<AddrPtr> {
        return addr(fmt::format("peer{}", asked++));
    };
    cfg.Dial = [&](const AddrPtr& a) {
        dials++;
        return refused(a);
    };
    auto m = ConnManager::New(cfg).value();
    delays.Install(*m);
    m->Start();
    auto first = delays.Next();
    ASSERT_TRUE(first);
    auto [d, f] = *first;
    EXPECT_EQ(d, base::Duration(5s));
    // The first 24 failures are replaced at once; the 25th asks for the pause instead.
    EXPECT_EQ(dials.load(), 25);
    EXPECT_EQ(
        log.Count("Max failed connection attempts reached: [25] -- retrying connection in: 5s\n"),
        1u);
    // The next request starts only when that delay is over, and is delayed again.
    f();
    // The count is now 26, still at or above the limit, so one more failure brings another pause,
    // not 25 more quick attempts.
    auto next = delays.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, base::Duration(5s));
    EXPECT_EQ(dials.load(), 26);
    m->Stop();
    m->Wait();
}

TEST(ConnManager, DuplicateAddressIsAFailure) {
    CapturedLog log;
    LoopbackServer server;
    Delays delays;
    std::atomic<int> connections{0};
    Config cfg;
    cfg.TargetOutbound = 1;
    cfg.GetNewAddress = [&]() -> base::Result<AddrPtr> { return addr("same:8333"); };
    cfg.Dial = [&](const AddrPtr&) { return server.Dial(); };
    cfg.OnConnection = [&](ConnReqPtr, base::ConnPtr) { connections++; };
    auto m = ConnManager::New(cfg).value();
    delays.Install(*m);
    m->Start();
    // The handler resets its failure count before it starts OnConnection, so the duplicates below
    // are counted from zero.
    ASSERT_TRUE(WaitFor([&] { return connections.load() == 1; }));
    // Request 2 gets the text request 1 already holds, and so does every replacement after it.
    m->NewConnReq();
    // Each duplicate fails without an error and is replaced, until the pause.
    auto next = delays.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, base::Duration(5s));
    // The address is set only after the duplicate check passes, so the line shows just the id; the
    // empty error prints as <nil>.
    EXPECT_TRUE(log.Has("Failed to connect to reqid 2: <nil>\n"));
    // Requests 2 to 26 each fail once before the pause is asked for.
    EXPECT_EQ(log.Count(": <nil>\n"), 25u);
    EXPECT_EQ(connections.load(), 1);
    m->Stop();
    m->Wait();
}

TEST(ConnManager, RemoveDuringDial) {
    CapturedLog log;
    LoopbackServer server;
    std::mutex mu;
    std::condition_variable cv;
    bool dialing = false, release = false;
    Config cfg;
    cfg.Dial = [&](const AddrPtr&) {
        std::unique_lock lk(mu);
        dialing = true;
        cv.notify_all();
        // The wait releases mu, so the test can set release while the dial hangs.
        cv.wait(lk, [&] { return release; });
        return server.Dial();
    };
    std::atomic<bool> handed{false};
    cfg.OnConnection = [&](ConnReqPtr, base::ConnPtr) { handed = true; };
    auto m = ConnManager::New(cfg).value();
    m->Start();
    auto req = std::make_shared<ConnReq>(addr("slow:8333"), false);
    // Connect dials in its caller's thread, so it needs one of its own to leave the test free to
    // remove the request.
    std::thread t([&] { m->Connect(req); });
    {
        std::unique_lock lk(mu);
        // Connect registers before it dials, so once dialing is true the request has its id and is
        // pending.
        cv.wait(lk, [&] { return dialing; });
    }
    m->Remove(req->ID());
    // The handler logs after it changes the state.
    ASSERT_TRUE(WaitFor(
        [&] { return req->State() == ConnCanceled && log.Has("Canceling: slow:8333 (reqid 1)"); }));
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    t.join();
    ASSERT_TRUE(WaitFor(
        [&] { return log.Has("Ignoring connection for canceled connreq=slow:8333 (reqid 1)"); }));
    // The late connection was closed: its other end reads the end of the stream.
    ASSERT_TRUE(WaitFor([&] { return server.Conns().size() == 1; }));
    auto far = server.Conns()[0];
    // Bounds the read, so a connection left open fails the test instead of hanging it.
    far->SetReadDeadline(base::Clock::now() + 5s);
    std::array<uint8_t, 1> b;
    EXPECT_EQ(far->Read(b).error(), base::ErrEOF);
    EXPECT_FALSE(handed.load());

    // Returns on the canceled state before dialling. The check runs in this thread, so the log
    // line is there at once.
    m->Connect(req);
    EXPECT_TRUE(log.Has("Ignoring connect for canceled connreq=slow:8333 (reqid 1)"));
    m->Stop();
    m->Wait();
}

TEST(ConnManager, UnknownIDs) {
    CapturedLog log;
    Config cfg;
    cfg.Dial = refused;
    auto m = ConnManager::New(cfg).value();
    m->Start();
    // Neither id was ever registered, so both are missing from pending and conns; with or without
    // retry, the handler only logs an error.
    m->Disconnect(42);
    m->Remove(43);
    EXPECT_TRUE(WaitFor([&] {
        return log.Has("[ERR] CMGR: Unknown connid=42\n") &&
               log.Has("[ERR] CMGR: Unknown connid=43\n");
    }));
    m->Stop();
    m->Wait();
}

TEST(ConnManager, ListenersAndConnectWithoutAddressSource) {
    CapturedLog log;
    // Port 0 lets the system pick a free port, so the real address is read back from the listener.
    auto l = base::Listen("tcp", "127.0.0.1:0").value();
    const std::string at = l->Addr().String();
    std::atomic<int> accepted{0}, connected{0}, dials{0};
    Config cfg;
    cfg.Listeners = {l};
    cfg.OnAccept = [&](base::ConnPtr c) {
        accepted++;
        c->Close();
    };
    cfg.Dial = [&](const AddrPtr& a) {
        dials++;
        return base::Dial("tcp", a->String(), 5s);
    };
    cfg.OnConnection = [&](ConnReqPtr, base::ConnPtr) { connected++; };
    auto m = ConnManager::New(cfg).value();
    m->Start();
    ASSERT_TRUE(
        WaitFor([&] { return log.Has(fmt::format("[INF] CMGR: Server listening on {}\n", at)); }));
    EXPECT_EQ(dials.load(), 0);  // no address source: no automatic requests
    // The manager dials its own listener, so one Connect yields one accepted and one outbound
    // connection.
    m->Connect(std::make_shared<ConnReq>(addr(at), false));
    ASSERT_TRUE(WaitFor([&] { return accepted.load() == 1 && connected.load() == 1; }));
    m->Stop();
    m->Wait();
    // Wait has joined the listener and handler threads, so their last log lines are already
    // written.
    EXPECT_TRUE(log.Has(fmt::format("Listener handler done for {}", at)));
    EXPECT_TRUE(log.Has("Connection handler done"));
    EXPECT_FALSE(base::Dial("tcp", at, 1s));  // the listener is closed
}

TEST(ConnManager, StopTwice) {
    CapturedLog log;
    Delays delays;
    Config cfg;
    cfg.Dial = refused;
    auto m = ConnManager::New(cfg).value();
    m->Start();
    m->Stop();
    EXPECT_FALSE(log.Has("already stopped"));
    m->Stop();
    EXPECT_TRUE(log.Has("[WRN] CMGR: Connection manager already stopped\n"));
    m->Wait();
    // Nothing goes out after Stop.
    m->Connect(std::make_shared<ConnReq>(addr("x:1"), true));
    m->NewConnReq();
    EXPECT_FALSE(log.Has("Attempting to connect"));
}

TEST(ConnManager, WaitDoesNotSitOutRetries) {
    Config cfg;
    cfg.Dial = refused;
    // The step is above the cap, so the first retry is due after 5 minutes; Wait would still take
    // that long if Stop left the timer running.
    cfg.RetryDuration = 1h;
    auto m = ConnManager::New(cfg).value();
    m->Start();
    auto req = std::make_shared<ConnReq>(addr("seed:1"), true);
    m->Connect(req);
    // ConnFailing is set just before the timer is armed, so Stop may come first. Both orders end
    // well: the timer is either refused or found and stopped.
    ASSERT_TRUE(WaitFor([&] { return req->State() == ConnFailing; }));
    m->Stop();
    m->Wait();  // the hour-long retry timer is cancelled
}

}  // namespace
}  // namespace connmgr
