/*
 * Runs the raw transaction and script requests through the server's JSON-RPC body path and
 * compares the reply text. A small fixture builds a server on regression-test parameters, wraps a
 * method and its parameters in a request, and strips the envelope from the reply. The tests cover
 * refused and accepted createrawtransaction calls, then transaction and script decoding, mostly as
 * tables of cases. Expected values are exact JSON, or a prefix where only the start of the message
 * is pinned. The fixture also replaces the global config, which is shared by the whole process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/io.h"
#include "vornd/config/config.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/address.h"
#include "wire/msgtx.h"

namespace vornd::rpc {

using vornd::config::config;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server with no listeners: requests go straight through the body path.
struct handlerServer {
    // The global config is set before the server is constructed, and each new fixture replaces it.
    // Only a pointer to the network parameters is kept, so they must outlive the server.
    explicit handlerServer(const chaincfg::Params& net = chaincfg::RegressionNetParams()) {
        vornd::config::cfg = std::make_shared<config>();
        rpcserverConfig rc;
        rc.ChainParams = &net;
        srv = std::make_unique<rpcServer>(std::move(rc));
    }
    // The reply's "result" or "error" member as JSON text.
    std::string call(std::string_view method, std::string_view params) {
        // The parameters are pasted in as raw JSON, so a test controls their exact spelling. The
        // id stays 1 because the reply tails compared below contain it.
        auto body =
            fmt::format(R"({{"jsonrpc":"1.0","id":1,"method":"{}","params":{}}})", method, params);
        std::string reply = srv->jsonRPCReply(body, true, closed);
        const std::string okTail = R"(,"error":null,"id":1})";
        const std::string errHead = R"({"jsonrpc":"1.0","result":null,"error":)";
        const std::string resHead = R"({"jsonrpc":"1.0","result":)";
        // Head and tail must both match before anything is cut. What remains is the bare JSON
        // value, so a string result keeps its quotes.
        if (reply.ends_with(okTail) && reply.starts_with(resHead))
            return reply.substr(resHead.size(), reply.size() - resHead.size() - okTail.size());
        // The 8 is the length of the tail after the error object, from its comma to the closing
        // brace; a longer id would change it.
        if (reply.starts_with(errHead) && reply.ends_with(R"(,"id":1})"))
            return reply.substr(errHead.size(), reply.size() - errHead.size() - 8);
        // A reply of neither shape is recorded as a failure without stopping the test, and the
        // caller goes on with an empty string.
        ADD_FAILURE() << reply;
        return "";
    }
    closeChan closed = newCloseChan();
    std::unique_ptr<rpcServer> srv;
};

// The message is inserted without escaping, so quotes inside it must already be written in their
// JSON form, with backslashes.
std::string err(int code, std::string_view msg) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, msg);
}

// The fill byte is repeated over the whole 20-byte hash, so different fills give different
// addresses. Fill 0x11 matches the hash in the sample transaction's first output.
std::string regtestAddr(uint8_t fill) {
    std::array<uint8_t, 20> h;
    h.fill(fill);
    return (*vornutil::NewAddressPubKeyHash(h, chaincfg::RegressionNetParams()))->EncodeAddress();
}

// One repeated digit reads the same in either byte order, so comparisons do not depend on how hash
// text is reversed.
const std::string txid(64, 'a');

// Expects a string result as call returns it, with its JSON quotes, and cuts them off. Deserialize
// yields an error that tests false on success, hence EXPECT_FALSE.
wire::MsgTx decodeTx(const std::string& quotedHex) {
    auto bytes = base::HexDecode(quotedHex.substr(1, quotedHex.size() - 2));
    EXPECT_TRUE(bytes);
    wire::MsgTx tx;
    base::BytesReader r(*bytes);
    EXPECT_FALSE(tx.Deserialize(r));
    return tx;
}

TEST(RawTx, CreateRawTransactionRefusals) {
    handlerServer h;
    const std::string a = regtestAddr(1);
    const std::string in = R"([{"txid":")" + txid + R"(","vout":0}])";
    // The amount is passed as text, so a case can send digits such as 21000000.00000001 exactly as
    // written.
    auto amounts = [&](std::string_view v) { return fmt::format(R"({{"{}":{}}})", a, v); };
    auto tokens = [&](std::string_view fields) {
        return fmt::format(R"([{{"Address":"{}",{}}}])", a, fields);
    };
    const std::string cat(64, 'c');
    // Each case spoils one part of an otherwise good request, so the expected error can be traced
    // to that part. The boundaries sit just outside the accepted range: 4294967296 is one above
    // the largest lock time, one satoshi is added to the coin supply, and 82 hex digits make a
    // 41-byte commitment. Near 21 million a double has steps of about 3.7e-9, so that extra
    // satoshi survives parsing.
    struct {
        const char* name;
        std::string params;
        std::string want;
    } cases[] = {
        {"lock time below 0", "[" + in + "," + amounts("1") + ",null,-1]",
         err(-8, "Locktime out of range")},
        {"lock time above 32 bits", "[" + in + "," + amounts("1") + ",null,4294967296]",
         err(-8, "Locktime out of range")},
        {"bad txid", R"([[{"txid":"xyz","vout":0}],)" + amounts("1") + "]",
         err(-22, R"(Argument must be hexadecimal string (not \"xyz\"))")},
        {"zero amount", "[" + in + "," + amounts("0") + "]", err(-3, "Invalid amount")},
        {"negative amount", "[" + in + "," + amounts("-1") + "]", err(-3, "Invalid amount")},
        {"above the coin supply", "[" + in + "," + amounts("21000000.00000001") + "]",
         err(-3, "Invalid amount")},
        {"far above the coin supply", "[" + in + "," + amounts("2100000000000000") + "]",
         err(-3, "Invalid amount")},
        {"public key address", "[" + in + R"(,{"02)" + std::string(64, '1') + R"(":1}])",
         "startswith:{\"code\":-5,\"message\":\"Invalid address or key"},
        {"token amount 0",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat +
                    R"(","Amount":0,"Capability":"none","Commitment":"")") +
             "]",
         err(-3, "Invalid token amount")},
        {"token amount 2^63",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat +
                    R"(","Amount":9223372036854775808,"Capability":"none","Commitment":"")") +
             "]",
         err(-3, "Invalid token amount")},
        {"short category",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + std::string(62, 'c') +
                    R"(","Amount":5,"Capability":"none","Commitment":"")") +
             "]",
         err(-3, "Invalid token category")},
        {"category not hex",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":"zz","Amount":5,"Capability":"none","Commitment":"")") + "]",
         err(-22, R"(Argument must be hexadecimal string (not \"zz\"))")},
        {"commitment not hex",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat +
                    R"(","Amount":5,"Capability":"none","Commitment":"q")") +
             "]",
         err(-22, R"(Argument must be hexadecimal string (not \"q\"))")},
        {"capital capability",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat +
                    R"(","Amount":5,"Capability":"Minting","Commitment":"")") +
             "]",
         err(-3, "Invalid token capability")},
        {"empty capability",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat + R"(","Amount":5,"Capability":"","Commitment":"")") +
             "]",
         err(-3, "Invalid token capability")},
        {"commitment over 40 bytes",
         "[" + in + "," + amounts("1") + "," +
             tokens(R"("Category":")" + cat + R"(","Amount":5,"Capability":"none","Commitment":")" +
                    std::string(82, 'a') + R"(")") +
             "]",
         "startswith:{\"code\":-3,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = h.call("createrawtransaction", c.params);
        // The marker is 11 characters long and is cut off before the comparison. Such cases fix
        // the code and the start of the message, leaving its remaining wording free.
        if (c.want.starts_with("startswith:"))
            EXPECT_THAT(got, StartsWith(c.want.substr(11)));
        else
            EXPECT_EQ(got, c.want);
    }
}

TEST(RawTx, CreateRawTransactionBuilds) {
    handlerServer h;
    const std::string a = regtestAddr(1), b = regtestAddr(2);
    const std::string in =
        R"([{"txid":")" + txid + R"(","vout":3},{"txid":")" + txid + R"(","vout":4}])";
    // Absent and zero lock times must both leave the inputs final; only a non-zero one lowers the
    // sequence, by one.
    struct {
        const char* name;
        std::string lockTime;  // empty: absent
        uint32_t sequence;
    } locks[] = {{"absent", "", 0xffffffff}, {"zero", "0", 0xffffffff}, {"one", "1", 0xfffffffe}};
    for (const auto& l : locks) {
        SCOPED_TRACE(l.name);
        std::string params = "[" + in + R"(,{")" + a + R"(":0.00000001})";
        // Parameters are positional: null fills the token list's place so that the lock time lands
        // fourth.
        if (!l.lockTime.empty()) params += ",null," + l.lockTime;
        params += "]";
        auto tx = decodeTx(h.call("createrawtransaction", params));
        EXPECT_EQ(tx.Version, 1);
        ASSERT_EQ(tx.TxIn.size(), 2u);
        EXPECT_EQ(tx.TxIn[0].PreviousOutPoint.Index, 3u);
        EXPECT_EQ(tx.TxIn[0].PreviousOutPoint.Hash.String(), txid);
        for (const auto& i : tx.TxIn) {
            EXPECT_EQ(i.Sequence, l.sequence);
            EXPECT_TRUE(i.SignatureScript.empty());
        }
        ASSERT_EQ(tx.TxOut.size(), 1u);
        // The request pays 0.00000001, which is exactly one satoshi.
        EXPECT_EQ(tx.TxOut[0].Value, 1);
        EXPECT_TRUE(tx.TxOut[0].TokenData.IsEmpty());
        EXPECT_EQ(tx.LockTime, l.lockTime == "1" ? 1u : 0u);
    }

    // The whole supply is still an amount; the token entry for an address without an
    // amount is ignored, the last matching one wins.
    const std::string cat(64, 'c');
    auto tok = [&](const std::string& addr, int amount, std::string_view commitment) {
        return fmt::format(
            R"({{"Address":"{}","Category":"{}","Amount":{},"Capability":"mutable","Commitment":"{}"}})",
            addr, cat, amount, commitment);
    };
    // Address a is given two token entries, 7 with commitment 01 and then 9 with 0203. Its amount
    // is exactly the limit and passes because only larger values are refused.
    std::string params = "[" + in + R"(,{")" + a + R"(":21000000,")" + b + R"(":2.5},[)" +
                         tok(a, 7, "01") + "," + tok(a, 9, "0203") + "," +
                         tok(regtestAddr(3), 1, "") + "]]";
    auto tx = decodeTx(h.call("createrawtransaction", params));
    ASSERT_EQ(tx.TxOut.size(), 2u);
    int seen = 0;
    // The outputs are told apart by value, so the test does not depend on the order in which the
    // amounts are visited. The 21000000 becomes 2100000000000000 satoshi and 2.5 becomes
    // 250000000.
    for (const auto& o : tx.TxOut) {
        if (o.Value == 21'000'000 * 100'000'000LL) {
            seen++;
            EXPECT_EQ(o.TokenData.Amount, 9u);
            EXPECT_EQ(o.TokenData.Commitment, (base::Bytes{2, 3}));
            EXPECT_TRUE(o.TokenData.IsMutableNFT());
            EXPECT_TRUE(o.TokenData.HasAmount());
        } else {
            seen++;
            EXPECT_EQ(o.Value, 250'000'000);
            // Address b has no token entry, so a token here would mean that entries leak from one
            // output to another.
            EXPECT_TRUE(o.TokenData.IsEmpty());
        }
    }
    EXPECT_EQ(seen, 2);
}

// A one-input transaction paying a P2PKH output and an empty script.
std::string sampleTxHex(bool coinbase) {
    wire::MsgTx tx(2);
    // The coinbase form needs both the zero hash and index 0xffffffff; the other form spends
    // output 5 of the fixed txid.
    wire::OutPoint op = coinbase ? wire::NewOutPoint({}, 0xffffffff)
                                 : wire::NewOutPoint(*chainhash::NewHashFromStr(txid), 5);
    // The script is broken on purpose: 0x51 pushes 1, then 0x02 announces two bytes but only 0xab
    // follows. The disassembly is therefore 1[error], while the hex still shows all three bytes.
    tx.AddTxIn(wire::NewTxIn(op, base::Bytes{0x51, 0x02, 0xab}));
    base::Bytes p2pkh{0x76, 0xa9, 0x14};
    // Growing from 3 to 23 bytes appends the 20-byte hash of 0x11; the two opcodes after it
    // complete the 25-byte script.
    p2pkh.resize(23, 0x11);
    p2pkh.push_back(0x88);
    p2pkh.push_back(0xac);
    tx.AddTxOut(wire::NewTxOut(150'000'000, p2pkh));
    tx.AddTxOut(wire::NewTxOut(0, {}));
    tx.LockTime = 77;
    base::BytesWriter w;
    EXPECT_FALSE(tx.Serialize(w));
    return base::HexEncode(w.Data());
}

TEST(RawTx, DecodeRawTransaction) {
    handlerServer h;
    const std::string hex = sampleTxHex(false);
    const std::string addr = regtestAddr(0x11);
    // The expected txid comes from decoding the same hex, so this test pins the reply's fields and
    // layout rather than the hash computation.
    wire::MsgTx tx = decodeTx("\"" + hex + "\"");
    // The second output shows which fields vanish when empty: hex, reqSigs and addresses are left
    // out, while a value of 0 is still written, as is n for output 0.
    const std::string want =
        R"({"txid":")" + tx.TxHash().String() + R"(","version":2,"locktime":77,"vin":[{"txid":")" +
        txid +
        R"(","vout":5,"scriptSig":{"asm":"1[error]","hex":"5102ab"},"sequence":4294967295}],)"
        R"("vout":[{"value":1.5,"n":0,"scriptPubKey":{"asm":"OP_DUP OP_HASH160 1111111111111111111111111111111111111111 OP_EQUALVERIFY OP_CHECKSIG",)"
        R"("hex":"76a914111111111111111111111111111111111111111188ac","reqSigs":1,"type":"pubkeyhash","addresses":[")" +
        addr + R"("]}},{"value":0,"n":1,"scriptPubKey":{"asm":"","type":"nonstandard"}}]})";
    EXPECT_EQ(h.call("decoderawtransaction", "[\"" + hex + "\"]"), want);
    // Bytes after the transaction are ignored.
    EXPECT_EQ(h.call("decoderawtransaction", "[\"" + hex + "00\"]"), want);

    // The same script now appears only as coinbase hex, with no disassembly, txid or vout.
    std::string cb = h.call("decoderawtransaction", "[\"" + sampleTxHex(true) + "\"]");
    EXPECT_THAT(cb, HasSubstr(R"("vin":[{"coinbase":"5102ab","sequence":4294967295}])"));

    // Both stages answer with code -22, so the message tells them apart. The text abz fails as
    // hex, while abc becomes 0abc, decodes to two bytes and fails as a transaction. The truncated
    // case keeps 20 digits, or 10 bytes: version, input count and 5 bytes of the first previous
    // hash.
    struct {
        const char* name;
        std::string hex;
        std::string want;
    } bad[] = {
        {"odd length quoted with its zero", "abz",
         err(-22, R"(Argument must be hexadecimal string (not \"0abz\"))")},
        {"odd length read with its zero", "abc",
         "startswith:{\"code\":-22,\"message\":\"TX decode failed: "},
        {"not hex", "zz", err(-22, R"(Argument must be hexadecimal string (not \"zz\"))")},
        {"truncated", hex.substr(0, 20),
         "startswith:{\"code\":-22,\"message\":\"TX decode failed: "},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        auto got = h.call("decoderawtransaction", "[\"" + b.hex + "\"]");
        if (b.want.starts_with("startswith:"))
            EXPECT_THAT(got, StartsWith(b.want.substr(11)));
        else
            EXPECT_EQ(got, b.want);
    }
}

TEST(RawTx, DecodeScript) {
    handlerServer h;
    const std::string p2pkh = "76a914" + std::string(40, '1') + "88ac";
    const std::string p2sh = "a914" + std::string(40, '2') + "87";
    // Hashes the decoded bytes, so the expected address for odd-length input must be asked for
    // with the padded hex.
    auto p2shOf = [](std::string_view hex) {
        auto b = base::HexDecode(hex);
        return (*vornutil::NewAddressScriptHash(*b, chaincfg::RegressionNetParams()))
            ->EncodeAddress();
    };
    // An empty want marks the pay-to-script-hash case, which is checked by substrings below. The
    // text 051 is read as 0051, giving the two opcodes shown as 0 1, and its P2SH address is that
    // of the padded bytes.
    struct {
        const char* name;
        std::string hex;
        std::string want;
    } cases[] = {
        {"pay to key hash", p2pkh,
         R"({"asm":"OP_DUP OP_HASH160 1111111111111111111111111111111111111111 OP_EQUALVERIFY OP_CHECKSIG","reqSigs":1,"type":"pubkeyhash","addresses":[")" +
             regtestAddr(0x11) + R"("],"p2sh":")" + p2shOf(p2pkh) + R"("})"},
        {"pay to script hash has no p2sh", p2sh, ""},
        {"odd length", "051",
         R"({"asm":"0 1","type":"nonstandard","p2sh":")" + p2shOf("0051") + R"("})"},
        {"not hex", "0g", err(-22, R"(Argument must be hexadecimal string (not \"0g\"))")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = h.call("decodescript", "[\"" + c.hex + "\"]");
        if (c.want.empty()) {
            EXPECT_THAT(got, HasSubstr(R"("type":"scripthash")"));
            // Looks for the field name anywhere in the reply, so a present but empty p2sh field
            // would fail too.
            EXPECT_THAT(got, ::testing::Not(HasSubstr("p2sh")));
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

}  // namespace
}  // namespace vornd::rpc
