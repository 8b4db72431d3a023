/*
 * Drives the websocket notifications and rescans of a running RPC server over real local
 * connections, on a regression-test chain. chainNode wires chain, stub sync manager, fake pool and
 * server together; a test subscribes through a client, then connects blocks or announces
 * transactions and compares the received JSON as text. Silence is mostly proved by order: the next
 * message must belong to a later event, so the earlier one sent nothing. Stub connections serve
 * where a wsClient is driven without a network peer. rescanChain adds a fixed history for the
 * rescan tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "blockchain/enginetest_test.h"
#include "txscript/standard.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcservertestutil_test.h"
#include "vornd/rpc/rpcwebsocket.h"
#include "vornd/rpc/rpcwebsockettestutil_test.h"
#include "zoltjson/chainsvrwscmds.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

using namespace std::chrono_literals;
using blockchain::enginetest::payKind;
using blockchain::enginetest::testChain;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wstest::basicAuth;
using wstest::client;

// Has to agree with the rpcuser and rpcpass that chainNode configures, or connect() fails.
const std::string admin = basicAuth("user", "pass");

// params is pasted in as it is, so it must already be a JSON array. Doubled braces are how fmt
// writes a literal brace.
std::string req(std::string_view method, std::string_view params = "[]",
                std::string_view id = "1") {
    return fmt::format(R"({{"jsonrpc":"1.0","method":"{}","params":{},"id":{}}})", method, params,
                       id);
}
// The whole reply is compared as text, so the order of the JSON members counts as part of the
// expected result.
std::string ok(std::string_view id = "1") {
    return fmt::format(R"({{"jsonrpc":"1.0","result":null,"error":null,"id":{}}})", id);
}
// params holds the array's elements, joined by commas, without the brackets.
std::string ntfn(std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"1.0","method":"{}","params":[{}],"id":null}})", method,
                       params);
}
std::string q(std::string_view s) { return fmt::format("\"{}\"", s); }

// Serialize() returns an error value, so false means success.
std::string hexOf(const wire::MsgTx& tx) {
    base::BytesWriter w;
    EXPECT_FALSE(tx.Serialize(w));
    return base::HexEncode(w.Data());
}
std::string headerHex(const wire::BlockHeader& h) {
    base::BytesWriter w;
    EXPECT_FALSE(h.Serialize(w));
    return base::HexEncode(w.Data());
}
int64_t timeOf(const vornutil::Block& b) {
    return b.MsgBlock()->Header.Timestamp.time_since_epoch().count();
}
std::string details(const vornutil::Block& b, int index) {
    return fmt::format(R"({{"height":{},"hash":"{}","index":{},"time":{}}})", b.Height(),
                       b.Hash().String(), index, timeOf(b));
}

// Counts pauses and checks each one ends.
struct pausingSync final : rpcserverSyncManager {
    bool IsCurrent() override { return true; }
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>&,
                                                 const chainhash::Hash&) override {
        return {};
    }
    // Keeps every channel it hands out, so that a test can count the pauses and see through
    // Closed() whether each was released. The mutex is there because the server calls this from
    // its own threads.
    base::ChanPtr<std::monostate> Pause() override {
        auto c = base::MakeChan<std::monostate>(0);
        std::lock_guard lk(mu);
        pauses.push_back(c);
        return c;
    }
    base::Result<bool> SubmitBlock(std::shared_ptr<vornutil::Block>,
                                   blockchain::BehaviorFlags) override {
        return false;
    }
    uint64_t SyncHeight() override { return 0; }
    int32_t SyncPeerID() override { return 0; }

    std::mutex mu;
    std::vector<base::ChanPtr<std::monostate>> pauses;
};

// A regression-test chain behind a started server with a websocket listener.
struct chainNode {
    // The chain is opened first, as the server's configuration takes raw pointers to the chain,
    // database, parameters and pool held by this object.
    chainNode() {
        EXPECT_FALSE(tc.open());
        auto c = std::make_shared<config>();
        c->rpcuser = "user";
        c->rpcpass = "pass";
        c->rpcmaxclients = 10;
        c->rpcmaxwebsockets = 25;
        c->rpcmaxconcurrentreqs = 20;
        c->excessiveblocksize = 32'000'000;
        // The configuration is global, so two chainNodes alive at once would share the later one's
        // settings.
        vornd::config::cfg = c;
        rpcserverConfig rc;
        rc.Chain = tc.chain.get();
        rc.DB = tc.db.get();
        rc.ChainParams = &tc.params;
        rc.SyncMgr = sync;
        rc.TxMemPool = &pool;
        // Port 0 lets the system pick a free port. The chosen one is read before the listener is
        // moved into the configuration.
        auto l = listenRPC("tcp4", "127.0.0.1:0", nullptr);
        EXPECT_TRUE(l);
        port = l->Port();
        rc.Listeners.push_back(std::move(*l));
        srv = std::move(*newRPCServer(std::move(rc)));
        srv->Start();
    }
    // The server goes first, because it still uses the chain and database that close() takes away.
    ~chainNode() {
        srv.reset();
        tc.close();
    }
    // Hands the transaction to the server as newly accepted without putting it in the pool or
    // checking it, so a test may announce the same one several times.
    void announce(const std::shared_ptr<wire::MsgTx>& tx) {
        auto d = std::make_shared<mempool::TxDesc>();
        d->Tx = vornutil::NewTx(tx);
        srv->NotifyNewTransactions({d});
    }
    // Gives the text form that the address watches compare with, taken from the script that the
    // test chain pays for this kind.
    std::string addr(payKind k) {
        auto a = txscript::ExtractPkScriptAddrs(tc.pkScriptOf(k), tc.params);
        EXPECT_TRUE(a && !a->Addresses.empty());
        return a->Addresses[0]->EncodeAddress();
    }
    std::unique_ptr<client> connect() {
        auto c = std::make_unique<client>(port, admin);
        EXPECT_TRUE(c->ok());
        return c;
    }

    testChain tc;
    std::shared_ptr<pausingSync> sync = std::make_shared<pausingSync>();
    fakePool pool;
    uint16_t port = 0;
    std::unique_ptr<rpcServer> srv;
};

// A connection that reads nothing and writes nowhere, for clients driven directly.
struct stubConn final : wsConn {
    base::Result<std::string> ReadMessage(size_t, bool& eof) override {
        eof = true;
        return base::Fail(base::New("closed"));
    }
    base::Error WriteMessage(std::string_view, std::chrono::milliseconds) override { return {}; }
    void Close() override {}
};

// Follows one connection through subscribe, disconnect, reconnect and unsubscribe, with an address
// watch added halfway to show how the two kinds of notification mix.
TEST(WebsocketNotifications, Blocks) {
    chainNode n;
    auto c = n.connect();
    ASSERT_EQ(c->call(req("notifyblocks")), ok());
    auto b1 = n.tc.connect();
    EXPECT_EQ(c->next(),
              ntfn("blockconnected", fmt::format("{},1,{}", q(b1->Hash().String()), timeOf(*b1))));
    const std::string h1 = headerHex(b1->MsgBlock()->Header);
    // The list is null, not empty, because this client has loaded no filter.
    EXPECT_EQ(c->next(), ntfn("filteredblockconnected", fmt::format("1,{},null", q(h1))));

    // A disconnected block gives the two block notifications and nothing for the
    // watched address its coinbase paid.
    ASSERT_EQ(c->call(req("notifyreceived", "[[" + q(n.addr(payKind::p2pkh)) + "]]", "2")),
              ok("2"));
    ASSERT_FALSE(n.tc.chain->InvalidateBlock(b1->Hash()));
    EXPECT_EQ(c->next(), ntfn("blockdisconnected",
                              fmt::format("{},1,{}", q(b1->Hash().String()), timeOf(*b1))));
    EXPECT_EQ(c->next(), ntfn("filteredblockdisconnected", fmt::format("1,{}", q(h1))));
    auto b2 = n.tc.connect({}, {.tag = 1});
    const auto& cb = *b2->MsgBlock()->Transactions[0];
    // The watch is served before the block subscription, so "recvtx" arrives ahead of
    // "blockconnected". The index is 0 because the coinbase is the block's first transaction.
    EXPECT_EQ(c->next(), ntfn("recvtx", q(hexOf(cb)) + "," + details(*b2, 0)));
    EXPECT_THAT(*c->next(), StartsWith(R"({"jsonrpc":"1.0","method":"blockconnected")"));

    // After "stopnotifyblocks" only the watch remains.
    ASSERT_TRUE(c->next());
    ASSERT_EQ(c->call(req("stopnotifyblocks", "[]", "3")), ok("3"));
    auto b3 = n.tc.connect();
    EXPECT_EQ(c->next(),
              ntfn("recvtx", q(hexOf(*b3->MsgBlock()->Transactions[0])) + "," + details(*b3, 0)));
    // Nothing follows the last expected message, so silence has to be shown by a timeout here.
    EXPECT_EQ(c->next(300ms), std::nullopt);
}

// The cases run on one connection, so each request changes the mode of the same subscription:
// plain by default, then verbose, then plain again.
TEST(WebsocketNotifications, NewTransactions) {
    chainNode n;
    n.tc.extend(11);
    auto tx = n.tc.spend({n.tc.matureCoinbase()}, {100'000'000, 50'000'000}, payKind::anyone);
    auto c = n.connect();
    // The amount is the sum of both outputs: 100,000,000 + 50,000,000 is shown as 1.5.
    const std::string plain = ntfn("txaccepted", q(tx->TxHash().String()) + ",1.5");
    struct {
        std::string params;
        bool verbose;
    } cases[] = {{"[]", false}, {"[true]", true}, {"[false]", false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.params);
        ASSERT_EQ(c->call(req("notifynewtransactions", tc.params)), ok());
        n.announce(tx);
        auto got = c->next();
        ASSERT_TRUE(got);
        if (tc.verbose) {
            // Only the start is compared: the hex and the id show that the verbose form describes
            // this transaction.
            EXPECT_THAT(
                *got,
                StartsWith(R"({"jsonrpc":"1.0","method":"txacceptedverbose","params":[{"hex":")" +
                           hexOf(*tx) + "\",\"txid\":\"" + tx->TxHash().String()));
        } else {
            EXPECT_EQ(*got, plain);
        }
    }
    ASSERT_EQ(c->call(req("stopnotifynewtransactions")), ok());
    n.announce(tx);
    EXPECT_EQ(c->next(300ms), std::nullopt);
}

// Transactions announced while no client is connected are dropped at once; a client
// hears of those announced once it has subscribed, also after every earlier client
// has left.
TEST(WebsocketNotifications, TransactionsWithoutClientsReachNobodyLater) {
    chainNode n;
    n.tc.extend(16);
    // Returns each new transaction with the notification it should cause. Five are made in all:
    // one before any client, then two in each round.
    auto spend = [&] {
        auto tx = n.tc.spend({n.tc.matureCoinbase()}, {100'000'000}, payKind::anyone);
        return std::make_pair(tx, ntfn("txaccepted", q(tx->TxHash().String()) + ",1"));
    };
    auto [early, earlyNtfn] = spend();
    n.announce(early);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto c = n.connect();
        ASSERT_EQ(c->call(req("notifynewtransactions")), ok());
        auto [tx, want] = spend();
        n.announce(tx);
        EXPECT_EQ(c->next(), want);
        EXPECT_EQ(c->next(300ms), std::nullopt);
        c.reset();
        auto& mgr = n.srv->NtfnMgr();
        // Waits up to 500 times 10 ms, about five seconds, for the handler to drop the client.
        // Closing the connection does not remove it at once, and the next announcement must fall
        // into a time with no clients.
        for (int i = 0; i < 500 && mgr.NumClients() > 0; i++) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(mgr.NumClients(), 0);
        // Announced to nobody. If it were kept, the client of the next round would get it before
        // the transaction that it expects.
        n.announce(spend().first);
    }
}

// Follows a watched address from payment to spend, in the pool and in a block. Most steps also
// announce something that must stay silent, and rely on the next message belonging to a later
// step.
TEST(WebsocketNotifications, ReceivedAndSpent) {
    chainNode n;
    n.tc.extend(12);
    auto c = n.connect();
    const std::string watched = n.addr(payKind::p2sh);
    // The prefixed form is a valid address but never matches.
    const std::string prefixed = n.tc.params.CashAddressPrefix + ":" + watched;
    ASSERT_EQ(c->call(req("notifyreceived", "[[" + q(prefixed) + "]]")), ok());
    auto txA = n.tc.spend({n.tc.matureCoinbase()}, {10'000}, payKind::p2sh);
    // Pays the script while only the prefixed spelling is watched. No message is read for it: the
    // first one to arrive must be for tx1. The later watch does not reach back to it either.
    n.announce(txA);
    ASSERT_EQ(c->call(req("notifyreceived", "[[" + q(watched) + "]]", "2")), ok("2"));
    auto tx1 = n.tc.spend({n.tc.matureCoinbase()}, {10'000, 20'000}, payKind::p2sh);
    n.announce(tx1);
    // One notification for the two outputs, without block details in the pool.
    EXPECT_EQ(c->next(), ntfn("recvtx", q(hexOf(*tx1))));

    // The address watch outlives the first report, so mining tx1 reports it again, now with block
    // details. Its index is 1, after the coinbase.
    auto b1 = n.tc.connect({tx1});
    EXPECT_EQ(c->next(), ntfn("recvtx", q(hexOf(*tx1)) + "," + details(*b1, 1)));

    // Both outputs are watched now: a spend of one is "redeemingtx", in the pool and
    // again once mined.
    auto coins = testChain::coinsOf(*tx1, b1->Height(), payKind::p2sh);
    // Pays nothing that is watched, so the report can come only from the outpoint learned when tx1
    // was seen.
    auto tx2 = n.tc.spend({coins[0]}, {5'000}, payKind::anyone);
    n.announce(tx2);
    EXPECT_EQ(c->next(), ntfn("redeemingtx", q(hexOf(*tx2))));
    auto b2 = n.tc.connect({tx2});
    EXPECT_EQ(c->next(), ntfn("redeemingtx", q(hexOf(*tx2)) + "," + details(*b2, 1)));
    // The mined spend ended that watch; the other output is still watched.
    n.announce(tx2);
    // Spends the second output of tx1. Its report has to be the next message, which shows that the
    // repeated tx2 was silent.
    auto tx3 = n.tc.spend({coins[1]}, {5'000}, payKind::anyone);
    n.announce(tx3);
    EXPECT_EQ(c->next(), ntfn("redeemingtx", q(hexOf(*tx3))));

    // Watches that do not exist are only logged; "stopnotifyreceived" ends the watch.
    ASSERT_EQ(c->call(req("stopnotifyspent",
                          R"([[{"hash":")" + std::string(64, '1') + R"(","index":0}]])", "3")),
              ok("3"));
    ASSERT_EQ(c->call(req("stopnotifyreceived", "[[" + q(watched) + "]]", "4")), ok("4"));
    auto tx4 = n.tc.spend({n.tc.matureCoinbase()}, {10'000}, payKind::p2sh);
    n.announce(tx4);
    // tx4 pays the address after its watch ended and must give nothing. tx3 still reports, since
    // stopping the address watch leaves the outpoints learned through it in place.
    n.announce(tx3);
    EXPECT_EQ(c->next(), ntfn("redeemingtx", q(hexOf(*tx3))));
}

// After Stop(), calls on the manager must return at once instead of waiting for a handler that has
// ended.
TEST(WebsocketNotifications, StopEndsClientsAndDropsLaterMessages) {
    chainNode n;
    auto a = n.connect(), b = n.connect();
    ASSERT_EQ(a->call(req("notifyblocks")), ok());
    ASSERT_FALSE(n.srv->Stop());
    EXPECT_TRUE(a->closedWithin());
    EXPECT_TRUE(b->closedWithin());
    auto& mgr = n.srv->NtfnMgr();
    // Made directly on a stub, because the stopped server takes no more connections.
    auto late =
        std::make_shared<wsClient>(*n.srv, std::make_shared<stubConn>(), "late", true, true, 1);
    EXPECT_FALSE(mgr.AddClient(late));
    mgr.RegisterBlockUpdates(late);
    mgr.RegisterTxOutAddressRequests(late, {"x"});
    // This returning at all is the check: a notification sent from the chain's callback must not
    // block once the manager is down.
    n.tc.connect();  // the chain's callback does not wait either
    EXPECT_EQ(mgr.NumClients(), 0);
}

// The cases share one connection, and their order matters: "rescanblocks" comes after a
// "loadtxfilter" that succeeded, since a connection without a filter has that command refused.
TEST(WebsocketCommands, Table) {
    chainNode n;
    auto c = n.connect();
    // Has the full length of 64 characters, so only the last one, which is not a hex digit, can be
    // the reason for the refusal.
    const std::string badHash = std::string(63, '1') + "x";
    // Shows where the commands differ. "notifyreceived" refuses a bad address while "loadtxfilter"
    // accepts it. A hash of three digits is accepted, one of 65 is too long. Strings that contain
    // a parenthesis followed by a quote need the R"x( form, as the plain raw string would end
    // there.
    struct {
        std::string method, params, want;
    } cases[] = {
        {"help", R"(["authenticate"])",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-8,"message":"Unknown command: authenticate"},"id":1})"},
        {"notifyreceived", "[[" + q(n.addr(payKind::p2sh)) + ",\"notanaddress\"]]",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-5,"message":"Invalid address or key: notanaddress"},"id":1})"},
        {"notifyspent", R"([[{"hash":")" + badHash + R"(","index":0}]])",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-22,"message":"Argument must be hexadecimal string (not \")" +
             badHash + R"x(\")"},"id":1})x"},
        {"notifyspent", R"([[{"hash":"abc","index":0}]])", ok()},
        {"loadtxfilter", R"([false,[],[{"hash":")" + std::string(65, '1') + R"(","index":0}]])",
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-8,"message":"max hash string length is 64 bytes"},"id":1})"},
        {"loadtxfilter", R"([false,["notanaddress"],[]])", ok()},
        {"rescanblocks", "[[]]", R"({"jsonrpc":"1.0","result":[],"error":null,"id":1})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + tc.params);
        EXPECT_EQ(c->call(req(tc.method, tc.params)), tc.want);
    }
    auto usage = c->call(req("help"));
    ASSERT_TRUE(usage);
    // The space after "rescan" keeps "rescanblocks" from satisfying that entry.
    for (const char* m :
         {"notifyblocks", "rescan ", "rescanblocks", "stopnotifyspent", "getblockcount"})
        EXPECT_THAT(*usage, HasSubstr(m));
    auto one = c->call(req("help", R"(["rescanblocks"])"));
    ASSERT_TRUE(one);
    EXPECT_THAT(*one, StartsWith(R"({"jsonrpc":"1.0","result":"rescanblocks )"));
}

// The list holds a good address and a bad one. The command must fail as a whole, not keep the good
// address that comes first.
TEST(WebsocketCommands, BadAddressRegistersNothing) {
    chainNode n;
    n.tc.extend(11);
    auto c = n.connect();
    ASSERT_EQ(c->call(req("notifynewtransactions")), ok());
    ASSERT_THAT(*c->call(req("notifyreceived", "[[" + q(n.addr(payKind::p2sh)) + ",\"bad\"]]")),
                HasSubstr("-5"));
    auto tx = n.tc.spend({n.tc.matureCoinbase()}, {10'000}, payKind::p2sh);
    n.announce(tx);
    // The second copy is what makes the check work. With the address registered, the messages
    // would run "txaccepted", "recvtx", "txaccepted", and the second read below would find the
    // wrong one.
    n.announce(tx);
    // Two "txaccepted" in a row: no "recvtx" between them.
    EXPECT_THAT(*c->next(), HasSubstr("\"txaccepted\""));
    EXPECT_THAT(*c->next(), HasSubstr("\"txaccepted\""));
}

// Checks the filter without a server. The match between key and key hash goes one way: a hash in
// the filter finds the bare key, a key in the filter does not find its hash.
TEST(WebsocketFilters, KeysAndKeyHashes) {
    const auto& net = chaincfg::RegressionNetParams();
    txscript::testing::PrivKey key{9};
    auto pub = key.PubCompressed();
    auto pk = *vornutil::NewAddressPubKey(pub, net);
    auto pkh = *vornutil::NewAddressPubKeyHash(vornutil::Hash160(pub), net);
    const std::string keyHex = base::HexEncode(pub);
    // probe only borrows from pk and pkh, which live until the test ends. The "garbage" case shows
    // that a bad entry does not keep the next one from loading.
    struct {
        std::vector<std::string> filter;
        const vornutil::Address* probe;
        bool want;
    } cases[] = {
        {{keyHex}, pk.get(), true},
        {{keyHex}, pkh.get(), false},
        {{pkh->EncodeAddress()}, pkh.get(), true},
        {{pkh->EncodeAddress()}, pk.get(), true},
        {{"garbage", pkh->EncodeAddress()}, pkh.get(), true},
        {{}, pkh.get(), false},
    };
    for (const auto& tc : cases) {
        auto f = newWSClientFilter(tc.filter, {}, net);
        EXPECT_EQ(f->existsAddress(*tc.probe), tc.want) << tc.probe->String();
    }
}

// Runs one client's filter through loading, learning, growing and replacing, first with announced
// transactions and then with a block.
TEST(WebsocketFilters, LoadAndGrow) {
    chainNode n;
    n.tc.extend(12);
    auto c = n.connect();
    const std::string watched = n.addr(payKind::p2sh);
    ASSERT_EQ(c->call(req("loadtxfilter", "[false,[" + q(watched) + "],[]]")), ok());
    auto tx1 = n.tc.spend({n.tc.matureCoinbase()}, {10'000, 20'000}, payKind::p2sh);
    n.announce(tx1);
    EXPECT_EQ(c->next(), ntfn("relevanttxaccepted", q(hexOf(*tx1))));
    // The filter learned the outputs: a spend matches though it pays nothing watched.
    auto coins = testChain::coinsOf(*tx1, 0, payKind::p2sh);
    // Spends the second output of tx1, whose outpoint entered the filter when tx1 matched.
    auto tx2 = n.tc.spend({coins[1]}, {5'000}, payKind::anyone);
    n.announce(tx2);
    EXPECT_EQ(c->next(), ntfn("relevanttxaccepted", q(hexOf(*tx2))));
    // Without reload the filter grows; with reload it is replaced whole.
    auto other = n.tc.spend({n.tc.matureCoinbase()}, {10'000}, payKind::p2pkh);
    ASSERT_EQ(c->call(req("loadtxfilter", "[false,[" + q(n.addr(payKind::p2pkh)) + "],[]]")), ok());
    n.announce(other);
    EXPECT_EQ(c->next(), ntfn("relevanttxaccepted", q(hexOf(*other))));
    // Still matches by its script address, which shows that the load without reload kept the
    // earlier entries.
    n.announce(tx1);
    EXPECT_EQ(c->next(), ntfn("relevanttxaccepted", q(hexOf(*tx1))));
    ASSERT_EQ(c->call(req("loadtxfilter", "[true,[" + q(n.addr(payKind::p2pkh)) + "],[]]")), ok());
    // Announced first but expected to be silent: the reload dropped the script address, so the
    // next message must be for the other transaction.
    n.announce(tx1);
    n.announce(other);
    EXPECT_EQ(c->next(), ntfn("relevanttxaccepted", q(hexOf(*other))));

    // Block notifications carry the matched transactions; a coinbase paying the
    // filter matches.
    ASSERT_EQ(c->call(req("notifyblocks", "[]", "2")), ok("2"));
    // The block holds tx1 too, yet the list below has just the coinbase, because after the reload
    // only the key hash address is left in the filter.
    auto b = n.tc.connect({tx1});
    ASSERT_TRUE(c->next());  // blockconnected
    EXPECT_EQ(c->next(),
              ntfn("filteredblockconnected",
                   fmt::format("{},{},[{}]", b->Height(), q(headerHex(b->MsgBlock()->Header)),
                               q(hexOf(*b->MsgBlock()->Transactions[0])))));
}

}  // namespace
}  // namespace vornd::rpc

namespace vornd::rpc {
namespace {

// A chain with: tx1 paying the p2sh address twice (block a), tx2 spending its first
// output (block b), tx3 spending a p2pkh coinbase (block c), then one more block.
struct rescanChain : chainNode {
    // Each spend is mined in a block of its own, so a test can tell by the block which one was
    // reported. The last block gives ranges an end after the one holding tx3.
    rescanChain() {
        tc.extend(12);
        tx1 = tc.spend({tc.matureCoinbase()}, {10'000, 20'000}, payKind::p2sh);
        a = tc.connect({tx1});
        // Only the first output is spent; the second stays unspent for the test that continues
        // with live notifications after a rescan.
        tx2 = tc.spend({testChain::coinsOf(*tx1, a->Height(), payKind::p2sh)[0]}, {5'000},
                       payKind::anyone);
        b = tc.connect({tx2});
        tx3 = tc.spend({tc.matureCoinbase()}, {5'000}, payKind::anyone);
        c = tc.connect({tx3});
        tip = tc.connect();
    }
    std::shared_ptr<wire::MsgTx> tx1, tx2, tx3;
    std::shared_ptr<vornutil::Block> a, b, c, tip;
};

struct collected {
    std::optional<std::string> reply;
    std::vector<std::string> ntfns;
};

// Reads until the reply and, when finished is set, "rescanfinished" have come: the
// reply travels apart from the notifications, so their order is open.
collected collect(client& cl, bool finished) {
    collected out;
    // When no "rescanfinished" is expected it counts as seen, and the loop ends with the reply. A
    // missing message ends the loop as well, with a recorded failure, so the test does not hang.
    bool sawFinished = !finished;
    while (!out.reply || !sawFinished) {
        auto m = cl.next();
        if (!m) {
            ADD_FAILURE() << "no more messages";
            break;
        }
        // Replies have "result" as their second member, errors included, while notifications have
        // "method" there.
        if (m->starts_with(R"({"jsonrpc":"1.0","result")")) {
            out.reply = *m;
            continue;
        }
        if (m->find("\"rescanfinished\"") != std::string::npos) sawFinished = true;
        out.ntfns.push_back(*m);
    }
    return out;
}

// outpoints is ready-made JSON. Without end the parameter is left out altogether, and the rescan
// then runs to the tip.
std::string rescanReq(const std::string& begin, const std::vector<std::string>& addrs,
                      const std::string& outpoints = "[]",
                      const std::optional<std::string>& end = std::nullopt) {
    std::string list = "[";
    for (size_t i = 0; i < addrs.size(); i++) list += (i ? "," : "") + q(addrs[i]);
    list += "]";
    std::string params = "[" + q(begin) + "," + list + "," + outpoints;
    if (end) params += "," + q(*end);
    return req("rescan", params + "]");
}

// b is the last block the rescan covered, which is not the end block given in the request: that
// one is excluded.
std::string finishedFor(const vornutil::Block& b) {
    return ntfn("rescanfinished",
                fmt::format("{},{},{}", q(b.Hash().String()), b.Height(), timeOf(b)));
}

// Scans from genesis to the tip in several chunks, then checks that what was searched for goes on
// as live watches.
TEST(WebsocketRescan, ToTheTipInChunksThenLive) {
    rescanChain n;
    // Set before the client connects. With chunks of two blocks the scan needs several of them to
    // cover this chain.
    n.srv->NtfnMgr().Limits().rescanChunk = 2;
    auto cl = n.connect();
    const std::string genesis = n.tc.params.GenesisHash.String();
    cl->send(rescanReq(genesis, {n.addr(payKind::p2sh)}));
    auto got = collect(*cl, true);
    EXPECT_EQ(got.reply, ok());
    EXPECT_THAT(got.ntfns, ::testing::ElementsAre(
                               ntfn("recvtx", q(hexOf(*n.tx1)) + "," + details(*n.a, 1)),
                               ntfn("redeemingtx", q(hexOf(*n.tx2)) + "," + details(*n.b, 1)),
                               finishedFor(*n.tip)));
    {
        std::lock_guard lk(n.sync->mu);
        // However many chunks there were, the sync manager was paused once, and the closed channel
        // shows that it was released.
        ASSERT_EQ(n.sync->pauses.size(), 1u);
        EXPECT_TRUE(n.sync->pauses[0]->Closed());
    }
    // The keys became live watches: the output still unspent, and the address.
    auto spend =
        n.tc.spend({testChain::coinsOf(*n.tx1, 0, payKind::p2sh)[1]}, {1'000}, payKind::p2sh);
    // The transaction spends the remaining output and pays the address again. Inputs are looked at
    // before outputs, which fixes the order of the two messages.
    n.announce(spend);
    EXPECT_EQ(cl->next(), ntfn("redeemingtx", q(hexOf(*spend))));
    EXPECT_EQ(cl->next(), ntfn("recvtx", q(hexOf(*spend))));
}

// Pins the edges of a rescan. The begin block is included and the end block is not: from a to b
// covers just a, and "rescanfinished" names a.
TEST(WebsocketRescan, Ranges) {
    rescanChain n;
    auto cl = n.connect();
    const std::string p2sh = n.addr(payKind::p2sh), p2pkh = n.addr(payKind::p2pkh);
    const std::string a = n.a->Hash().String(), b = n.b->Hash().String(), c = n.c->Hash().String(),
                      tip = n.tip->Hash().String();
    const std::string spentFirst = R"([{"hash":")" + n.tx1->TxHash().String() + R"(","index":0}])";
    // An empty want stands for a rescan that covers no block, as when begin is end: it gets its
    // reply but no "rescanfinished". A rescan with nothing to look for still reports the tip as
    // finished.
    struct {
        std::string name, request;
        std::vector<std::string> want;  // notifications; none means no "rescanfinished"
    } cases[] = {
        {"begin is end", rescanReq(a, {p2sh}, "[]", a), {}},
        {"one block",
         rescanReq(a, {p2sh}, "[]", b),
         {ntfn("recvtx", q(hexOf(*n.tx1)) + "," + details(*n.a, 1)), finishedFor(*n.a)}},
        {"nothing to look for", rescanReq(a, {}), {finishedFor(*n.tip)}},
        {"outpoint only",
         rescanReq(a, {}, spentFirst, tip),
         {ntfn("redeemingtx", q(hexOf(*n.tx2)) + "," + details(*n.b, 1)), finishedFor(*n.c)}},
        // The input of tx3 derives to the watched address; its coinbase pays it.
        {"derived input",
         rescanReq(c, {p2pkh}, "[]", tip),
         {ntfn("recvtx", q(hexOf(*n.c->MsgBlock()->Transactions[0])) + "," + details(*n.c, 0)),
          ntfn("redeemingtx", q(hexOf(*n.tx3)) + "," + details(*n.c, 1)), finishedFor(*n.c)}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        cl->send(tc.request);
        // The flag has to follow want, or the call would wait for a "rescanfinished" that does not
        // come.
        auto got = collect(*cl, !tc.want.empty());
        EXPECT_EQ(got.reply, ok());
        EXPECT_EQ(got.ntfns, tc.want);
    }
    // No case left an extra message behind, and none of these scans paused the sync manager.
    EXPECT_EQ(cl->next(200ms), std::nullopt);
    EXPECT_TRUE(n.sync->pauses.empty());

    // The hash of 65 digits is refused by its form. The one of 64 is well formed but names no
    // block; for it want is empty and only the start of the message is compared.
    struct {
        std::string request, want;
    } errors[] = {
        {rescanReq(std::string(65, '1'), {p2sh}),
         R"({"jsonrpc":"1.0","result":null,"error":{"code":-22,"message":"Argument must be hexadecimal string (not \")" +
             std::string(65, '1') + R"x(\")"},"id":1})x"},
        {rescanReq(std::string(64, '1'), {p2sh}), ""},
    };
    for (const auto& e : errors) {
        auto got = cl->call(e.request);
        ASSERT_TRUE(got);
        if (e.want.empty())
            EXPECT_THAT(*got, HasSubstr(R"("error":{"code":-5,"message":"Error getting block: )"));
        else
            EXPECT_EQ(*got, e.want);
    }
}

// Calls the handler directly with a client that has already disconnected. It must give up with
// neither a result nor an error, and before it pauses the sync manager.
TEST(WebsocketRescan, ClientGoneStopsQuietly) {
    rescanChain n;
    auto gone =
        std::make_shared<wsClient>(*n.srv, std::make_shared<stubConn>(), "gone", true, true, 1);
    gone->Disconnect();
    zoltjson::RescanCmd cmd;
    cmd.BeginBlock = n.tc.params.GenesisHash.String();
    cmd.Addresses = {n.addr(payKind::p2sh)};
    auto res = handleRescan(*gone, zoltjson::Cmd::Of(cmd));
    EXPECT_FALSE(res.err);
    EXPECT_FALSE(res.result);
    EXPECT_TRUE(n.sync->pauses.empty());
}

// Unlike "rescan", this command returns its matches in the reply, needs a loaded filter and takes
// a list of blocks in which each must be the child of the one before.
TEST(WebsocketRescan, Blocks) {
    rescanChain n;
    auto cl = n.connect();
    const std::string a = n.a->Hash().String(), b = n.b->Hash().String(), c = n.c->Hash().String();
    // The command has one parameter, itself a list, hence the double brackets.
    auto blocks = [](const std::vector<std::string>& hs) {
        std::string s = "[[";
        for (size_t i = 0; i < hs.size(); i++) s += (i ? "," : "") + q(hs[i]);
        return s + "]]";
    };
    EXPECT_EQ(
        cl->call(req("rescanblocks", blocks({a}))),
        R"({"jsonrpc":"1.0","result":null,"error":{"code":-1,"message":"Transaction filter must be loaded before rescanning"},"id":1})");
    ASSERT_EQ(cl->call(req("loadtxfilter", "[false,[" + q(n.addr(payKind::p2sh)) + "],[]]")), ok());
    // a and c are refused because b lies between them. For a and b both spend and payment are
    // found. c alone holds no match and is left out of the result, not listed with an empty set.
    struct {
        std::vector<std::string> hashes;
        std::string want;
    } cases[] = {
        {{a, c},
         fmt::format(
             R"({{"jsonrpc":"1.0","result":null,"error":{{"code":-8,"message":"Block {} is not a child of {}"}},"id":1}})",
             c, a)},
        // The first block's output joins the filter, so the second block's spend matches.
        {{a, b},
         fmt::format(
             R"({{"jsonrpc":"1.0","result":[{{"hash":"{}","transactions":["{}"]}},{{"hash":"{}","transactions":["{}"]}}],"error":null,"id":1}})",
             a, hexOf(*n.tx1), b, hexOf(*n.tx2))},
        {{c}, R"({"jsonrpc":"1.0","result":[],"error":null,"id":1})"},
        {{std::string(64, '1')}, ""},
    };
    // An empty want marks the unknown hash, where only the code and the start of the message are
    // fixed.
    for (const auto& tc : cases) {
        auto got = cl->call(req("rescanblocks", blocks(tc.hashes)));
        ASSERT_TRUE(got);
        if (tc.want.empty())
            EXPECT_THAT(*got,
                        HasSubstr(R"("error":{"code":-5,"message":"Failed to fetch block: )"));
        else
            EXPECT_EQ(*got, tc.want);
    }
}

}  // namespace
}  // namespace vornd::rpc
