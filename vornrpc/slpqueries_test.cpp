/*
 * Runs the token queries directly on a GrpcServer, with no network in between, over fakes that
 * hold a small token history. The fixture builds the transactions, index entries, metadata and
 * graph once per test, and each test calls server() to get a server with the current
 * configuration. Many cases compare the exact error text along with the status code, so rewording
 * a message or reordering the checks in a handler shows up here. Token IDs and transaction hashes
 * differ in byte order, and the tests switch between the two on purpose.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "slp/slptest.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

// The handlers' own helper of this name sits in an unnamed namespace in its source file and cannot
// be reached from here, so the tests keep a copy.
chainhash::Hash reversed(const chainhash::Hash& h) {
    chainhash::Hash r;
    std::reverse_copy(h.bytes.begin(), h.bytes.end(), r.bytes.begin());
    return r;
}

// Gives the encoded script as a string, the type protobuf uses for bytes fields.
std::string scriptOf(const slp::Message& m) {
    auto s = slp::slptest::Encode(m);
    return std::string(s.begin(), s.end());
}

const CallContext ctx;

// Genesis G (decimals 2, baton on 2, 1000 units) and send S spending G:1 into 10 and
// 20; an NFT1 group genesis and a child genesis of that group.
class SlpQueries : public ::testing::Test {
  protected:
    // The order matters: the send message embeds the token ID, which derives from the genesis
    // transaction's hash, which covers its outputs. So g must be complete before tokenID is taken,
    // and tokenID known before s is built. A later change to g would break the link to s and the
    // index entries.
    SlpQueries() : chain(0), txIndex(chain) {
        // The fields run ticker, name, document URL, document hash (empty here), decimals 2, baton
        // output 2 and quantity 1000.
        genesis.emplace(1, slp::Genesis{{'T', 'K'}, {'N'}, {'u'}, {}, 2, 2, 1000});
        g = std::make_shared<wire::MsgTx>(1);
        g->AddTxIn(wire::NewTxIn({chainhash::Hash{}, 9}, {}));
        g->AddTxOut(wire::NewTxOut(0, wire::Script(slp::slptest::Encode(*genesis))));
        // Outputs 1 and 2 take the 1000 units and the baton by position alone. Their scripts play
        // no part, so a one-byte script will do.
        g->AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
        g->AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
        tokenID = slp::TokenIDOf(*genesis, g->TxHash());
        send.emplace(1, slp::Send{tokenID, {10, 20}});
        s = std::make_shared<wire::MsgTx>(1);
        // Spends the output that holds the 1000 units, which makes g the parent of s in the token
        // graph.
        s->AddTxIn(wire::NewTxIn({g->TxHash(), 1}, {}));
        s->AddTxOut(wire::NewTxOut(0, wire::Script(slp::slptest::Encode(*send))));
        s->AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
        s->AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
        // The last argument is the token's number in the index. Both entries share 1, so
        // metadata[1] serves the genesis and the send alike; its last two fields place the baton
        // on output 2 of g.
        idx.add(g->TxHash(), *genesis, 1);
        idx.add(s->TxHash(), *send, 1);
        idx.metadata[1] = TokenMetadata{1, 1, std::nullopt, g->TxHash(), 2};

        // Group and child exist just as index entries under made-up hashes, with no transactions
        // behind them. That is enough for metadata queries, but a graph search for them would have
        // nothing to find.
        groupGen[0] = 0x81;
        auto group = slp::Message(0x81, slp::Genesis{{'G'}, {}, {}, {}, 0, 0, 5});
        idx.add(groupGen, group, 2);
        groupID = slp::TokenIDOf(group, groupGen);
        childGen[0] = 0x41;
        auto child = slp::Message(0x41, slp::Genesis{{'C'}, {'c'}, {}, {}, 0, 0, 1});
        idx.add(childGen, child, 3);
        // Names the group and has no baton, the reverse of the fungible entry, so the child's
        // metadata has a group ID to report.
        idx.metadata[3] = TokenMetadata{3, 0x41, groupID, std::nullopt, 0};
        childID = slp::TokenIDOf(child, childGen);

        idx.graph = std::make_shared<slpgraphsearch::Db>();
        // These calls return an error that reads false on success. The graph is filled first and
        // then marked loaded and ready, so the tests start with a database that can be searched.
        EXPECT_FALSE(idx.graph->AddTxn(*g));
        EXPECT_FALSE(idx.graph->AddTxn(*s));
        EXPECT_FALSE(idx.graph->SetLoaded());
        EXPECT_FALSE(idx.graph->SetReady());
        idx.graphEnabled = true;

        cfg.ChainParams = &chaincfg::RegressionNetParams();
        cfg.SlpIndex = &idx;
        cfg.TxIndex = &txIndex;
    }
    // Passes on cfg as it stands at the call, so a test that changes cfg must do so before calling
    // this. The config holds pointers into the fixture, and a server must not be used after it.
    std::shared_ptr<GrpcServer> server() { return NewGrpcServer(cfg); }

    // Declared before txIndex, which is constructed from it; members are initialized in the order
    // of declaration.
    fakeBlockChain chain;
    fakeTxIndex txIndex;
    fakeSlpIndex idx;
    std::optional<slp::Message> genesis, send;
    std::shared_ptr<wire::MsgTx> g, s;
    chainhash::Hash tokenID, groupGen, groupID, childGen, childID;
    GrpcServerConfig cfg;
};

TEST_F(SlpQueries, TokenMetadata) {
    auto srv = server();
    pb::GetSlpTokenMetadataRequest req;
    // Asks for two kinds of token in one request, so the results also show that replies keep the
    // order of the IDs.
    req.add_token_ids(bytesOf(tokenID));
    req.add_token_ids(bytesOf(childID));
    pb::GetSlpTokenMetadataResponse resp;
    ASSERT_TRUE(srv->GetSlpTokenMetadata(ctx, req, &resp).ok());
    ASSERT_EQ(resp.token_metadata_size(), 2);
    const auto& f = resp.token_metadata(0);
    EXPECT_EQ(f.token_id(), bytesOf(tokenID));
    EXPECT_EQ(f.token_type(), pb::V1_FUNGIBLE);
    EXPECT_EQ(f.v1_fungible().token_ticker(), "TK");
    EXPECT_EQ(f.v1_fungible().token_name(), "N");
    EXPECT_EQ(f.v1_fungible().token_document_url(), "u");
    EXPECT_EQ(f.v1_fungible().decimals(), 2u);
    // Unlike the token ID, the baton's hash is given in transaction order, so it equals the hash
    // of g unreversed.
    EXPECT_EQ(f.v1_fungible().mint_baton_hash(), bytesOf(g->TxHash()));
    EXPECT_EQ(f.v1_fungible().mint_baton_vout(), 2u);
    EXPECT_EQ(resp.token_metadata(1).v1_nft1_child().group_id(), bytesOf(groupID));

    chainhash::Hash plain;
    plain[3] = 3;
    std::string hex31;
    for (int i = 0; i < 31; ++i) hex31 += "01";
    // Three ways to fail: an ID one byte short, a well-formed ID with no entry, and the ID form of
    // a send, which has an entry but no genesis message. The last two must read the same to the
    // client.
    struct {
        std::string id;
        std::string msg;
    } cases[] = {
        {std::string(31, '\x01'),
         "token ID hash " + hex31 + " is invalid: invalid hash length of 31, want 32"},
        {bytesOf(reversed(plain)),
         "token ID " + base::HexEncode(reversed(plain).bytes) + " does not exist"},
        // A send is no genesis.
        {bytesOf(reversed(s->TxHash())),
         "token ID " + base::HexEncode(reversed(s->TxHash()).bytes) + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        pb::GetSlpTokenMetadataRequest r;
        // A good ID goes first, to show that the call fails as a whole even after one success.
        r.add_token_ids(bytesOf(tokenID));
        r.add_token_ids(c.id);
        auto st = srv->GetSlpTokenMetadata(ctx, r, &resp);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
        EXPECT_EQ(st.error_message(), c.msg);
    }
    // The earlier server was made with the index, so a new one has to be made for the missing
    // index to count.
    cfg.SlpIndex = nullptr;
    auto st = server()->GetSlpTokenMetadata(ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "slpindex required");
}

TEST(SlpParsedScript, Kinds) {
    chainhash::Hash id;
    id[0] = 7;
    // The cases separate what the kinds share from what they do not: type 0x81 (group) uses the
    // fungible messages, 0x41 (child) has its own genesis and send. The empty script has a parse
    // error and default values, and still an OK status. A token ID is expected for sends and
    // mints, not for a genesis.
    struct {
        const char* name;
        std::string script;
        std::string parseError;
        pb::SlpAction action;
        pb::SlpTokenType type;
        pb::GetSlpParsedScriptResponse::SlpMetadataCase kind;
        bool hasTokenID;
    } cases[] = {
        {"empty", "", "scriptpubkey cannot be empty", pb::NON_SLP, pb::VERSION_NOT_SET,
         pb::GetSlpParsedScriptResponse::SLP_METADATA_NOT_SET, false},
        {"group genesis", scriptOf(slp::Message(0x81, slp::Genesis{{}, {}, {}, {}, 0, 2, 9})), "",
         pb::SLP_V1_GENESIS, pb::V1_NFT1_GROUP, pb::GetSlpParsedScriptResponse::kV1Genesis, false},
        {"group send", scriptOf(slp::Message(0x81, slp::Send{id, {1}})), "", pb::SLP_V1_SEND,
         pb::V1_NFT1_GROUP, pb::GetSlpParsedScriptResponse::kV1Send, true},
        {"group mint", scriptOf(slp::Message(0x81, slp::Mint{id, 2, 5})), "", pb::SLP_V1_MINT,
         pb::V1_NFT1_GROUP, pb::GetSlpParsedScriptResponse::kV1Mint, true},
        {"child genesis", scriptOf(slp::Message(0x41, slp::Genesis{{}, {}, {}, {}, 0, 0, 1})), "",
         pb::SLP_V1_NFT1_UNIQUE_CHILD_GENESIS, pb::V1_NFT1_CHILD,
         pb::GetSlpParsedScriptResponse::kV1Nft1ChildGenesis, false},
        {"child send", scriptOf(slp::Message(0x41, slp::Send{id, {1}})), "",
         pb::SLP_V1_NFT1_UNIQUE_CHILD_SEND, pb::V1_NFT1_CHILD,
         pb::GetSlpParsedScriptResponse::kV1Nft1ChildSend, true},
    };
    // An empty config has no token index, which shows that parsing a script does not depend on
    // one.
    auto srv = NewGrpcServer({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::GetSlpParsedScriptRequest req;
        req.set_slp_opreturn_script(c.script);
        pb::GetSlpParsedScriptResponse resp;
        ASSERT_TRUE(srv->GetSlpParsedScript(ctx, req, &resp).ok());
        EXPECT_EQ(resp.parsing_error(), c.parseError);
        EXPECT_EQ(resp.slp_action(), c.action);
        EXPECT_EQ(resp.token_type(), c.type);
        EXPECT_EQ(resp.slp_metadata_case(), c.kind);
        // Compared without reversing, since the message already stores the ID in token ID order.
        EXPECT_EQ(resp.token_id(), c.hasTokenID ? bytesOf(id) : "");
    }
}

TEST_F(SlpQueries, TrustedValidation) {
    chainhash::Hash unknown;
    unknown[1] = 1;
    // The vouts sit on the edges of the rules. The send has amounts {10, 20}, so 2 is its last
    // token output and 3 the first past it; 0 and 20 lie just outside the allowed 1 to 19. The
    // genesis has quantity on 1, baton on 2 and nothing on 3. An empty err stands for success.
    struct {
        const char* name;
        chainhash::Hash hash;
        uint32_t vout;
        std::string err;
        uint64_t amount;
        bool baton;
    } cases[] = {
        {"genesis quantity", g->TxHash(), 1, "", 1000, false},
        {"genesis baton", g->TxHash(), 2, "", 0, true},
        {"genesis other output", g->TxHash(), 3, "vout is not a valid slp output", 0, false},
        {"send amount", s->TxHash(), 2, "", 20, false},
        {"send past its amounts", s->TxHash(), 3, "vout is not a valid slp output", 0, false},
        {"vout 0", s->TxHash(), 0,
         fmt::format("slp output index cannot be 0 or > 19 txo: {}:0", s->TxHash()), 0, false},
        {"vout 20", s->TxHash(), 20,
         fmt::format("slp output index cannot be 0 or > 19 txo: {}:20", s->TxHash()), 0, false},
        {"no token transaction", unknown, 1,
         fmt::format("txid is missing from slp validity set for txo: {}:1: slp entry does not "
                     "exist for {}",
                     unknown, unknown),
         0, false},
    };
    auto srv = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::GetSlpTrustedValidationRequest req;
        auto* q = req.add_queries();
        q->set_prev_out_hash(bytesOf(c.hash));
        q->set_prev_out_vout(c.vout);
        pb::GetSlpTrustedValidationResponse resp;
        auto st = srv->GetSlpTrustedValidation(ctx, req, &resp);
        // Compared before the status is looked at: a successful call has an empty message, so a
        // case that wrongly succeeds or fails is caught here either way.
        EXPECT_EQ(st.error_message(), c.err);
        if (!st.ok()) {
            EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
            continue;
        }
        const auto& r = resp.results(0);
        // One expected ID for both transactions, though it is found in two ways: from the reversed
        // hash for the genesis and from the message for the send.
        EXPECT_EQ(r.token_id(), bytesOf(tokenID));
        EXPECT_EQ(r.token_type(), pb::V1_FUNGIBLE);
        EXPECT_EQ(r.prev_out_vout(), c.vout);
        if (c.baton) {
            EXPECT_TRUE(r.v1_mint_baton());
        } else {
            // Checking which result variant is set tells a real amount from an unset field, which
            // would read as 0.
            EXPECT_EQ(r.validity_result_type_case(),
                      pb::GetSlpTrustedValidationResponse::ValidityResult::kV1TokenAmount);
            EXPECT_EQ(r.v1_token_amount(), c.amount);
        }
        EXPECT_FALSE(r.slp_txn_opreturn().empty());
    }

    // The graph count: S and G, or S alone when S itself is known valid.
    pb::GetSlpTrustedValidationRequest req;
    req.set_include_graphsearch_count(true);
    auto* q = req.add_queries();
    q->set_prev_out_hash(bytesOf(s->TxHash()));
    q->set_prev_out_vout(1);
    pb::GetSlpTrustedValidationResponse resp;
    ASSERT_TRUE(srv->GetSlpTrustedValidation(ctx, req, &resp).ok());
    EXPECT_EQ(resp.results(0).graphsearch_txn_count(), 2u);
    // Listing S as valid ends the search at S, so its parent G is no longer needed. S itself is
    // still counted, which is why the result is 1 and not 0.
    q->add_graphsearch_valid_hashes(bytesOf(s->TxHash()));
    // The handler appends its results, so without clearing, results(0) would still be the answer
    // to the previous call.
    resp.Clear();
    ASSERT_TRUE(srv->GetSlpTrustedValidation(ctx, req, &resp).ok());
    EXPECT_EQ(resp.results(0).graphsearch_txn_count(), 1u);
    // Five bytes are no hash. The valid entry before it is accepted first, and then this one fails
    // the call.
    q->add_graphsearch_valid_hashes("short");
    EXPECT_EQ(srv->GetSlpTrustedValidation(ctx, req, &resp).error_code(),
              grpc::StatusCode::INTERNAL);
}

TEST_F(SlpQueries, GraphSearch) {
    pb::GetSlpGraphSearchRequest req;
    req.set_hash(bytesOf(s->TxHash()));
    pb::GetSlpGraphSearchResponse resp;
    ASSERT_TRUE(server()->GetSlpGraphSearch(ctx, req, &resp).ok());
    ASSERT_EQ(resp.txdata_size(), 2);
    auto sb = serialized(*s);
    // The transaction asked for comes first, in its serialized form; the second entry is its
    // parent, the genesis.
    EXPECT_EQ(resp.txdata(0), std::string(sb.begin(), sb.end()));

    struct {
        const char* name;
        // Each case breaks one thing in the config, the fake index or the request, starting from a
        // setup that works. The closures capture by reference, so they change the very objects the
        // loop then uses and restores.
        std::function<void()> set;
        grpc::StatusCode code;
        std::string msg;
    } cases[] = {
        {"no token index", [&] { cfg.SlpIndex = nullptr; }, grpc::StatusCode::UNAVAILABLE,
         "slpgraphsearch must be enabled"},
        {"graph search off", [&] { idx.graphEnabled = false; }, grpc::StatusCode::UNAVAILABLE,
         "slpgraphsearch must be enabled"},
        {"no txindex", [&] { cfg.TxIndex = nullptr; }, grpc::StatusCode::UNAVAILABLE,
         "slpindex and txindex must be enabled"},
        {"not loaded", [&] { idx.graphErr = base::Errorf("graph search db is loading"); },
         grpc::StatusCode::UNAVAILABLE, "graph search db is loading"},
        {"short hash", [&] { req.set_hash("abc"); }, grpc::StatusCode::ABORTED,
         "graph search hash 616263: invalid hash length of 3, want 32"},
        {"bad valid hash", [&] { req.add_valid_hashes("ab"); }, grpc::StatusCode::ABORTED,
         "graph search validity cache invalid hash 6162"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = cfg;
        // The request is reset before the change is applied, so a bad hash or valid-hash entry
        // from one case does not reach the next.
        req.set_hash(bytesOf(s->TxHash()));
        req.clear_valid_hashes();
        c.set();
        // The server is made after the change, so that it sees the altered config.
        auto st = server()->GetSlpGraphSearch(ctx, req, &resp);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.msg);
        cfg = saved;
        // The saved config holds just a pointer to idx, so changes inside the index have to be
        // undone separately.
        idx.graphEnabled = true;
        idx.graphErr = {};
    }
}

// Tests getSlpToken, which describes the token on one output and takes the output's script as an
// optional pointer. Its range errors name the kind of message that was exceeded, so the same vout
// 3 gives different texts for the send and the genesis.
TEST_F(SlpQueries, TokenOfAnOutput) {
    auto srv = server();
    // A pay-to-public-key script: 0x21 pushes the 33 bytes that follow, and 0xac checks the
    // signature, 35 bytes in all.
    base::Bytes p2pk{0x21};
    p2pk.insert(p2pk.end(), 33, 0x02);
    p2pk.push_back(0xac);
    auto pkh = p2pkh(0x11);
    EXPECT_EQ(srv->getSlpToken(s->TxHash(), 0, nullptr).error().Message(),
              "vout=0 is out of range for getSlpToken");
    EXPECT_EQ(srv->getSlpToken(s->TxHash(), 3, nullptr).error().Message(),
              "vout is out of range for slp send transaction");
    EXPECT_EQ(srv->getSlpToken(g->TxHash(), 3, nullptr).error().Message(),
              "vout is out of range for slp genesis");
    auto t = srv->getSlpToken(s->TxHash(), 1, &pkh);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->amount(), 10u);
    // A send message has no decimals, so the 2 must come from the token's genesis and not from the
    // transaction asked about.
    EXPECT_EQ(t->decimals(), 2u);
    EXPECT_EQ(t->slp_action(), pb::SLP_V1_SEND);
    EXPECT_FALSE(t->address().empty());
    // A key has no token-address form.
    t = srv->getSlpToken(s->TxHash(), 1, &p2pk);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->address().empty());
    // The baton output is reported by its flag, with an amount of 0: it carries the right to mint
    // and no units.
    t = srv->getSlpToken(g->TxHash(), 2, nullptr);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->is_mint_baton());
    EXPECT_EQ(t->amount(), 0u);
}

}  // namespace
}  // namespace vornrpc
