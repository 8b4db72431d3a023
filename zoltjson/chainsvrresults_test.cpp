#include "zoltjson/chainsvrresults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zoltjson/chainsvrwscmds.h"
#include "zoltjson/register.h"
#include "zoltjson/walletsvrcmds.h"

namespace zoltjson {
namespace {

template <class T>
std::string json(const T& v) {
    auto r = Marshal(v);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
}

TEST(Results, Inputs) {
    Vin coinbase;
    coinbase.Coinbase = "03a0bb0d";
    coinbase.Txid = "ignored";
    coinbase.ScriptSig = ScriptSig{"a", "b"};
    coinbase.Sequence = 4294967295;
    EXPECT_TRUE(coinbase.IsCoinBase());
    EXPECT_EQ(json(coinbase), R"({"coinbase":"03a0bb0d","sequence":4294967295})");

    Vin spend{"", "t", 1, std::nullopt, 7};
    EXPECT_FALSE(spend.IsCoinBase());
    EXPECT_EQ(json(spend), R"({"txid":"t","vout":1,"scriptSig":null,"sequence":7})");
    spend.ScriptSig = ScriptSig{"OP_1", "51"};
    EXPECT_EQ(json(spend),
              R"({"txid":"t","vout":1,"scriptSig":{"asm":"OP_1","hex":"51"},"sequence":7})");

    VinPrevOut p{"", "t", 2, ScriptSig{"", ""}, std::nullopt, 0};
    EXPECT_EQ(json(p), R"({"txid":"t","vout":2,"scriptSig":{"asm":"","hex":""},"sequence":0})");
    p.PrevOut = PrevOut{{}, 1.5};
    EXPECT_EQ(
        json(p),
        R"({"txid":"t","vout":2,"scriptSig":{"asm":"","hex":""},"prevOut":{"value":1.5},"sequence":0})");
    p.PrevOut->Addresses = {"a1"};
    EXPECT_EQ(
        json(p),
        R"({"txid":"t","vout":2,"scriptSig":{"asm":"","hex":""},"prevOut":{"addresses":["a1"],"value":1.5},"sequence":0})");
    p.Coinbase = "00";
    EXPECT_EQ(json(p), R"({"coinbase":"00","sequence":0})");
}

TEST(Results, LeftOutWhenEmpty) {
    TxRawResult tx;
    tx.Txid = "t";
    EXPECT_EQ(json(tx), R"({"txid":"t","version":0,"locktime":0,"vin":null,"vout":null})");
    tx.Vin = std::vector<Vin>{};
    tx.Vout = std::vector<Vout>{{0.5, 0, ScriptPubKeyResult{"", "", 0, "nonstandard", {}}}};
    tx.Hex = "00";
    tx.BlockHash = "b";
    tx.Confirmations = 3;
    tx.Time = tx.Blocktime = 5;
    EXPECT_EQ(json(tx),
              R"({"hex":"00","txid":"t","version":0,"locktime":0,"vin":[],)"
              R"("vout":[{"value":0.5,"n":0,"scriptPubKey":{"asm":"","type":"nonstandard"}}],)"
              R"("blockhash":"b","confirmations":3,"time":5,"blocktime":5})");

    GetBlockVerboseResult b;
    EXPECT_EQ(json(b),
              R"({"hash":"","confirmations":0,"strippedsize":0,"size":0,"height":0,"version":0,)"
              R"("versionHex":"","merkleroot":"","time":0,"nonce":0,"bits":"","difficulty":0,)"
              R"("previousblockhash":""})");
    b.NextHash = "n";
    b.Tx = {"a"};
    EXPECT_NE(json(b).find(R"("merkleroot":"","tx":["a"],"time":0)"), std::string::npos);
    EXPECT_TRUE(json(b).ends_with(R"("previousblockhash":"","nextblockhash":"n"})"));

    GetAddedNodeInfoResult added{"n", std::nullopt, std::nullopt};
    EXPECT_EQ(json(added), R"({"addednode":"n"})");
    added.Connected = false;
    added.Addresses = std::vector<GetAddedNodeInfoResultAddr>{};
    EXPECT_EQ(json(added), R"({"addednode":"n","connected":false,"addresses":[]})");

    GetBlockTemplateResult t;
    t.CoinbaseValue = 0;
    t.RejectReasion = "bad";
    EXPECT_EQ(json(t),
              R"({"bits":"","curtime":0,"height":0,"previousblockhash":"","transactions":null,)"
              R"("version":0,"coinbasevalue":0,"reject-reason":"bad"})");

    GetBlockChainInfoResult c;
    c.SoftForks = std::vector<std::optional<SoftForkDescription>>{
        SoftForkDescription{"bip34", 2, {true}}, std::nullopt};
    c.Bip9SoftForks["zeta"] = Bip9SoftForkDescription{"active", 1, 2, 3, 4};
    c.Bip9SoftForks["csv"] = std::nullopt;
    EXPECT_TRUE(json(c).ends_with(
        R"("pruned":false,"softforks":[{"id":"bip34","version":2,"reject":{"status":true}},null],)"
        R"("bip9_softforks":{"csv":null,"zeta":{"status":"active","bit":1,"startTime":2,"timeout":3,"since":4}}})"))
        << json(c);

    ListTransactionsResult l;
    l.Fee = 0;
    EXPECT_EQ(json(l),
              R"({"abandoned":false,"account":"","amount":0,"category":"","confirmations":0,)"
              R"("fee":0,"time":0,"timereceived":0,"trusted":false,"txid":"","vout":0,)"
              R"("walletconflicts":null})");
}

TEST(Results, NumberForms) {
    struct {
        double v;
        const char* want;
    } cases[] = {
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {21000000, "21000000"},
        {0.00000001, "1e-8"},
        {-1.5, "-1.5"},
    };
    for (const auto& c : cases) {
        TxAcceptedNtfn n{"t", c.v};
        EXPECT_EQ(json(Vout{c.v, 0, {}}).substr(0, 9 + std::string(c.want).size()),
                  std::string(R"({"value":)") + c.want);
        EXPECT_EQ(*MarshalCmd("1.0", Value(), Cmd::Of(n)),
                  std::string(R"({"jsonrpc":"1.0","method":"txaccepted","params":["t",)") + c.want +
                      R"(],"id":null})");
    }
    GetPeerInfoResult p;
    p.BytesSent = std::numeric_limits<uint64_t>::max();
    p.TimeOffset = std::numeric_limits<int64_t>::min();
    p.PingTime = std::numeric_limits<double>::infinity();
    auto r = Marshal(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "json: unsupported value: +Inf");
    p.PingTime = 0;
    EXPECT_NE(json(p).find(R"("bytessent":18446744073709551615)"), std::string::npos);
    EXPECT_NE(json(p).find(R"("timeoffset":-9223372036854775808)"), std::string::npos);
    // Strings from peers stay valid, HTML-safe JSON.
    p.SubVer = "/x<y>&\xff/";
    EXPECT_NE(json(p).find(R"("subver":"/x\u003cy\u003e\u0026\ufffd/")"), std::string::npos);
}

}  // namespace
}  // namespace zoltjson
