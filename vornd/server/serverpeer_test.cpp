/*
 * Calls the server's per-peer message handlers directly and checks what each call leaves behind:
 * the returned reject, the ban score, the byte counters, the captured log text and whether the
 * peer is still connected. The fixture's make() builds the server `s` that the peers belong to, so
 * it runs before a peer is created, and a second call starts again with a fresh server. Peers from
 * detachedPeer serve where state and logs are enough; loopbackPeer is used where a test looks at
 * the connection or reads an answer from it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vornd/server/servertestutil_test.h"
#include "wire/msgblocktxn.h"

namespace vornd::server::testing {
namespace {

// An empty reason means that OnVersion returns no reject. For the 208 row this is still not a full
// acceptance: the relay flag is recorded only from 209 on, so that row expects relayTxDisabled()
// to stay false although nothing was rejected.
TEST_F(ServerTest, VersionRejectsUnwantedPeers) {
    make();
    struct tc {
        const char* name;
        bool inbound;
        int32_t pver;
        std::string agent;
        wire::ServiceFlag services;
        std::string reason;  // empty: accepted
        std::string logLine;
        bool compact;
    };
    const tc cases[] = {
        {"obsolete version passes to the peer layer",
         false,
         208,
         "/Bitcoin SV:1.0.0/",
         {},
         "",
         "",
         false},
        {"Bitcoin SV", true, 70015, "/Bitcoin SV:1.0.0/", wire::SFNodeNetwork,
         "Not Bitcoin Cash node", "for running Bitcoin SV", false},
        {"Bitcoin ABC", true, 70015, "/Bitcoin ABC:0.22.0(EB32.0)/", wire::SFNodeNetwork,
         "Not Bitcoin Cash node", "for running Bitcoin ABC", false},
        {"lower case is another agent", true, 70013, "/bitcoin sv:1.0.0/", wire::SFNodeNetwork, "",
         "", false},
        {"inbound without services", true, 70013, "/x/", {}, "", "", false},
        {"outbound without services",
         false,
         70014,
         "/x/",
         {},
         "required services 0x1 not offered",
         "due to not providing desired services SFNodeNetwork",
         false},
        {"compact blocks from 70014", false, 70014, "/x/", wire::SFNodeNetwork, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sp = detachedPeer(c.inbound ? "" : "10.1.2.3:8333");
        auto msg = std::make_shared<wire::MsgVersion>();
        msg->ProtocolVersion = c.pver;
        msg->UserAgent = c.agent;
        msg->Services = c.services;
        // Set in every row, so that the last check can tell whether OnVersion got as far as
        // storing the flag.
        msg->DisableRelayTx = true;
        auto rej = sp->OnVersion(*sp->Peer, msg);
        if (c.reason.empty()) {
            EXPECT_FALSE(rej);
        } else {
            // ASSERT rather than EXPECT, because the lines after it dereference the reject.
            ASSERT_TRUE(rej);
            EXPECT_EQ(rej->Reason, c.reason);
            EXPECT_EQ(rej->Cmd, "version");
            EXPECT_EQ(rej->Code, wire::RejectNonstandard);
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs->Contains(c.logLine)) << logs->Text();
        }
        // Only the accepted 70014 row expects true. The rejected rows with 70014 and 70015 expect
        // false, so a rejected version must leave compact block support unset.
        EXPECT_EQ(sp->compactBlocksSupported(), c.compact);
        // Only an accepted version records the relay flag.
        EXPECT_EQ(sp->relayTxDisabled(), c.reason.empty() && c.pver >= 209);
    }
}

// A peer's clock may claim any time: its sample is held inside the clock's range, so
// five such peers leave the offset at 0 (too far off to use) instead of overflowing.
TEST_F(ServerTest, VersionTimeSamplesOfExtremeClocks) {
    make();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // The values are the epoch, both ends of int64 and the first whole second whose count of
    // nanoseconds no longer fits in int64: 9,223,372,037 * 10^9 is just above the maximum of
    // 9,223,372,036,854,775,807.
    for (int64_t stamp : {int64_t{0}, kMin, kMax, int64_t{9'223'372'037}}) {
        SCOPED_TRACE(stamp);
        auto clock = std::make_shared<blockchain::medianTime>();
        // A new clock for each stamp, so the samples of one extreme cannot count towards the next.
        s->timeSource = clock;
        for (int i = 0; i < 5; i++) {
            // The address changes with i, giving the clock the five separate sources that are
            // counted below.
            auto sp = detachedPeer(fmt::format("10.9.0.{}:8333", i + 1));
            auto msg = std::make_shared<wire::MsgVersion>();
            msg->ProtocolVersion = 70013;
            msg->Services = wire::SFNodeNetwork;
            msg->Timestamp = wire::Timestamp(std::chrono::seconds(stamp));
            EXPECT_FALSE(sp->OnVersion(*sp->Peer, msg));
        }
        EXPECT_EQ(clock->knownSources(), 5u);
        EXPECT_EQ(clock->Offset(), std::chrono::seconds(0));
    }
}

// The ban limit is strict: {100, 0} ends at 100 with nobody banned, and a further {1, 0} makes 101
// and puts one entry in banPeers. Adding nothing still logs at a score of 60 but stays silent at
// 50. With banning off, or for a whitelisted peer, the score stays at 0 whatever is added.
TEST_F(ServerTest, BanScoreWarnsAndBansStrictlyAbove) {
    struct tc {
        const char* name;
        bool nobanning, whitelisted;
        // Each pair holds the first two arguments of one addBanScore call, made in this order.
        std::vector<std::array<uint32_t, 2>> adds;
        uint32_t score;
        std::vector<std::string> lines;
        bool banned;
    };
    // Expected lines are matched as substrings. The first row stops at "increased to 6" on
    // purpose, so that every score from 64 to 68, the range its tolerance allows, still matches.
    const tc cases[] = {
        {"two mempool requests",
         false,
         false,
         {{0, 33}, {0, 33}},
         66,
         {"Misbehaving peer 10.1.2.3:8333 (outbound): test -- ban score increased to 6"},
         false},
        {"exactly the threshold",
         false,
         false,
         {{100, 0}},
         100,
         {"-- ban score increased to 100"},
         false},
        {"one above",
         false,
         false,
         {{100, 0}, {1, 0}},
         101,
         {"Misbehaving peer 10.1.2.3:8333 (outbound) -- banning and disconnecting"},
         true},
        {"nothing added above the warning level",
         false,
         false,
         {{60, 0}, {0, 0}},
         60,
         {"-- ban score is 60, it was not increased this time"},
         false},
        {"nothing added below the warning level", false, false, {{50, 0}, {0, 0}}, 50, {}, false},
        {"banning off", true, false, {{200, 0}}, 0, {}, false},
        {"whitelisted",
         false,
         true,
         {{200, 0}},
         0,
         {"Misbehaving whitelisted peer 10.1.2.3:8333 (outbound): test"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The option has to be in place before make() builds the server from it. A new server per
        // row also means that banPeers starts empty, so a length of 1 can only come from this row.
        opts.nobanning = c.nobanning;
        make();
        // Each row gets its own capture, attached after make(). Rows that expect no output compare
        // the whole text with an empty string, so lines from setup or from an earlier row would
        // break them.
        logs = std::make_shared<logCapture>();
        auto backend = vornlog::NewBackend(logs);
        serverLogs().peer = backend->Logger("PEER");
        serverLogs().peer->SetLevel(vornlog::LevelDebug);
        auto sp = detachedPeer("10.1.2.3:8333");
        sp->isWhitelisted = c.whitelisted;
        for (auto [p, t] : c.adds) sp->addBanScore(p, t, "test");
        // The tolerance is an integer division: 66 / 30 allows 2 points, 100 / 30 allows 3, and an
        // expected score of 0 has to match exactly.
        EXPECT_NEAR(sp->banScore.Int(), c.score, c.score / 30);
        for (const auto& l : c.lines) EXPECT_TRUE(logs->Contains(l)) << logs->Text();
        if (c.lines.empty()) {
            EXPECT_EQ(logs->Text(), "");
        }
        EXPECT_EQ(s->banPeers->Len(), c.banned ? 1u : 0u);
    }
}

// Both ends of the range are valid: 0 and 21 million coins of 10^8 satoshi each. One step outside
// either end, -1 or the maximum plus 1, disconnects the peer and leaves its stored filter at 0.
TEST_F(ServerTest, FeeFilterBounds) {
    make();
    const int64_t maxSatoshi = 2'100'000'000'000'000;
    struct tc {
        int64_t fee;
        bool valid;
    };
    for (auto c : {tc{0, true}, tc{maxSatoshi, true}, tc{1000, true}, tc{-1, false},
                   tc{maxSatoshi + 1, false}}) {
        SCOPED_TRACE(c.fee);
        // A new peer for each value, since an invalid one ends the connection.
        auto sp = loopbackPeer(false);
        sp->OnFeeFilter(*sp->Peer, std::make_shared<wire::MsgFeeFilter>(c.fee));
        EXPECT_EQ(sp->Peer->Connected(), c.valid);
        EXPECT_EQ(sp->feeFilter.load(), c.valid ? c.fee : 0);
    }
    // The amount is logged in whole coins, so a fee of -1 satoshi appears as -0.00000001 BCH.
    EXPECT_TRUE(logs->Contains("sent an invalid feefilter '-0.00000001 BCH' -- disconnecting"))
        << logs->Text();
}

TEST_F(ServerTest, BloomMessages) {
    // Without the bloom service every filter message disconnects; a peer that knows
    // the rule is scored, an older one only logged.
    make();
    // The flags are masked as an integer, hence the cast back to ServiceFlag.
    s->services = static_cast<wire::ServiceFlag>(defaultServices & ~wire::SFNodeBloom);
    auto knows = loopbackPeer(false);
    knows->OnFilterClear(*knows->Peer, std::make_shared<wire::MsgFilterClear>());
    EXPECT_FALSE(knows->Peer->Connected());
    EXPECT_EQ(knows->banScore.Int(), 100u);

    // 70010 is just below 70011, the protocol version at which BIP 111 brought in the service bit
    // for bloom filters, so this peer cannot be expected to know the rule.
    auto old = detachedPeer("10.1.2.3:8333", false, 70010);
    old->OnFilterAdd(*old->Peer, std::make_shared<wire::MsgFilterAdd>());
    EXPECT_EQ(old->banScore.Int(), 0u);
    EXPECT_TRUE(
        logs->Contains("10.1.2.3:8333 (outbound) sent an unsupported filteradd request "
                       "-- disconnecting"))
        << logs->Text();

    // With it: add or clear without a filter disconnects without points; a load
    // turns transaction relay back on.
    s->services = defaultServices;
    auto noFilter = loopbackPeer(false);
    noFilter->OnFilterAdd(*noFilter->Peer, std::make_shared<wire::MsgFilterAdd>());
    EXPECT_FALSE(noFilter->Peer->Connected());
    EXPECT_EQ(noFilter->banScore.Int(), 0u);
    EXPECT_TRUE(logs->Contains("sent a filteradd request with no filter loaded -- disconnecting"));

    auto loads = loopbackPeer(false);
    // Relay is switched off first, so that the check after the load shows the load itself turning
    // it on again.
    loads->setDisableRelayTx(true);
    auto load = std::make_shared<wire::MsgFilterLoad>();
    load->Filter = base::Bytes(8, 0);
    load->HashFuncs = 2;
    loads->OnFilterLoad(*loads->Peer, load);
    EXPECT_TRUE(loads->Peer->Connected());
    EXPECT_FALSE(loads->relayTxDisabled());
    EXPECT_TRUE(loads->filter->IsLoaded());
    // The same message that ended the first peer's connection is harmless here: the service is
    // offered and a filter is loaded, so the filter goes and the connection stays.
    loads->OnFilterClear(*loads->Peer, std::make_shared<wire::MsgFilterClear>());
    EXPECT_TRUE(loads->Peer->Connected());
    EXPECT_FALSE(loads->filter->IsLoaded());
}

// OnAddr corrects the timestamps inside the message it is given, which is why the test reads them
// back from msg. Both addresses are stored, including the one whose time was replaced.
TEST_F(ServerTest, AddrStoresCorrectedTimesAndBoundsKnownAddresses) {
    make();
    auto sp = loopbackPeer(true);
    // Floored to whole seconds to match the precision of the wire timestamps compared below.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto msg = std::make_shared<wire::MsgAddr>();
    auto add = [&](uint8_t last, wire::Timestamp ts) {
        wire::NetAddress na;
        na.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 4, last};
        na.Port = 8333;
        na.Timestamp = ts;
        na.Services = wire::SFNodeNetwork;
        msg->AddrList.push_back(na);
    };
    // Ten minutes ahead is still accepted and kept as sent. `now` was read before the call, so by
    // the handler's later clock this stamp is at most ten minutes ahead, never more.
    add(1, now + 10min);
    add(2, now + 11min);
    sp->OnAddr(*sp->Peer, msg);
    EXPECT_EQ(msg->AddrList[0].Timestamp, now + 10min);
    // Eleven minutes ahead is too far, so the time becomes about five days ago. The extra 5s
    // allows for the time that passes between reading `now` and the handler's own reading.
    EXPECT_LE(msg->AddrList[1].Timestamp, now - std::chrono::days(5) + 5s);
    EXPECT_TRUE(sp->addressKnown(msg->AddrList[0]));
    EXPECT_EQ(s->addrManager->NumAddresses(), 2);

    // An addr message without addresses counts as a protocol error: it is logged and the peer is
    // disconnected.
    sp->OnAddr(*sp->Peer, std::make_shared<wire::MsgAddr>());
    EXPECT_TRUE(logs->Contains("Command [addr] from 127.0.0.1:"));
    EXPECT_FALSE(sp->Peer->Connected());

    // A flood of addresses keeps only the newest keys.
    std::vector<peer::NetAddressPtr> flood;
    for (uint32_t i = 0; i < maxKnownAddressesPerPeer + 1000; i++) {
        auto na = std::make_shared<wire::NetAddress>();
        // The counter is spread over the three low bytes, so every address in the flood is
        // different and the limit is really exceeded, by 1000 entries.
        na->IP = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i)};
        na->Port = 1;
        flood.push_back(na);
    }
    sp->addKnownAddresses(flood);
    EXPECT_EQ(sp->knownAddressCount(), maxKnownAddressesPerPeer);
    // The first address of the flood has been pushed out while the last one is still known, so it
    // is the oldest entries that go.
    EXPECT_FALSE(sp->addressKnown(*flood.front()));
    EXPECT_TRUE(sp->addressKnown(*flood.back()));
}

TEST_F(ServerTest, GetAddrAnsweredOncePerInboundConnection) {
    make();
    auto ipv4 = [](uint8_t a, uint8_t b) {
        auto na = std::make_shared<wire::NetAddress>();
        na->IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, 1, 1};
        na->Port = 8333;
        na->Timestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        na->Services = wire::SFNodeNetwork;
        return na;
    };
    std::vector<peer::NetAddressPtr> known;
    for (int i = 0; i < 100; i++) known.push_back(ipv4(20, static_cast<uint8_t>(i)));
    s->addrManager->AddAddresses(known, ipv4(30, 1));
    // The answer's size checked below depends on this count, so the test stops here if the address
    // manager did not keep all 100.
    ASSERT_EQ(s->addrManager->NumAddresses(), 100);

    auto out = detachedPeer("10.1.2.3:8333");
    out->OnGetAddr(*out->Peer, std::make_shared<wire::MsgGetAddr>());
    EXPECT_TRUE(logs->Contains("Ignoring getaddr request from outbound peer 10.1.2.3:8333"))
        << logs->Text();

    // No local address reaches a loopback peer, so the answer is the cache alone.
    auto in = loopbackPeer(true);
    in->OnGetAddr(*in->Peer, std::make_shared<wire::MsgGetAddr>());
    // peers.back() is the connection made by the latest loopbackPeer call, so the answer has to be
    // read before another peer is created.
    auto answer = peers.back().rig.r->Expect<wire::MsgAddr>();
    ASSERT_TRUE(answer);
    // With 100 addresses stored the answer holds 23, not the whole cache.
    EXPECT_EQ(answer->AddrList.size(), 23u);
    // What the peer was sent is known, so it is never sent back.
    for (const auto& na : answer->AddrList) EXPECT_TRUE(in->addressKnown(na));
    in->OnGetAddr(*in->Peer, std::make_shared<wire::MsgGetAddr>());
    EXPECT_TRUE(logs->Contains("Ignoring repeated getaddr request from peer 127.0.0.1:"));

    // A repeated request is ignored even when the first answer was empty, and the
    // test networks never answer.
    make(chaincfg::RegressionNetParams());
    auto reg = loopbackPeer(true);
    reg->OnGetAddr(*reg->Peer, std::make_shared<wire::MsgGetAddr>());
    // The test network is turned away before sentAddrs is set, so the request leaves no mark on
    // the peer.
    EXPECT_FALSE(reg->sentAddrs);
    make();
    auto empty = loopbackPeer(true);
    empty->OnGetAddr(*empty->Peer, std::make_shared<wire::MsgGetAddr>());
    EXPECT_TRUE(empty->sentAddrs);
    // The one match comes from the peer `in` further up: the log capture outlives make(). The
    // first request to this server therefore added no such line, and the next one raises the count
    // to 2.
    EXPECT_EQ(logs->Count("Ignoring repeated getaddr request"), 1u);
    empty->OnGetAddr(*empty->Peer, std::make_shared<wire::MsgGetAddr>());
    EXPECT_EQ(logs->Count("Ignoring repeated getaddr request"), 2u);
}

// Bytes are counted for every read, while delivery to a subscriber needs a matching command and a
// read without error. The three reads give 60 + 30 + 10 = 100 bytes but only one message.
TEST_F(ServerTest, ReceiveSubscriptionsAndByteCounters) {
    make();
    EXPECT_EQ(s->NetTotals(), (std::pair<uint64_t, uint64_t>{0, 0}));
    auto sp = detachedPeer("10.1.2.3:8333");
    spMsgSubscription sub{"blocktxn", base::MakeChan<spMsg>(), base::MakeChan<std::monostate>()};
    sp->subscribeRecvMsg(sub);

    wire::MsgBlockTxns bt;
    bt.BlockHash[0] = 7;
    wire::MsgInv other;
    sp->OnRead(*sp->Peer, 60, &other, {});
    sp->OnRead(*sp->Peer, 30, &bt, base::Errorf("read failed"));
    sp->OnRead(*sp->Peer, 10, &bt, {});
    std::optional<spMsg> got;
    // OnRead has already returned when this receive starts, so a delivery does not hold up the
    // reading side. The 5s limit leaves `got` empty instead of hanging the test if nothing
    // arrives.
    base::Select().Recv(sub.msgChan, [&](std::optional<spMsg> m) { got = m; }).After(5s).Wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sp, sp);
    auto* m = dynamic_cast<wire::MsgBlockTxns*>(got->msg.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->BlockHash[0], 7);
    // Nothing else was delivered: the other command and the failed read.
    EXPECT_FALSE(sub.msgChan->TryRecv());
    sp->unsubscribeRecvMsgs(sub);
    sub.quitChan->Close();

    // The write is reported from another thread and joined before the totals are read, so the sum
    // has to include bytes counted off this thread.
    std::thread t([&] { sp->OnWrite(*sp->Peer, 50, other, {}); });
    t.join();
    EXPECT_EQ(s->NetTotals(), (std::pair<uint64_t, uint64_t>{100, 50}));
}

// The second list is unsorted and names height 20 twice. The result is ordered by height, and for
// equal heights the last entry given wins: tag 2 replaces both the 1 of the first list and the 3
// before it.
TEST(ServerMisc, MergeCheckpoints) {
    // The tag goes into the first byte of the hash, so the result shows which entry each height
    // was taken from.
    auto cp = [](int32_t h, uint8_t tag) {
        chaincfg::Checkpoint c;
        c.Height = h;
        c.Hash[0] = tag;
        return c;
    };
    auto got =
        mergeCheckpoints({cp(10, 1), cp(20, 1), cp(30, 1)}, {cp(25, 2), cp(20, 3), cp(20, 2)});
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::pair<int32_t, uint8_t>> want{{10, 1}, {20, 2}, {25, 2}, {30, 1}};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].Height, want[i].first);
        EXPECT_EQ(got[i].Hash[0], want[i].second);
    }
}

}  // namespace
}  // namespace vornd::server::testing
