// Helpers of the peer tests: a log that can be searched, a scripted remote speaking
// raw messages over loopback, connected pairs and a thread count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/net.h"
#include "base/select.h"
#include "chaincfg/params.h"
#include "peer/internal.h"
#include "peer/log.h"
#include "peer/peer.h"
#include "vornlog/log.h"
#include "wire/msgsendaddrv2.h"
#include "wire/msgxverack.h"

namespace peer::testing {

using namespace std::chrono_literals;

// The lines the package logged, searchable while the tasks still run.
class logCapture final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        std::lock_guard lk(mu_);
        text_.append(p.begin(), p.end());
        cv_.notify_all();
        return {};
    }
    bool Contains(std::string_view s) const {
        std::lock_guard lk(mu_);
        return text_.find(s) != std::string::npos;
    }
    size_t Count(std::string_view s) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (size_t at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1)) n++;
        return n;
    }
    // Waits up to `d` for the text to appear.
    bool WaitFor(std::string_view s, base::Duration d = 5s) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return text_.find(s) != std::string::npos; });
    }
    std::string Text() const {
        std::lock_guard lk(mu_);
        return text_;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
};

inline size_t threadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// Waits until no more than `want` threads run; the count it ended with.
inline size_t waitThreads(size_t want, base::Duration d = 5s) {
    auto until = base::Clock::now() + d;
    size_t n = threadCount();
    while (n > want && base::Clock::now() < until) {
        std::this_thread::sleep_for(2ms);
        n = threadCount();
    }
    return n;
}

// Installs a capturing PEER logger and short limits; restores both at the end.
class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = internal::DefaultLimits();
        logs = std::make_shared<logCapture>();
        auto logger = vornlog::NewBackend(logs)->Logger("PEER");
        logger->SetLevel(vornlog::LevelDebug);
        UseLogger(logger);
        internal::DefaultLimits().negotiateTimeout = 5s;
        (void)base::NewTimer(0ms);  // the shared timer thread, before the baseline
        baseline = threadCount();
    }
    void TearDown() override {
        // A peer's threads end a little after its tasks report done. One still running
        // when the process exits would have its library state torn down under it (and
        // reported as a leak): the test ends only once they are gone.
        EXPECT_LE(waitThreads(baseline, 60s), baseline);
        internal::DefaultLimits() = saved_;
        DisableLog();
    }

    std::shared_ptr<logCapture> logs;
    size_t baseline = 0;

  private:
    internal::Limits saved_;
};

// A connected pair over loopback: {dialled, accepted}.
inline std::pair<base::ConnPtr, base::ConnPtr> connPair() {
    auto l = base::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l);
    auto d = base::Dial("tcp4", l.value()->Addr().String(), 5s);
    EXPECT_TRUE(d);
    auto a = l.value()->Accept();
    EXPECT_TRUE(a);
    return {*d, *a};
}

inline Config testConfig(const chaincfg::Params& params = chaincfg::TestNet3Params()) {
    Config c;
    c.ChainParams = &params;
    c.UserAgentName = "peertest";
    c.UserAgentVersion = "1.0.0";
    c.Services = wire::SFNodeNetwork;
    return c;
}

// The other end of a peer's connection, driven by hand.
class remote {
  public:
    remote(base::ConnPtr c, wire::BitcoinNet net, uint32_t pver = wire::ProtocolVersion)
        : conn(std::move(c)), net_(net), pver(pver) {}

    void Send(const wire::Message& m) {
        auto r = wire::WriteMessageWithEncodingN(*conn, m, pver, net_, wire::BaseEncoding);
        ASSERT_FALSE(r.Err) << r.Err.Message();
    }
    void SendRaw(base::ByteSpan b) {
        auto err = conn->Write(b);
        ASSERT_FALSE(err) << err.Message();
    }

    // The next message within `d`, or null (then err says why).
    std::unique_ptr<wire::Message> Read(base::Duration d = 10s) {
        conn->SetReadDeadline(base::Clock::now() + d);
        auto r = wire::ReadMessageWithEncodingN(*conn, pver, net_, wire::BaseEncoding);
        err = r.Err;
        return std::move(r.Msg);
    }
    // Reads until a message of type M arrives, skipping others; null when none does.
    template <class M>
    std::unique_ptr<M> Expect(base::Duration d = 10s) {
        auto until = base::Clock::now() + d;
        while (base::Clock::now() < until) {
            auto m = Read(until - base::Clock::now());
            if (!m) return nullptr;
            if (auto* t = dynamic_cast<M*>(m.get())) {
                m.release();
                return std::unique_ptr<M>(t);
            }
        }
        return nullptr;
    }
    // True when the peer closes the connection within `d` (messages before it are
    // skipped).
    bool WaitClosed(base::Duration d = 10s) {
        auto until = base::Clock::now() + d;
        while (base::Clock::now() < until) {
            if (!Read(until - base::Clock::now())) {
                auto* op = err.As<base::OpError>();
                return !(op && op->Timeout());
            }
        }
        return false;
    }

    std::unique_ptr<wire::MsgVersion> Version(int32_t protocolVersion = wire::ProtocolVersion,
                                              uint64_t nonce = 0x1234567) {
        wire::NetAddress na;
        auto v = wire::NewMsgVersion(na, na, nonce, 7);
        v->ProtocolVersion = protocolVersion;
        v->Services = wire::SFNodeNetwork;
        return v;
    }

    // The remote half of a handshake with a peer that dialled it (the peer speaks
    // first) or that it dialled.
    void HandshakeWithOutbound() {
        auto v = Expect<wire::MsgVersion>();
        ASSERT_TRUE(v) << err.Message();
        Send(*Version());
        Send(wire::MsgVerAck());
        ASSERT_TRUE(Expect<wire::MsgVerAck>()) << err.Message();
    }
    void HandshakeWithInbound() {
        Send(*Version());
        ASSERT_TRUE(Expect<wire::MsgVersion>()) << err.Message();
        ASSERT_TRUE(Expect<wire::MsgVerAck>()) << err.Message();
        Send(wire::MsgVerAck());
    }

    base::ConnPtr conn;
    base::Error err;

  private:
    wire::BitcoinNet net_;

  public:
    uint32_t pver;
};

// A peer bound to one end of a loopback pair and the remote at the other end.
struct rig {
    PeerPtr p;
    std::unique_ptr<remote> r;
};

inline rig makeRig(const Config& cfg, bool inbound) {
    auto [d, a] = connPair();
    rig g;
    if (inbound) {
        g.p = NewInboundPeer(cfg);
        g.r = std::make_unique<remote>(d, cfg.ChainParams->Net);
        g.p->AssociateConnection(a);
    } else {
        g.p = NewOutboundPeer(cfg, a->LocalAddr().String()).value();
        g.r = std::make_unique<remote>(a, cfg.ChainParams->Net);
        g.p->AssociateConnection(d);
    }
    return g;
}

// A rig whose handshake has completed.
inline rig connectedRig(const Config& cfg, bool inbound = false) {
    rig g = makeRig(cfg, inbound);
    if (inbound) {
        g.r->HandshakeWithInbound();
    } else {
        g.r->HandshakeWithOutbound();
    }
    // The peer's own verack goes out last on the outbound side; wait until the
    // tasks are certainly up.
    auto until = base::Clock::now() + 5s;
    while (!g.p->VerAckReceived() && base::Clock::now() < until) std::this_thread::sleep_for(1ms);
    return g;
}

// Disconnects and waits for every task.
inline void shutDown(const PeerPtr& p) {
    p->Disconnect();
    internal::PeerAccess::WaitForTasks(*p);
}

// Hands the time `t` to the task reading `ticks` (a rendezvous, so it returns once
// the task took it); false when none did within `d`.
inline bool sendTick(const base::ChanPtr<base::TimePoint>& ticks, base::TimePoint t,
                     base::Duration d = 10s) {
    bool sent = false;
    base::Select().Send(ticks, t, [&] { sent = true; }).After(d).Wait();
    return sent;
}

// Returns once the peer has dealt with everything the remote sent before and with
// every message queued to it before: the remote pings and waits for the pong, which
// the peer writes after those.
inline bool roundTrip(remote& r, uint64_t nonce = 0x5eed) {
    r.Send(*wire::NewMsgPing(nonce));
    for (;;) {
        auto pong = r.Expect<wire::MsgPong>();
        if (!pong) return false;
        if (pong->Nonce == nonce) return true;
    }
}

}  // namespace peer::testing
