/*
 * Checks the block queries on a server over a fake chain, then the conversion of transactions and
 * token data into reply messages. The fixture builds heights 0 to 5, the last block with a
 * transaction that spends two outputs, and one server over them. Handlers are called directly as
 * methods, with no network between. Tests change the fake chain behind the running server, but
 * build a second server when the config has to differ, because the first was made from the earlier
 * settings. The conversion tests compare a server that has a token index with one that has none.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "slp/slptest.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

// Makes the filter from the hash it is asked for: one that starts with 0x07 gives the bytes 07 01.
// A test can thus tell which block the server looked up.
struct fakeCf : CfIndex {
    base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& h, uint8_t) override {
        return base::Bytes{h[0], 0x01};
    }
};

class BlockQueries : public ::testing::Test {
  protected:
    BlockQueries() : chain(4) {
        // Block 5: the coinbase and a transaction spending two outputs.
        auto b = testBlock(5);
        auto tx = std::make_shared<wire::MsgTx>(2);
        // The two inputs spend the coinbase outputs of blocks 1 and 2, so a full reply for this
        // block needs two journal entries.
        tx->AddTxIn(wire::NewTxIn({chain.blocks[1]->Transactions()[0]->Hash(), 0}, {}));
        tx->AddTxIn(wire::NewTxIn({chain.blocks[2]->Transactions()[0]->Hash(), 0}, {}));
        tx->AddTxOut(wire::NewTxOut(700, wire::Script(p2pkh(0x11))));
        b->MsgBlock()->AddTransaction(tx);
        chain.add(b);
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        // Built last, once cfg is filled. No filter index is set, and the filter test relies on
        // that for its first refusal.
        s = NewGrpcServer(cfg);
    }
    fakeBlockChain chain;
    GrpcServerConfig cfg;
    std::shared_ptr<GrpcServer> s;
};

// The tip is 5, so genesis has 5 - 0 + 1 = 6 confirmations, height 2 has 4 and the tip 1. A
// request with no field set and one with an empty hash must both select genesis.
TEST_F(BlockQueries, BlockInfoSelection) {
    struct {
        const char* name;
        std::function<void(pb::GetBlockInfoRequest&)> set;
        grpc::StatusCode code;
        std::string msg;
        int32_t height;
        int32_t confirmations;
        bool hasNext;
    } cases[] = {
        {"empty request: genesis", [](auto&) {}, grpc::OK, "", 0, 6, true},
        {"empty hash: genesis", [](auto& r) { r.set_hash(""); }, grpc::OK, "", 0, 6, true},
        {"height 2", [](auto& r) { r.set_height(2); }, grpc::OK, "", 2, 4, true},
        {"tip by hash", [&](auto& r) { r.set_hash(bytesOf(chain.blocks[5]->Hash())); }, grpc::OK,
         "", 5, 1, false},
        {"31-byte hash", [](auto& r) { r.set_hash(std::string(31, 'x')); }, grpc::INVALID_ARGUMENT,
         "invalid hash: invalid hash length of 31, want 32", 0, 0, false},
        {"unknown hash", [](auto& r) { r.set_hash(std::string(32, 'x')); }, grpc::NOT_FOUND,
         "block not found", 0, 0, false},
        {"above the tip", [](auto& r) { r.set_height(6); }, grpc::NOT_FOUND, "block not found", 0,
         0, false},
    };
    for (const auto& c : cases) {
        pb::GetBlockInfoRequest req;
        c.set(req);
        pb::GetBlockInfoResponse resp;
        auto st = s->GetBlockInfo(CallContext{}, req, &resp);
        ASSERT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
        EXPECT_EQ(st.error_message(), c.msg) << c.name;
        // Failing rows end here; the zeros in their height and confirmations are not compared.
        if (!st.ok()) continue;
        const auto& info = resp.info();
        EXPECT_EQ(info.height(), c.height) << c.name;
        EXPECT_EQ(info.confirmations(), c.confirmations) << c.name;
        EXPECT_EQ(info.hash(), bytesOf(chain.blocks[c.height]->Hash())) << c.name;
        EXPECT_EQ(info.next_block_hash().empty(), !c.hasNext) << c.name;
        // The tip has no successor, and this test also keeps the lookup of height + 1 from going
        // past the last block.
        if (c.hasNext) {
            EXPECT_EQ(info.next_block_hash(), bytesOf(chain.blocks[c.height + 1]->Hash()));
        }
        EXPECT_EQ(info.difficulty(), 1);  // regtest blocks sit at the limit
        // For height 5 this is 1600000000 + 3000 - 300 = 1600002700.
        EXPECT_EQ(info.median_time(), 1600000000 + 600 * c.height - 300);
        EXPECT_EQ(info.size(), chain.blocks[c.height]->MsgBlock()->SerializeSize());
    }
}

// Asks for hashes alone, then for whole transactions, then again with a journal that is too short.
// The first request succeeds before the test has stored a journal, as the short form does not load
// one.
TEST_F(BlockQueries, BlockWithTransactionsAndJournal) {
    pb::GetBlockRequest req;
    req.set_height(5);
    pb::GetBlockResponse resp;
    ASSERT_TRUE(s->GetBlock(CallContext{}, req, &resp).ok());
    ASSERT_EQ(resp.block().transaction_data_size(), 2);
    EXPECT_EQ(resp.block().transaction_data(0).transaction_hash(),
              bytesOf(chain.blocks[5]->Transactions()[0]->Hash()));

    // One entry for each input of the second transaction, in input order. The first script pays a
    // key hash and so has an address; the lone opcode 0x51 has none.
    chain.journals[chain.blocks[5]->Hash()] = {{100, p2pkh(0x22)}, {200, base::Bytes{0x51}}};
    req.set_full_transactions(true);
    // The handler appends to transaction_data, so without this the two hash entries of the first
    // call would stay in front of the new ones.
    resp.Clear();
    auto st = s->GetBlock(CallContext{}, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const auto& cb = resp.block().transaction_data(0).transaction();
    EXPECT_EQ(cb.inputs(0).value(), 0);  // the coinbase takes no journal entry
    const auto& tx = resp.block().transaction_data(1).transaction();
    EXPECT_EQ(tx.confirmations(), 1);
    EXPECT_EQ(tx.block_height(), 5);
    EXPECT_EQ(tx.block_hash(), bytesOf(chain.blocks[5]->Hash()));
    ASSERT_EQ(tx.inputs_size(), 2);
    // Had the coinbase used up an entry, this input would show 200 instead.
    EXPECT_EQ(tx.inputs(0).value(), 100);
    EXPECT_FALSE(tx.inputs(0).address().empty());
    EXPECT_EQ(tx.inputs(1).value(), 200);
    EXPECT_TRUE(tx.inputs(1).address().empty());
    EXPECT_EQ(tx.outputs(0).script_class(), "pubkeyhash");

    // A journal shorter than the inputs: an error, never a read past its end.
    chain.journals[chain.blocks[5]->Hash()].pop_back();
    // One entry is left for two inputs: the first input takes it and the second finds the list
    // used up. The reply is not cleared this time, as only the status is checked.
    st = s->GetBlock(CallContext{}, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::INTERNAL);
    EXPECT_EQ(st.error_message(), "error loading spend journal");
}

TEST_F(BlockQueries, RawBlockAndFilter) {
    pb::GetRawBlockRequest req;
    req.set_height(5);
    pb::GetRawBlockResponse resp;
    ASSERT_TRUE(s->GetRawBlock(CallContext{}, req, &resp).ok());
    wire::MsgBlock back;
    // The span refers to the bytes inside resp, so resp must not change while the block is read
    // back.
    base::BytesReader r(
        base::ByteSpan(reinterpret_cast<const uint8_t*>(resp.block().data()), resp.block().size()));
    // Deserialize returns an error, so false means success.
    ASSERT_FALSE(back.Deserialize(r));
    EXPECT_EQ(back.BlockHash(), chain.blocks[5]->Hash());

    pb::GetBlockFilterRequest freq;
    pb::GetBlockFilterResponse fresp;
    // This empty request would select height 0, but the missing index is reported before any block
    // is looked up.
    auto st = s->GetBlockFilter(CallContext{}, freq, &fresp);
    EXPECT_EQ(st.error_code(), grpc::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "cfindex required");
    fakeCf cf;
    cfg.CfIndex = &cf;
    // A second server is needed because s was built without the index. The fake is declared before
    // it and so is destroyed after it.
    auto withCf = NewGrpcServer(cfg);
    // Height 9 lies above the tip at 5, so the call fails in the chain's height lookup and never
    // reaches the filter index.
    freq.set_height(9);
    st = withCf->GetBlockFilter(CallContext{}, freq, &fresp);
    EXPECT_EQ(st.error_code(), grpc::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "block not found at height 9");
    // The hash now decides, not the height set before. No block has it, yet a filter comes back,
    // which shows that the chain is not consulted for a hash.
    freq.set_hash(std::string(32, '\x07'));  // any hash, main chain or not
    ASSERT_TRUE(withCf->GetBlockFilter(CallContext{}, freq, &fresp).ok());
    EXPECT_EQ(fresp.filter(), std::string("\x07\x01", 2));
}

// An empty locator yields just the stop header, or nothing if there is no stop either. An unknown
// locator starts right after genesis, at 1, and a known one right after itself, so 3 gives 4 and
// 5.
TEST_F(BlockQueries, Headers) {
    // Known to the chain but not on its main chain. As the stop of an empty locator it reaches the
    // height lookup, which fails for it, hence INTERNAL in that row.
    chain.sideBlock = testBlock(77);
    struct {
        const char* name;
        std::vector<std::string> locator;
        std::string stop;
        grpc::StatusCode code;
        std::vector<int32_t> heights;
    } cases[] = {
        {"empty locator, no stop", {}, "", grpc::OK, {}},
        {"empty locator, main-chain stop", {}, bytesOf(chain.blocks[2]->Hash()), grpc::OK, {2}},
        {"empty locator, side-chain stop",
         {},
         bytesOf(chain.sideBlock->Hash()),
         grpc::INTERNAL,
         {}},
        {"unknown locator", {std::string(32, 'q')}, "", grpc::OK, {1, 2, 3, 4, 5}},
        {"locator at 3", {bytesOf(chain.blocks[3]->Hash())}, "", grpc::OK, {4, 5}},
        {"bad locator", {std::string(5, 'q')}, "", grpc::INVALID_ARGUMENT, {}},
        {"bad stop", {}, std::string(3, 'q'), grpc::INVALID_ARGUMENT, {}},
    };
    for (const auto& c : cases) {
        pb::GetHeadersRequest req;
        for (const auto& l : c.locator) req.add_block_locator_hashes(l);
        req.set_stop_hash(c.stop);
        pb::GetHeadersResponse resp;
        auto st = s->GetHeaders(CallContext{}, req, &resp);
        ASSERT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
        // Refused rows list no heights, so this also checks that no header was added before the
        // refusal.
        ASSERT_EQ(resp.headers_size(), static_cast<int>(c.heights.size())) << c.name;
        for (size_t i = 0; i < c.heights.size(); ++i) {
            EXPECT_EQ(resp.headers(i).height(), c.heights[i]) << c.name;
            // The tip is 5, so header 4 must show 2 confirmations and header 5 must show 1.
            EXPECT_EQ(resp.headers(i).confirmations(), 5 - c.heights[i] + 1) << c.name;
            EXPECT_EQ(resp.headers(i).hash(), bytesOf(chain.blocks[c.heights[i]]->Hash()))
                << c.name;
        }
    }
    // The reason follows the words "invalid stop hash" without a colon, unlike the "invalid hash:
    // " of the block queries.
    pb::GetHeadersRequest req;
    req.set_stop_hash(std::string(3, 'q'));
    pb::GetHeadersResponse resp;
    EXPECT_EQ(s->GetHeaders(CallContext{}, req, &resp).error_message(),
              "invalid stop hash invalid hash length of 3, want 32");
}

TEST(Marshal, TransactionOutputsAndTokens) {
    fakeChain chain;
    fakeSlpIndex idx;
    GrpcServerConfig cfg;
    cfg.Chain = &chain;
    cfg.ChainParams = &chaincfg::RegressionNetParams();
    auto plain = NewGrpcServer(cfg);
    cfg.SlpIndex = &idx;
    // The earlier server must stay without the index although cfg has changed since; the two
    // differ in nothing else.
    auto withIdx = NewGrpcServer(cfg);

    // A 32-byte script hash output: 0xaa, a push of 0x20 = 32 bytes, then 0x87. The test expects
    // an empty class name for it, not an error.
    base::Bytes p2sh32{0xaa, 0x20};
    p2sh32.insert(p2sh32.end(), 32, 0x33);
    p2sh32.push_back(0x87);
    chainhash::Hash gen;
    gen[0] = 9;
    // Sends 5 to output 1 and 6 to output 2. The token's identity comes from a genesis message and
    // the hash of its transaction.
    slp::Message send(1, slp::Send{slp::TokenIDOf(slp::Message(1, slp::Genesis{}), gen), {5, 6}});

    // Puts out0 first with amount 0, because a token message is read from output 0, and the other
    // scripts after it with amount 1. The input is the null outpoint, as in a coinbase.
    auto txOf = [](base::Bytes out0, std::vector<base::Bytes> more) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, 0xffffffff}, {}));
        tx->AddTxOut(wire::NewTxOut(0, wire::Script(out0)));
        for (auto& m : more) tx->AddTxOut(wire::NewTxOut(1, wire::Script(m)));
        return vornutil::NewTx(tx);
    };
    // There are no outputs at all, so the conversion must not look for a message in output 0.
    auto empty = vornutil::NewTx(std::make_shared<wire::MsgTx>(1));
    EXPECT_EQ(marshalTransaction(*empty, 0, nullptr, 0, *plain).slp_transaction_info().slp_action(),
              pb::NON_SLP);

    auto classes = txOf(base::Bytes{0x6a, 0x01, 0x02}, {p2pkh(1), p2sh32});
    auto m = marshalTransaction(*classes, 0, nullptr, 0, *plain);
    EXPECT_EQ(m.outputs(0).script_class(), "datacarrier");
    EXPECT_EQ(m.outputs(1).script_class(), "pubkeyhash");
    EXPECT_FALSE(m.outputs(1).address().empty());
    EXPECT_EQ(m.outputs(2).script_class(), "");
    // The 18 characters are the two opcode names with a space after each; the hash push that
    // follows is not compared.
    EXPECT_EQ(m.outputs(1).disassembled_script().substr(0, 18), "OP_DUP OP_HASH160 ");
    EXPECT_EQ(m.confirmations(), 0);
    EXPECT_FALSE(m.has_slp_transaction_info() && m.slp_transaction_info().burn_flags_size() > 0);
    // No header was passed in, so there is no block to name.
    EXPECT_TRUE(m.block_hash().empty());

    // Has the SLP marker and nothing behind it. The marker is enough to make this a failed token
    // message rather than NON_SLP.
    auto bad = txOf(base::Bytes{0x6a, 0x04, 'S', 'L', 'P', 0x00}, {});
    EXPECT_EQ(marshalTransaction(*bad, 0, nullptr, 0, *plain).slp_transaction_info().slp_action(),
              pb::SLP_PARSE_ERROR);

    // A valid send of two amounts with one output beside the message.
    auto twoAmounts = txOf(slp::slptest::Encode(send), {p2pkh(1)});
    // The server holds a pointer to idx, so an entry added after the server was built still
    // counts.
    idx.add(twoAmounts->Hash(), send);
    auto noIdx = marshalTransaction(*twoAmounts, 0, nullptr, 0, *plain);
    // The action shows that the message is decoded without an index. Its validity stays unknown,
    // though, so no token is put on output 1 and no burn is flagged.
    EXPECT_EQ(noIdx.slp_transaction_info().slp_action(), pb::SLP_V1_SEND);
    EXPECT_EQ(noIdx.slp_transaction_info().validity_judgement(),
              pb::SlpTransactionInfo::UNKNOWN_OR_INVALID);
    EXPECT_EQ(noIdx.slp_transaction_info().burn_flags_size(), 0);
    EXPECT_FALSE(noIdx.outputs(1).has_slp_token());
    auto valid = marshalTransaction(*twoAmounts, 0, nullptr, 0, *withIdx);
    EXPECT_EQ(valid.slp_transaction_info().validity_judgement(), pb::SlpTransactionInfo::VALID);
    // The 5 has its output 1, but the 6 is meant for output 2, which this transaction lacks. That
    // gives the one flag.
    ASSERT_EQ(valid.slp_transaction_info().burn_flags_size(), 1);
    EXPECT_EQ(valid.slp_transaction_info().burn_flags(0),
              pb::SlpTransactionInfo::BURNED_OUTPUTS_MISSING_BCH_VOUT);
    EXPECT_EQ(valid.slp_transaction_info().v1_send().amounts_size(), 2);
}

// Token data stands in front of the locking script in the stored bytes. The split has to return
// the script alone when the data is sound, and the input unchanged when there is none.
TEST(Marshal, CashTokenSplit) {
    wire::TokenData td;
    td.CategoryID[0] = 0xcc;
    td.BitField = wire::HAS_AMOUNT;
    td.Amount = 9;
    base::Bytes full = td.TokenDataBuffer();
    full.push_back(0x51);
    auto split = getPbCashTokenDataFormPkScriptIfExists(full);
    EXPECT_FALSE(split.Err);
    ASSERT_TRUE(split.Token);
    EXPECT_EQ(split.Token->amount(), 9u);
    EXPECT_EQ(split.Script, base::Bytes{0x51});
    auto none = getPbCashTokenDataFormPkScriptIfExists(base::Bytes{0x51});
    EXPECT_FALSE(none.Token);
    EXPECT_EQ(none.Script, base::Bytes{0x51});
    // Begins like token data but stops after one more byte. The error comes with the script still
    // whole, which lets GetBlock log the problem and send the script anyway.
    auto broken = getPbCashTokenDataFormPkScriptIfExists(base::Bytes{0xef, 0x01});
    EXPECT_TRUE(broken.Err);
    EXPECT_EQ(broken.Script, (base::Bytes{0xef, 0x01}));
}

}  // namespace
}  // namespace vornrpc
