/*
 * These tests check the chain and transaction queries of the RPC server, mostly by comparing the
 * exact reply text. A regtestNode joins a real chain and database to fake sync, pool and index
 * objects, and a test grows the chain, sends a method with JSON parameters and reads the answer.
 * The tests of kept blocks also call the server's quick path and cache directly, and one test goes
 * through HTTP while another thread connects blocks. The configuration is a process-wide pointer
 * that must be set before a server is built, and the server must be gone before the chain it
 * points into is closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/bytes.h"
#include "blockchain/enginetest_test.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcserverdifficulty.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcservertestutil_test.h"
#include "zoltjson/jsonrpc.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// FreshNode expects G as the first block's hash and M both as its merkle root and as its only
// transaction id: with a single transaction the root is that id. Z stands in the reply as the
// previous hash of a block that has none.
const std::string G = "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206";
const std::string M = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
const std::string Z(64, '0');

// The transaction index over the blocks the test connects.
struct fakeTxIndex final : rpcserverTxIndex {
    base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& h) override {
        // An unknown transaction is a successful lookup with an empty value, not an error, so the
        // server can tell "not found" from an index that failed.
        if (auto it = regions.find(h); it != regions.end()) return it->second;
        return std::optional<database::BlockRegion>{};
    }
    // The locations run parallel to the block's transactions, so one index serves both lists. Each
    // region is the block hash plus the offset and length of the transaction inside the serialized
    // block.
    void add(const vornutil::Block& b) {
        auto locs = *b.TxLoc();
        for (size_t i = 0; i < locs.size(); i++)
            regions[b.Transactions()[i]->Hash()] =
                database::BlockRegion{b.Hash(), uint32_t(locs[i].TxStart), uint32_t(locs[i].TxLen)};
    }
    std::unordered_map<chainhash::Hash, std::optional<database::BlockRegion>> regions;
};

// A regression-test node: a real chain over a real database, fakes for the rest.
struct regtestNode {
    // With txIndex false the server gets no index at all, which is what brings out the "must be
    // enabled" replies. With listen true it also gets credentials and a loopback listener, and is
    // started; otherwise calls reach it without a socket.
    explicit regtestNode(bool txIndex = false, bool listen = false) {
        // A call that returns an error object converts to false on success, so EXPECT_FALSE here
        // means that opening worked. The same reading applies to the Serialize checks further
        // down.
        EXPECT_FALSE(tc.open());
        auto c = std::make_shared<config>();
        if (listen) {
            c->rpcuser = "user";
            c->rpcpass = "pass";
            c->rpcmaxclients = 16;
        }
        // The pointer is global, so a test that builds a second node or server replaces the
        // configuration for the first one as well.
        vornd::config::cfg = c;
        // The callback captures this, and the server configuration below takes addresses of
        // members, so a node has to stay at the address where it was constructed.
        sync->locate = [this](const std::vector<chainhash::Hash>& loc,
                              const chainhash::Hash& stop) {
            return tc.chain->LocateHeaders(loc, stop);
        };
        rpcserverConfig rc;
        rc.Chain = tc.chain.get();
        rc.DB = tc.db.get();
        rc.ChainParams = &tc.params;
        rc.SyncMgr = sync;
        rc.TxMemPool = &pool;
        if (txIndex) rc.TxIndex = &index;
        if (listen) {
            // Port 0 lets the system choose a free port. It is read back before the listener is
            // moved into the configuration, because the clients need it to connect.
            auto l = listenRPC("tcp4", "127.0.0.1:0", nullptr);
            EXPECT_TRUE(l) << l.error().Message();
            port = l->Port();
            rc.Listeners.push_back(std::move(*l));
        }
        srv = std::make_unique<rpcServer>(std::move(rc));
        if (listen) srv->Start();
    }
    // The server goes first because it holds raw pointers to the chain and database, which close()
    // then shuts down. Leaving it to the implicit member destruction would run these in the wrong
    // order.
    ~regtestNode() {
        srv.reset();
        tc.close();
    }
    // The block joins the chain first and the fake index second. Blocks made directly through the
    // chain fixture skip the second step, so the index does not know their transactions.
    std::shared_ptr<vornutil::Block> connect() {
        auto b = tc.connect();
        index.add(*b);
        return b;
    }
    std::string call(std::string_view method, std::string_view params = "[]") {
        return callServer(*srv, method, params);
    }

    blockchain::enginetest::testChain tc{chaincfg::RegressionNetParams()};
    std::shared_ptr<fakeSyncMgr> sync = std::make_shared<fakeSyncMgr>();
    fakePool pool;
    fakeTxIndex index;
    // Declared after the pool and the index it points to, so even without the explicit reset it
    // would be destroyed before them.
    std::unique_ptr<rpcServer> srv;
    uint16_t port = 0;
};

std::string upper(std::string s) {
    // The cast to unsigned char is required: passing toupper a negative char value is undefined
    // behaviour.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(ChainQueries, FreshNode) {
    regtestNode n;
    // The reply for a chain of one block: one confirmation, an all-zero previous hash and no
    // "nextblockhash" field. The first two cases below expect this same text, so a missing
    // verbosity and a null one both mean verbosity 1.
    const std::string genesis =
        R"({"hash":")" + G +
        R"(","confirmations":1,"strippedsize":0,"size":285,"height":0,"version":1,"versionHex":"00000001","merkleroot":")" +
        M + R"(","tx":[")" + M +
        R"("],"time":1296688602,"nonce":2,"bits":"207fffff","difficulty":1,"previousblockhash":")" +
        Z + R"("})";
    // The height 4294967296 is 2 to the 32nd. Narrowed to 32 bits before the range check it would
    // become 0 and wrongly return the genesis hash, so it has to be refused like -1 and like 1,
    // the first height past the tip.
    struct {
        const char* method;
        std::string params;
        std::string want;
    } cases[] = {
        {"getblock", "[\"" + G + "\"]", genesis},
        {"getblock", "[\"" + G + "\",null]", genesis},
        {"getbestblock", "[]", R"({"hash":")" + G + R"(","height":0})"},
        {"getbestblockhash", "[]", "\"" + G + "\""},
        {"getblockcount", "[]", "0"},
        {"getdifficulty", "[]", "1"},
        {"getblockhash", "[0]", "\"" + G + "\""},
        {"getblockhash", "[4294967296]", err(-1, "Block number out of range")},
        {"getblockhash", "[-1]", err(-1, "Block number out of range")},
        {"getblockhash", "[1]", err(-1, "Block number out of range")},
        {"getheaders", R"([[],""])", "[]"},
        {"getblock", "[\"" + std::string(65, '1') + "\"]",
         err(-22,
             "Argument must be hexadecimal string (not \\\"" + std::string(65, '1') + "\\\")")},
        // 63 digits are a hash: it is looked up, and not found.
        {"getblock", "[\"" + std::string(63, '1') + "\"]", err(-5, "Block not found")},
        {"getblockheader", "[\"" + std::string(64, '1') + "\"]", err(-5, "Block not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + c.params);
        EXPECT_EQ(n.call(c.method, c.params), c.want);
    }
    auto info = n.call("getblockchaininfo");
    EXPECT_THAT(
        info,
        StartsWith(
            R"({"chain":"regtest","blocks":0,"headers":0,"bestblockhash":")" + G +
            R"(","difficulty":1,"mediantime":1296688602,"pruned":false,"softforks":[{"id":"bip34","version":2,"reject":{"status":false}},)"));
    EXPECT_THAT(info, HasSubstr(R"("bip9_softforks":{"csv":{"status":)"));
    // The position of one name against the other pins the order of the entries in the object,
    // which a plain substring check would not notice.
    EXPECT_LT(info.find("\"csv\""), info.find("\"dummy\""));
    // These two fields appear only when the sync manager reports a height to compare with;
    // BlocksAndHeaders sets one and expects both.
    EXPECT_THAT(info, Not(HasSubstr("verificationprogress")));
    EXPECT_THAT(info, Not(HasSubstr("syncheight")));
}

TEST(ChainQueries, BlocksAndHeaders) {
    regtestNode n;
    // Three blocks, so that the middle one has both a predecessor and a successor. Its
    // confirmations are 3 - 2 + 1 = 2.
    auto b1 = n.connect();
    auto b2 = n.connect();
    auto b3 = n.connect();
    const std::string h1 = b1->Hash().String(), h2 = b2->Hash().String(), h3 = b3->Hash().String();

    // Verbosity 0 is the stored bytes.
    EXPECT_EQ(n.call("getblock", "[\"" + h2 + "\",0]"),
              "\"" + base::HexEncode(*b2->Bytes()) + "\"");
    // The hash is sent in upper case to show that the reply's own "hash" repeats the text as it
    // was asked, while the hashes taken from the chain stay in lower case.
    auto v1 = n.call("getblock", "[\"" + upper(h2) + "\",1]");
    EXPECT_THAT(
        v1, StartsWith(R"({"hash":")" + upper(h2) + R"(","confirmations":2,"strippedsize":0,)"));
    EXPECT_THAT(v1, HasSubstr(R"("versionHex":"20000000")"));
    EXPECT_THAT(v1, HasSubstr(R"("tx":[")" + b2->Transactions()[0]->Hash().String() + R"("])"));
    EXPECT_THAT(v1,
                HasSubstr(R"("previousblockhash":")" + h1 + R"(","nextblockhash":")" + h3 + "\"}"));
    EXPECT_THAT(v1, Not(HasSubstr("rawtx")));
    // Verbosity 2 replaces the "tx" list of ids with "rawtx" records. The block hash inside each
    // record is the chain's lower-case form, even though the request was in upper case.
    auto v2 = n.call("getblock", "[\"" + upper(h2) + "\",2]");
    EXPECT_THAT(v2, HasSubstr(R"("rawtx":[{"hex":")"));
    EXPECT_THAT(v2, HasSubstr(R"("blockhash":")" + h2 + R"(","confirmations":2,)"));
    EXPECT_THAT(v2, Not(HasSubstr(R"("tx":)")));
    // At the tip the next hash is left out altogether rather than sent empty, and the
    // confirmations are 3 - 3 + 1 = 1.
    auto tip = n.call("getblock", "[\"" + h3 + "\"]");
    EXPECT_THAT(tip, HasSubstr(R"("confirmations":1,)"));
    EXPECT_THAT(tip, Not(HasSubstr("nextblockhash")));

    base::BytesWriter w;
    ASSERT_FALSE(b2->MsgBlock()->Header.Serialize(w));
    // With the verbose flag false, the reply is the header alone in hex, as the block's own
    // serializer writes it.
    EXPECT_EQ(n.call("getblockheader", "[\"" + h2 + "\",false]"),
              "\"" + base::HexEncode(w.Data()) + "\"");
    auto hv = n.call("getblockheader", "[\"" + h2 + "\"]");
    EXPECT_THAT(
        hv, StartsWith(
                R"({"hash":")" + h2 +
                R"(","confirmations":2,"height":2,"version":536870912,"versionHex":"20000000",)"));
    EXPECT_THAT(hv, HasSubstr(R"("nextblockhash":")" + h3 + "\"}"));

    EXPECT_EQ(n.call("getblockhash", "[3]"), "\"" + h3 + "\"");
    EXPECT_EQ(n.call("getblockhash", "[4]"), err(-1, "Block number out of range"));

    // Headers after the genesis block, up to the stop block.
    auto hdr = [](const std::shared_ptr<vornutil::Block>& b) {
        base::BytesWriter w;
        EXPECT_FALSE(b->MsgBlock()->Header.Serialize(w));
        return "\"" + base::HexEncode(w.Data()) + "\"";
    };
    // The locator names the last block the caller has, so the answer starts one block later. The
    // stop block itself is included, and an empty stop string, as in the next call, runs to the
    // tip.
    EXPECT_EQ(n.call("getheaders", "[[\"" + G + "\"],\"" + h2 + "\"]"),
              "[" + hdr(b1) + "," + hdr(b2) + "]");
    EXPECT_EQ(n.call("getheaders", "[[\"" + G + "\"],\"\"]"),
              "[" + hdr(b1) + "," + hdr(b2) + "," + hdr(b3) + "]");
    EXPECT_EQ(n.call("getheaders", R"([["zz"],""])"),
              err(-22, R"(Argument must be hexadecimal string (not \"zz\"))"));

    // A sync peer far ahead makes the progress a fraction.
    n.sync->syncHeight = 12;
    EXPECT_THAT(n.call("getblockchaininfo"), HasSubstr(R"("mediantime":)"));
    EXPECT_THAT(n.call("getblockchaininfo"),
                HasSubstr(R"("verificationprogress":0.25,"syncheight":12,"pruned":false)"));

    // A stored block off the main chain: raw bytes yes, the verbose forms no.
    ASSERT_FALSE(n.tc.chain->InvalidateBlock(b3->Hash()));
    EXPECT_EQ(n.call("getblock", "[\"" + h3 + "\",0]"),
              "\"" + base::HexEncode(*b3->Bytes()) + "\"");
    EXPECT_EQ(n.call("getblock", "[\"" + h3 + "\",1]"),
              err(-32603, "block " + h3 + " is not in the main chain"));
    EXPECT_EQ(n.call("getblockheader", "[\"" + h3 + "\",true]"),
              err(-32603, "block " + h3 + " is not in the main chain"));
    // The helper already returns a quoted string; dropping its first quote and putting one back
    // leaves the same text.
    EXPECT_EQ(n.call("getblockheader", "[\"" + h3 + "\",false]"), "\"" + hdr(b3).substr(1));
}

// getblock at verbosity 1 as the record encodes it, from the chain as it stands.
std::string verboseBlock(regtestNode& n, const vornutil::Block& b, const std::string& asAsked) {
    const auto& hdr = b.MsgBlock()->Header;
    const int32_t height = *n.tc.chain->BlockHeightByHash(b.Hash());
    const int32_t best = n.tc.chain->BestSnapshot()->Height;
    zoltjson::GetBlockVerboseResult r;
    r.Hash = asAsked;
    r.Confirmations = best - height + 1;
    r.Size = int32_t(b.Bytes()->size());
    r.Height = height;
    r.Version = hdr.Version;
    // The version is padded to eight hex digits but the bits below are not, which matters for
    // values with leading zeros.
    r.VersionHex = fmt::format("{:08x}", hdr.Version);
    r.MerkleRoot = hdr.MerkleRoot.String();
    for (const auto& tx : b.Transactions()) r.Tx.push_back(tx->Hash().String());
    r.Time = hdr.Timestamp.time_since_epoch().count();
    r.Nonce = hdr.Nonce;
    r.Bits = fmt::format("{:x}", hdr.Bits);
    r.Difficulty = getDifficultyRatio(hdr.Bits, n.tc.params);
    r.PreviousHash = hdr.PrevBlock.String();
    // The tip has no block above it, so the field stays at its default there and the lookup of
    // height + 1 is not attempted.
    if (height < best) r.NextHash = n.tc.chain->BlockHashByHeight(height + 1)->String();
    base::JSONWriter w;
    zoltjson::Encode(w, r);
    return w.Take();
}

// A block's verbose reply is kept by hash, and what changes with the chain
// ("confirmations", "nextblockhash", leaving the main chain) is what each call shows.
TEST(ChainQueries, KeptVerboseBlocksFollowTheChainAcrossAReorg) {
    regtestNode n;
    n.tc.extend(101);
    auto fund = n.tc.spend({n.tc.matureCoinbase()}, {1'000'000, 2'000'000, 3'000'000});
    auto withTxs = n.tc.connect({fund});
    // The fork point is the block with the payments, so that block stays on the main chain through
    // the reorganization while the blocks built after it do not.
    const auto* forkAt = n.tc.tip();
    // The elements of a braced list are evaluated from left to right, so old[0] is the lower block
    // and old[1] the one on top of it.
    std::vector<std::shared_ptr<vornutil::Block>> old{n.connect(), n.connect()};
    auto check = [&](const std::shared_ptr<vornutil::Block>& b) {
        const std::string h = b->Hash().String();
        SCOPED_TRACE(h);
        // The first call reads the block, the second has it kept; the hash is echoed
        // as written.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(n.call("getblock", "[\"" + h + "\",1]"), verboseBlock(n, *b, h));
            // Leaving out the verbosity and changing the case must lead to the same kept block,
            // yet the reply has to carry the hash in the form this call used.
            EXPECT_EQ(n.call("getblock", "[\"" + upper(h) + "\"]"), verboseBlock(n, *b, upper(h)));
        }
    };
    // The payments are in block 102 and the tip is 104, so 104 - 102 + 1 gives the three
    // confirmations checked next.
    for (auto& b : {withTxs, old[0], old[1]}) check(b);
    EXPECT_THAT(n.call("getblock", "[\"" + withTxs->Hash().String() + "\",1]"),
                HasSubstr(R"("confirmations":3,)"));

    // A longer branch from the block with transactions takes over.
    std::vector<std::shared_ptr<vornutil::Block>> side;
    // Each new block builds on the last one, starting from the fork point. Three blocks outweigh
    // the two on the old branch, and the third moves the tip to 105.
    for (const auto* parent = forkAt; side.size() < 3; parent = n.tc.node(side.back()->Hash())) {
        side.push_back(n.tc.makeBlock(parent, {}, {.tag = 7}));
        ASSERT_TRUE(n.tc.process(side.back()));
    }
    // Without this check, a branch that never took over would leave the following expectations
    // testing the wrong chain.
    ASSERT_EQ(n.tc.tip()->hash, side.back()->Hash());
    check(withTxs);
    EXPECT_THAT(n.call("getblock", "[\"" + withTxs->Hash().String() + "\",1]"),
                HasSubstr(R"("confirmations":4,)"));
    for (auto& b : side) check(b);
    // Both blocks were asked for and kept while they were on the main chain. Their entries may
    // still exist, but a reply must check the chain again and refuse them.
    for (auto& b : old) {
        const std::string h = b->Hash().String();
        EXPECT_EQ(n.call("getblock", "[\"" + h + "\",1]"),
                  err(-32603, "block " + h + " is not in the main chain"));
    }
    // Verbosity 2 stays built per call.
    EXPECT_THAT(n.call("getblock", "[\"" + withTxs->Hash().String() + "\",2]"),
                HasSubstr(R"(","confirmations":4,)"));
}

// The kept blocks are bounded in number, the least recently asked going first.
TEST(ChainQueries, KeptVerboseBlocksAreBounded) {
    regtestNode n;
    // Together with the genesis block this makes nine blocks more than the cache holds, so asking
    // for each of them in turn must push out the nine oldest entries.
    n.tc.extend(int(blockPartsCacheSize) + 8);
    for (int32_t h = 0; h <= n.tc.tip()->height; h++) {
        auto hash = n.tc.chain->BlockHashByHeight(h);
        ASSERT_TRUE(hash);
        EXPECT_THAT(n.call("getblock", "[\"" + hash->String() + "\"]"), StartsWith(R"({"hash":)"));
    }
    EXPECT_EQ(n.srv->BlockParts().Len(), blockPartsCacheSize);
    // The genesis block was asked for first and not again, so it is among those dropped, while the
    // tip was asked for last and has to be present.
    EXPECT_FALSE(n.srv->BlockParts().Get(*n.tc.chain->BlockHashByHeight(0)));
    EXPECT_TRUE(n.srv->BlockParts().Get(n.tc.tip()->hash));
}

// A kept verbose block is answered on the connection's thread, with the bytes the
// handler would give; everything else still goes to the handler threads.
TEST(ChainQueries, KeptVerboseBlocksSkipTheHandlerThreads) {
    regtestNode n;
    auto b = n.connect();
    n.connect();
    const std::string h = b->Hash().String();
    // The id is pasted in as raw JSON, so a caller can pass a number, a quoted string or null.
    auto body = [](const std::string& params, const std::string& id = "1") {
        return R"({"jsonrpc":"1.0","id":)" + id + R"(,"method":"getblock","params":)" + params +
               "}";
    };
    const closeChan closed = newCloseChan();
    std::optional<zoltjson::Request> decoded;
    const std::string asked = body("[\"" + h + "\",1]");
    // Nothing has been kept for this block yet, so the quick path gives no answer. It hands back
    // the decoded request instead, which spares the handler side a second parse.
    EXPECT_FALSE(n.srv->quickReply(asked, true, decoded));
    EXPECT_TRUE(decoded);
    // The full path answers the request and leaves the block's parts behind, which is what allows
    // the quick replies below.
    const std::string first = n.srv->jsonRPCReply(asked, true, closed);
    EXPECT_THAT(first, HasSubstr(R"("confirmations":2,)"));
    for (const auto& quick :
         {asked, body("[\"" + h + "\"]", "\"x\""), body("[\"" + upper(h) + "\"]")}) {
        SCOPED_TRACE(quick);
        for (bool admin : {true, false}) {
            // The slot is emptied before each call because it carries a result: it must stay empty
            // when the quick path answers and be filled when it declines.
            decoded.reset();
            auto out = n.srv->quickReply(quick, admin, decoded);
            ASSERT_TRUE(out);
            EXPECT_FALSE(decoded);
            // Comparing with the full path byte by byte covers the echoed id and hash too, not
            // just the block fields.
            EXPECT_EQ(*out, n.srv->jsonRPCReply(quick, admin, closed));
        }
    }
    // A further block raises the count from 2 to 3 while the block's own contents stay kept, so
    // the quick path must work out confirmations at the time of the call.
    n.connect();
    decoded.reset();
    auto later = n.srv->quickReply(asked, true, decoded);
    ASSERT_TRUE(later);
    EXPECT_THAT(*later, HasSubstr(R"("confirmations":3,)"));
    // Each of these misses one condition of the quick path: raw bytes, verbosity 2, a block that
    // is not kept, a null id, and one parameter too many.
    for (const auto& handed : {body("[\"" + h + "\",0]"), body("[\"" + h + "\",2]"),
                               body("[\"" + std::string(64, '1') + "\"]"),
                               body("[\"" + h + "\"]", "null"), body("[\"" + h + "\",1,3]")}) {
        SCOPED_TRACE(handed);
        decoded.reset();
        EXPECT_FALSE(n.srv->quickReply(handed, true, decoded));
        EXPECT_TRUE(decoded);
    }
}

// A stored block whose bytes no longer match their checksum is reported as damaged,
// with its hash, and never as a block the node does not have.
TEST(ChainQueries, CorruptBlockIsReportedAsCorrupt) {
    regtestNode n;
    n.connect();
    auto b2 = n.connect();
    const std::string h2 = b2->Hash().String();
    const auto want = *b2->Bytes();
    bool flipped = false;
    // The block's exact bytes are searched for in each data file, so the test does not depend on
    // where the database places records.
    for (const auto& f : std::filesystem::directory_iterator(n.tc.dbDir)) {
        if (f.path().extension() != ".fdb") continue;
        std::fstream io(f.path(), std::ios::in | std::ios::out | std::ios::binary);
        std::string data{std::istreambuf_iterator<char>(io), {}};
        auto at = data.find(std::string(want.begin(), want.end()));
        if (at == std::string::npos) continue;
        io.clear();
        // Flipping the lowest bit of the middle byte always changes it and keeps the length the
        // same. The block can still be located, and only the checksum computed over its data
        // differs.
        io.seekp(std::streamoff(at + want.size() / 2));
        io.put(char(data[at + want.size() / 2] ^ 0x01));
        flipped = true;
    }
    // If the bytes were never found, nothing would be damaged and the rest of the test would not
    // examine corruption at all.
    ASSERT_TRUE(flipped);
    // Raw and verbose requests both have to read the stored bytes here, as this block has not been
    // asked for before and no kept copy could hide the damage.
    for (const char* verbosity : {"0", "1"}) {
        SCOPED_TRACE(verbosity);
        auto reply = n.call("getblock", "[\"" + h2 + "\"," + verbosity + "]");
        EXPECT_THAT(reply, StartsWith(R"({"code":-32603,"message":"block data for block )" + h2 +
                                      " checksum does not match - got "));
        EXPECT_THAT(reply, Not(HasSubstr("Block not found")));
    }
}

TEST(TxQueries, RawTransactionAndTxOut) {
    // A payment that no block contains, with one output of 2,500 units. Divided by 100,000,000
    // that is the 0.000025 expected from gettxout, and its one-opcode script is reported as
    // nonstandard.
    auto poolTx = [] {
        auto m = std::make_shared<wire::MsgTx>(1);
        m->AddTxIn(wire::NewTxIn(wire::NewOutPoint(*chainhash::NewHashFromStr("ab"), 0),
                                 base::Bytes{0x51}));
        m->AddTxOut(wire::NewTxOut(2500, base::Bytes{0x51}));
        return vornutil::NewTx(m);
    }();
    const std::string pt = poolTx->Hash().String();
    const std::string noIndex = err(
        -5, "The transaction index must be enabled to query the blockchain (specify --txindex)");

    for (bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex ? "with the index" : "without the index");
        regtestNode n(withIndex);
        // Two more blocks follow the one whose coinbase is queried, which gives it the three
        // confirmations expected below.
        auto b1 = n.connect();
        n.connect();
        n.connect();
        n.pool.txs[poolTx->Hash()] = poolTx;
        const auto& cb = b1->Transactions()[0];
        const std::string ct = cb->Hash().String();
        base::BytesWriter w;
        ASSERT_FALSE(cb->MsgTx()->Serialize(w));
        const std::string cbHex = base::HexEncode(w.Data());

        // The pool answers first, with or without the index.
        auto pv = n.call("getrawtransaction", "[\"" + pt + "\",1]");
        EXPECT_THAT(pv, StartsWith(R"({"hex":")"));
        // A pool transaction belongs to no block, so the block hash, confirmations and both times
        // have to be absent rather than zero.
        EXPECT_THAT(pv, Not(HasSubstr("blockhash")));
        EXPECT_THAT(pv, Not(HasSubstr("confirmations")));
        EXPECT_THAT(pv, Not(HasSubstr("\"time\"")));
        EXPECT_THAT(pv, Not(HasSubstr("blocktime")));
        // Only the index can lead from a mined transaction's id to its block, so without it even
        // an existing transaction gets the error that asks for the index.
        if (!withIndex) {
            EXPECT_EQ(n.call("getrawtransaction", "[\"" + ct + "\"]"), noIndex);
        } else {
            EXPECT_EQ(n.call("getrawtransaction", "[\"" + ct + "\"]"), "\"" + cbHex + "\"");
            auto v = n.call("getrawtransaction", "[\"" + ct + "\",1]");
            EXPECT_THAT(v, StartsWith(R"({"hex":")" + cbHex + R"(","txid":")" + ct + "\""));
            EXPECT_THAT(v, HasSubstr(R"("blockhash":")" + b1->Hash().String() +
                                     R"(","confirmations":3,"time":)"));
            EXPECT_EQ(
                n.call("getrawtransaction", "[\"" + std::string(64, '9') + "\"]"),
                err(-5, "No information available about transaction " + std::string(64, '9')));
        }
        EXPECT_EQ(n.call("getrawtransaction", "[\"" + std::string(65, '1') + "\"]"),
                  err(-22, "Argument must be hexadecimal string (not \\\"" + std::string(65, '1') +
                               "\\\")"));

        // gettxout: mined outputs from the unspent set, pool outputs from the pool.
        auto out = n.call("gettxout", "[\"" + ct + "\",0]");
        EXPECT_THAT(
            out,
            StartsWith(
                R"({"bestblock":")" + n.tc.chain->BestSnapshot()->Hash.String() +
                R"(","confirmations":3,"value":50,"scriptPubKey":{"asm":"OP_DUP OP_HASH160 )"));
        EXPECT_THAT(out, HasSubstr(R"("type":"pubkeyhash","addresses":[")"));
        EXPECT_THAT(out, HasSubstr(R"("coinbase":true})"));
        // A missing output is "null" when the unspent set is asked, but an error when the pool has
        // the transaction and the index is past its outputs. Passing false as the third parameter
        // leaves the pool out, so the pool's own output becomes "null" as well.
        struct {
            const char* name;
            std::string params;
            std::string want;
        } cases[] = {
            {"no such output", "[\"" + ct + "\",7]", "null"},
            {"unknown transaction", "[\"" + std::string(64, '9') + "\",0]", "null"},
            {"pool output", "[\"" + pt + "\",0]",
             R"({"bestblock":")" + n.tc.chain->BestSnapshot()->Hash.String() +
                 R"(","confirmations":0,"value":0.000025,"scriptPubKey":{"asm":"1","hex":"51","type":"nonstandard"},"coinbase":false})"},
            {"pool output, pool left out", "[\"" + pt + "\",0,false]", "null"},
            {"past the pool transaction's outputs", "[\"" + pt + "\",1]",
             err(-5, "Output index number (vout) does not exist for transaction.")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(n.call("gettxout", c.params), c.want);
        }
        // An orphan is "in the pool" but cannot be fetched; the chain is not asked.
        n.pool.orphans.insert(cb->Hash());
        EXPECT_EQ(n.call("gettxout", "[\"" + ct + "\",0]"),
                  err(-5, "No information available about transaction " + ct));
        EXPECT_THAT(n.call("gettxout", "[\"" + ct + "\",0,false]"), StartsWith(R"({"bestblock")"));
    }
}

TEST(TxQueries, OutputProofs) {
    regtestNode n(true);
    auto b1 = n.connect();
    auto b2 = n.connect();
    const std::string t1 = b1->Transactions()[0]->Hash().String();
    const std::string t2 = b2->Transactions()[0]->Hash().String();
    const std::string h1 = b1->Hash().String();
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    // Many ids that share their first eight bytes, and then one of them again.
    std::string many = "[[";
    // The loop varies only the last two bytes, and 20,000 values fit in them, so all ids are
    // distinct. A table that hashed ids by their leading bytes would see one long collision here,
    // which makes the size of the list matter.
    for (int i = 0; i < 20'000; i++) {
        chainhash::Hash h;
        h.bytes[30] = uint8_t(i);
        h.bytes[31] = uint8_t(i >> 8);
        many += q(h.String()) + ",";
    }
    chainhash::Hash repeat;
    // This equals the id made for i = 77, where the last byte is 0. It is the only repeat and
    // comes at the very end, so the whole list has to be gone through before it is found.
    repeat.bytes[30] = 77;
    many += q(repeat.String()) + "]]";
    // Ids are checked from left to right and the first fault decides the message, which is why a
    // repeat and a bad id appear in both orders. A short "01" is refused as a transaction id but
    // accepted as a block hash, where it merely names no known block. A repeat in another case is
    // still a repeat, and the message quotes it as written.
    struct {
        const char* name;
        std::string params;
        std::string want;  // empty: a proof
    } cases[] = {
        {"repeat after 20,000 ids", many, err(-8, "Duplicate txid " + repeat.String() + " in set")},
        {"repeat before a bad txid", "[[" + q(t1) + "," + q(t1) + R"(,"01"]])",
         err(-8, "Duplicate txid " + t1 + " in set")},
        {"bad txid before a repeat", "[[" + q(t1) + R"(,"01",)" + q(t1) + "]]",
         err(-8, "Invalid txid 01")},
        {"by index", "[[" + q(t1) + "]]", ""},
        {"by block hash", "[[" + q(t1) + "]," + q(h1) + "]", ""},
        {"short txid", R"([["01"]])", err(-8, "Invalid txid 01")},
        {"duplicate", "[[" + q(t1) + "," + q(upper(t1)) + "]]",
         err(-8, "Duplicate txid " + upper(t1) + " in set")},
        {"bad block hash", "[[" + q(t1) + R"(],"zz"])", err(-8, "Block hash is not valid")},
        {"unknown block", "[[" + q(t1) + R"(],"01"])", err(-5, "Block not found")},
        {"txid from another block", "[[" + q(t1) + "," + q(t2) + "]]",
         err(-5, "Not all transactions found in the specified or retrieved block")},
        {"txid not in the named block", "[[" + q(t2) + "]," + q(h1) + "]",
         err(-5, "Not all transactions found in the specified or retrieved block")},
        {"unknown txid", "[[" + q(std::string(64, '7')) + "]]",
         err(-5, "Unable to find block for given transaction")},
        {"nothing to locate by", "[[]]", err(-5, "Unable to find block for given transaction")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = n.call("gettxoutproof", c.params);
        if (c.want.empty()) {
            ASSERT_THAT(got, StartsWith("\""));
            // A proof is checked by a round trip: the verifier must return exactly the id that was
            // asked for. Both proof cases ask for t1, so one expected value fits them.
            EXPECT_EQ(n.call("verifytxoutproof", "[" + got + "]"), "[" + q(t1) + "]");
        } else {
            EXPECT_EQ(got, c.want);
        }
    }

    auto proof = n.call("gettxoutproof", "[[" + q(t1) + "]]");
    // Takes off the surrounding JSON quotes, so that the hex digits can be addressed by position.
    proof = proof.substr(1, proof.size() - 2);
    // The header's time changed, the tree intact: only the computed root is checked.
    std::string altered = proof;
    // The version takes 8 hex digits, and the previous hash and merkle root 64 each, so digit 136
    // is the first of the time field. Choosing between '0' and '1' makes sure that the digit
    // really changes.
    altered[8 + 64 + 64] = altered[8 + 64 + 64] == '0' ? '1' : '0';
    EXPECT_EQ(n.call("verifytxoutproof", "[" + q(altered) + "]"), "[" + q(t1) + "]");
    // With a block named, an empty list still yields a proof, but it marks no transaction, and the
    // verifier rejects it instead of returning an empty list.
    auto empty = n.call("gettxoutproof", "[[]," + q(h1) + "]");
    EXPECT_EQ(n.call("verifytxoutproof", "[" + empty + "]"),
              err(-22, "Error extracting txn matches from merkle tree traversal"));
    // An odd number of digits is not hex for the server, whereas the single byte in the next call
    // is valid hex and fails later, in decoding.
    EXPECT_EQ(n.call("verifytxoutproof", R"(["abc"])"),
              err(-22, R"(Argument must be hexadecimal string (not \"abc\"))"));
    EXPECT_THAT(n.call("verifytxoutproof", R"(["00"])"),
                StartsWith(R"({"code":-22,"message":"VornDecode error: )"));

    regtestNode noIndex;
    auto nb = noIndex.connect();
    const std::string nt = nb->Transactions()[0]->Hash().String();
    EXPECT_EQ(noIndex.call("gettxoutproof", "[[" + q(nt) + "]]"),
              err(-8, "Block hash must be set when not using txindex"));
    // Naming the block removes the need for an index when the proof is made. Verifying still needs
    // one, so this valid proof cannot be confirmed on the same node.
    auto p2 = noIndex.call("gettxoutproof", "[[" + q(nt) + "]," + q(nb->Hash().String()) + "]");
    EXPECT_EQ(
        noIndex.call("verifytxoutproof", "[" + p2 + "]"),
        err(-5,
            "The transaction index must be enabled to query the blockchain (specify --txindex)"));
}

// The address index: the test's address has the mined transactions and pool
// transactions the test gives it.
struct fakeAddrIndex final : rpcserverAddrIndex {
    // The list is reversed before skipping, so skip counts from the newest entry in that order.
    // Skipped is capped at the number of entries and tells the caller how much of the request was
    // used up: with three mined entries and a skip of 4 it is 3, and the remaining 1 applies to
    // the pool's transactions.
    base::Result<regions> TxRegionsForAddress(database::Tx&, const vornutil::Address& a,
                                              uint32_t skip, uint32_t n, bool reverse) override {
        // Only this one address type is taken. The legacy address at the end of the search test is
        // a different class and ends in this error.
        if (!dynamic_cast<const vornutil::AddressPubKeyHash*>(&a))
            return base::Fail(base::New("address type is not supported by the address index"));
        auto all = mined;
        if (reverse) std::reverse(all.begin(), all.end());
        regions r;
        r.Skipped = std::min<uint32_t>(skip, all.size());
        for (size_t i = r.Skipped; i < all.size() && r.Regions.size() < n; i++)
            r.Regions.push_back(all[i]);
        return r;
    }
    // The full list is returned without paging, so the server itself has to apply what remains of
    // skip and count.
    std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address&) override {
        return unconfirmed;
    }
    std::vector<database::BlockRegion> mined;
    std::vector<std::shared_ptr<vornutil::Tx>> unconfirmed;
};

TEST(TxQueries, SearchRawTransactions) {
    regtestNode n(true);
    fakeAddrIndex idx;
    std::unordered_map<std::string, std::string> nameOf;  // m1..m3, u1, u2 by txid
    chainhash::Hash m1;
    for (int i = 1; i <= 3; i++) {
        auto b = n.connect();
        const auto& cb = b->Transactions()[0];
        // The connect call has just indexed the block, so the region exists and can be
        // dereferenced.
        idx.mined.push_back(*n.index.regions[cb->Hash()]);
        nameOf[cb->Hash().String()] = "m" + std::to_string(i);
        if (i == 1) m1 = cb->Hash();
    }
    // Pool transactions spending the first coinbase, one of them through the other.
    auto spend = [&](const wire::OutPoint& op, int64_t value) {
        auto m = std::make_shared<wire::MsgTx>(1);
        m->AddTxIn(wire::NewTxIn(op, base::Bytes{0x51}));
        m->AddTxOut(wire::NewTxOut(value, n.tc.pkScriptOf(blockchain::enginetest::payKind::p2pkh)));
        auto t = vornutil::NewTx(m);
        n.pool.txs[t->Hash()] = t;
        return t;
    };
    // u1 pays 100 units from the first coinbase and u2 spends that output, so one previous output
    // lives in a stored block and the other in the pool.
    auto u1 = spend(wire::NewOutPoint(m1, 0), 100);
    auto u2 = spend(wire::NewOutPoint(u1->Hash(), 0), 50);
    idx.unconfirmed = {u1, u2};
    nameOf[u1->Hash().String()] = "u1";
    nameOf[u2->Hash().String()] = "u2";

    // The node's own server has no address index, so a second one is built over the same chain,
    // pool and transaction index. It is declared after everything it points to and is therefore
    // destroyed first.
    vornd::config::cfg = std::make_shared<config>();
    rpcserverConfig rc;
    rc.Chain = n.tc.chain.get();
    rc.DB = n.tc.db.get();
    rc.ChainParams = &n.tc.params;
    rc.TxMemPool = &n.pool;
    rc.TxIndex = &n.index;
    rc.AddrIndex = &idx;
    rpcServer srv(std::move(rc));
    auto addr = [&] {
        auto pk = txscript::ExtractPkScriptAddrs(
            n.tc.pkScriptOf(blockchain::enginetest::payKind::p2pkh), n.tc.params);
        return pk->Addresses[0]->EncodeAddress();
    }();

    // The page's entries by name, from the verbose records' txids.
    auto pageOf = [&](std::string_view params) {
        auto got = callServer(srv, "searchrawtransactions", params);
        std::string names;
        // A record's own txid follows its hex; an input's follows a brace.
        const std::string key = R"(","txid":")";
        // The key starts with the quote that closes the hex field, so an input's id, which comes
        // right after an opening brace, does not match. The 64 characters that follow the key are
        // the id.
        for (size_t p = got.find(key); p != std::string::npos; p = got.find(key, p + 1)) {
            auto id = got.substr(p + key.size(), 64);
            if (nameOf.contains(id)) names += (names.empty() ? "" : ",") + nameOf[id];
        }
        // When no known id appears, the raw reply is returned, so the same table can also compare
        // errors and "null".
        return names.empty() ? got : names;
    };
    const std::string a = "\"" + addr + "\"";
    // Going forward, mined entries precede pool entries, so skipping 2 and taking 2 gives m3 and
    // u1. In reverse the pool comes first but keeps its own order, making the full order u1, u2,
    // m3, m2, m1; skipping 1 then gives u2 and m3. A skip past the end is an error, while a count
    // of 0 is "null".
    struct {
        const char* name;
        std::string params;
        std::string want;
    } cases[] = {
        {"all", "[" + a + "]", "m1,m2,m3,u1,u2"},
        {"skip 2 count 2", "[" + a + ",1,2,2]", "m3,u1"},
        {"skip 4", "[" + a + ",1,4,2]", "u2"},
        {"skip 5", "[" + a + ",1,5,2]", err(-5, "No information available about address")},
        {"reverse skip 1 count 2", "[" + a + ",1,1,2,0,true]", "u2,m3"},
        {"reverse skip 2 count 2", "[" + a + ",1,2,2,0,true]", "m3,m2"},
        {"negative count is one", "[" + a + ",1,0,-5]", "m1"},
        {"negative skip is none", "[" + a + ",1,-3,1]", "m1"},
        {"count 0", "[" + a + ",1,0,0]", "null"},
        {"bad address", R"(["nope"])",
         "startswith:{\"code\":-5,\"message\":\"Invalid address or key: "},
        {"garbage address", R"(["0000nope0000"])",
         err(-5, "Invalid address or key: decoded address is of unknown format")},
        // Refused at once, as any text that is no address.
        {"300 KB address", "[\"" + std::string(300'000, 'z') + "\"]",
         err(-5, "Invalid address or key: decoded address is of unknown format")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pageOf(c.params);
        // The marker is 11 characters long and selects a prefix comparison, for a message whose
        // ending the table leaves open.
        if (c.want.starts_with("startswith:"))
            EXPECT_THAT(got, StartsWith(c.want.substr(11)));
        else
            EXPECT_EQ(got, c.want);
    }

    // Hex pages ignore the filter and vinextra.
    auto plain = callServer(srv, "searchrawtransactions", "[" + a + ",0]");
    EXPECT_EQ(callServer(srv, "searchrawtransactions", "[" + a + R"(,0,0,100,1,false,["x"]])"),
              plain);

    // Skipping the three mined entries leaves exactly u1 and u2, and the last parameter asks for
    // the spent outputs. Those are worth 50 coins and 100 units, and the latter prints as
    // 0.000001.
    auto verbose = callServer(srv, "searchrawtransactions", "[" + a + ",1,3,2,1]");
    // u1 spends m1's coinbase output from the stored block, u2 spends u1's from the pool.
    EXPECT_THAT(verbose, HasSubstr(R"("prevOut":{"addresses":[")" + addr + R"("],"value":50},)"));
    EXPECT_THAT(verbose,
                HasSubstr(R"("prevOut":{"addresses":[")" + addr + R"("],"value":0.000001},)"));
    EXPECT_THAT(verbose, HasSubstr(R"("hash":"","size":"","vsize":"")"));
    EXPECT_THAT(verbose, Not(HasSubstr("blockhash")));
    // The filter names an address that no input or output has, so the record keeps its block
    // fields but lists neither. Two blocks lie above the first one, hence three confirmations.
    auto mined = callServer(srv, "searchrawtransactions", "[" + a + R"(,1,0,1,0,false,["x"]])");
    EXPECT_THAT(mined, HasSubstr(R"("vin":null,"vout":[],"blockhash":")"));
    EXPECT_THAT(mined, HasSubstr(R"(","confirmations":3,"time":)"));

    // An input whose spent transaction nobody knows fails the whole request.
    auto lost = spend(wire::NewOutPoint(*chainhash::NewHashFromStr("99"), 0), 10);
    idx.unconfirmed.push_back(lost);
    EXPECT_EQ(callServer(srv, "searchrawtransactions", "[" + a + ",1,5,1,1]"),
              err(-5, "No information available about transaction " + std::string(62, '0') + "99"));

    // A legacy address decodes but the index does not take it.
    std::array<uint8_t, 20> h{};
    vornutil::LegacyAddressPubKeyHash legacy(h, n.tc.params.LegacyPubKeyHashAddrID);
    EXPECT_EQ(callServer(srv, "searchrawtransactions", "[\"" + legacy.EncodeAddress() + "\"]"),
              err(-32603, "address type is not supported by the address index"));
}

// Eight keep-alive clients of single requests and batches over HTTP while blocks connect
// to the real chain: heights never go back and every hash once best stays readable.
TEST(ChainQueries, KeepAliveClientsWhileBlocksConnect) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // No transaction index is given to this server, so the miner thread can add to the node's fake
    // index without any request reading it.
    regtestNode n(false, true);
    std::atomic<bool> done{false};
    // The miner stops after 40 blocks or once the clients are finished, whichever comes first. The
    // short pause spreads the new blocks over the time in which requests arrive.
    std::thread miner([&] {
        for (int i = 0; i < 40 && !done.load(); i++) {
            n.connect();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::mutex mu;
    // Client threads collect their problems here under the mutex, and the main thread reads the
    // list only after all of them have been joined.
    std::vector<std::string> faults;
    auto fault = [&](std::string what) {
        std::lock_guard lk(mu);
        faults.push_back(std::move(what));
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++) {
        clients.emplace_back([&, c] {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            s.connect({asio::ip::make_address("127.0.0.1"), n.port});
            // The buffer lives as long as the connection, because a read may take in bytes beyond
            // the current reply, and the next read must find them.
            boost::beast::flat_buffer buf;
            auto post = [&](std::string body) -> std::optional<zoltjson::Value> {
                http::request<http::string_body> req{http::verb::post, "/", 11};
                req.set(http::field::host, "127.0.0.1");
                req.set(http::field::authorization, "Basic dXNlcjpwYXNz");  // user:pass
                req.body() = std::move(body);
                req.prepare_payload();
                http::response<http::string_body> res;
                boost::system::error_code ec;
                http::write(s, req, ec);
                if (!ec) http::read(s, buf, res, ec);
                // A reply that would close the connection counts as a fault even with status 200,
                // since each client sends all its requests over one socket.
                if (ec || res.result_int() != 200 || !res.keep_alive()) {
                    fault(fmt::format("client {}: {} {}", c, ec.message(), res.result_int()));
                    return std::nullopt;
                }
                auto v = zoltjson::ParseJSON(res.body());
                if (!v) fault("unparsable reply " + res.body());
                return v ? std::optional(*v) : std::nullopt;
            };
            // The returned pointer refers into the parsed value passed in, so callers keep that
            // value in a local variable while they use the result.
            auto result = [&](const zoltjson::Value& r) -> const zoltjson::Value* {
                const auto& o = r.as_object();
                if (!o.at("error").is_null()) {
                    fault(boost::json::serialize(r));
                    return nullptr;
                }
                return &o.at("result");
            };
            int64_t last = 0;
            std::string best;
            for (int k = 0; k < 30; k++) {
                // Adding the client number staggers the three request kinds, so the clients do not
                // all send the same one at once. Client 2 begins with the getblock turn, which is
                // skipped because it has no hash yet.
                if ((k + c) % 3 == 0) {
                    auto v =
                        post(R"({"jsonrpc":"1.0","id":1,"method":"getblockcount","params":[]})");
                    if (!v) return;
                    if (auto* r = result(*v)) {
                        int64_t h = r->to_number<int64_t>();
                        // Equal heights are fine, since no block need have arrived in between.
                        // Only a lower one shows that a reply came from an older state than one
                        // already seen.
                        if (h < last) fault(fmt::format("height {} after {}", h, last));
                        last = h;
                    }
                } else if ((k + c) % 3 == 1) {
                    auto v =
                        post(R"([{"jsonrpc":"1.0","id":1,"method":"getbestblockhash","params":[]},)"
                             R"({"jsonrpc":"1.0","id":2,"method":"getblockcount","params":[]}])");
                    if (!v) return;
                    if (!v->is_array() || v->as_array().size() != 2) {
                        fault("batch reply " + boost::json::serialize(*v));
                        continue;
                    }
                    // The text is copied out of the parsed reply, because the hash is used in a
                    // later turn, when that reply is gone and the block may already be buried.
                    if (auto* r = result(v->as_array()[0])) best = r->as_string().c_str();
                    (void)result(v->as_array()[1]);
                } else if (!best.empty()) {
                    auto v = post(fmt::format(
                        R"({{"jsonrpc":"1.0","id":3,"method":"getblock","params":["{}",1]}})",
                        best));
                    if (!v) return;
                    (void)result(*v);
                }
            }
        });
    }
    // The clients finish first, and only then is the miner told to stop, so blocks can keep
    // arriving for as long as requests are being made.
    for (auto& t : clients) t.join();
    done = true;
    miner.join();
    // The streamed text is evaluated only if the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GT(n.tc.chain->BestSnapshot()->Height, 0);
}

TEST(ChainQueries, DifficultyRatio) {
    const auto& main = chaincfg::MainNetParams();
    // The first case is the network's easiest target and so gives 1. Doubling the mantissa from
    // 0xffff to 0x1fffe doubles the target and halves the ratio to 0.5, while lowering it by one
    // gives 65535 / 65534, which rounds to 1.00001526.
    struct {
        uint32_t bits;
        double want;
    } cases[] = {
        {0x1d00ffff, 1},
        // The exact ratio rounded to 8 places, not a float division.
        {0x1b0404cb, 16307.42093852},
        {0x1d00fffe, 1.00001526},
        {0x1d01fffe, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        // Exact equality is intended: the result has to be the very double that the eight-place
        // decimal denotes, so a tolerance would hide a change in the rounding.
        EXPECT_EQ(getDifficultyRatio(c.bits, main), c.want);
    }
}

}  // namespace
}  // namespace vornd::rpc
