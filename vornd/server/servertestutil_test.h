// A bare server record with capturing loggers, a real address manager and loopback
// peers, for the server's peer and peer-handler tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "peer/testutil_test.h"
#include "vornd/server/server.h"
#include "vornd/testing/testutil_test.h"

namespace vornd::server::testing {

using vornd::config::config;
using vornd::config::defaultHome;
using vornd::config::newConfig;
using vornd::testing::TempDir;

using namespace std::chrono_literals;
using peer::testing::logCapture;

inline config testOptions(const std::string& dataDir) {
    config c = newConfig(defaultHome());
    c.datadir = dataDir;
    c.nodnsseed = true;
    c.norpc = true;
    return c;
}

// One peer of a loopback pair with a completed handshake, wrapped in a server peer
// of `s` (its callbacks are not bound; the tests call handlers directly).
struct loopPeer {
    serverPeerPtr sp;
    peer::testing::rig rig;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logs = std::make_shared<logCapture>();
        auto backend = vornlog::NewBackend(logs);
        saved = serverLogs();
        serverLogs() = serverLoggers{backend->Logger("SRVR"), backend->Logger("PEER"),
                                     backend->Logger("INDX"), backend->Logger("TXMP")};
        for (auto* l : {serverLogs().srvr.get(), serverLogs().peer.get(), serverLogs().indx.get(),
                        serverLogs().txmp.get()})
            l->SetLevel(vornlog::LevelTrace);
        opts = testOptions(dir.path());
    }
    void TearDown() override {
        stopServer();
        serverLogs() = saved;
    }

    // Makes the record from opts (call after changing them).
    server& make(const chaincfg::Params& params = chaincfg::TestNet3Params()) {
        s = std::make_unique<server>(std::make_shared<const config>(opts), params,
                                     opts.agentblacklist, opts.agentwhitelist);
        s->addrManager = std::make_shared<addrmgr::AddrManager>(dir.path(), nullptr);
        return *s;
    }
    // Runs the peer handler as Start would.
    void runPeerHandler() {
        s->wg.Add(1);
        s->goTask([this] { s->peerHandler(); });
        handlerRunning = true;
    }
    void stopServer() {
        if (!s) return;
        if (!s->quit->Closed()) s->quit->Close();
        if (handlerRunning) s->wg.Wait();
        for (auto& lp : peers)
            if (lp.rig.p) peer::testing::shutDown(lp.rig.p);
        peers.clear();
        s.reset();
    }

    // A peer after its handshake, with a remote of protocol version 70013 (no
    // compact blocks, so the handshake never waits on the peer handler).
    serverPeerPtr loopbackPeer(bool inbound, bool persistent = false) {
        auto cfg = peer::testing::testConfig(*s->chainParams);
        auto g = peer::testing::makeRig(cfg, inbound);
        g.r->pver = 70013;
        if (inbound) {
            g.r->Send(*g.r->Version(70013));
            EXPECT_TRUE(g.r->Expect<wire::MsgVersion>());
            EXPECT_TRUE(g.r->Expect<wire::MsgVerAck>());
            g.r->Send(wire::MsgVerAck());
        } else {
            EXPECT_TRUE(g.r->Expect<wire::MsgVersion>());
            g.r->Send(*g.r->Version(70013));
            g.r->Send(wire::MsgVerAck());
            EXPECT_TRUE(g.r->Expect<wire::MsgVerAck>());
        }
        auto until = base::Clock::now() + 5s;
        while (!g.p->VerAckReceived() && base::Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        auto sp = std::make_shared<serverPeer>(s.get(), persistent);
        sp->Peer = g.p;
        peers.push_back({sp, std::move(g)});
        return sp;
    }
    // A server peer over an unconnected peer: outbound to addr, or inbound.
    serverPeerPtr detachedPeer(const std::string& addr, bool persistent = false,
                               uint32_t pver = 0) {
        auto cfg = peer::testing::testConfig(*s->chainParams);
        cfg.ProtocolVersion = pver;
        auto sp = std::make_shared<serverPeer>(s.get(), persistent);
        sp->Peer =
            addr.empty() ? peer::NewInboundPeer(cfg) : peer::NewOutboundPeer(cfg, addr).value();
        return sp;
    }

    TempDir dir;
    config opts;
    std::shared_ptr<logCapture> logs;
    serverLoggers saved;
    std::unique_ptr<server> s;
    std::vector<loopPeer> peers;
    bool handlerRunning = false;
};

}  // namespace vornd::server::testing
