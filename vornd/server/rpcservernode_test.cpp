/*
 * Sends JSON-RPC node commands to an RPC server that sits on a real server record with its peer
 * handler running, and compares the replies as raw JSON text. Each test calls startRPC first,
 * which builds the chain, the record and the RPC server; call then passes one command through.
 * Peers join over loopback through admitted, which needs the running handler. The sync manager and
 * the pool are fakes, so the replies depend on the peer handler, the test chain and the options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blockchain/enginetest_test.h"
#include "vornd/rpc/rpcservertestutil_test.h"
#include "vornd/server/serveradapters.h"
#include "vornd/server/servertestutil_test.h"

namespace vornd::server {

using vornd::config::config;
using vornd::rpc::callServer;
using vornd::rpc::err;
using vornd::rpc::fakePool;
using vornd::rpc::fakeSyncMgr;
using vornd::rpc::newRPCServer;
using vornd::rpc::rpcServer;
using vornd::rpc::rpcserverConfig;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The node commands against the real peer handler, its queries and loopback peers.
class RPCPeerCommands : public testing::ServerTest {
  protected:
    void startRPC() {
        ASSERT_FALSE(tc.open());
        // These three blocks are the "blocks":3 that getinfo is expected to report.
        tc.extend(3);
        make(chaincfg::RegressionNetParams());
        // Peer queries wait until the handler takes them or quit is closed, so it must be running
        // before the first command.
        runPeerHandler();
        vornd::config::cfg = std::make_shared<config>(opts);
        rpcserverConfig rc;
        rc.ChainParams = s->chainParams;
        rc.Chain = tc.chain.get();
        rc.TimeSource = tc.chain->timeSource;
        rc.ConnMgr = std::make_shared<rpcConnManager>(s.get());
        rc.SyncMgr = std::make_shared<fakeSyncMgr>();
        rc.AddrMgr = s->addrManager.get();
        rc.TxMemPool = &pool;
        srv = std::move(*newRPCServer(std::move(rc)));
    }
    void TearDown() override {
        // The RPC server holds raw pointers to the chain, the pool and the address manager, so it
        // goes before any of them is torn down.
        srv.reset();
        ServerTest::TearDown();
        tc.close();
        vornd::config::cfg.reset();
    }
    std::string call(std::string_view m, std::string_view p = "[]") {
        return callServer(*srv, m, p);
    }
    // A peer the handler has admitted.
    serverPeerPtr admitted(bool inbound, bool persistent) {
        auto sp = loopbackPeer(inbound, persistent);
        // Read before AddPeer, since the handler admits on its own task and could otherwise raise
        // the count before the baseline is taken.
        const int32_t before = s->ConnectedCount();
        s->AddPeer(sp);
        auto until = base::Clock::now() + 5s;
        while (s->ConnectedCount() == before && base::Clock::now() < until)
            std::this_thread::sleep_for(2ms);
        // The wait above also ends after 5 seconds without an admission; this turns that case into
        // a failure.
        EXPECT_EQ(s->ConnectedCount(), before + 1);
        return sp;
    }

    blockchain::enginetest::testChain tc;
    fakePool pool;
    std::unique_ptr<rpcServer> srv;
};

TEST_F(RPCPeerCommands, PeersThroughTheHandler) {
    startRPC();
    EXPECT_EQ(call("getpeerinfo"), "[]");
    EXPECT_EQ(call("getconnectioncount"), "0");
    EXPECT_EQ(call("getaddednodeinfo", "[false]"), "[]");
    // Asking for one unknown node is an error, while the unfiltered list above is simply empty.
    EXPECT_EQ(call("getaddednodeinfo", R"([true,"1.2.3.4:5"])"),
              err(-24, "Node has not been added"));

    // One temporary inbound peer and one permanent outbound peer: both count as connections, but
    // only the permanent one is listed as an added node.
    auto in = admitted(true, false);
    auto perm = admitted(false, true);
    const int32_t inID = in->Peer->ID();
    std::string info = call("getpeerinfo");
    // Doubled braces are fmt's escape for a literal one: ID 7 gives {"id":7,"addr":" as the text
    // to find.
    EXPECT_THAT(info, HasSubstr(fmt::format(R"({{"id":{},"addr":")", inID)));
    EXPECT_THAT(info, HasSubstr(R"("inbound":true,)"));
    EXPECT_THAT(info, Not(HasSubstr("pingwait")));
    EXPECT_EQ(call("getconnectioncount"), "2");
    EXPECT_EQ(call("getaddednodeinfo", "[false]"), "[\"" + perm->Peer->Addr() + "\"]");

    // Each of these must be refused and leave both peers connected, as the steps after the table
    // still use them. 99999999999 is above 2147483647, the largest int32_t, so it cannot be a node
    // ID.
    struct {
        std::string params;
        std::string reply;
    } cases[] = {
        {R"(["disconnect","99999999999"])", err(-8, "invalid address or node ID")},
        {R"(["disconnect","nohost"])", err(-8, "invalid address or node ID")},
        {R"(["bogus","1"])", err(-8, "invalid subcommand for node")},
        {R"(["connect","1.2.3.4","sometimes"])", err(-8, "invalid subcommand for node connect")},
        {fmt::format(R"(["remove","{}"])", inID),
         err(-1, "can't remove a temporary peer, use disconnect")},
        {fmt::format(R"(["disconnect","{}"])", perm->Peer->ID()),
         err(-1, "can't disconnect a permanent peer, use remove")},
        {R"(["remove","10.9.9.9"])", err(-8, "peer not found")},
        {fmt::format(R"(["connect","{}","perm"])", perm->Peer->Addr()),
         err(-8, "peer already connected")},
    };
    for (const auto& c : cases) EXPECT_EQ(call("node", c.params), c.reply) << c.params;
    EXPECT_EQ(call("addnode", fmt::format(R"(["{}","add"])", perm->Peer->Addr())),
              err(-8, "peer already connected"));
    EXPECT_EQ(call("addnode", R"(["1.2.3.4","sometimes"])"),
              err(-8, "invalid subcommand for addnode"));

    EXPECT_EQ(call("node", fmt::format(R"(["disconnect","{}"])", inID)), "null");
    // The connection may end after the reply has arrived, so the test polls for up to 5 seconds.
    auto until = base::Clock::now() + 5s;
    while (in->Peer->Connected() && base::Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(in->Peer->Connected());
    // Names the peer by address, where the disconnect above used the ID; the table showed that a
    // permanent peer accepts only remove.
    EXPECT_EQ(call("node", fmt::format(R"(["remove","{}"])", perm->Peer->Addr())), "null");
}

TEST_F(RPCPeerCommands, NetworkSummaries) {
    startRPC();
    std::string net = call("getnetworkinfo");
    // The expected text agrees with userAgentName, userAgentVersion and maxProtocolVersion; a
    // change to those has to be carried over here.
    EXPECT_THAT(
        net,
        StartsWith(R"({"version":200000,"subversion":"/vornd:0.20.0/","protocolversion":70016,)"));
    // Synced (the fake sync manager is current): no offset.
    EXPECT_THAT(net, HasSubstr(R"("timeoffset":0,"connections":0,"networkactive":true,)"));
    EXPECT_THAT(net, HasSubstr(R"({"name":"ipv4","limited":false,"reachable":false,)"));
    EXPECT_THAT(net, HasSubstr(R"({"name":"ipv6","limited":false,"reachable":false,)"));
    EXPECT_THAT(net, HasSubstr(R"("localaddresses":null,"warnings":""})"));
    std::string info = call("getinfo");
    EXPECT_THAT(info, StartsWith(R"({"version":200000,"protocolversion":70016,"blocks":3,)"));
    // The network is reported as an unsigned decimal number, without quotes.
    EXPECT_EQ(call("getcurrentnet"), std::to_string(uint32_t(s->chainParams->Net)));
    EXPECT_THAT(call("getnettotals"), StartsWith(R"({"totalbytesrecv":0,"totalbytessent":0,)"));
}

TEST_F(RPCPeerCommands, DebugLevel) {
    startRPC();
    // The list is compared whole and in order, so a new subsystem has to be added here at its
    // sorted place.
    EXPECT_EQ(
        call("debuglevel", R"(["show"])"),
        R"("Supported subsystems [ADXR AMGR BCDB CHAN CMGR DISC GRPC INDX MINR PEER RPCS SCRP SRVR SYNC TXMP VORND]")");
    EXPECT_EQ(call("debuglevel", R"(["verbose"])"),
              err(-32602, "The specified debug level [verbose] is invalid"));
    EXPECT_EQ(call("debuglevel", R"(["info"])"), R"("Done.")");
}

}  // namespace
}  // namespace vornd::server
