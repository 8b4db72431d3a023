/*
 * Runs the address queries of the gRPC server against fakes and checks paging, address forms, pool
 * transactions and unspent outputs. The fixture fills a chain, files its transactions in the
 * address index and points a config at the fakes; a test then adjusts a fake or the config and
 * builds a server from it. The server reaches the fakes through pointers, so a change made to one
 * after the server exists still affects its answers. The decoded and raw forms of the transaction
 * query get the same requests, which pins both where they agree and where they differ.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"
#include "vornutil/address.h"

namespace vornrpc {
namespace {

const chaincfg::Params& net() { return chaincfg::RegressionNetParams(); }

// Gives the text of the address whose key hash is 20 copies of fill, so pkhText(0x11) names the
// address that output 0 of the fixture's transactions pays.
std::string pkhText(uint8_t fill) {
    std::array<uint8_t, 20> h;
    h.fill(fill);
    return (*vornutil::NewAddressPubKeyHash(h, net()))->EncodeAddress();
}

// The curve's generator point: a valid compressed key.
const base::Bytes genKey =
    *base::HexDecode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

// A call that counts as cancelled from the start, so a handler that polls it has to stop at its
// first check.
struct cancelled : CallContext {
    bool Cancelled() const override { return true; }
};
const CallContext ctx;

// Blocks 3..12 each hold one transaction paying X (key hash 0x11) on output 0 and
// someone else on output 1; block 12's also pays the generator key on output 2.
class AddrQueries : public ::testing::Test {
  protected:
    // Both addrIdx and pool are built from chain, which works because chain is declared first and
    // members are built in that order. The call to fillUtxos comes after the loop so that it sees
    // blocks 3 to 12. Since cfg holds raw pointers into the fixture, no server may be used after
    // the fixture is gone.
    AddrQueries() : chain(2), addrIdx(chain), pool(&chain) {
        x = pkhText(0x11);
        for (int32_t h = 3; h <= 12; ++h) addBlock(h);
        fillUtxos(chain);
        cfg.Chain = &chain;
        cfg.ChainParams = &net();
        cfg.TxMemPool = &pool;
        cfg.AddrIndex = &addrIdx;
    }
    // Adds a transaction behind the coinbase of testBlock(h) and files it for X at position 1 of
    // the block. It does not refresh the unspent outputs, so a test that adds a block later must
    // call fillUtxos itself. The amount 1000 + h tells the blocks apart: 1012 can only be block
    // 12's.
    void addBlock(int32_t h) {
        auto blk = testBlock(h);
        auto tx = std::make_shared<wire::MsgTx>(1);
        chainhash::Hash src;
        // The height in the first byte keeps any two of these transactions from spending the same
        // outpoint.
        src[0] = static_cast<uint8_t>(h);
        tx->AddTxIn(wire::NewTxIn({src, 0}, {}));
        tx->AddTxOut(wire::NewTxOut(1000 + h, wire::Script(p2pkh(0x11))));
        tx->AddTxOut(wire::NewTxOut(1, wire::Script(p2pkh(0x22))));
        if (h == 12) {
            // A pay-to-pubkey script built by hand: a push of 0x21 = 33 bytes, the key itself,
            // then OP_CHECKSIG (0xac).
            base::Bytes p2pk{0x21};
            p2pk.insert(p2pk.end(), genKey.begin(), genKey.end());
            p2pk.push_back(0xac);
            tx->AddTxOut(wire::NewTxOut(77, wire::Script(p2pk)));
        }
        blk->MsgBlock()->AddTransaction(tx);
        chain.add(blk);
        txs[h] = tx;
        addrIdx.file(x, chain, h, 1);
    }
    // Builds a new server from cfg as it stands at the call, so a test can alter cfg and call
    // again for another set-up.
    std::shared_ptr<GrpcServer> server() { return NewGrpcServer(cfg); }

    fakeBlockChain chain;
    fakeAddrIndex addrIdx;
    fakeTxPool pool;
    GrpcServerConfig cfg;
    std::string x;
    std::map<int32_t, std::shared_ptr<wire::MsgTx>> txs;
};

// Each row goes to the decoded and the raw query, which must give the same status code and the
// same heights, newest first. Failing rows expect no transactions at all.
TEST_F(AddrQueries, Paging) {
    // Names no block of the chain. The query takes such a start as no lower bound and returns the
    // whole history instead of an error.
    chainhash::Hash offChain;
    offChain[5] = 1;
    struct {
        const char* name;
        std::function<void(pb::GetAddressTransactionsRequest&)> set;
        grpc::StatusCode code;
        std::string msg;
        std::vector<int32_t> heights;
    } cases[] = {
        {"defaults", [](auto&) {}, grpc::StatusCode::OK, "", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
        {"skip 5, fetch 2",
         [](auto& r) {
             // Skipping counts from the newest: 12 to 8 are passed over, and the two fetched are 7
             // and 6.
             r.set_nb_skip(5);
             r.set_nb_fetch(2);
         },
         grpc::StatusCode::OK,
         "",
         {7, 6}},
        {"start height drops older ones",
         [](auto& r) {
             // The start height is an inclusive lower bound. It leaves 12, 11 and 10, so the fetch
             // limit of 5 is not reached.
             r.set_height(10);
             r.set_nb_fetch(5);
         },
         grpc::StatusCode::OK,
         "",
         {12, 11, 10}},
        {"start block by hash",
         [this](auto& r) { r.set_hash(bytesOf(chain.blocks[9]->Hash())); },
         grpc::StatusCode::OK,
         "",
         {12, 11, 10, 9}},
        {"start block off the main chain",
         [&](auto& r) { r.set_hash(bytesOf(offChain)); },
         grpc::StatusCode::OK,
         "",
         {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
        {"31-byte start hash",
         [](auto& r) { r.set_hash(std::string(31, 'h')); },
         grpc::StatusCode::INVALID_ARGUMENT,
         "invalid hash: invalid hash length of 31, want 32",
         {}},
        {"fetch 10001",
         [](auto& r) { r.set_nb_fetch(10001); },
         grpc::StatusCode::INVALID_ARGUMENT,
         "nbfetch exceeds max of 10000",
         {}},
        {"bad address",
         [](auto& r) { r.set_address("nonsense"); },
         grpc::StatusCode::INVALID_ARGUMENT,
         "invalid address",
         {}},
    };
    auto s = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::GetAddressTransactionsRequest req;
        req.set_address(x);
        // Must come after set_address(x), so that a row can replace the address.
        c.set(req);
        pb::GetAddressTransactionsResponse resp;
        auto st = s->GetAddressTransactions(ctx, req, &resp);
        EXPECT_EQ(st.error_code(), c.code);
        EXPECT_EQ(st.error_message(), c.msg);
        std::vector<int32_t> got;
        for (const auto& t : resp.confirmed_transactions()) {
            got.push_back(t.block_height());
            // The tip is 12 and counts as one confirmation, so block 12 has 1 and block 3 has 10.
            EXPECT_EQ(t.confirmations(), 12 - t.block_height() + 1);
            EXPECT_EQ(t.hash(), bytesOf(txs[t.block_height()]->TxHash()));
        }
        EXPECT_EQ(got, c.heights);

        // The raw form pages alike.
        pb::GetRawAddressTransactionsRequest raw;
        raw.set_address(req.address());
        raw.set_nb_skip(req.nb_skip());
        raw.set_nb_fetch(req.nb_fetch());
        // Hash and height are copied only when set, because setting either one marks it as present
        // even if its value is the default.
        if (req.has_hash()) raw.set_hash(req.hash());
        if (req.has_height()) raw.set_height(req.height());
        pb::GetRawAddressTransactionsResponse rawResp;
        EXPECT_EQ(s->GetRawAddressTransactions(ctx, raw, &rawResp).error_code(), c.code);
        // Has to be an ASSERT: the loop below indexes the reply by the expected heights and would
        // read past a shorter one.
        ASSERT_EQ(rawResp.confirmed_transactions_size(), static_cast<int>(c.heights.size()));
        for (size_t i = 0; i < c.heights.size(); ++i) {
            auto want = serialized(*txs[c.heights[i]]);
            EXPECT_EQ(rawResp.confirmed_transactions(static_cast<int>(i)),
                      std::string(want.begin(), want.end()));
        }
    }
    // Takes effect with the next server() call. The request sent there has no address either, so
    // the expected message also pins the order of the checks: index first, then address.
    cfg.AddrIndex = nullptr;
    pb::GetAddressTransactionsResponse resp;
    auto st = server()->GetAddressTransactions(ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "addrindex required");
}

// A skip of 100 passes over all ten confirmed transactions, yet unconfirmed ones still come back,
// as paging applies to the confirmed list alone.
TEST_F(AddrQueries, PoolTransactionsWhateverThePage) {
    auto u = std::make_shared<wire::MsgTx>(1);
    u->AddTxIn(wire::NewTxIn({txs[12]->TxHash(), 0}, {}));
    u->AddTxOut(wire::NewTxOut(900, wire::Script(p2pkh(0x11))));
    // The fee is given to the pool and does not match input less output (1012 - 900 = 112), so
    // 2500 in the answer must come from the pool's entry.
    pool.add(u, 2500);
    auto gone = std::make_shared<wire::MsgTx>(2);  // filed, but no longer in the pool
    gone->AddTxOut(wire::NewTxOut(5, wire::Script(p2pkh(0x11))));
    addrIdx.unconfirmed[x] = {vornutil::NewTx(u), vornutil::NewTx(gone)};

    pb::GetAddressTransactionsRequest req;
    req.set_address(x);
    req.set_nb_skip(100);
    pb::GetAddressTransactionsResponse resp;
    ASSERT_TRUE(server()->GetAddressTransactions(ctx, req, &resp).ok());
    EXPECT_EQ(resp.confirmed_transactions_size(), 0);
    // The transaction gone is left out, since the pool has no entry from which to take its fee and
    // added time.
    ASSERT_EQ(resp.unconfirmed_transactions_size(), 1);
    const auto& m = resp.unconfirmed_transactions(0);
    EXPECT_EQ(m.transaction().hash(), bytesOf(u->TxHash()));
    EXPECT_EQ(m.transaction().confirmations(), 0);
    // This is 1000 + 12, the amount of the block 12 output that u spends. An input carries no
    // amount of its own, so it has to be looked up.
    EXPECT_EQ(m.transaction().inputs(0).value(), 1012);
    EXPECT_EQ(m.added_time(), 1700000000);
    EXPECT_EQ(m.added_height(), 4);
    EXPECT_EQ(m.fee(), 2500);
    // Per 1000 bytes, not per byte.
    EXPECT_EQ(m.fee_per_kb(), 2500 * 1000 / u->SerializeSize());
    EXPECT_DOUBLE_EQ(m.starting_priority(), 1.5);

    pb::GetRawAddressTransactionsRequest raw;
    raw.set_address(x);
    raw.set_nb_skip(100);
    pb::GetRawAddressTransactionsResponse rawResp;
    ASSERT_TRUE(server()->GetRawAddressTransactions(ctx, raw, &rawResp).ok());
    // The raw form needs nothing but the transaction itself, so it returns both u and gone.
    EXPECT_EQ(rawResp.unconfirmed_transactions_size(), 2);
}

// Asks for the 0x11 key hash in two text forms, then for two kinds of address that the converting
// methods turn down with INTERNAL.
TEST_F(AddrQueries, AddressForms) {
    std::array<uint8_t, 20> h;
    h.fill(0x11);
    auto pkh = *vornutil::NewAddressPubKeyHash(h, net());
    std::array<uint8_t, 32> h32;
    h32.fill(0x11);
    const std::string tokenForm = (*vornutil::ConvertCashToSlpAddress(pkh, net()))->EncodeAddress();
    const std::string script32 =
        (*vornutil::NewAddressScriptHash32FromHash(h32, net()))->EncodeAddress();
    const std::string key = base::HexEncode(genKey);
    const std::string convert = "couldn't convert address to cash address format";
    struct {
        std::string addr;
        std::string err;  // of the two converting methods; raw always accepts
    } cases[] = {{pkh->String(), ""}, {tokenForm, ""}, {script32, convert}, {key, convert}};
    auto s = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        pb::GetAddressTransactionsRequest req;
        req.set_address(c.addr);
        pb::GetAddressTransactionsResponse resp;
        auto st = s->GetAddressTransactions(ctx, req, &resp);
        EXPECT_EQ(st.error_message(), c.err);
        if (st.ok()) {
            // Either form must lead to the history filed under X, blocks 3 to 12.
            EXPECT_EQ(resp.confirmed_transactions_size(), 10);
        } else {
            EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
        }
        pb::GetAddressUnspentOutputsRequest ureq;
        ureq.set_address(c.addr);
        pb::GetAddressUnspentOutputsResponse uresp;
        EXPECT_EQ(s->GetAddressUnspentOutputs(ctx, ureq, &uresp).error_message(), c.err);
        pb::GetRawAddressTransactionsRequest raw;
        raw.set_address(c.addr);
        pb::GetRawAddressTransactionsResponse rawResp;
        EXPECT_TRUE(s->GetRawAddressTransactions(ctx, raw, &rawResp).ok());
    }
}

TEST_F(AddrQueries, UnspentOutputs) {
    auto u = std::make_shared<wire::MsgTx>(1);
    u->AddTxIn(wire::NewTxIn({txs[12]->TxHash(), 0}, {}));
    u->AddTxOut(wire::NewTxOut(900, wire::Script(p2pkh(0x11))));
    pool.add(u, 10);
    addrIdx.unconfirmed[x] = {vornutil::NewTx(u)};
    auto s = server();

    // Reduces a reply to pairs in the order received, so the comparisons below check the order as
    // well as the contents.
    auto outputs = [&](const std::string& addr, bool mempool) {
        pb::GetAddressUnspentOutputsRequest req;
        req.set_address(addr);
        req.set_include_mempool(mempool);
        pb::GetAddressUnspentOutputsResponse resp;
        auto st = s->GetAddressUnspentOutputs(ctx, req, &resp);
        EXPECT_TRUE(st.ok()) << st.error_message();
        std::vector<std::pair<int64_t, int32_t>> got;  // value, height
        for (const auto& o : resp.outputs()) got.emplace_back(o.value(), o.block_height());
        return got;
    };
    std::vector<std::pair<int64_t, int32_t>> confirmed;
    for (int32_t h = 12; h >= 3; --h) confirmed.emplace_back(1000 + h, h);
    EXPECT_EQ(outputs(x, false), confirmed);
    // The pool spends block 12's output and adds its own.
    auto withPool = confirmed;
    // The first entry is (1012, 12), the output that u spends. The 900 that u pays comes last,
    // with the largest int32 as its height because no block holds it.
    withPool.erase(withPool.begin());
    withPool.emplace_back(900, 0x7fffffff);
    EXPECT_EQ(outputs(x, true), withPool);
    // A key's output belongs to its key hash's address.
    auto key = *vornutil::NewAddressPubKey(genKey, net());
    auto keyHash =
        *vornutil::NewAddressPubKeyHash(key->AddressPubKeyHash()->ScriptAddress(), net());
    addrIdx.file(keyHash->EncodeAddress(), chain, 12, 1);  // keys file under their hash
    // Block 12's transaction has three outputs, but just the 77 on output 2 pays this key. The
    // answer must leave out the 1012 and the 1 beside it.
    EXPECT_EQ(outputs(keyHash->EncodeAddress(), false),
              (std::vector<std::pair<int64_t, int32_t>>{{77, 12}}));

    pb::GetAddressUnspentOutputsRequest req;
    req.set_address(x);
    pb::GetAddressUnspentOutputsResponse resp;
    auto st = s->GetAddressUnspentOutputs(cancelled{}, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(st.error_message(), "canceled by server");
    // The fixture sets no SLP index, so a request for token metadata is refused rather than
    // answered without it.
    req.set_include_token_metadata(true);
    EXPECT_EQ(s->GetAddressUnspentOutputs(ctx, req, &resp).error_message(), "slpindex required");
}

// Ten transactions in pages of three take four fetches: 3, 3, 3 and 1. Paging by a count from the
// newest would go wrong here: after 12, 11, 10, block 13 moves the rest down by one and the next
// page would start with 10 again.
TEST_F(AddrQueries, UnspentWalkWhileABlockConnects) {
    auto s = server();
    s->unspentPageSize = 3;
    int fetches = 0;
    addrIdx.onFetch = [&] {
        // Between the first and second page a block paying the address connects.
        if (++fetches == 2) {
            // The unspent outputs are refreshed too, so the new output is there to be found and
            // its absence from the answer means something.
            addBlock(13);
            fillUtxos(chain);
        }
    };
    pb::GetAddressUnspentOutputsRequest req;
    req.set_address(x);
    pb::GetAddressUnspentOutputsResponse resp;
    ASSERT_TRUE(s->GetAddressUnspentOutputs(ctx, req, &resp).ok());
    EXPECT_GE(fetches, 4);
    // An output is identified by transaction hash and index together; emplace reports false for a
    // pair already in the set.
    std::set<std::pair<std::string, uint32_t>> seen;
    for (const auto& o : resp.outputs()) {
        EXPECT_TRUE(seen.emplace(o.outpoint().hash(), o.outpoint().index()).second)
            << "listed twice at height " << o.block_height();
    }
    // Every output of the history read at the start is there.
    EXPECT_EQ(resp.outputs_size(), 10);
    // One read of the history serves the whole walk. A second read after block 13 connected would
    // mix two states of the chain.
    EXPECT_EQ(addrIdx.regionReads, 1);
}

}  // namespace
}  // namespace vornrpc
