/*
 * Runs real peers over loopback connections, mostly against a scripted remote, and checks the
 * messages on the wire, the peer's reported state and the log. makeRig gives a peer whose
 * handshake is still to be played by the test; connectedRig is used where the handshake should
 * already be over. The peers work in tasks of their own, so tests keep in step by reading from the
 * remote, receiving on channels that listeners feed, or polling with a deadline. Rigs end with
 * shutDown, and several tests then wait for the thread count to fall back to baseline.
 */
#include "peer/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>

#include "peer/testutil_test.h"

namespace peer {
namespace {

using namespace peer::testing;
using namespace std::chrono_literals;

// One row of Handshake.Table. setup adjusts the config, script plays the remote, and wantErr then
// picks which half of the checks runs. The rows are positional, so a successful row that wants
// another version has to spell out -1 and an empty command to reach wantPver.
struct handshakeCase {
    const char* name;
    bool inbound;  // our peer's direction: an inbound peer waits for the remote's version
    // Null when testConfig() serves as it is. It runs before the peer is built, so it may also
    // change the default limits.
    std::function<void(Config&)> setup;
    // The remote's side; `ours` is our peer's version message when it came first.
    std::function<void(remote&)> script;
    std::string wantErr;  // empty: the handshake completes
    // With -1 no reject is looked for; the remote only has to see the connection close.
    int rejectCode = -1;  // the reject the remote must get, with wantErr as reason
    std::string rejectCmd = "";
    // The negotiated version, looked at only when wantErr is empty.
    uint32_t wantPver = wire::ProtocolVersion;
};

// Plays the remote's full handshake with an inbound peer, which answers a version with its own
// version and then a verack. pver is signed so that a negative version can be put on the wire. A
// failed ASSERT leaves only this function; the caller's own checks still run.
void remoteVersionFirst(remote& r, int32_t pver) {
    r.Send(*r.Version(pver));
    ASSERT_TRUE(r.Expect<wire::MsgVersion>());
    ASSERT_TRUE(r.Expect<wire::MsgVerAck>());
    r.Send(wire::MsgVerAck());
}

// Reads our version, answers with `then` after the remote's version.
std::function<void(remote&)> answerOutbound(std::function<void(remote&)> then) {
    // then is captured by value because the returned function sits in a table and runs long after
    // this call has ended.
    return [then](remote& r) {
        ASSERT_TRUE(r.Expect<wire::MsgVersion>());
        r.Send(*r.Version());
        then(r);
    };
}

class Handshake : public PeerTest {};

// Each row gets a fresh peer and remote. The row's script runs to its end on the test's thread
// before the outcome is checked, and the thread count is checked inside the loop so that a task
// left behind is blamed on the row that left it.
TEST_F(Handshake, Table) {
    const handshakeCase cases[] = {
        {"first message not a version", true, nullptr, [](remote& r) { r.Send(wire::MsgVerAck()); },
         "a version message must precede all others", wire::RejectMalformed, "version"},
        {"our own nonce comes back", false, nullptr,
         [](remote& r) {
             auto v = r.Expect<wire::MsgVersion>();
             ASSERT_TRUE(v);
             // Echoing the nonce that our peer has just sent makes this version look like the
             // peer's own.
             r.Send(*r.Version(wire::ProtocolVersion, v->Nonce));
         },
         "disconnecting peer connected to self"},
        {"our own nonce, self connection allowed", false,
         [](Config& c) { c.TstAllowSelfConnection = true; },
         [](remote& r) {
             auto v = r.Expect<wire::MsgVersion>();
             ASSERT_TRUE(v);
             r.Send(*r.Version(wire::ProtocolVersion, v->Nonce));
             r.Send(wire::MsgVerAck());
             // The peer's verack shows that it accepted a version carrying its own nonce.
             ASSERT_TRUE(r.Expect<wire::MsgVerAck>());
         },
         ""},
        {"version 208 refused", true, nullptr, [](remote& r) { r.Send(*r.Version(208)); },
         "protocol version must be 209 or greater", wire::RejectObsolete, "version"},
        {"version 209 passes", true, nullptr, [](remote& r) { remoteVersionFirst(r, 209); }, "", -1,
         "", 209},
        {"version 70012 is negotiated", true, nullptr,
         [](remote& r) { remoteVersionFirst(r, 70012); }, "", -1, "", 70012},
        {"a higher version leaves ours", true, nullptr,
         [](remote& r) { remoteVersionFirst(r, 80000); }, "", -1, "", 70016},
        {"a negative version reads as huge", true, nullptr,
         [](remote& r) { remoteVersionFirst(r, -1); }, "", -1, "", 70016},
        {"one sendaddrv2 is skipped", false, nullptr, answerOutbound([](remote& r) {
             // The outbound peer is waiting for a verack here. It passes over one sendaddrv2 in
             // that place, so the verack behind it still completes the handshake.
             r.Send(wire::MsgSendAddrV2());
             r.Send(wire::MsgVerAck());
             ASSERT_TRUE(r.Expect<wire::MsgVerAck>());
         }),
         ""},
        {"two sendaddrv2 are refused", false, nullptr, answerOutbound([](remote& r) {
             r.Send(wire::MsgSendAddrV2());
             // The allowance covers one message. The second is judged as if it stood in the
             // verack's place, which is why the expected reject names verack.
             r.Send(wire::MsgSendAddrV2());
         }),
         "a verack message must follow version", wire::RejectMalformed, "verack"},
        {"silence times out", true,
         [](Config&) { internal::DefaultLimits().negotiateTimeout = 300ms; }, [](remote&) {},
         "protocol negotiation timeout"},
        {"OnVersion refuses", true,
         [](Config& c) {
             // A reject returned from OnVersion refuses the remote: it is sent as it stands, and
             // its reason becomes the error in the log.
             c.Listeners.OnVersion = [](Peer&, std::shared_ptr<wire::MsgVersion>) {
                 return wire::NewMsgReject("version", wire::RejectNonstandard, "not wanted");
             };
         },
         [](remote& r) { r.Send(*r.Version()); }, "not wanted", wire::RejectNonstandard, "version"},
        {"NewestBlock fails: no version is sent", false,
         [](Config& c) {
             // The newest block supplies the height in our version message, so when it can't be
             // had nothing is written and the remote reads only the end of the connection.
             c.NewestBlock = []() -> base::Result<std::pair<chainhash::Hash, int32_t>> {
                 return base::Fail(base::New("no chain"));
             };
         },
         [](remote& r) { EXPECT_FALSE(r.Read()); }, "no chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This limit is shared by the process and the silence row cuts it to 300ms. It is put back
        // before setup runs, so that row's value holds for its own peer and not for the rows after
        // it.
        internal::DefaultLimits().negotiateTimeout = 5s;
        Config cfg = testConfig();
        if (c.setup) c.setup(cfg);
        rig g = makeRig(cfg, c.inbound);
        c.script(*g.r);
        if (c.wantErr.empty()) {
            // The script can return as soon as the remote has written its verack, while the peer
            // still has to read it in its own task. Hence a poll with a deadline instead of a
            // single look.
            auto until = base::Clock::now() + 5s;
            while (!g.p->VerAckReceived() && base::Clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(g.p->VerAckReceived());
            EXPECT_TRUE(g.p->Connected());
            // The lower version wins: 70012 against our 70016 gives 70012, and 80000 gives 70016.
            // A remote's -1 is taken as unsigned, 4294967295, so it leaves 70016 as well.
            EXPECT_EQ(g.p->ProtocolVersion(), c.wantPver);
        } else {
            if (c.rejectCode >= 0) {
                // The reject comes ahead of the close, and its reason is the same text that ends
                // the log line below.
                auto rej = g.r->Expect<wire::MsgReject>();
                ASSERT_TRUE(rej);
                EXPECT_EQ(rej->Code, c.rejectCode);
                EXPECT_EQ(rej->Cmd, c.rejectCmd);
                EXPECT_EQ(rej->Reason, c.wantErr);
            }
            EXPECT_TRUE(g.r->WaitClosed());
            EXPECT_TRUE(logs->WaitFor(fmt::format("Cannot start peer {}: {}", *g.p, c.wantErr)));
            EXPECT_FALSE(g.p->Connected());
        }
        shutDown(g.p);
        // Tasks may take a moment to end after the shutdown, so the count is waited for, not read
        // once.
        EXPECT_LE(waitThreads(baseline), baseline);
    }
}

// The offset is the remote clock minus ours, held at the ends of the range however
// far off the remote claims to be.
TEST_F(Handshake, TimeOffsetOfExtremeClocks) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Only kMin needs holding: now is positive, so kMin - now would pass the lower end, while kMax
    // - now still fits. Stamp 0 gives a plain negative offset. 9'223'372'037 seconds is a time
    // that no longer fits in 64 signed bits once counted in nanoseconds, so the offset has to be
    // worked out in seconds.
    const struct {
        int64_t stamp;
        bool saturated;  // the offset is kMin: now subtracted from it would wrap
    } cases[] = {{0, false}, {kMin, true}, {kMax, false}, {9'223'372'037, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        rig g = makeRig(testConfig(), true);
        auto v = g.r->Version();
        v->Timestamp = wire::Timestamp(std::chrono::seconds(c.stamp));
        g.r->Send(*v);
        ASSERT_TRUE(g.r->Expect<wire::MsgVersion>());
        ASSERT_TRUE(g.r->Expect<wire::MsgVerAck>());
        g.r->Send(wire::MsgVerAck());
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (c.saturated) {
            EXPECT_EQ(g.p->TimeOffset(), kMin);
        } else {
            // The peer read its clock during the handshake, a little before now was taken here;
            // the 3 seconds cover that gap.
            EXPECT_LE(std::abs(g.p->TimeOffset() - (c.stamp - now)), 3);
        }
        EXPECT_EQ(g.p->StatsSnapshot().TimeOffset, g.p->TimeOffset());
        // The sign stays the remote's.
        EXPECT_EQ(g.p->TimeOffset() > 0, c.stamp > now);
        shutDown(g.p);
    }
}

// The first pass shows the self-connection check refusing the pair. The second turns the check off
// on both ends and uses the same set-up for a complete handshake and a ping.
TEST_F(Handshake, TwoPeersOnLoopback) {
    // Both ends in one process share the sent nonces: each sees the other's as its own.
    for (bool allowSelf : {false, true}) {
        SCOPED_TRACE(allowSelf);
        // Counted in a peer's task and read here, so it is atomic. It is declared before the peers
        // because the listener holds a reference to it.
        std::atomic<int> pongs{0};
        Config oc = testConfig();
        oc.TstAllowSelfConnection = allowSelf;
        oc.Listeners.OnPong = [&](Peer&, std::shared_ptr<wire::MsgPong>) { pongs++; };
        Config ic = testConfig();
        ic.TstAllowSelfConnection = allowSelf;
        // A lower limit on one end makes negotiation visible: both ends must settle on 70015,
        // while the inbound peer's stats keep the 70016 that the other end announced.
        ic.ProtocolVersion = 70015;
        auto [d, a] = connPair();
        auto in = NewInboundPeer(ic);
        // The accepting end's local address is the one that was dialled, so it is the outbound
        // peer's target.
        auto out = NewOutboundPeer(oc, a->LocalAddr().String()).value();
        in->AssociateConnection(a);
        out->AssociateConnection(d);
        if (!allowSelf) {
            // Only the inbound end's line is awaited. It reads the first version message and finds
            // the shared nonce there; how the outbound end then fails is left open.
            EXPECT_TRUE(logs->WaitFor(
                fmt::format("Cannot start peer {}: disconnecting peer connected to self", *in)));
        } else {
            auto until = base::Clock::now() + 5s;
            while (!(in->VerAckReceived() && out->VerAckReceived()) && base::Clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(in->VerAckReceived() && out->VerAckReceived());
            EXPECT_EQ(in->ProtocolVersion(), 70015u);
            EXPECT_EQ(out->ProtocolVersion(), 70015u);
            EXPECT_EQ(in->StatsSnapshot().Version, 70016u);  // what the remote advertised
            EXPECT_EQ(out->UserAgent(), "peertest:1.0.0/");
            EXPECT_NE(in->ID(), out->ID());
            // A ping comes back as a pong and is timed.
            out->QueueMessage(std::shared_ptr<wire::MsgPing>(wire::NewMsgPing(99)), nullptr);
            // This reuses the handshake's deadline, so handshake and ping together have 5 seconds.
            while (pongs.load() == 0 && base::Clock::now() < until)
                std::this_thread::sleep_for(1ms);
            EXPECT_EQ(pongs.load(), 1);
            // Reading these as soon as the count has moved relies on the peer clearing the nonce
            // and storing the time before it calls OnPong.
            EXPECT_EQ(out->LastPingNonce(), 0u);
            EXPECT_GT(out->LastPingTime().time_since_epoch().count(), 0);
        }
        shutDown(in);
        shutDown(out);
        EXPECT_LE(waitThreads(baseline), baseline);
    }
}

// An ID is given out when the remote's version arrives, not when the peer is built. b is built
// second but shakes hands first, so it gets the lower number.
TEST_F(Handshake, IdsFollowArrivalOrder) {
    rig a = makeRig(testConfig(), true);
    rig b = makeRig(testConfig(), false);
    EXPECT_EQ(a.p->ID(), 0);  // no version yet
    EXPECT_EQ(b.p->ID(), 0);
    b.r->HandshakeWithOutbound();
    a.r->HandshakeWithInbound();
    int32_t first = b.p->ID();
    // Other tests in the process may have used up numbers already, so only the step from one peer
    // to the next is fixed.
    EXPECT_GE(first, 1);
    EXPECT_EQ(a.p->ID(), first + 1);
    shutDown(a.p);
    shutDown(b.p);
}

// Covers the parts of our version message that depend on the config: the user agent with its
// comments, and the remote's address as we state it.
TEST_F(Handshake, OurVersionMessage) {
    struct {
        const char* name;
        std::string proxy;
        std::vector<std::string> comments;
        bool replaced;
        std::string agent;
    } cases[] = {
        {"no proxy", "", {}, false, "peertest:1.0.0/"},
        {"the proxy is the peer's host",
         "127.0.0.1:9050",
         {"c1", "c2"},
         true,
         "peertest:1.0.0(c1; c2)/"},
        {"a proxy setting without a port", "proxyhost", {}, true, "peertest:1.0.0/"},
        {"another proxy host", "10.0.0.1:9050", {}, false, "peertest:1.0.0/"},
        {"a user agent over 256 bytes", "", {std::string(300, 'x')}, false, "/vornwire:0.5.0/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = testConfig();
        cfg.Proxy = c.proxy;
        cfg.UserAgentComments = c.comments;
        cfg.NewestBlock = []() -> base::Result<std::pair<chainhash::Hash, int32_t>> {
            return std::pair<chainhash::Hash, int32_t>{{}, 1234};
        };
        // An outbound peer sends its version unprompted, so the remote only has to read. It never
        // answers, and shutDown ends the peer in the middle of the handshake.
        rig g = makeRig(cfg, false);
        auto v = g.r->Expect<wire::MsgVersion>();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->UserAgent, c.agent);
        EXPECT_EQ(v->LastBlock, 1234);
        EXPECT_EQ(v->Services, wire::SFNodeNetwork);
        EXPECT_EQ(v->ProtocolVersion, 70016);
        // Read as a signed number the nonce must not be negative, so its top bit has to be clear.
        EXPECT_GE(static_cast<int64_t>(v->Nonce), 0);
        EXPECT_EQ(base::IPString(v->AddrYou.IP), c.replaced ? "0.0.0.0" : "127.0.0.1");
        EXPECT_EQ(v->AddrYou.Port, c.replaced ? 0 : g.p->NA()->Port);
        EXPECT_EQ(base::IPString(v->AddrMe.IP), "::");  // no IP of our own configured
        shutDown(g.p);
    }
}

TEST_F(Handshake, InboundAddressThroughTheProxy) {
    struct {
        std::optional<base::ProxiedAddr> proxied;
        std::string addr, ip;
        uint16_t port;
    } cases[] = {
        {base::ProxiedAddr{"192.0.2.5", 8333}, "192.0.2.5:8333", "192.0.2.5", 8333},
        {base::ProxiedAddr{"abcdefgh.onion", 18333}, "abcdefgh.onion:18333", "0.0.0.0", 18333},
        {std::nullopt, "", "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        auto [d, a] = connPair();
        // This has to come before AssociateConnection, which is where the peer takes over its
        // address.
        if (c.proxied) a->SetProxied(*c.proxied);
        Config cfg = testConfig();
        cfg.Services = wire::SFNodeBloom;
        auto p = NewInboundPeer(cfg);
        EXPECT_FALSE(p->LocalAddr());
        p->AssociateConnection(a);
        // Without a proxied address the remote port is picked by the system, so the expected text
        // and port come from the connection and the row's empty values go unused.
        EXPECT_EQ(p->Addr(), c.proxied ? c.addr : a->RemoteAddr().String());
        EXPECT_EQ(base::IPString(p->NA()->IP), c.ip);
        EXPECT_EQ(p->NA()->Port, c.proxied ? c.port : a->RemoteAddr().Port);
        EXPECT_EQ(p->NA()->Services, wire::SFNodeBloom);  // our own, before the version
        EXPECT_EQ(p->LocalAddr()->String(), a->LocalAddr().String());
        EXPECT_EQ(p->String(), p->Addr() + " (inbound)");
        shutDown(p);
    }
}

// No connection is made here: these are the results of parsing the address and, where one is
// configured, of the lookup function, followed by the life of a peer that never connects.
TEST_F(Handshake, OutboundConstruction) {
    EXPECT_EQ(NewOutboundPeer(testConfig(), "10.0.0.1").error().Message(),
              "address 10.0.0.1: missing port in address");
    // Ports are 16 bits wide, so 65535 is the highest and 65536 is the first to be refused.
    EXPECT_EQ(NewOutboundPeer(testConfig(), "10.0.0.1:65536").error().Message(),
              "invalid port \"65536\"");
    auto named = NewOutboundPeer(testConfig(), "seed.example:8333").value();
    // Without HostToNetAddress a name is not looked up: the address stays empty and only the port
    // is filled in.
    EXPECT_TRUE(named->NA()->IP.empty());
    EXPECT_EQ(named->NA()->Port, 8333);
    EXPECT_EQ(named->String(), "seed.example:8333 (outbound)");

    Config cfg = testConfig();
    // Given a lookup function, the constructor uses its address as the peer's own and hands its
    // error back unchanged.
    cfg.HostToNetAddress = [](std::string_view host, uint16_t port,
                              wire::ServiceFlag) -> base::Result<NetAddressPtr> {
        if (host == "bad") return base::Fail(base::New("lookup failed"));
        return std::make_shared<const wire::NetAddress>(
            wire::NewNetAddressIPPort(*base::ParseIP("192.0.2.9"), port, wire::SFNodeCF));
    };
    EXPECT_EQ(NewOutboundPeer(cfg, "bad:1").error().Message(), "lookup failed");
    auto p = NewOutboundPeer(cfg, "good:2").value();
    EXPECT_EQ(base::IPString(p->NA()->IP), "192.0.2.9");

    // Before any version: our own settings, nothing learnt.
    EXPECT_EQ(p->ID(), 0);
    EXPECT_EQ(p->Services(), wire::SFNodeNetwork);
    EXPECT_EQ(p->ProtocolVersion(), MaxProtocolVersion);
    EXPECT_EQ(p->UserAgent(), "");
    EXPECT_EQ(p->LastBlock(), 0);
    EXPECT_EQ(p->StartingHeight(), 0);
    EXPECT_FALSE(p->Connected());
    EXPECT_FALSE(p->LocalAddr());

    // Never connected: queueing returns at once and the done signal comes from
    // another task, so even a rendezvous channel does not block.
    auto done = base::MakeChan<std::monostate>(0);
    p->QueueMessage(std::make_shared<wire::MsgVerAck>(), done);
    EXPECT_TRUE(done->Recv());
    // The second call must have no further effect, which the single log line below confirms, and
    // the wait must return although no connection ever existed.
    p->Disconnect();
    p->Disconnect();
    p->WaitForDisconnect();
    EXPECT_EQ(logs->Count("Disconnecting good:2 (outbound)"), 1u);
}

class Messages : public PeerTest {};

TEST_F(Messages, AfterTheHandshake) {
    // What the remote sends after the handshake, and what must follow.
    struct {
        const char* name;
        std::function<void(remote&)> send;
        int rejectCode;  // -1: none before the close
        std::string rejectReason;
        bool staysUp;
        const chaincfg::Params* params = &chaincfg::TestNet3Params();
        std::string logged = "";
    } cases[] = {
        {"duplicate version", [](remote& r) { r.Send(*r.Version()); }, wire::RejectDuplicate,
         "duplicate version message", false},
        {"duplicate verack", [](remote& r) { r.Send(wire::MsgVerAck()); }, wire::RejectDuplicate,
         "duplicate verack message", false},
        {"second xversion",
         [](remote& r) {
             r.Send(wire::MsgXVersion());
             r.Send(wire::MsgXVersion());
         },
         -1, "", false, &chaincfg::TestNet3Params(), "Already received 'xversion' from peer"},
        {"unknown command",
         [](remote& r) {
             // A header for "bogus" with a 3-byte payload, then a real message.
             base::Bytes raw(24 + 3);
             // The header holds the magic at offset 0, a zero-padded 12-byte command at 4, the
             // payload length at 16 and the checksum at 20; the payload starts at 24. The checksum
             // stays zero, which must not matter for an unknown command.
             uint32_t magic = chaincfg::TestNet3Params().Net;
             std::memcpy(raw.data(), &magic, 4);
             std::memcpy(raw.data() + 4, "bogus", 5);
             // The peer has to skip exactly these 3 bytes, or it would look for the next header in
             // the wrong place and the ping sent afterwards would go unanswered.
             raw[16] = 3;
             r.SendRaw(raw);
         },
         -1, "", true, &chaincfg::TestNet3Params(), "unhandled command [bogus]"},
        {"malformed",
         [](remote& r) {
             base::BytesWriter w;
             (void)wire::WriteMessageWithEncodingN(w, *wire::NewMsgPing(5), 70016,
                                                   chaincfg::TestNet3Params().Net,
                                                   wire::BaseEncoding);
             base::Bytes b = w.Take();
             // One flipped bit in the first checksum byte is enough for a mismatch. The length
             // field stays intact.
             b[20] ^= 1;  // checksum
             r.SendRaw(b);
         },
         wire::RejectMalformed, "", false},
        {"malformed on regtest from 127.0.0.1",
         [](remote& r) {
             base::BytesWriter w;
             (void)wire::WriteMessageWithEncodingN(w, *wire::NewMsgPing(5), 70016,
                                                   chaincfg::RegressionNetParams().Net,
                                                   wire::BaseEncoding);
             base::Bytes b = w.Take();
             // The same damage as in the row above. As the length is still right, the whole frame
             // is consumed and the reader stands at the start of the next one.
             b[20] ^= 1;
             r.SendRaw(b);
         },
         -1, "", true, &chaincfg::RegressionNetParams(), "Allowed test error from"},
        {"xverack and sendaddrv2 are only logged",
         [](remote& r) {
             r.Send(wire::MsgXVerAck());
             r.Send(wire::MsgSendAddrV2());
         },
         -1, "", true, &chaincfg::TestNet3Params(),
         "Received unhandled message of type sendaddrv2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> xversions{0};
        Config cfg = testConfig(*c.params);
        cfg.Listeners.OnXVersion = [&](Peer&, std::shared_ptr<wire::MsgXVersion>) { xversions++; };
        rig g = connectedRig(cfg);
        c.send(*g.r);
        if (c.staysUp) {
            // The next message is read normally: a ping is answered.
            g.r->Send(*wire::NewMsgPing(77));
            // Messages on a connection are read in order, so this pong also shows that the peer is
            // done with everything the row sent.
            auto pong = g.r->Expect<wire::MsgPong>();
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->Nonce, 77u);
            EXPECT_TRUE(g.p->Connected());
        } else {
            if (c.rejectCode >= 0) {
                auto rej = g.r->Expect<wire::MsgReject>();
                ASSERT_TRUE(rej);
                EXPECT_EQ(rej->Code, c.rejectCode);
                // The malformed row leaves its reason empty because the text ends in the read
                // error; only its beginning is compared, below.
                if (!c.rejectReason.empty()) {
                    EXPECT_EQ(rej->Reason, c.rejectReason);
                }
                if (c.rejectCode == wire::RejectMalformed) {
                    EXPECT_EQ(rej->Cmd, "malformed");
                    EXPECT_EQ(rej->Reason.rfind("Can't read message from " + g.p->String(), 0), 0u);
                }
            } else {
                EXPECT_FALSE(g.r->Expect<wire::MsgReject>(2s));
            }
            EXPECT_TRUE(g.r->WaitClosed());
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs->WaitFor(c.logged)) << logs->Text();
        }
        // The first xversion reached the listener, and the second ended the connection before the
        // listener could be called again. The count is final, as the close has been seen.
        if (std::string(c.name) == "second xversion") {
            EXPECT_EQ(xversions.load(), 1);
        }
        shutDown(g.p);
        EXPECT_LE(waitThreads(baseline), baseline);
    }
}

TEST_F(Messages, PingAndPong) {
    // Pongs and ping nonces exist only above version 60000, so these two values sit on either side
    // of the boundary.
    for (int32_t pver : {60000, 60001}) {
        SCOPED_TRACE(pver);
        const bool bip31 = pver > 60000;
        // Room for one signal lets OnPing return at once even if the test is not receiving yet.
        // The test takes each signal before it sends the next ping.
        auto pinged = base::MakeChan<std::monostate>(1);
        Config cfg = testConfig();
        cfg.Listeners.OnPing = [&](Peer&, std::shared_ptr<wire::MsgPing>) { pinged->Send({}); };
        rig g = makeRig(cfg, true);
        // The remote has to use the low version as well: up to 60000 a ping is encoded without a
        // nonce.
        g.r->pver = static_cast<uint32_t>(pver);
        remoteVersionFirst(*g.r, pver);

        // Their ping: answered by a pong only above 60000.
        g.r->Send(*wire::NewMsgPing(11));
        ASSERT_TRUE(pinged->Recv());
        // This makes a missing pong visible without waiting for a timeout: whichever message
        // arrives first tells the two versions apart. It relies on the pong being queued before
        // OnPing is called.
        g.p->QueueMessage(std::make_shared<wire::MsgGetAddr>(), nullptr);  // a marker
        auto next = g.r->Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Command(), bip31 ? wire::CmdPong : wire::CmdGetAddr);

        // Our ping: its nonce is tracked above 60000, and the matching pong clears it
        // (pongs exist only there).
        auto done = base::MakeChan<std::monostate>(1);
        g.p->QueueMessage(std::shared_ptr<wire::MsgPing>(wire::NewMsgPing(42)), done);
        // The done signal follows the write, and by then the nonce must have been recorded.
        done->Recv();
        EXPECT_EQ(g.p->LastPingNonce(), bip31 ? 42u : 0u);
        if (bip31) {
            g.r->Send(*wire::NewMsgPong(41));  // not ours
            // This ping serves as a fence. The peer reads in order, so once OnPing has run for it,
            // the pong before it has been dealt with and the nonce can be checked without a race.
            // Ping 13 does the same for the matching pong.
            g.r->Send(*wire::NewMsgPing(12));
            pinged->Recv();
            EXPECT_EQ(g.p->LastPingNonce(), 42u);
            g.r->Send(*wire::NewMsgPong(42));
            g.r->Send(*wire::NewMsgPing(13));
            pinged->Recv();
            EXPECT_EQ(g.p->LastPingNonce(), 0u);
            EXPECT_GT(g.p->LastPingMicros(), 0);
        }
        shutDown(g.p);
    }
}

TEST_F(Messages, SendCmpctAndSendHeaders) {
    struct step {
        bool announce;
        uint64_t version;
        bool wantsCompact, wantsDirect;
    };
    // The steps run on one peer, so each expects the state left by those before it. The last row
    // asks for direct relay, but with version 2, so compact stays on and direct stays off.
    const std::vector<step> steps = {
        {true, 2, false, false},  // another version changes nothing
        {true, 1, true, true},
        {false, 1, true, false},  // compact stays, direct follows the latest
        {true, 2, true, false},
    };
    // Eight places are more than the five signals of this test, so the listeners never block.
    auto seen = base::MakeChan<std::monostate>(8);
    Config cfg = testConfig();
    cfg.Listeners.OnSendCmpct = [&](Peer&, std::shared_ptr<wire::MsgSendCmpct>) { seen->Send({}); };
    cfg.Listeners.OnSendHeaders = [&](Peer&, std::shared_ptr<wire::MsgSendHeaders>) {
        seen->Send({});
    };
    rig g = connectedRig(cfg);
    for (const auto& s : steps) {
        g.r->Send(*wire::NewMsgSendCmpct(s.announce, s.version));
        // The flags are read right after the listener's signal, so the peer must set them before
        // it calls the listener.
        ASSERT_TRUE(seen->Recv());
        EXPECT_EQ(g.p->WantsCompactBlocks(), s.wantsCompact);
        EXPECT_EQ(g.p->WantsDirectBlockRelay(), s.wantsDirect);
    }
    EXPECT_FALSE(g.p->WantsHeaders());
    g.r->Send(wire::MsgSendHeaders());
    seen->Recv();
    EXPECT_TRUE(g.p->WantsHeaders());
    shutDown(g.p);
}

// Every received kind reaches its own listener; a block brings its raw bytes.
TEST_F(Messages, Listeners) {
    std::vector<std::string> got;
    std::mutex mu;
    auto seen = base::MakeChan<std::monostate>(64);
    auto note = [&](std::string what) {
        {
            std::lock_guard lk(mu);
            got.push_back(std::move(what));
        }
        // Signalled after the lock is released, so that a wait on the channel could not hold up
        // anyone who needs mu.
        seen->Send({});
    };
    Config cfg = testConfig();
    auto& l = cfg.Listeners;
    l.OnGetAddr = [&](Peer&, auto) { note("getaddr"); };
    l.OnAddr = [&](Peer&, auto) { note("addr"); };
    l.OnInv = [&](Peer&, auto) { note("inv"); };
    l.OnCFCheckpt = [&](Peer&, auto) { note("cfcheckpt"); };
    l.OnReject = [&](Peer&, std::shared_ptr<wire::MsgReject> m) { note("reject " + m->Reason); };
    l.OnBlock = [&](Peer&, std::shared_ptr<wire::MsgBlock> b, base::Bytes raw) {
        note(fmt::format("block {} {}", b->Header.Version, raw.size()));
    };
    std::atomic<size_t> reads{0}, writes{0};
    l.OnRead = [&](Peer&, size_t, const wire::Message*, const base::Error&) { reads++; };
    l.OnWrite = [&](Peer&, size_t, const wire::Message&, const base::Error&) { writes++; };
    rig g = connectedRig(cfg);
    EXPECT_EQ(g.p->LastRecv().time_since_epoch().count(), 0);  // handshake messages not counted
    EXPECT_EQ(g.p->LastSend().time_since_epoch().count(), 0);
    EXPECT_GT(g.p->BytesReceived(), 0u);
    EXPECT_GT(g.p->BytesSent(), 0u);

    wire::MsgBlock blk;
    blk.Header.Version = 3;
    g.r->Send(wire::MsgGetAddr());
    g.r->Send(*wire::NewMsgAddr());
    g.r->Send(*wire::NewMsgInv());
    g.r->Send(wire::MsgCFCheckpt());
    g.r->Send(*wire::NewMsgReject("tx", wire::RejectDust, "dust"));
    g.r->Send(wire::MsgFilterClear());  // no listener: skipped
    g.r->Send(blk);
    // Seven messages are sent but six signals come, since filterclear has no listener.
    for (int i = 0; i < 6; i++) ASSERT_TRUE(seen->Recv());
    {
        std::lock_guard lk(mu);
        // The list also fixes the order of delivery. An empty block is its 80-byte header plus one
        // byte for a transaction count of zero, hence 81 raw bytes.
        EXPECT_EQ(got, (std::vector<std::string>{"getaddr", "addr", "inv", "cfcheckpt",
                                                 "reject dust", "block 3 81"}));
    }
    EXPECT_GT(g.p->LastRecv().time_since_epoch().count(), 0);
    // The block was sent last, so its listener's signal means the earlier reads are counted too.
    // filterclear is among the seven: OnRead sees messages that have no listener of their own.
    EXPECT_EQ(reads.load(), 2u + 7u);  // version, verack and the seven
    // Our version and verack. Nothing the remote sent calls for an automatic answer, not even
    // getaddr.
    EXPECT_EQ(writes.load(), 2u);
    shutDown(g.p);
}

class Inventory : public PeerTest {};

// Puts n into the first four bytes of the hash, so that different numbers give different entries
// and a test can read the number back from a received one.
wire::InvVect txv(uint32_t n) {
    chainhash::Hash h;
    std::memcpy(h.data(), &n, 4);
    return wire::NewInvVect(wire::InvTypeTx, h);
}

TEST_F(Inventory, Trickling) {
    // Everything queued within one interval goes out together. A loaded machine may
    // take longer than an interval to queue it all: then try a longer one.
    rig g;
    // The rig lives outside the loop because the checks after it go on with the peer of the
    // attempt that was in time.
    for (base::Duration interval : {1000ms, 4000ms, 16000ms}) {
        Config cfg = testConfig();
        cfg.TrickleInterval = interval;
        g = makeRig(cfg, true);
        // Before the remote's version: dropped.
        g.p->QueueInventory(txv(999999));
        g.r->HandshakeWithInbound();

        auto start = base::Clock::now();
        for (uint32_t i = 0; i < 12000; i++) g.p->QueueInventory(txv(i));
        // A fifth of the interval is kept in reserve, as the peer's timer may have started before
        // start was taken. A slower run could be split over two ticks, and its sizes would prove
        // nothing.
        bool inTime = base::Clock::now() - start < interval * 8 / 10;
        std::vector<size_t> sizes;
        std::set<uint32_t> seen;
        // Counts distinct numbers, not messages, so a slow attempt is read to its end as well,
        // however its entries were split.
        while (seen.size() < 12000) {
            auto inv = g.r->Expect<wire::MsgInv>(interval + 5s);
            ASSERT_TRUE(inv);
            sizes.push_back(inv->InvList.size());
            for (const auto& iv : inv->InvList) {
                uint32_t n;
                std::memcpy(&n, iv.Hash.data(), 4);
                seen.insert(n);
            }
        }
        EXPECT_FALSE(seen.count(999999));
        if (!inTime) {
            shutDown(g.p);
            continue;
        }
        // One inv carries at most 5000 entries here, so 12000 from a single tick leave as 5000,
        // 5000 and 2000. Split over two ticks, say 7000 and 5000, they would show as 5000, 2000
        // and 5000.
        EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000, 2000}));
        break;
    }
    EXPECT_TRUE(g.p->HasKnownInventory(txv(11999)));  // marked known as it was sent
    EXPECT_FALSE(g.p->HasKnownInventory(txv(0)));     // long evicted

    // A duplicate goes out once and a known one not at all; a block overtakes.
    chainhash::Hash bh;
    bh[0] = 0xbb;
    g.p->QueueInventory(txv(20000));
    g.p->QueueInventory(txv(20000));
    g.p->QueueInventory(txv(11999));  // already known
    // Queued last, but blocks don't wait for the trickle timer, so this one goes out at once in a
    // message of its own.
    g.p->QueueInventory(wire::NewInvVect(wire::InvTypeBlock, bh));
    auto first = g.r->Expect<wire::MsgInv>();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->InvList.size(), 1u);
    EXPECT_EQ(first->InvList[0].Type, wire::InvTypeBlock);
    EXPECT_FALSE(g.p->HasKnownInventory(first->InvList[0]));  // not marked by the peer
    auto second = g.r->Expect<wire::MsgInv>();
    ASSERT_TRUE(second);
    // Of the three transactions queued above, the repeat and the known one drop out, which leaves
    // a single entry for the next tick.
    ASSERT_EQ(second->InvList.size(), 1u);
    EXPECT_EQ(second->InvList[0], txv(20000));
    auto known = g.p->GetKnownTxInventory();
    EXPECT_EQ(known.size(), DefaultMaxKnownInventory);  // bounded by the map
    shutDown(g.p);
}

class Push : public PeerTest {};

TEST_F(Push, Addresses) {
    rig g = connectedRig(testConfig());
    // The index goes into the address and into the port, so the port alone tells which entry of
    // the list was sent.
    auto make = [](size_t n) {
        std::vector<NetAddressPtr> v;
        for (size_t i = 0; i < n; i++) {
            v.push_back(std::make_shared<const wire::NetAddress>(wire::NewNetAddressIPPort(
                base::Bytes{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                static_cast<uint16_t>(i), wire::SFNodeNetwork)));
        }
        return v;
    };
    EXPECT_TRUE(g.p->PushAddrMsg({}).empty());
    // An addr message holds at most 1000 addresses. With 1000 the list goes out whole; with 1001
    // one has to be left out, and which one, and in what order the rest go, is not fixed.
    for (size_t n : {1000u, 1001u}) {
        auto list = make(n);
        auto before = list;
        auto sent = g.p->PushAddrMsg(list);
        EXPECT_EQ(list, before);  // the caller's list keeps its order
        ASSERT_EQ(sent.size(), 1000u);
        auto msg = g.r->Expect<wire::MsgAddr>();
        ASSERT_TRUE(msg);
        ASSERT_EQ(msg->AddrList.size(), 1000u);
        std::set<uint16_t> ports;
        for (size_t i = 0; i < 1000; i++) {
            // The returned list must match the message entry by entry, since it is how the caller
            // learns what was really sent.
            EXPECT_EQ(msg->AddrList[i].Port, sent[i]->Port);
            ports.insert(sent[i]->Port);
            if (n == 1000) {
                EXPECT_EQ(sent[i]->Port, i);  // whole and in order
            }
        }
        EXPECT_EQ(ports.size(), 1000u);  // distinct positions
    }
    shutDown(g.p);
}

// A request is held back when its first locator hash and its stop hash both equal those of the
// last request of the same kind. All calls are made first; then the remote counts what arrived.
TEST_F(Push, LocatorRequests) {
    rig g = connectedRig(testConfig());
    auto h = [](uint8_t b) {
        chainhash::Hash x;
        x[0] = b;
        return x;
    };
    BlockLocator l1{h(1), h(2)};
    // Each call and whether it must reach the remote.
    struct {
        bool headers;
        BlockLocator loc;
        chainhash::Hash stop;
        bool sent;
    } calls[] = {
        {false, l1, h(9), true}, {false, l1, h(9), false}, {false, l1, h(8), true},
        {false, l1, h(9), true}, {false, {}, h(9), true},  {false, {}, h(9), true},
        {true, l1, h(9), true},  {true, l1, h(9), false},  {true, {h(3)}, h(9), true},
    };
    size_t wantSent = 0;
    // Asking for h(8) replaces the remembered h(9), so the fourth call goes out again. Empty
    // locators have no first hash to compare and are both sent. The first headers call repeats the
    // pair last used for blocks but is sent, as the two kinds keep separate records. Seven of the
    // nine calls reach the remote.
    for (const auto& c : calls) {
        auto err = c.headers ? g.p->PushGetHeadersMsg(c.loc, c.stop)
                             : g.p->PushGetBlocksMsg(c.loc, c.stop);
        // Holding back a duplicate counts as success.
        EXPECT_FALSE(err);
        if (c.sent) wantSent++;
    }
    // Too many hashes: an error and nothing sent.
    BlockLocator tooMany(501, h(4));
    EXPECT_TRUE(g.p->PushGetBlocksMsg(tooMany, h(9)));
    EXPECT_TRUE(g.p->PushGetHeadersMsg(tooMany, h(9)));
    // The record is unchanged by a failure: this one is still a duplicate.
    EXPECT_FALSE(g.p->PushGetHeadersMsg({h(3)}, h(9)));
    g.p->QueueMessage(std::make_shared<wire::MsgSendHeaders>(), nullptr);  // end marker

    size_t got = 0;
    // Messages leave in the order they were queued, so once the marker arrives nothing from the
    // calls above is still on its way.
    for (;;) {
        auto m = g.r->Read();
        ASSERT_TRUE(m);
        if (m->Command() == wire::CmdSendHeaders) break;
        got++;
        if (auto* gb = dynamic_cast<wire::MsgGetBlocks*>(m.get())) {
            EXPECT_EQ(gb->ProtocolVersion, 70016u);
        }
        if (auto* gh = dynamic_cast<wire::MsgGetHeaders*>(m.get())) {
            // A getheaders request goes out with this field at zero, while getblocks carries our
            // version.
            EXPECT_EQ(gh->ProtocolVersion, 0u);
            EXPECT_EQ(gh->HashStop, h(9));
        }
    }
    EXPECT_EQ(got, wantSent);
    shutDown(g.p);
}

TEST_F(Push, Rejects) {
    // Below 70002 nothing is sent, not even with wait.
    {
        rig g = makeRig(testConfig(), true);
        g.r->pver = 70001;
        remoteVersionFirst(*g.r, 70001);
        // With wait set the call must still return, although no write will ever finish for it.
        g.p->PushRejectMsg("tx", wire::RejectDust, "dust", nullptr, true);
        g.p->QueueMessage(std::make_shared<wire::MsgGetAddr>(), nullptr);
        auto m = g.r->Read();
        ASSERT_TRUE(m);
        // The getaddr queued after the reject is the first thing to arrive, so the reject was
        // dropped and not merely late.
        EXPECT_EQ(m->Command(), wire::CmdGetAddr);
        shutDown(g.p);
    }
    // Version not yet known: queued, and written after the handshake.
    {
        rig g = makeRig(testConfig(), true);
        g.p->PushRejectMsg("tx", wire::RejectDust, "dust", nullptr, false);
        EXPECT_TRUE(logs->Contains(
            "Sending a reject message for command type tx which should have specified a hash"));
        chainhash::Hash h;
        h[5] = 5;
        g.p->PushRejectMsg("block", wire::RejectInvalid, "bad", &h, false);
        g.p->PushRejectMsg("version", wire::RejectObsolete, "old", &h, false);
        g.r->HandshakeWithInbound();
        auto r1 = g.r->Expect<wire::MsgReject>();
        auto r2 = g.r->Expect<wire::MsgReject>();
        auto r3 = g.r->Expect<wire::MsgReject>();
        ASSERT_TRUE(r1 && r2 && r3);
        // A tx reject without a hash is complained about in the log but still sent, with a zero
        // hash.
        EXPECT_EQ(r1->Hash, chainhash::Hash{});
        EXPECT_EQ(r2->Hash, h);
        EXPECT_EQ(r3->Hash, chainhash::Hash{});  // no hash for other commands
        shutDown(g.p);
    }
}

TEST_F(Push, StatsAndHeights) {
    Config cfg = testConfig();
    rig g = connectedRig(cfg, true);
    EXPECT_EQ(g.p->LastBlock(), 7);  // from the remote's version
    EXPECT_EQ(g.p->StartingHeight(), 7);
    // The height only moves up: 5 is ignored against 7, while 9 is taken. The starting height is
    // meant to stay at the remote's 7, as the snapshot confirms.
    g.p->UpdateLastBlockHeight(5);
    EXPECT_EQ(g.p->LastBlock(), 7);
    g.p->UpdateLastBlockHeight(9);
    EXPECT_EQ(g.p->LastBlock(), 9);
    chainhash::Hash h;
    h[1] = 1;
    g.p->UpdateLastAnnouncedBlock(h);
    EXPECT_EQ(g.p->LastAnnouncedBlock(), h);
    g.p->SetSyncPeer(true);
    // The remaining checks compare this copy with the live values. That works because nothing is
    // sent between the snapshot and the comparison.
    StatsSnap s = g.p->StatsSnapshot();
    EXPECT_EQ(s.ID, g.p->ID());
    EXPECT_EQ(s.Addr, g.p->Addr());
    EXPECT_TRUE(s.Inbound);
    EXPECT_TRUE(s.SyncPeer);
    EXPECT_EQ(s.LastBlock, 9);
    EXPECT_EQ(s.StartingHeight, 7);
    EXPECT_EQ(s.Services, wire::SFNodeNetwork);
    EXPECT_EQ(s.BytesSent, g.p->BytesSent());
    EXPECT_LE(std::abs(s.TimeOffset), 2);
    EXPECT_EQ(s.ConnTime, g.p->TimeConnected());
    shutDown(g.p);
}

}  // namespace
}  // namespace peer
