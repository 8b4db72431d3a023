/*
 * Runs the pool and transaction queries against fake chain, index and pool objects, calling the
 * server's methods directly with no network between. One fixture builds a small history of linked
 * transactions, and the tests read its amounts, heights and spends back through the responses.
 * Servers hold pointers to the fixture's fakes, so a test can change a fake after building its
 * server and see the effect. A change to the configuration itself is made before a new server is
 * built. Error cases are tables that compare both the status code and the full message.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "slp/slptest.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

// Builds a 35-byte script: two leading bytes, 32 copies of fill and one closing byte. The hash is
// made up, so nothing could spend such an output; the tests only need its shape.
base::Bytes p2sh32(uint8_t fill) {
    base::Bytes s{0xaa, 0x20};
    s.insert(s.end(), 32, fill);
    s.push_back(0x87);
    return s;
}

const CallContext ctx;

// Block 4 holds token send A (outputs: message, 0x11, 0x22, a 32-byte script hash,
// 0x44); block 5 holds B spending A:1, A:2 and A:3. The pool holds P spending B:0 and
// Q spending P:0.
class TxQueries : public ::testing::Test {
  protected:
    // The order of steps matters. A must exist before B can name its hash, both blocks must be in
    // the chain before the unspent set is filled, and P must be complete before Q refers to it,
    // because changing a transaction changes its hash.
    TxQueries() : chain(3), txIndex(chain), pool(&chain) {
        // The token's genesis is known only to the token index under this invented hash; no block
        // contains it.
        gen[0] = 0x99;
        // The ticker T and the 2 decimals are read back by the metadata check in
        // TransactionFromThePoolAndErrors.
        auto genesis = slp::Message(1, slp::Genesis{{'T'}, {'N'}, {}, {}, 2, 2, 1000});
        slpIdx.add(gen, genesis, 7);
        tokenID = slp::TokenIDOf(genesis, gen);
        // The amounts belong to outputs 1 to 4, since output 0 is the message itself. So A:1
        // carries 5 and A:3 carries 7.
        auto send = slp::Message(1, slp::Send{tokenID, {5, 6, 7, 8}});

        auto b4 = testBlock(4);
        a = std::make_shared<wire::MsgTx>(1);
        a->AddTxIn(wire::NewTxIn({chain.blocks[1]->Transactions()[0]->Hash(), 0}, {}));
        a->AddTxOut(wire::NewTxOut(0, wire::Script(slp::slptest::Encode(send))));
        // The four values differ by one, so a test that reads the wrong output sees the wrong
        // number.
        a->AddTxOut(wire::NewTxOut(546, wire::Script(p2pkh(0x11))));
        a->AddTxOut(wire::NewTxOut(547, wire::Script(p2pkh(0x22))));
        a->AddTxOut(wire::NewTxOut(548, wire::Script(p2sh32(0x33))));
        a->AddTxOut(wire::NewTxOut(549, wire::Script(p2pkh(0x44))));
        b4->MsgBlock()->AddTransaction(a);
        chain.add(b4);
        slpIdx.add(a->TxHash(), send, 7);
        // The same number 7 was given with the genesis and with A, and it is the key under which
        // their token's metadata is found.
        slpIdx.metadata[7] = TokenMetadata{7, 1, std::nullopt, std::nullopt, 0};

        auto b5 = testBlock(5);
        b = std::make_shared<wire::MsgTx>(1);
        // A:4 is left out on purpose of the spending: it stays the one unspent token output, which
        // the UnspentOutput table needs.
        for (uint32_t i = 1; i <= 3; ++i) b->AddTxIn(wire::NewTxIn({a->TxHash(), i}, {}));
        b->AddTxOut(wire::NewTxOut(1000, wire::Script(p2pkh(0x55))));
        b5->MsgBlock()->AddTransaction(b);
        chain.add(b5);
        // Runs after both blocks are added, so that A:1 to A:3 count as spent while A:4 and B:0
        // remain.
        fillUtxos(chain);

        p = std::make_shared<wire::MsgTx>(1);
        // P takes the 1000 of B:0 and pays out 600 + 300 = 900. The remaining 100 is the number
        // passed to the pool with it; Q likewise turns 600 into 500.
        p->AddTxIn(wire::NewTxIn({b->TxHash(), 0}, {}));
        p->AddTxOut(wire::NewTxOut(600, wire::Script(p2pkh(0x66))));
        p->AddTxOut(wire::NewTxOut(300, wire::Script(p2pkh(0x67))));
        pool.add(p, 100);
        q = std::make_shared<wire::MsgTx>(1);
        q->AddTxIn(wire::NewTxIn({p->TxHash(), 0}, {}));
        q->AddTxOut(wire::NewTxOut(500, wire::Script(p2pkh(0x77))));
        pool.add(q, 100);

        // The configuration holds plain pointers to members of the fixture, so a server must not
        // outlive its test.
        cfg.Chain = &chain;
        cfg.ChainParams = &chaincfg::RegressionNetParams();
        cfg.TxMemPool = &pool;
        cfg.TxIndex = &txIndex;
        cfg.SlpIndex = &slpIdx;
    }
    // Builds a new server from the configuration as it stands, so tests edit cfg first and call
    // this afterwards.
    std::shared_ptr<GrpcServer> server() { return NewGrpcServer(cfg); }

    // The chain is declared first because txIndex and pool are constructed from it, and members
    // are initialised in the order of their declaration.
    fakeBlockChain chain;
    fakeTxIndex txIndex;
    fakeTxPool pool;
    fakeSlpIndex slpIdx;
    chainhash::Hash gen, tokenID;
    std::shared_ptr<wire::MsgTx> a, b, p, q;
    GrpcServerConfig cfg;
};

// Follows B from its stored bytes to the details of its three inputs, which all spend the same
// transaction. The read count proves that setInputMetadata fetches that transaction once and
// reuses it.
TEST_F(TxQueries, ConfirmedTransactionInputsReadOnce) {
    auto s = server();
    pb::GetTransactionRequest req;
    req.set_hash(bytesOf(b->TxHash()));
    pb::GetTransactionResponse resp;
    ASSERT_TRUE(s->GetTransaction(ctx, req, &resp).ok());
    const auto& t = resp.transaction();
    // B is in the tip block, so it has 5 - 5 + 1 = 1 confirmation.
    EXPECT_EQ(t.confirmations(), 1);
    EXPECT_EQ(t.block_height(), 5);
    EXPECT_EQ(t.block_hash(), bytesOf(chain.blocks[5]->Hash()));
    // B's own bytes, then A once for its three inputs.
    EXPECT_EQ(txIndex.reads, 2);
    ASSERT_EQ(t.inputs_size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& in = t.inputs(i);
        EXPECT_EQ(in.value(), 546 + i);
        // Input i spends A's output i + 1, because output 0 is the token message. The value, 546 +
        // i, and the token amount, 5 + i, follow the same shift.
        auto want = a->TxOut[i + 1].PkScript;
        EXPECT_EQ(in.previous_script(), std::string(want.begin(), want.end()));
        EXPECT_FALSE(in.address().empty());
        EXPECT_TRUE(in.has_slp_token());
        EXPECT_EQ(in.slp_token().amount(), static_cast<uint64_t>(5 + i));
    }
    // A key hash has a token-address form; a 32-byte script hash has none.
    EXPECT_FALSE(t.inputs(0).slp_token().address().empty());
    // The two addresses stand for the same key hash under different prefixes, so their texts must
    // differ.
    EXPECT_NE(t.inputs(0).slp_token().address(), t.inputs(0).address());
    EXPECT_TRUE(t.inputs(2).slp_token().address().empty());

    // A coinbase's input names no spent output.
    req.set_hash(bytesOf(chain.blocks[2]->Transactions()[0]->Hash()));
    ASSERT_TRUE(s->GetTransaction(ctx, req, &resp).ok());
    // Block 2 under a tip at height 5 gives 5 - 2 + 1 = 4. The response object is reused, which
    // works because the handler replaces the whole transaction.
    EXPECT_EQ(resp.transaction().confirmations(), 4);
    const auto& cb = resp.transaction().inputs(0);
    EXPECT_EQ(cb.value(), 0);
    EXPECT_TRUE(cb.previous_script().empty());
    EXPECT_TRUE(cb.address().empty());
}

// Calls setInputMetadata directly with hand-made messages, since a bad hash or index in an input
// could not come from a transaction in the fixture. Each row puts one good input before the
// failing one.
TEST_F(TxQueries, InputMetadataFailures) {
    auto s = server();
    struct {
        const char* name;
        std::string hash;
        uint32_t index;
        bool lookupErr;
        grpc::StatusCode code;
        std::string msg;
    } cases[] = {
        {"31-byte hash", std::string(31, 'x'), 0, false, grpc::StatusCode::INTERNAL,
         "error marshaling chainhash"},
        {"unknown", std::string(32, 'x'), 0, false, grpc::StatusCode::NOT_FOUND,
         "transaction not found"},
        {"index lookup fails", std::string(32, 'x'), 0, true, grpc::StatusCode::INVALID_ARGUMENT,
         "failed to retrieve transaction location"},
        {"index past the outputs", bytesOf(a->TxHash()), 5, false, grpc::StatusCode::INTERNAL,
         "failed to unmarshal transaction"},
    };
    // The unknown row and the failing-lookup row use the same hash, so only the state of the index
    // decides between NOT_FOUND and INVALID_ARGUMENT. Index 5 is the first one past A's five
    // outputs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every row, also to no error, so that a failure set by one row does not leak into
        // the next. The server sees it through its pointer to the index.
        txIndex.lookupErr = c.lookupErr ? base::Errorf("index down") : base::Error{};
        pb::Transaction t;
        auto* first = t.add_inputs();  // filled before the failing one
        first->mutable_outpoint()->set_hash(bytesOf(a->TxHash()));
        first->mutable_outpoint()->set_index(1);
        auto* in = t.add_inputs();
        in->mutable_outpoint()->set_hash(c.hash);
        in->mutable_outpoint()->set_index(c.index);
        auto st = s->setInputMetadata(&t);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.msg);
        // Inputs are filled in order and keep what they got before a later one fails. When the
        // index itself is down, even the first lookup fails and the value stays 0.
        EXPECT_EQ(t.inputs(0).value(), c.lookupErr ? 0 : 546);
    }
}

// Covers an empty pool, then the hash list, the full list and a failing view. P and Q between them
// show an input found in the chain and one found in the pool.
TEST_F(TxQueries, Mempool) {
    {
        // Declared before the server in this block, so it is destroyed after it.
        fakeTxPool empty(&chain);
        cfg.TxMemPool = &empty;
        auto s = server();
        pb::GetMempoolInfoResponse info;
        ASSERT_TRUE(s->GetMempoolInfo(ctx, {}, &info).ok());
        EXPECT_EQ(info.size(), 0u);
        EXPECT_EQ(info.bytes(), 0u);
        pb::GetMempoolResponse mp;
        pb::GetMempoolRequest full;
        full.set_full_transactions(true);
        ASSERT_TRUE(s->GetMempool(ctx, full, &mp).ok());
        EXPECT_EQ(mp.transaction_data_size(), 0);
        // Put back before the empty pool goes out of scope; otherwise cfg would keep a pointer to
        // a dead object for the server built next.
        cfg.TxMemPool = &pool;
    }
    auto s = server();
    pb::GetMempoolInfoResponse info;
    ASSERT_TRUE(s->GetMempoolInfo(ctx, {}, &info).ok());
    EXPECT_EQ(info.size(), 2u);
    EXPECT_EQ(info.bytes(), static_cast<uint32_t>(p->SerializeSize() + q->SerializeSize()));

    pb::GetMempoolResponse hashes;
    ASSERT_TRUE(s->GetMempool(ctx, {}, &hashes).ok());
    ASSERT_EQ(hashes.transaction_data_size(), 2);
    EXPECT_EQ(hashes.transaction_data(0).transaction_hash(), bytesOf(p->TxHash()));

    pb::GetMempoolRequest full;
    full.set_full_transactions(true);
    pb::GetMempoolResponse mp;
    ASSERT_TRUE(s->GetMempool(ctx, full, &mp).ok());
    ASSERT_EQ(mp.transaction_data_size(), 2);
    const auto& tp = mp.transaction_data(0).transaction();
    const auto& tq = mp.transaction_data(1).transaction();
    EXPECT_EQ(tp.confirmations(), 0);
    // GetMempool sets no arrival time, unlike GetTransaction, which reports one for the same P.
    EXPECT_EQ(tp.timestamp(), 0);
    EXPECT_EQ(tp.inputs(0).value(), 1000);  // from the chain
    EXPECT_FALSE(tp.inputs(0).address().empty());
    EXPECT_EQ(tq.inputs(0).value(), 600);  // from the pool
    EXPECT_EQ(tq.inputs(0).previous_script(),
              std::string(p->TxOut[0].PkScript.begin(), p->TxOut[0].PkScript.end()));

    // Entries whose spent outputs cannot be looked up are left out.
    pool.viewErr = base::Errorf("view unavailable");
    // GetMempool appends to the response, so without this the two entries of the call before would
    // still be counted.
    mp.Clear();
    ASSERT_TRUE(s->GetMempool(ctx, full, &mp).ok());
    EXPECT_EQ(mp.transaction_data_size(), 0);
}

// Checks the pool path, the token metadata of a confirmed transaction, and the order in which bad
// requests are refused.
TEST_F(TxQueries, TransactionFromThePoolAndErrors) {
    auto s = server();
    pb::GetTransactionRequest req;
    req.set_hash(bytesOf(p->TxHash()));
    pb::GetTransactionResponse resp;
    ASSERT_TRUE(s->GetTransaction(ctx, req, &resp).ok());
    EXPECT_EQ(resp.transaction().confirmations(), 0);
    EXPECT_EQ(resp.transaction().timestamp(), 1700000000);
    // There is no block to name for a pool transaction, so the field stays empty.
    EXPECT_TRUE(resp.transaction().block_hash().empty());
    EXPECT_EQ(resp.transaction().inputs(0).value(), 1000);

    // A valid token transaction brings its token's metadata.
    req.set_hash(bytesOf(a->TxHash()));
    req.set_include_token_metadata(true);
    ASSERT_TRUE(s->GetTransaction(ctx, req, &resp).ok());
    // The id comes from the genesis and not from A's own hash, so this also shows that the token
    // behind a send is found.
    EXPECT_EQ(resp.token_metadata().token_id(), bytesOf(tokenID));
    EXPECT_EQ(resp.token_metadata().v1_fungible().decimals(), 2u);
    EXPECT_EQ(resp.token_metadata().v1_fungible().token_ticker(), "T");

    // The first two rows ask for P, which the pool holds, to show that a missing index is reported
    // before any lookup. The hash error has no colon after its first words here, while
    // GetRawTransaction's text has one.
    struct {
        const char* name;
        bool txIndex, slpIndex, tokens;
        std::string hash;
        grpc::StatusCode code;
        std::string msg;
    } cases[] = {
        {"no txindex", false, true, false, bytesOf(p->TxHash()), grpc::StatusCode::UNAVAILABLE,
         "txindex required"},
        {"tokens without slpindex", true, false, true, bytesOf(p->TxHash()),
         grpc::StatusCode::UNAVAILABLE, "slpindex required"},
        {"31 bytes", true, true, false, std::string(31, 'x'), grpc::StatusCode::INVALID_ARGUMENT,
         "invalid transaction hash invalid hash length of 31, want 32"},
        {"unknown", true, true, false, std::string(32, 'x'), grpc::StatusCode::NOT_FOUND,
         "transaction not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on a copy, so switching off an index does not affect the other rows.
        auto cc = cfg;
        cc.TxIndex = c.txIndex ? &txIndex : nullptr;
        cc.SlpIndex = c.slpIndex ? &slpIdx : nullptr;
        auto s2 = NewGrpcServer(cc);
        pb::GetTransactionRequest r;
        r.set_hash(c.hash);
        r.set_include_token_metadata(c.tokens);
        auto st = s2->GetTransaction(ctx, r, &resp);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.msg);
    }
}

TEST_F(TxQueries, RawTransaction) {
    auto s = server();
    // P is serialized from the pool and B is copied from its block, so the loop checks both
    // sources against the same expected encoding.
    for (const auto& tx : {p, b}) {
        pb::GetRawTransactionRequest req;
        req.set_hash(bytesOf(tx->TxHash()));
        pb::GetRawTransactionResponse resp;
        ASSERT_TRUE(s->GetRawTransaction(ctx, req, &resp).ok());
        auto want = serialized(*tx);
        EXPECT_EQ(resp.transaction(), std::string(want.begin(), want.end()));
    }
    pb::GetRawTransactionRequest req;
    req.set_hash(std::string(31, 'x'));
    pb::GetRawTransactionResponse resp;
    EXPECT_EQ(s->GetRawTransaction(ctx, req, &resp).error_message(),
              "invalid transaction hash: invalid hash length of 31, want 32");
    // The index is required even for a pool transaction.
    cfg.TxIndex = nullptr;
    req.set_hash(bytesOf(p->TxHash()));
    auto st = server()->GetRawTransaction(ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "txindex required");
}

// Each row picks an output and says whether the pool is included. The same output often appears
// twice with the flag changed, which shows that the flag alone turns success into NOT_FOUND or
// back.
TEST_F(TxQueries, UnspentOutput) {
    chainhash::Hash orphan;
    orphan[0] = 0x42;
    // A hash that the pool is told of without any transaction behind it. The query must end as not
    // found instead of reading a missing transaction.
    pool.orphans.insert(orphan);
    // The value and height are checked only in rows that succeed; the zeros elsewhere are fillers.
    // P's outputs have indexes 0 and 1, so index 2 is the first one refused, and P:1 reports the
    // pool marker as its height.
    struct {
        const char* name;
        chainhash::Hash hash;
        uint32_t index;
        bool mempool, tokens;
        grpc::StatusCode code;
        std::string msg;
        int64_t value;
        int32_t height;
    } cases[] = {
        {"pool output past the outputs", p->TxHash(), 2, true, false,
         grpc::StatusCode::INVALID_ARGUMENT, "prev index greater than len outputs", 0, 0},
        {"confirmed, spent in the pool", b->TxHash(), 0, true, false, grpc::StatusCode::NOT_FOUND,
         "utxo spent in mempool", 0, 0},
        {"confirmed, pool not asked", b->TxHash(), 0, false, false, grpc::StatusCode::OK, "", 1000,
         5},
        {"pool output", p->TxHash(), 1, true, false, grpc::StatusCode::OK, "", 300, 0x7fffffff},
        {"pool output spent in the pool", p->TxHash(), 0, true, false, grpc::StatusCode::NOT_FOUND,
         "utxo spent in mempool", 0, 0},
        {"pool output, pool not asked", p->TxHash(), 1, false, false, grpc::StatusCode::NOT_FOUND,
         "utxo not found", 0, 0},
        {"orphan", orphan, 0, true, false, grpc::StatusCode::NOT_FOUND, "utxo not found", 0, 0},
        {"spent confirmed output", a->TxHash(), 1, false, false, grpc::StatusCode::NOT_FOUND,
         "utxo not found", 0, 0},
        {"confirmed token output: no token data", a->TxHash(), 4, false, true, grpc::StatusCode::OK,
         "", 549, 4},
    };
    auto s = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::GetUnspentOutputRequest req;
        req.set_hash(bytesOf(c.hash));
        req.set_index(c.index);
        req.set_include_mempool(c.mempool);
        req.set_include_token_metadata(c.tokens);
        pb::GetUnspentOutputResponse resp;
        auto st = s->GetUnspentOutput(ctx, req, &resp);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.msg);
        if (!st.ok()) continue;
        EXPECT_EQ(resp.value(), c.value);
        EXPECT_EQ(resp.block_height(), c.height);
        EXPECT_EQ(resp.outpoint().hash(), bytesOf(c.hash));
        EXPECT_EQ(resp.outpoint().index(), c.index);
        // Holds for every successful row: B and P carry no token message, and A's output is
        // confirmed.
        EXPECT_FALSE(resp.has_slp_token());
        EXPECT_FALSE(resp.has_token_metadata());
    }
    cfg.SlpIndex = nullptr;
    pb::GetUnspentOutputRequest req;
    // The hash is left empty because the index check comes before the hash is parsed; in the other
    // order the message would be about the hash length.
    req.set_include_token_metadata(true);
    pb::GetUnspentOutputResponse resp;
    EXPECT_EQ(server()->GetUnspentOutput(ctx, req, &resp).error_message(), "slpindex required");
}

// B's proof comes from block 5, which holds just the coinbase and B.
TEST_F(TxQueries, MerkleProof) {
    auto s = server();
    pb::GetMerkleProofRequest req;
    req.set_transaction_hash(bytesOf(b->TxHash()));
    pb::GetMerkleProofResponse resp;
    ASSERT_TRUE(s->GetMerkleProof(ctx, req, &resp).ok());
    EXPECT_EQ(resp.block().height(), 5);
    EXPECT_EQ(resp.block().confirmations(), 1);
    // Two transactions: the coinbase's hash and B's own.
    ASSERT_EQ(resp.hashes_size(), 2);
    EXPECT_EQ(resp.hashes(1), bytesOf(b->TxHash()));
    EXPECT_FALSE(resp.flags().empty());

    // P is only in the pool, so the index knows no block for it.
    req.set_transaction_hash(bytesOf(p->TxHash()));
    auto st = s->GetMerkleProof(ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "unable to find block for given transaction");
}

}  // namespace
}  // namespace vornrpc
