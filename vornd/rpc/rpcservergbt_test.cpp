/*
 * Checks the getblocktemplate RPC by sending JSON requests to a gbtNode and matching the reply
 * text. The template tests cover the reply's fields, how long a template is kept and which events
 * wake a long poll, while the proposal test looks at the verdict on a block that is not added to
 * the chain. Time comes from two places: tc.now stays where the chain started, and the node's
 * clock moves when a test advances it. Long polls block their caller, so they run on std::async
 * threads, where a timed-out wait shows the request is still held and a later event has to release
 * it.
 */
#include "vornd/rpc/rpcservergbt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/bytes.h"
#include "blockchain/enginetest_test.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcservergbtnode_test.h"

namespace vornd::rpc {

// Reaches into the state's private members for the tests. It stands outside the unnamed namespace
// because a type in there is local to this source file and a friend declaration in a header could
// not name it.
struct gbtAccess {
    static std::mutex& lock(gbtWorkState& st) { return st.mu_; }
    // Takes the state lock itself, so a caller must not hold the mutex from lock() at the time:
    // std::mutex is not recursive.
    static size_t waiters(gbtWorkState& st) {
        std::lock_guard lk(st.mu_);
        size_t n = 0;
        // The map has two levels, and the inner entries are summed over all outer keys; an outer
        // key whose inner map is empty adds nothing.
        for (const auto& [_, byTime] : st.notifyMap_) n += byTime.size();
        return n;
    }
};

namespace {

using namespace std::chrono_literals;
using blockchain::enginetest::coin;
using testing::gbtNode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(BlockTemplate, TemplateModeResult) {
    gbtNode n;
    std::string r = n.call();
    const std::string tip = n.tc.tip()->hash.String();
    EXPECT_THAT(r, StartsWith(R"({"bits":"207fffff","curtime":)"));
    // The node starts with 25 blocks on its chain, so the template is for height 26 and names the
    // tip as its parent.
    EXPECT_THAT(r, HasSubstr(fmt::format(R"("height":26,"previousblockhash":"{}",)", tip)));
    EXPECT_THAT(r, HasSubstr(R"("transactions":[],"version":)"));
    // The pool is empty, so no fees are added and the value is the bare block subsidy.
    EXPECT_THAT(
        r, HasSubstr(R"("coinbaseaux":{"flags":"072f766f726e642f"},"coinbasevalue":5000000000,)"));
    // The id is the tip's hash, a dash and the template's time in Unix seconds; the long-poll
    // tests below build theirs the same way.
    EXPECT_THAT(r, HasSubstr(fmt::format(R"("longpollid":"{}-{}",)", tip, n.tc.now)));
    // Compact bits 207fffff expand to this target: 0x20 gives a length of 32 bytes, of which
    // 7fffff fills the first three, leaving 29 zero bytes, or 58 hex digits.
    EXPECT_THAT(r, HasSubstr(R"("target":"7fffff)" + std::string(58, '0') + "\""));
    EXPECT_THAT(
        r,
        HasSubstr(
            R"("mutable":["time","transactions/add","prevblock","coinbase/append"],"noncerange":"00000000ffffffff","capabilities":["proposal"]})"));
    EXPECT_THAT(r, HasSubstr(fmt::format(R"("maxtime":{},)", n.tc.now + 7200)));
    // A request without capabilities gets the coinbase value rather than a whole coinbase, and
    // submitold belongs to long-poll replies only.
    EXPECT_THAT(r, Not(HasSubstr("coinbasetxn")));
    EXPECT_THAT(r, Not(HasSubstr("submitold")));

    const std::string noAddr =
        "A coinbase transaction has been requested, but the server has not been configured "
        "with any payment addresses via --miningaddr";
    // A whole coinbase needs an address to pay. A client that also accepts coinbasevalue is given
    // that instead of the error.
    EXPECT_EQ(n.call(R"([{"capabilities":["coinbasetxn"]}])"), err(-32603, noAddr));
    EXPECT_THAT(n.call(R"([{"capabilities":["coinbasetxn","coinbasevalue"]}])"),
                HasSubstr(R"("coinbasevalue":5000000000)"));
    EXPECT_EQ(n.call(R"([{"mode":"other"}])"), err(-8, "Invalid mode"));

    // With an address the kept template is made to pay it, and the coinbase comes whole.
    n.addMiningAddr();
    std::string full = n.call(R"([{"capabilities":["coinbasetxn"]}])");
    EXPECT_THAT(full, HasSubstr(R"("coinbasetxn":{"data":")"));
    EXPECT_THAT(full, HasSubstr(R"("depends":[],"fee":0,"sigchecks":0,"size":0})"));
    // The address's hash must show up in the reply, which proves the coinbase pays the configured
    // address and not just some script.
    EXPECT_THAT(full, HasSubstr(base::HexEncode(n.opts->miningAddrs[0]->ScriptAddress())));
    EXPECT_THAT(full, Not(HasSubstr("coinbasevalue")));
}

// "coinbaseaux" holds the coinbase flags as they were when the server was built,
// not as they are at the first request.
TEST(BlockTemplate, CoinbaseAuxMadeWithTheServer) {
    // The flags are a process-wide global, so they are put back for the other tests, one of which
    // expects the default text in its reply.
    const std::string saved = mining::CoinbaseFlags;
    mining::CoinbaseFlags = "/aux/";
    std::string r;
    {
        gbtNode n;
        // Changed after the server exists but before its first request, so the reply tells which
        // of the two moments counts.
        mining::CoinbaseFlags = "/later/";
        r = n.call();
    }
    mining::CoinbaseFlags = saved;
    // "/aux/" is five bytes long, hence the leading 05, followed by the five characters in hex.
    EXPECT_THAT(r, HasSubstr(R"("coinbaseaux":{"flags":"052f6175782f"},)"));
}

TEST(BlockTemplate, RefusedWithoutPeersOnMainNetwork) {
    // Only the server's parameters become main network; the chain, generator and miner keep the
    // regression-test ones.
    gbtNode n(25, [](rpcserverConfig& rc) { rc.ChainParams = &chaincfg::MainNetParams(); });
    // The global config points to this same object, so clearing the flag after construction still
    // takes effect.
    n.opts->regtest = false;
    EXPECT_EQ(n.call(), err(-9, "Bitcoin is not connected"));
}

TEST(BlockTemplate, KeptForSixtySecondsOfPoolChanges) {
    gbtNode n;
    auto id = [&] { return gbtNode::field(n.call(), "longpollid"); };
    const std::string first = id();
    EXPECT_EQ(first, fmt::format("\"{}-{}\"", n.tc.tip()->hash.String(), n.tc.now));
    struct step {
        int64_t advance;
        bool poolChanged;
        bool newID;
    };
    // Counted from the first template at 0: at 30 the pool changes but the template is too young
    // to replace. At 61 it is past 60 seconds and older than that change, so a new one is made. At
    // 661 nothing has changed since 61, so it stays. A change at 661 then finds it 600 seconds old
    // and replaces it, and at 671 the new one is only 10 seconds old.
    const step steps[] = {
        {30, true, false},    // within the 60 seconds
        {31, false, true},    // past them, the pool changed since the template
        {600, false, false},  // nothing changed since: kept however old
        {0, true, true},     {10, true, false},
    };
    std::string last = first;
    for (const auto& s : steps) {
        n.clock->advance(std::chrono::seconds(s.advance));
        // The clock moves first, so the pool change is stamped with the time the next request will
        // see.
        if (s.poolChanged) n.source->touch(n.clock->secs.load());
        std::string got = id();
        EXPECT_EQ(got != last, s.newID) << s.advance << " " << got;
        last = got;
    }
}

TEST(BlockTemplate, LongPolls) {
    gbtNode n;
    const std::string tip = n.tc.tip()->hash.String();
    const std::string current = fmt::format("{}-{}", tip, n.tc.now);
    // Makes the template whose id is the current one; the polls below are compared with it.
    n.call();
    auto poll = [&](const std::string& id) {
        return n.call(fmt::format(R"([{{"longpollid":"{}"}}])", id));
    };
    // None of these ids waits. The first two are malformed and are answered like a plain request,
    // without submitold. The third names the right tip with an older time, so work on the old
    // template is still worth submitting; the fourth names another tip, so it is not.
    struct {
        std::string id;
        std::string submitOld;  // "" for none
    } cases[] = {
        {current + "-1", ""},
        {tip + "-12a", ""},
        {tip + "-" + std::to_string(n.tc.now - 5), "true"},
        {std::string(64, '1') + "-" + std::to_string(n.tc.now), "false"},
    };
    for (const auto& c : cases) {
        std::string r = poll(c.id);
        EXPECT_EQ(gbtNode::field(r, "submitold"), c.submitOld) << c.id;
        EXPECT_EQ(gbtNode::field(r, "longpollid"), "\"" + current + "\"");
    }

    // The current id waits until a block wakes it.
    auto waiting = std::async(std::launch::async, [&] { return poll(current); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    n.tc.extend(1);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    std::string woken = waiting.get();
    // The woken request answers with a template on the new block, and work on the former tip is
    // reported as stale.
    EXPECT_EQ(gbtNode::field(woken, "previousblockhash"), "\"" + n.tc.tip()->hash.String() + "\"");
    EXPECT_EQ(gbtNode::field(woken, "submitold"), "false");

    // A client that leaves gets its error.
    const std::string now = fmt::format("{}-{}", n.tc.tip()->hash.String(), n.tc.now);
    // A close signal of the test's own lets it play a client that hangs up in the middle of a
    // request.
    auto closed = newCloseChan();
    auto left = std::async(std::launch::async, [&] {
        return n.callWith(fmt::format(R"([{{"longpollid":"{}"}}])", now), closed);
    });
    EXPECT_EQ(left.wait_for(100ms), std::future_status::timeout);
    // Shows that the request has really registered as a waiter, so the close below ends a wait and
    // not a request still on its way in.
    EXPECT_EQ(gbtAccess::waiters(n.srv->GBT()), 1u);
    ::testing::internal::CaptureStdout();
    // Capturing has to start before the close, because the log line is written while the request
    // ends.
    closed->Close();
    ASSERT_EQ(left.wait_for(30s), std::future_status::ready);
    EXPECT_THAT(left.get(), HasSubstr(err(-32603, "client quit")));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("client quit"));
    // Its signal goes with the next wake-up.
    n.tc.extend(1);
    // Waiters are cleared by another thread some time after the block arrives, so the count is
    // polled for up to 2000 times 5 ms, about 10 seconds.
    for (int i = 0; i < 2000 && gbtAccess::waiters(n.srv->GBT()) != 0; i++)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gbtAccess::waiters(n.srv->GBT()), 0u);
}

// A block the chain accepts without connecting it (a side chain's) wakes the pollers
// of every other tip, the current one's included.
TEST(BlockTemplate, SideChainBlockWakesLongPollers) {
    gbtNode n;
    n.call();
    const std::string tip = n.tc.tip()->hash.String();
    const std::string current = fmt::format("{}-{}", tip, n.tc.now);
    auto waiting = std::async(std::launch::async, [&] {
        return n.call(fmt::format(R"([{{"longpollid":"{}"}}])", current));
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    blockchain::enginetest::blockOpts o;
    o.tag = 1;
    // Built on the tip's parent, the block is a sibling of the tip at the same height and does not
    // displace it.
    auto side = n.tc.makeBlock(n.tc.tip()->parent, {}, o);
    auto r = n.tc.process(side);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->IsMainChain);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    std::string woken = waiting.get();
    // The tip has not changed, so the reply names the same parent as before and old work may still
    // be submitted.
    EXPECT_EQ(gbtNode::field(woken, "previousblockhash"), "\"" + tip + "\"");
    EXPECT_EQ(gbtNode::field(woken, "submitold"), "true");
}

TEST(BlockTemplate, PoolChangeWakesAnOldTemplatesPollers) {
    gbtNode n;
    n.call();
    const std::string current = fmt::format("{}-{}", n.tc.tip()->hash.String(), n.tc.now);
    auto waiting = std::async(std::launch::async, [&] {
        return n.call(fmt::format(R"([{{"longpollid":"{}"}}])", current));
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Within 60 seconds a pool change wakes nobody; after them it does.
    n.source->touch(n.tc.now + 10);
    // The clock has not moved; only the time passed in says how old the template is, here 10
    // seconds.
    n.srv->GBT().NotifyMempoolTx(n.tc.now + 10);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // Clock and pool are both moved before the notification, since the woken request builds its
    // template from them: the id it returns must end in the time 61 seconds on.
    n.clock->advance(61s);
    n.source->touch(n.tc.now + 61);
    n.srv->GBT().NotifyMempoolTx(n.tc.now + 61);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    std::string r = waiting.get();
    EXPECT_EQ(gbtNode::field(r, "submitold"), "true");
    EXPECT_EQ(gbtNode::field(r, "longpollid"),
              fmt::format("\"{}-{}\"", n.tc.tip()->hash.String(), n.tc.now + 61));
}

// Below the canonical-order height, so the template keeps parents before children.
TEST(BlockTemplate, DependsAndSigCheckTotal) {
    gbtNode n(15);
    auto& c = n.tc;
    using blockchain::enginetest::payKind;
    using blockchain::enginetest::testChain;
    std::vector<std::shared_ptr<wire::MsgTx>> parents;
    std::vector<coin> outs;
    // Three parents each spend one coinbase and leave a fee of 10,000. The child spends the
    // outputs of the first and third, so its depends list must name exactly those two and leave
    // out the second.
    for (int i = 0; i < 3; i++) {
        coin cb = c.matureCoinbase();
        parents.push_back(c.spend({cb}, {cb.value - 10'000}));
        n.add(parents.back(), {cb});
        // The parents are in no block, so their outputs are coins at the unmined height.
        outs.push_back(
            testChain::coinsOf(*parents.back(), mining::UnminedHeight, payKind::p2pkh)[0]);
    }
    auto child = c.spend({outs[0], outs[2]}, {outs[0].value + outs[2].value - 20'000});
    n.add(child, {outs[0], outs[2]});

    std::string r = n.call();
    // 1-based positions in "transactions", by where each hash stands in the reply.
    auto pos = [&](const wire::MsgTx& tx) {
        // Matching on the "hash" key finds the transaction's own entry. The position is one plus
        // the number of parents listed before it.
        auto at = r.find("\"hash\":\"" + tx.TxHash().String());
        int p = 1;
        for (const auto& t : parents) {
            if (r.find("\"hash\":\"" + t->TxHash().String()) < at) p++;
        }
        return p;
    };
    auto at = r.find(child->TxHash().String());
    ASSERT_NE(at, std::string::npos) << r;
    EXPECT_EQ(pos(*child), 4);
    // Skips the 10 characters of the key and its colon, then takes 5, as in "[1,3]". That length
    // fits two one-digit positions, which four transactions guarantee.
    auto list = r.substr(r.find("\"depends\":", at) + 10, 5);
    const std::string a = std::to_string(pos(*parents[0])), b = std::to_string(pos(*parents[2]));
    EXPECT_TRUE(list == "[" + a + "," + b + "]" || list == "[" + b + "," + a + "]") << list;
    // One check per input.
    EXPECT_THAT(r, HasSubstr(R"("sigchecktotal":5,)"));
}

// Proposals on a chain past its canonical-order fork height.
TEST(BlockProposal, Verdicts) {
    gbtNode n;
    auto& c = n.tc;
    auto hexOf = [](const wire::MsgBlock& b) {
        base::BytesWriter w;
        EXPECT_FALSE(b.Serialize(w));
        return base::HexEncode(w.Data());
    };
    auto propose = [&](const std::string& hex) {
        return n.call(fmt::format(R"([{{"mode":"proposal","data":"{}"}}])", hex));
    };
    coin a = c.matureCoinbase(), b = c.matureCoinbase();
    std::vector<std::shared_ptr<wire::MsgTx>> txs{c.spend({a}, {a.value - 1000}),
                                                  c.spend({b}, {b.value - 1000})};
    // Canonical order is ascending by transaction hash; the reversed pair below breaks it.
    std::sort(txs.begin(), txs.end(),
              [](const auto& x, const auto& y) { return x->TxHash().Compare(y->TxHash()) < 0; });
    // Each of the two transactions leaves 1000, so the coinbase may claim 2000 on top of the
    // subsidy.
    blockchain::enginetest::blockOpts fees{.fees = 2000};
    auto valid = c.makeBlock(nullptr, txs, fees);

    // Each faulty block is a copy with one header field changed, so the verdict can only come from
    // that field and the valid block stays intact.
    auto badRoot = std::make_shared<wire::MsgBlock>(*valid->MsgBlock());
    badRoot->Header.MerkleRoot.bytes[0] ^= 1;
    auto badBits = std::make_shared<wire::MsgBlock>(*valid->MsgBlock());
    badBits->Header.Bits = 0x1d00ffff;
    // Descending order is a rule only from the fork height on: the block's height
    // must be known to the check.
    auto unordered =
        c.makeBlock(nullptr, {txs[1], txs[0]},
                    blockchain::enginetest::blockOpts{.fees = 2000, .keepOrder = true});
    // Sound in itself but built on the tip's parent; a proposal has to extend the current tip.
    auto older = c.makeBlock(c.tip()->parent);

    std::string validHex = hexOf(*valid->MsgBlock());
    // A null result means the proposal was accepted; a refusal comes back as a string result with
    // the reason.
    EXPECT_EQ(propose(validHex), "null");
    EXPECT_EQ(propose(hexOf(*badRoot)), "\"bad-txnmrklroot\"");
    EXPECT_EQ(propose(hexOf(*badBits)), "\"bad-diffbits\"");
    EXPECT_EQ(propose(hexOf(*unordered->MsgBlock())), "\"invalid-transaction-order\"");
    EXPECT_EQ(propose(hexOf(*older->MsgBlock())), "\"bad-prevblk\"");

    const closeChan closed = newCloseChan();
    // Asks the server directly to see the whole envelope: these failures carry a result of false
    // beside the error.
    auto reply = [&](const std::string& data) {
        return n.srv->jsonRPCReply(
            fmt::format(
                R"({{"jsonrpc":"1.0","id":1,"method":"getblocktemplate","params":[{{"mode":"proposal","data":"{}"}}]}})",
                data),
            true, closed);
    };
    // Three digits are an odd length, so a zero is put in front before decoding, and the message
    // quotes the padded text.
    EXPECT_EQ(
        reply("abz"),
        R"x({"jsonrpc":"1.0","result":false,"error":{"code":-22,"message":"Data must be hexadecimal string (not \"0abz\")"},"id":1})x");
    EXPECT_EQ(
        reply(""),
        R"x({"jsonrpc":"1.0","result":false,"error":{"code":-3,"message":"Data must contain the hex-encoded serialized block that is being proposed"},"id":1})x");
    // Odd length: the leading zero put back in front restores the block.
    ASSERT_EQ(validHex[0], '0');
    EXPECT_EQ(propose(validHex.substr(1)), "null");
    EXPECT_THAT(propose("00"), HasSubstr(R"x({"code":-22,"message":"Block decode failed: )x"));
    // Proposals are only judged: the accepted ones have not moved the chain either.
    EXPECT_EQ(c.tip()->height, 25);
}

TEST(TemplateID, Decode) {
    chainhash::Hash h;
    // A non-zero byte, so that a hash left at its default could not pass for the decoded one.
    h.bytes[0] = 9;
    // An id is accepted only as a full hash, one dash and decimal digits to the end. A second dash
    // makes it invalid, which also rules out negative times such as "--5".
    struct {
        std::string id;
        bool ok;
        int64_t secs;
    } cases[] = {
        {h.String() + "-1700000000", true, 1700000000},
        {h.String() + "--5", false, 0},
        {h.String() + "-5-6", false, 0},
        {h.String() + "-", false, 0},
        {h.String() + "-12a", false, 0},
        {"zz-5", false, 0},
        {h.String(), false, 0},
    };
    for (const auto& c : cases) {
        auto r = decodeTemplateID(c.id);
        EXPECT_EQ(bool(r), c.ok) << c.id;
        if (r) {
            EXPECT_EQ(r->first, h);
            EXPECT_EQ(r->second, c.secs);
        } else {
            EXPECT_EQ(r.error().Message(), "invalid longpollid format");
        }
    }
    EXPECT_EQ(encodeTemplateID(h, std::chrono::sys_seconds(42s)), h.String() + "-42");
}

// The pool's and the chain's notifying tasks hand their news over without taking the
// state lock, however long a request holds it.
TEST(BlockTemplate, NotificationsNeverWaitOnTheState) {
    gbtNode n;
    n.call();
    auto& st = n.srv->GBT();
    // Stands in for a request that keeps the state busy; the notifying calls must all return while
    // it is held.
    std::unique_lock held(gbtAccess::lock(st));
    auto notify = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; i++) st.NotifyMempoolTx(n.tc.now + i);
        st.NotifyBlockConnected(n.tc.tip()->hash);
    });
    EXPECT_EQ(notify.wait_for(30s), std::future_status::ready);
    held.unlock();
}

// Many pollers re-polling while blocks arrive and the pool churns; run under TSan.
TEST(BlockTemplate, ManyPollersBlocksAndPoolChurn) {
    gbtNode n(22);
    n.call();
    constexpr int kPollers = 12, kBlocks = 4;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::future<void>> pollers;
    for (int i = 0; i < kPollers; i++) {
        // The first request carries no id and is answered at once; each later one polls with the
        // id it was last given. field() keeps the quotes, so the id goes into the JSON without
        // adding more.
        pollers.push_back(std::async(std::launch::async, [&] {
            int replies = 0;
            std::string id;
            while (!done.load()) {
                std::string r =
                    id.empty() ? n.call() : n.call(fmt::format(R"([{{"longpollid":{}}}])", id));
                // Empty when a new template raced a new tip; the next request asks afresh.
                id = gbtNode::field(r, "longpollid");
                if (!id.empty() && replies++ == 0) started++;
            }
        }));
    }
    // Blocks start only once the pollers have had a first template, or after about 10 seconds at
    // most.
    for (int i = 0; i < 2000 && started.load() < kPollers; i++) std::this_thread::sleep_for(5ms);
    for (int b = 0; b < kBlocks; b++) {
        // 50 steps of 2 seconds make 100 seconds per block, so each round passes the 60-second
        // limit and pool changes wake pollers too, not only blocks.
        for (int t = 0; t < 50; t++) {
            n.clock->advance(2s);
            const int64_t secs = n.clock->secs.load();
            n.source->touch(secs);
            n.srv->GBT().NotifyMempoolTx(secs);
        }
        n.tc.extend(1);
    }
    // Set before the last block: a poller woken by that block then sees the flag and leaves. The
    // other way round it could poll again on the new tip and wait for a block that does not come.
    done = true;
    // A last block wakes whoever still waits.
    n.tc.extend(1);
    for (auto& p : pollers) ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(started.load(), kPollers);
    EXPECT_EQ(n.tc.tip()->height, 22 + kBlocks + 1);
}

}  // namespace
}  // namespace vornd::rpc
