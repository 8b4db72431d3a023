/*
 * Runs the submit and committed-filter calls through the server's JSON entry point and compares
 * the reply text, with fakes standing in for the pool, the connection manager, the sync manager
 * and the filter index. The fakes also record what reaches them, so the tests check side effects
 * such as relaying as well as replies. Table cases build a new server for each row, which keeps
 * those records from running together. The global configuration is replaced before a server is
 * constructed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/bytes.h"
#include "base/io.h"
#include "mempool/error.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcservertestutil_test.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

using ::testing::StartsWith;

// Builds a small transaction that decodes cleanly. Its input has index 3 rather than 0xffffffff,
// so it does not look like a coinbase, and a different lock time gives a different hash.
std::string txHex(uint32_t lockTime) {
    wire::MsgTx tx(1);
    tx.AddTxIn(wire::NewTxIn(wire::NewOutPoint({}, 3), base::Bytes{0x51}));
    tx.AddTxOut(wire::NewTxOut(1000, base::Bytes{0x51}));
    tx.LockTime = lockTime;
    base::BytesWriter w;
    // A base::Error is true when it holds an error, so EXPECT_FALSE asserts success.
    EXPECT_FALSE(tx.Serialize(w));
    return base::HexEncode(w.Data());
}

// Works the hash out from the hex itself, so the expected value does not depend on the server's
// reply.
chainhash::Hash txHash(const std::string& hex) {
    auto b = base::HexDecode(hex);
    wire::MsgTx tx;
    base::BytesReader r(*b);
    EXPECT_FALSE(tx.Deserialize(r));
    return tx.TxHash();
}

struct submitFixture {
    // The tweak runs after the defaults are set and before the configuration is moved into the
    // server, so it can replace any of them.
    explicit submitFixture(std::function<void(rpcserverConfig&)> tweak = nullptr) {
        vornd::config::cfg = std::make_shared<config>();
        rpcserverConfig rc;
        rc.ChainParams = &chaincfg::RegressionNetParams();
        rc.TxMemPool = &pool;
        rc.ConnMgr = conn;
        rc.SyncMgr = sync;
        if (tweak) tweak(rc);
        srv = std::make_unique<rpcServer>(std::move(rc));
    }
    // Declared ahead of srv and so destroyed after it, because the server is given a plain pointer
    // to this member.
    fakePool pool;
    std::shared_ptr<fakeConnMgr> conn = std::make_shared<fakeConnMgr>();
    std::shared_ptr<fakeSyncMgr> sync = std::make_shared<fakeSyncMgr>();
    std::unique_ptr<rpcServer> srv;
};

TEST(Submit, SendRawTransactionRefusals) {
    using mempool::RuleError;
    using mempool::TxRuleError;
    // An empty poolErr lets the pool accept. The first two rows leave it empty because decoding
    // fails before the pool is called.
    struct {
        const char* name;
        std::string hex;
        base::Error poolErr;
        std::string want;
    } cases[] = {
        {"odd length quoted with its zero",
         "abz",
         {},
         err(-22, R"(Argument must be hexadecimal string (not \"0abz\"))")},
        {"not a transaction",
         "00",
         {},
         "startswith:{\"code\":-22,\"message\":\"TX decode failed: "},
        {"already in the pool", txHex(1),
         mempool::txRuleError(wire::RejectDuplicate, "already have transaction x"),
         err(-26, "TX rejected: already have transaction x")},
        {"already mined", txHex(1),
         mempool::txRuleError(wire::RejectDuplicate, "Transaction Already Exists"),
         err(-27, "TX rejected: Transaction Already Exists")},
        {"orphan", txHex(1),
         mempool::txRuleError(
             wire::RejectDuplicate,
             "orphan transaction x references outputs of unknown or fully-spent transaction y"),
         err(-25,
             "TX rejected: orphan transaction x references outputs of unknown or fully-spent "
             "transaction y")},
        {"chain rule", txHex(1), mempool::chainRuleError(base::New("bad sig")),
         err(-25, "TX rejected: bad sig")},
        {"pool failure", txHex(1), base::New("disk gone"), err(-25, "TX rejected: disk gone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        submitFixture f;
        f.pool.refuse = c.poolErr;
        auto got = callServer(*f.srv, "sendrawtransaction", "[\"" + c.hex + "\"]");
        // The marker is 11 characters long, and what follows it is the prefix to match. It is used
        // where the reply ends in the decoder's own message, which the test leaves open.
        if (c.want.starts_with("startswith:"))
            EXPECT_THAT(got, StartsWith(c.want.substr(11)));
        else
            EXPECT_EQ(got, c.want);
        // A refused transaction must leave no trace with the connection manager, neither a relay
        // nor a rebroadcast entry.
        EXPECT_EQ(f.conn->relayed, 0u);
        EXPECT_TRUE(f.conn->rebroadcast.empty());
    }
}

TEST(Submit, SendRawTransactionAccepted) {
    const std::string hex = txHex(1);
    const auto hash = txHash(hex);
    // The second parameter is tried both ways and must make no difference to the outcome.
    for (const char* allow : {"false", "true"}) {
        SCOPED_TRACE(allow);
        submitFixture f;
        std::vector<int64_t> mempoolTimes;
        f.srv->Hooks().MempoolTx = [&](int64_t t) { mempoolTimes.push_back(t); };
        EXPECT_EQ(callServer(*f.srv, "sendrawtransaction", "[\"" + hex + "\"," + allow + "]"),
                  "\"" + hash.String() + "\"");
        EXPECT_EQ(f.conn->relayed, 1u);
        // ASSERT stops the test here, since the next lines read element 0.
        ASSERT_EQ(f.conn->rebroadcast.size(), 1u);
        EXPECT_EQ(f.conn->rebroadcast[0].Type, wire::InvTypeTx);
        EXPECT_EQ(f.conn->rebroadcast[0].Hash, hash);
        // 1234 is what fakePool::LastUpdated() answers, and a single entry shows that the hook ran
        // once.
        EXPECT_EQ(mempoolTimes, std::vector<int64_t>{1234});
    }

    // With the node's announcement set, it alone relays and notifies.
    size_t announced = 0;
    // The callback counts transactions rather than calls. The connection manager must then see no
    // relay, yet it still gets the rebroadcast entry, because that step does not depend on who
    // announces.
    submitFixture a([&](rpcserverConfig& rc) {
        rc.AnnounceNewTransactions = [&](const txDescs& t) { announced += t.size(); };
    });
    EXPECT_EQ(callServer(*a.srv, "sendrawtransaction", "[\"" + hex + "\"]"),
              "\"" + hash.String() + "\"");
    EXPECT_EQ(announced, 1u);
    EXPECT_EQ(a.conn->relayed, 0u);
    EXPECT_EQ(a.conn->rebroadcast.size(), 1u);

    // An accepted list that does not start with the transaction undoes the change.
    submitFixture f;
    // Version 2 and no inputs make its hash differ from the submitted one, which is what the
    // handler compares.
    auto other = std::make_shared<wire::MsgTx>(2);
    f.pool.acceptOther = vornutil::NewTx(other);
    EXPECT_EQ(callServer(*f.srv, "sendrawtransaction", "[\"" + hex + "\"]"),
              err(-32603, "transaction " + hash.String() + " is not in accepted list"));
    EXPECT_EQ(f.pool.removed, std::vector<chainhash::Hash>{hash});
    EXPECT_EQ(f.conn->relayed, 0u);
}

// One server serves all the calls in this test, so the order matters: the accepted submissions
// come before the refusal is switched on.
TEST(Submit, SubmitBlock) {
    wire::MsgBlock mb;
    mb.Header.Version = 1;
    auto cb = wire::MsgTx(1);
    // A zero hash with index 0xffffffff is the form of a coinbase input, as expected of a block's
    // first transaction.
    cb.AddTxIn(wire::NewTxIn(wire::NewOutPoint({}, 0xffffffff), base::Bytes{0x51, 0x51}));
    cb.AddTxOut(wire::NewTxOut(50, base::Bytes{0x51}));
    mb.AddTransaction(std::make_shared<wire::MsgTx>(cb));
    base::BytesWriter w;
    ASSERT_FALSE(mb.Serialize(w));
    const std::string hex = base::HexEncode(w.Data());

    submitFixture f;
    EXPECT_EQ(callServer(*f.srv, "submitblock", "[\"" + hex + "\"]"), "null");
    ASSERT_EQ(f.sync->submitted.size(), 1u);
    // Equal hashes show that the header survived the trip through hex and decoding.
    EXPECT_EQ(f.sync->submitted[0], mb.BlockHash());
    // The optional second parameter is accepted and leaves the answer unchanged.
    EXPECT_EQ(callServer(*f.srv, "submitblock", "[\"" + hex + R"(",{"workid":"x"}])"), "null");

    // The refusal must come back as a quoted result string and not as an error object.
    f.sync->refuse = base::New("block has no proof of work");
    EXPECT_EQ(callServer(*f.srv, "submitblock", "[\"" + hex + "\"]"),
              "\"rejected: block has no proof of work\"");

    // Blocks share the padding of odd-length hex with transactions, so the quoted text gains a
    // zero here too. The call after it sends valid hex of two bytes, too short for a block header,
    // and so fails one stage later.
    EXPECT_EQ(callServer(*f.srv, "submitblock", R"(["abz"])"),
              err(-22, R"(Argument must be hexadecimal string (not \"0abz\"))"));
    EXPECT_THAT(callServer(*f.srv, "submitblock", R"(["0000"])"),
                StartsWith(R"({"code":-22,"message":"Block decode failed: )"));
}

// A filter index holding one block.
struct fakeCfIndex final : rpcserverCfIndex {
    // An unknown block gives empty bytes and no error, as does the header method below. The
    // handlers treat that differently: an empty filter is returned as an empty string, an empty
    // header becomes "Block not found".
    base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& h,
                                                wire::FilterType t) override {
        if (t != 0) return base::Fail(base::New("unsupported filter type"));
        return h == known ? base::Bytes{0x01, 0x02, 0xff} : base::Bytes{};
    }
    base::Result<base::Bytes> FilterHeaderByBlockHash(const chainhash::Hash& h,
                                                      wire::FilterType t) override {
        if (t != 0) return base::Fail(base::New("unsupported filter type"));
        if (h != known) return base::Bytes{};
        base::Bytes b(32, 0);
        b[0] = 0xaa;  // the low byte: the text form shows it last
        return b;
    }
    // The short text stands for the hash written as 62 zeros and 01, the same one the test spells
    // out in full.
    chainhash::Hash known = *chainhash::NewHashFromStr("01");
};

// The first row sends a bad hash with no index and expects the index error, which fixes the order
// of the two checks. The rows with type 1 show that an error from the index is reported as "Block
// not found".
TEST(Submit, CommittedFilters) {
    const std::string known = std::string(62, '0') + "01";
    const std::string unknown = std::string(62, '0') + "02";
    const std::string noIndex = err(-5, "The CF index must be enabled for this command");
    const std::string notFound = err(-5, "Block not found");
    struct {
        const char* name;
        bool index;
        std::string method;
        std::string params;
        std::string want;
    } cases[] = {
        {"no index, bad hash", false, "getcfilter", R"(["zz",0])", noIndex},
        {"no index, header", false, "getcfilterheader", "[\"" + known + "\",0]", noIndex},
        {"filter", true, "getcfilter", "[\"" + known + "\",0]", R"("0102ff")"},
        {"unknown block's filter is empty", true, "getcfilter", "[\"" + unknown + "\",0]", R"("")"},
        {"bad hash", true, "getcfilter", R"(["zz",0])",
         err(-22, R"(Argument must be hexadecimal string (not \"zz\"))")},
        {"type 1", true, "getcfilter", "[\"" + known + "\",1]", notFound},
        {"header reversed", true, "getcfilterheader", "[\"" + known + "\",0]",
         "\"" + std::string(62, '0') + "aa\""},
        {"unknown block's header", true, "getcfilterheader", "[\"" + unknown + "\",0]", notFound},
        {"header type 1", true, "getcfilterheader", "[\"" + known + "\",1]", notFound},
    };
    // Shared by all rows because it holds no state that a call changes; it also outlives the
    // servers that point to it.
    fakeCfIndex idx;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornd::config::cfg = std::make_shared<config>();
        rpcserverConfig rc;
        rc.ChainParams = &chaincfg::RegressionNetParams();
        // Left out, the pointer keeps its default, which the server takes as an index that is
        // switched off.
        if (c.index) rc.CfIndex = &idx;
        rpcServer srv(std::move(rc));
        EXPECT_EQ(callServer(srv, c.method, c.params), c.want);
    }
}

}  // namespace
}  // namespace vornd::rpc
