/*
 * Checks admission, removal, bans, queries, whitelisting and direct-relay slots of the server's
 * peer handling. Some tests call the handlers directly with a peerState of their own, so maps and
 * counts can be read right after the call. Others start the handler with runPeerHandler and reach
 * it through channels or real loopback connections, where results arrive later and have to be
 * polled or awaited. Log lines are part of what is checked.
 */
#include <gtest/gtest.h>

#include "vornd/server/servertestutil_test.h"

namespace vornd::server::testing {
namespace {

// Sends one peer through handleAddPeerMsg per case, each with a new server and an empty state. The
// return value, the log line and the connection itself have to agree: a refused peer must end up
// disconnected.
TEST_F(ServerTest, AdmissionRefusalsAndTheirLogLines) {
    struct tc {
        const char* name;
        std::vector<std::string> blacklist, whitelist;
        // Runs after make() and before the peer arrives, so it can change both the server and the
        // state the peer will meet.
        std::function<void(server&, peerState&)> setup;
        bool inbound = true;
        bool persistent = false;
        bool admitted;
        // A fragment that the log has to contain; parts that vary from run to run, such as the
        // port, are left off.
        std::string line;
    };
    const auto none = [](server&, peerState&) {};
    const tc cases[] = {
        {"plain", {}, {}, none, true, false, true, "New peer 127.0.0.1:"},
        {"blacklisted agent",
         {"vornwire"},
         {},
         none,
         true,
         false,
         false,
         "user agent contains blacklisted user agent: /vornwire:0.5.0/"},
        {"whitelisted agent", {}, {"vornwire:0.5"}, none, true, false, true, "New peer"},
        {"agent not in whitelist",
         {},
         {"other"},
         none,
         true,
         false,
         false,
         "user agent: /vornwire:0.5.0/ not found in whitelist"},
        {"blacklist wins over whitelist",
         {"0.5.0"},
         {"vornwire"},
         none,
         true,
         false,
         false,
         "contains blacklisted user agent"},
        {"empty blacklist entry refuses all",
         {""},
         {},
         none,
         true,
         false,
         false,
         "contains blacklisted user agent"},
        {"shutting down",
         {},
         {},
         [](server& s, peerState&) { s.shutdown.store(1); },
         true,
         false,
         false,
         "ignored - server is shutting down"},
        {"banned ten seconds ago",
         {},
         {},
         [](server&, peerState& st) {
             // The ban has 23h59m50s left when it is set and slightly less when it is checked. The
             // expected text stops at "23h59m4", which matches 49 down to 40 seconds and so leaves
             // the test about ten seconds to get there.
             st.banned["127.0.0.1"] = std::chrono::system_clock::now() + 24h - 10s;
         },
         true,
         false,
         false,
         "Peer 127.0.0.1 is banned for another 23h59m4"},
        {"ban over",
         {},
         {},
         [](server&, peerState& st) {
             st.banned["127.0.0.1"] = std::chrono::system_clock::now() - 1s;
         },
         true,
         false,
         true,
         "Peer 127.0.0.1 is no longer banned"},
        {"per-IP limit",
         {},
         {},
         [](server&, peerState& st) { st.connectionCount["127.0.0.1"] = 5; },
         true,
         false,
         false,
         "Max peers per IP reached [5] - disconnecting peer 127.0.0.1:"},
        {"per-IP limit holds for persistent peers",
         {},
         {},
         [](server&, peerState& st) { st.connectionCount["127.0.0.1"] = 5; },
         false,
         true,
         false,
         "Max peers per IP reached [5]"},
        {"peer limit",
         {},
         {},
         [](server& s, peerState& st) {
             // Eight entries reach the limit of 8 without touching connectionCount, so the per-IP
             // check passes and the total decides. The keys run from -1 to -8 to keep clear of the
             // new peer's id.
             for (int i = 0; i < 8; i++)
                 st.inboundPeers[-1 - i] = std::make_shared<serverPeer>(&s, false);
         },
         true,
         false,
         false,
         "Max peers reached [8] - disconnecting peer 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopServer();
        // Each case gets its own capture, so a line logged by an earlier case cannot satisfy this
        // one.
        logs = std::make_shared<logCapture>();
        auto backend = vornlog::NewBackend(logs);
        serverLogs().srvr = backend->Logger("SRVR");
        serverLogs().srvr->SetLevel(vornlog::LevelDebug);
        opts.maxpeers = 8;
        opts.agentblacklist = c.blacklist;
        opts.agentwhitelist = c.whitelist;
        make();
        peerState st;
        c.setup(*s, st);
        auto sp = loopbackPeer(c.inbound, c.persistent);
        EXPECT_EQ(s->handleAddPeerMsg(st, sp), c.admitted);
        EXPECT_TRUE(logs->Contains(c.line)) << logs->Text();
        EXPECT_EQ(sp->Peer->Connected(), c.admitted);
        if (c.admitted) {
            // The admitted cases are all inbound and not persistent, so the peer belongs in
            // inboundPeers and the host's count goes from 0 to 1.
            EXPECT_EQ(st.inboundPeers.count(sp->Peer->ID()), 1u);
            EXPECT_EQ(st.CountIP("127.0.0.1"), 1);
            EXPECT_FALSE(st.banned.contains("127.0.0.1"));
            // Removal gives back what admission counted.
            s->handleDonePeerMsg(st, sp);
            EXPECT_EQ(st.Count(), 0);
            EXPECT_EQ(st.CountIP("127.0.0.1"), 0);
            EXPECT_TRUE(logs->Contains("Removed peer"));
        }
    }
}

// Admits a plain and a persistent outbound peer from the same loopback host. Both fall into one
// group, which gives a group count of 2 against a host count of 1, and removing them has to bring
// both numbers back to 0.
TEST_F(ServerTest, OutboundAndPersistentCounts) {
    make();
    peerState st;
    auto out = loopbackPeer(false);
    auto perm = loopbackPeer(false, true);
    ASSERT_TRUE(s->handleAddPeerMsg(st, out));
    ASSERT_TRUE(s->handleAddPeerMsg(st, perm));
    auto key = addrmgr::GroupKey(*out->Peer->NA());
    EXPECT_EQ(st.outboundGroups[key], 2);
    // Persistent peers never raise the host's count.
    EXPECT_EQ(st.CountIP("127.0.0.1"), 1);
    s->handleDonePeerMsg(st, out);
    s->handleDonePeerMsg(st, perm);
    EXPECT_EQ(st.outboundGroups[key], 0);
    EXPECT_EQ(st.CountIP("127.0.0.1"), 0);
    // A peer never admitted finds nothing to remove.
    auto late = loopbackPeer(true);
    // The lookup in handleDonePeerMsg fails for this peer, so the count stays at 0 and does not
    // fall to -1.
    s->handleDonePeerMsg(st, late);
    EXPECT_EQ(st.CountIP("127.0.0.1"), 0);
}

TEST_F(ServerTest, BansRecordTheHostForTheBanDuration) {
    opts.banduration = 2h;
    make();
    peerState st;
    auto sp = detachedPeer("10.1.2.3:8333");
    s->handleBanPeerMsg(st, sp);
    EXPECT_TRUE(logs->Contains("Banned peer 10.1.2.3 (outbound) for 2h0m0s")) << logs->Text();
    ASSERT_TRUE(st.banned.contains("10.1.2.3"));
    auto left = st.banned["10.1.2.3"] - std::chrono::system_clock::now();
    // Some time passes between the ban and this reading, so the rest is checked as a range: above
    // 1h59m and at most 2h.
    EXPECT_GT(left, 2h - 1min);
    EXPECT_LE(left, 2h);

    auto unsplit = detachedPeer("");
    // An address that does not split is logged and adds no entry, so the ban from above remains
    // the only one.
    s->handleBanPeerMsg(st, unsplit);
    EXPECT_TRUE(logs->Contains("can't split ban peer")) << logs->Text();
    EXPECT_EQ(st.banned.size(), 1u);
}

// Calls handleQuery directly on a state filled by hand. The steps build on each other: the
// disconnect empties outboundPeers, the removal empties persistentPeers, and the limit is reached
// only at the end.
TEST_F(ServerTest, QueriesAnswerWithTheirTexts) {
    opts.maxpeers = 4;
    make();
    // Stands in for address resolution, so no lookup leaves the test; "bad" is the one input that
    // fails.
    s->addrStringToNetAddr = [](std::string_view a) -> base::Result<connmgr::AddrPtr> {
        if (a == "bad") return std::unexpected(base::Errorf("no such host"));
        return std::make_shared<connmgr::SimpleAddr>("tcp", std::string(a));
    };
    peerState st;
    auto perm = detachedPeer("11.0.0.1:8333", true);
    auto outA = detachedPeer("10.0.0.2:8333");
    auto outB = detachedPeer("10.0.0.2:8333");
    auto in = detachedPeer("");
    // Unconnected peers have no id yet; the maps only need distinct keys.
    st.persistentPeers[1] = perm;
    st.outboundPeers[2] = outA;
    st.outboundPeers[3] = outB;
    const auto key = addrmgr::GroupKey(*outA->Peer->NA());
    // Set by hand to what admission would have counted for two outbound peers of one host, so that
    // the disconnect below has something to give back.
    st.outboundGroups[key] = 2;
    st.outboundGroups[addrmgr::GroupKey(*perm->Peer->NA())] += 1;
    st.connectionCount["10.0.0.2"] = 2;

    // handleQuery has already answered when it returns, so TryRecv is enough. The three outcomes
    // stay apart: an error gives its message, an empty Error gives "none", and a missing reply
    // gives "no answer".
    auto ask = [&](queryMsg q, const base::ChanPtr<base::Error>& reply) {
        s->handleQuery(st, q);
        auto r = reply->TryRecv();
        EXPECT_TRUE(r);
        return r ? (*r ? r->Message() : std::string("none")) : std::string("no answer");
    };
    auto connect = [&](std::string addr, bool permanent) {
        auto reply = base::MakeChan<base::Error>(1);
        return ask(connectNodeMsg{std::move(addr), permanent, reply}, reply);
    };
    auto byAddr = [](std::string addr) {
        return [addr](const serverPeer& sp) { return sp.Peer->Addr() == addr; };
    };
    auto remove = [&](std::string addr) {
        auto reply = base::MakeChan<base::Error>(1);
        return ask(removeNodeMsg{byAddr(std::move(addr)), reply}, reply);
    };
    auto disconnect = [&](std::string addr) {
        auto reply = base::MakeChan<base::Error>(1);
        return ask(disconnectNodeMsg{byAddr(std::move(addr)), reply}, reply);
    };

    EXPECT_EQ(connect("11.0.0.1:8333", true), "peer already connected");
    EXPECT_EQ(connect("11.0.0.1:8333", false), "peer exists as a permanent peer");
    // The resolver's own error reaches the asker unchanged.
    EXPECT_EQ(connect("bad", false), "no such host");
    EXPECT_EQ(connect("10.0.0.9:8333", false), "none");

    // Persistent peers are out of reach of a disconnect.
    EXPECT_EQ(disconnect("11.0.0.1:8333"), "peer not found");
    // Both outbound peers of one address go.
    EXPECT_EQ(disconnect("10.0.0.2:8333"), "none");
    EXPECT_TRUE(st.outboundPeers.empty());
    // Each of the two peers lowers the counts once, from 2 to 0; ending just the first would leave
    // 1.
    EXPECT_EQ(st.outboundGroups[key], 0);
    EXPECT_EQ(st.CountIP("10.0.0.2"), 0);

    auto groups = [&](std::string k) {
        auto reply = base::MakeChan<int>(1);
        queryMsg q = getOutboundGroup{std::move(k), reply};
        s->handleQuery(st, q);
        // -1 marks a missing reply, which 0 could not, since 0 is the valid answer for an unknown
        // group.
        return reply->TryRecv().value_or(-1);
    };
    EXPECT_EQ(groups("no such group"), 0);

    auto added = base::MakeChan<std::vector<serverPeerPtr>>(1);
    queryMsg q = getAddedNodesMsg{added};
    s->handleQuery(st, q);
    EXPECT_EQ(added->TryRecv().value_or(std::vector<serverPeerPtr>{}).size(), 1u);

    EXPECT_EQ(remove("10.0.0.7:8333"), "peer not found");
    EXPECT_EQ(remove("11.0.0.1:8333"), "none");
    // This flag is what later makes handleDonePeerMsg drop the connection request instead of
    // leaving it to be redialled.
    EXPECT_TRUE(perm->removed.load());
    EXPECT_TRUE(st.persistentPeers.empty());

    // At the peer limit nothing else is asked.
    for (int i = 0; i < 4; i++) st.inboundPeers[-1 - i] = in;
    // One record under four keys counts as four, which meets the limit of 4 set at the top.
    EXPECT_EQ(connect("11.0.0.1:8333", true), "max peers reached");
}

TEST_F(ServerTest, IsWhitelisted) {
    make();
    EXPECT_FALSE(s->isWhitelisted("10.1.2.3:8333"));
    // With no whitelists the address is not even parsed, so the log has to stay empty.
    EXPECT_EQ(logs->Text(), "");

    opts.whitelist = {"10.0.0.0/8"};
    opts.whitelists = {*vornd::config::internal::parseWhitelist("10.0.0.0/8"),
                       *vornd::config::internal::parseWhitelist("2001:db8::/32")};
    make();
    struct tc {
        const char* addr;
        bool want;
        const char* line;
    };
    for (auto c : {tc{"10.1.2.3:8333", true, ""}, tc{"[::ffff:10.1.2.3]:8333", true, ""},
                   tc{"11.1.2.3:8333", false, ""}, tc{"[2001:db8::1]:8333", true, ""},
                   tc{"10.1.2.3", false, "Unable to SplitHostPort on '10.1.2.3'"},
                   tc{"host:8333", false, "Unable to parse IP 'host:8333'"}}) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(s->isWhitelisted(c.addr), c.want);
        // An empty line means that the log is not looked at, not that it has to be empty.
        if (*c.line) {
            EXPECT_TRUE(logs->Contains(c.line)) << logs->Text();
        }
    }
}

// The whole road of an inbound connection: accepted, handshaken, admitted by the
// running peer handler, counted, given a direct-relay slot, and removed when it ends.
TEST_F(ServerTest, InboundPeersThroughThePeerHandler) {
    // The same limit bounds pending handshakes and admitted peers, so three dials fill it and the
    // fourth is turned away.
    opts.maxpeers = 3;
    make();
    runPeerHandler();
    auto l = base::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    // Makes a real TCP pair: the accepted end goes to the server, and the dialling end becomes the
    // remote that the test speaks through.
    auto dial = [&] {
        auto d = base::Dial("tcp4", (*l)->Addr().String(), 5s);
        EXPECT_TRUE(d);
        auto a = (*l)->Accept();
        EXPECT_TRUE(a);
        s->inboundPeerConnected(*a);
        return std::make_unique<peer::testing::remote>(*d, s->chainParams->Net);
    };

    // Handshakes pending up to the limit hold their connections; the next is closed.
    std::vector<std::unique_ptr<peer::testing::remote>> remotes;
    for (int i = 0; i < 3; i++) remotes.push_back(dial());
    auto flood = dial();
    EXPECT_TRUE(flood->WaitClosed(5s));
    EXPECT_TRUE(logs->Contains("too many pending handshakes"));

    // Two finish their handshake (one with compact blocks) and are admitted.
    remotes[0]->HandshakeWithInbound();
    remotes[1]->pver = 70013;
    // This handshake is sent by hand, message by message, so that the version number 70013 is the
    // one the server sees.
    remotes[1]->Send(*remotes[1]->Version(70013));
    ASSERT_TRUE(remotes[1]->Expect<wire::MsgVerAck>());
    remotes[1]->Send(wire::MsgVerAck());
    auto cmpct = remotes[0]->Expect<wire::MsgSendCmpct>();
    ASSERT_TRUE(cmpct) << logs->Text();
    EXPECT_TRUE(cmpct->Announce);
    // Admission happens on other tasks after the handshake, so the count is polled, for five
    // seconds at most.
    auto until = base::Clock::now() + 5s;
    while (s->ConnectedCount() != 2 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s->ConnectedCount(), 2);

    // One leaves; the handler sees its done message.
    remotes[1]->conn->Close();
    until = base::Clock::now() + 5s;
    while (s->ConnectedCount() != 1 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s->ConnectedCount(), 1);
    EXPECT_TRUE(logs->WaitFor("Removed peer"));

    ASSERT_FALSE(s->Stop());
    s->WaitForShutdown();
    handlerRunning = false;
    // The handler logs its last line after releasing the wait group.
    EXPECT_TRUE(logs->WaitFor("Peer handler complete"));
    // Every peer is ended at shut-down, the one still in its handshake included.
    EXPECT_TRUE(remotes[0]->WaitClosed(5s));
    // This remote never finished its handshake, so it is missing from the handler's maps and is
    // reached through the live-peer registry.
    EXPECT_TRUE(remotes[2]->WaitClosed(5s));
    // Queries after the handler ended do not wait.
    EXPECT_EQ(s->ConnectedCount(), 0);
}

// Three slots are granted and the fourth request is refused; once a holder is reported done, its
// slot goes to the next that asks.
TEST_F(ServerTest, DirectRelaySlots) {
    make();
    runPeerHandler();
    auto ask = [&](const serverPeerPtr& sp) {
        // Room for one value lets the handler's TrySend deliver even if this side is not receiving
        // yet.
        auto reply = base::MakeChan<bool>(1);
        s->maybeAddDirectRelayPeer->Send(maybeAddDirectRelayPeerMsg{reply, sp});
        return reply->Recv().value_or(false);
    };
    std::vector<serverPeerPtr> sps;
    for (int i = 0; i < 5; i++) sps.push_back(loopbackPeer(false));
    EXPECT_TRUE(ask(sps[0]));
    EXPECT_TRUE(ask(sps[1]));
    EXPECT_TRUE(ask(sps[2]));
    EXPECT_FALSE(ask(sps[3]));
    // This peer was never admitted, so handleDonePeerMsg finds it in none of the peer lists, yet
    // its direct-relay slot still has to be freed.
    s->donePeers->Send(sps[0]);
    // Taken by the handler, which finishes it before it takes the next request.
    while (s->donePeers->Len() != 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ask(sps[4]));
}

}  // namespace
}  // namespace vornd::server::testing
