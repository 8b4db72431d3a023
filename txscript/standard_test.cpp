/*
 * Checks script classification, address conversion in both directions, and the rebuilding of
 * locking scripts from unlocking ones. Most inputs are hex strings assembled from a few shared
 * keys and hashes, so each table row reads as opcode bytes around a named operand. Expected
 * results are literal values, or come from calling the address constructors and Hash160 directly.
 * Several rows sit right at a size or count limit to pin down which side passes.
 */
#include "txscript/standard.h"

#include <gtest/gtest.h>

#include "txscript/error.h"
#include "vornutil/hash160.h"

namespace txscript {
namespace {

base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }
// Used to fill long operands: Rep("00", 32) is 64 hex digits, or 32 bytes.
std::string Rep(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kKey =  // compressed generator point
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The same point in uncompressed form: prefix 04, then x and y, 65 bytes in all. It hashes
// differently from kKey and so has a different address.
const std::string kKeyU =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// Has the length and prefix of a compressed key, so it passes classification but makes no address.
const std::string kNotKey = "02" + Rep("00", 32);  // x = 0 is not on the curve
const std::string kH20 = "76a04053bda0a88bda5177b86a15c3b29f559873";
const std::string kH32 = Rep("ab", 32);

// Rows pair a valid shape with a near miss. For example, a9 followed by a 32-byte push fails
// because OP_HASH160 is matched only with a 20-byte one, and 0000ae fails because three opcodes
// leave no room for a key. After 6a, opcode 60 (OP_16) is the highest allowed, so 61 makes the
// script nonstandard.
TEST(Standard, Classes) {
    struct Case {
        std::string hex;
        ScriptClass want;
    } cases[] = {
        {"21" + kKey + "ac", PubKeyTy},
        {"41" + kKeyU + "ac", PubKeyTy},
        {"4c21" + kKey + "ac", PubKeyTy},  // any push opcode for the key
        {"76a914" + kH20 + "88ac", PubKeyHashTy},
        {"76a94c14" + kH20 + "88ac", NonStandardTy},  // hash pushed with OP_PUSHDATA1
        {"a914" + kH20 + "87", ScriptHashTy},
        {"aa20" + kH32 + "87", ScriptHash32Ty},
        {"a920" + kH32 + "87", NonStandardTy},
        {"5221" + kKey + "51ae", MultiSigTy},  // 2 of 1 passes
        {"0021" + kKey + "51ae", MultiSigTy},
        {"5121" + kKey + "21" + kNotKey + "52ae", MultiSigTy},
        {"0000ae", NonStandardTy},
        {"5121" + kKey + "52ae", NonStandardTy},  // key count does not match
        {"6a", NullDataTy},
        {"6a4cdc" + Rep("00", 220), NullDataTy},     // 223 bytes
        {"6a4cdd" + Rep("00", 221), NonStandardTy},  // 224 bytes
        {"6a50", NullDataTy},
        {"6a61", NonStandardTy},
        {"6a0051604f", NullDataTy},
        {"", NonStandardTy},
        {"4c", NonStandardTy},  // does not parse
        {"51", NonStandardTy},
    };
    for (const auto& c : cases) {
        // The hex is added to the failure message because the rows have no names.
        EXPECT_EQ(GetScriptClass(Hex(c.hex)), c.want) << c.hex;
    }
    EXPECT_EQ(String(NonStandardTy), "nonstandard");
    EXPECT_EQ(String(PubKeyTy), "pubkey");
    EXPECT_EQ(String(PubKeyHashTy), "pubkeyhash");
    EXPECT_EQ(String(ScriptHashTy), "scripthash");
    EXPECT_EQ(String(ScriptHash32Ty), "");
    EXPECT_EQ(String(MultiSigTy), "multisig");
    EXPECT_EQ(String(NullDataTy), "nulldata");
    // 7 is the first value past NullDataTy, so it tests the bound that protects the name table.
    EXPECT_EQ(String(static_cast<ScriptClass>(7)), "Invalid");
}

// Covers each class, including keys that class correctly but give no address. The 2-of-3 multisig
// row has an off-curve middle key, so two addresses come back while RequiredSigs stays 2. The
// replacement of cases[4] depends on row order: a row inserted above the 32-byte hash row would
// shift it.
TEST(Standard, ExtractPkScriptAddrs) {
    const auto& main = chaincfg::MainNetParams();
    struct Case {
        std::string hex;
        ScriptClass cls;
        std::vector<std::string> addrs;  // EncodeAddress of each
        int reqSigs;
    } cases[] = {
        {"21" + kKey + "ac", PubKeyTy, {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"}, 1},
        {"21" + kNotKey + "ac", PubKeyTy, {}, 1},
        {"76a914" + kH20 + "88ac", PubKeyHashTy, {"qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"}, 1},
        {"a914" + kH20 + "87", ScriptHashTy, {"ppm2qsznhks23z7629mms6s4cwef74vcwvn0h829pq"}, 1},
        {"aa20" + kH32 + "87",
         ScriptHash32Ty,
         {vornutil::AddressScriptHash32({}, "x").EncodeAddress()},
         1},
        {"5221" + kKey + "21" + kNotKey + "41" + kKeyU + "53ae",
         MultiSigTy,
         {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm"},
         2},
        {"6a0401020304", NullDataTy, {}, 0},
        {"51", NonStandardTy, {}, 0},
    };
    // The 32-byte hash address is checked against its own constructor.
    cases[4].addrs = {
        vornutil::NewAddressScriptHash32FromHash(Hex(kH32), main).value()->EncodeAddress()};
    for (const auto& c : cases) {
        auto r = ExtractPkScriptAddrs(Hex(c.hex), main);
        // Extraction succeeds for every row, even those with no address; an error is reserved for
        // scripts that do not parse.
        ASSERT_TRUE(r) << c.hex;
        EXPECT_EQ(r->Class, c.cls) << c.hex;
        EXPECT_EQ(r->RequiredSigs, c.reqSigs) << c.hex;
        std::vector<std::string> got;
        for (const auto& a : r->Addresses) got.push_back(a->EncodeAddress());
        // Compares order as well as content, so addresses must follow the order of the keys in the
        // script.
        EXPECT_EQ(got, c.addrs) << c.hex;
        // Each extracted address pays back to the same script (the multisig and
        // key forms aside).
        if (c.cls == PubKeyHashTy || c.cls == ScriptHashTy || c.cls == ScriptHash32Ty ||
            (c.cls == PubKeyTy && !c.addrs.empty())) {
            // The rows without an address are excluded by the condition above, which makes
            // indexing element 0 valid here.
            EXPECT_EQ(base::HexEncode(PayToAddrScript(r->Addresses[0]).value()), c.hex);
        }
    }
    // 4c is OP_PUSHDATA1 with its length byte absent. GetScriptClass calls the same input
    // nonstandard, but extraction must report the parse error.
    auto bad = ExtractPkScriptAddrs(Hex("4c"), main);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(IsErrorCode(bad.error(), ErrorCode::ErrMalformedPush));
    // Addresses carry the network's prefix.
    auto test =
        ExtractPkScriptAddrs(Hex("76a914" + kH20 + "88ac"), chaincfg::TestNet3Params()).value();
    // The same script as in the mainnet row, so the net argument alone decides which network the
    // address belongs to.
    EXPECT_TRUE(test.Addresses[0]->IsForNet(chaincfg::TestNet3Params()));
}

// Every supported address kind is turned into a script. The legacy and newer forms share the same
// expected hex, which shows that the prefix or version byte has no influence on the script.
TEST(Standard, PayToAddrScript) {
    const auto& main = chaincfg::MainNetParams();
    auto h = Hex(kH20);
    // The address constructors used below are given a fixed 20-byte array, so the decoded hash is
    // copied into one; kH20 must therefore stay at 40 hex digits.
    std::array<uint8_t, 20> a20;
    std::copy(h.begin(), h.end(), a20.begin());
    struct Case {
        vornutil::AddressPtr addr;
        std::string want;
    } cases[] = {
        {std::make_shared<vornutil::AddressPubKeyHash>(a20, "bitcoincash"),
         "76a914" + kH20 + "88ac"},
        {std::make_shared<vornutil::LegacyAddressPubKeyHash>(a20, 0x6f), "76a914" + kH20 + "88ac"},
        {std::make_shared<vornutil::AddressScriptHash>(a20, "bitcoincash"), "a914" + kH20 + "87"},
        {std::make_shared<vornutil::LegacyAddressScriptHash>(a20, 0x05), "a914" + kH20 + "87"},
        {vornutil::NewAddressScriptHash32FromHash(Hex(kH32), main).value(), "aa20" + kH32 + "87"},
        {vornutil::NewAddressPubKey(Hex(kKeyU), main).value(), "41" + kKeyU + "ac"},
    };
    for (const auto& c : cases) {
        auto r = PayToAddrScript(c.addr);
        ASSERT_TRUE(r) << c.want;
        EXPECT_EQ(base::HexEncode(*r), c.want);
    }
    // Null must give an error, not a crash, and its message has a fixed text that can be compared
    // in full.
    auto none = PayToAddrScript(nullptr);
    ASSERT_FALSE(none);
    EXPECT_TRUE(IsErrorCode(none.error(), ErrorCode::ErrUnsupportedAddress));
    EXPECT_EQ(none.error().Message(),
              "unable to generate payment script for unsupported address type <nil>");

    // An address kind that PayToAddrScript does not know. Its bodies are stubs, there to make the
    // type concrete.
    struct Other final : vornutil::Address {
        std::string EncodeAddress() const override { return ""; }
        bool IsForNet(const chaincfg::Params&) const override { return false; }
        base::Bytes ScriptAddress() const override { return {}; }
        std::string String() const override { return ""; }
    };
    auto other = PayToAddrScript(std::make_shared<Other>());
    ASSERT_FALSE(other);
    EXPECT_TRUE(IsErrorCode(other.error(), ErrorCode::ErrUnsupportedAddress));
    // rfind with position 0 tests for a prefix. The type name after it is left out because its
    // spelling depends on the compiler's ABI.
    EXPECT_EQ(other.error().Message().rfind(
                  "unable to generate payment script for unsupported address type ", 0),
              0u);
}

TEST(Standard, MultiSigStatsPushedDataUnspendable) {
    // Four opcodes, so the length check passes although the middle 51 is no key. The second from
    // the end and the first are both OP_1, giving 1 and 1.
    auto s = CalcMultiSigStats(Hex("515151ae"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->numPubKeys, 1);
    EXPECT_EQ(s->numSigs, 1);
    auto s2 = CalcMultiSigStats(Hex("5221" + kKey + "21" + kKey + "52ae")).value();
    EXPECT_EQ(s2.numPubKeys, 2);
    EXPECT_EQ(s2.numSigs, 2);
    // Three opcodes are one too few, and the error quotes the script in hex.
    auto notMs = CalcMultiSigStats(Hex("5151ae"));
    ASSERT_FALSE(notMs);
    EXPECT_TRUE(IsErrorCode(notMs.error(), ErrorCode::ErrNotMultisigScript));
    EXPECT_EQ(notMs.error().Message(), "script 5151ae is not a multisig script");
    EXPECT_TRUE(IsErrorCode(CalcMultiSigStats(Hex("4c")).error(), ErrorCode::ErrMalformedPush));

    // Reads as OP_0, OP_1, a 2-byte push, OP_1NEGATE and an OP_PUSHDATA1 of 3 bytes. OP_0
    // contributes the empty item, while OP_1 and OP_1NEGATE contribute nothing, leaving three
    // items.
    auto pushes = PushedData(Hex("00510201024f4c03abcdef"));
    ASSERT_TRUE(pushes);
    EXPECT_EQ(*pushes, (std::vector<base::Bytes>{{}, {1, 2}, {0xab, 0xcd, 0xef}}));
    // Announces five data bytes but holds one, so the whole call fails.
    EXPECT_FALSE(PushedData(Hex("4c05ab")));

    EXPECT_FALSE(IsUnspendable({}));
    EXPECT_TRUE(IsUnspendable(Hex("6a")));
    EXPECT_FALSE(IsUnspendable(Hex("51")));
    // One byte over the size limit. The first byte is not OP_RETURN, so the length alone makes it
    // unspendable; removing one byte brings it to the limit, which is still allowed.
    base::Bytes big(10001, OP_NOP);
    big[0] = OP_DUP;
    EXPECT_TRUE(IsUnspendable(big));
    big.pop_back();
    EXPECT_FALSE(IsUnspendable(big));
}

TEST(Standard, ComputePkScript) {
    const auto& main = chaincfg::MainNetParams();
    // A signature push and a compressed key: 1 + 72 + 1 + 33 = 107 bytes. The key test
    // alone decides, even with non-push opcodes in front.
    for (std::string lead : {"48" + Rep("30", 72), "61" + Rep("61", 71) + "61"}) {
        auto sig = Hex(lead + "21" + kKey);
        ASSERT_EQ(sig.size(), 107u);
        auto pk = ComputePkScript(sig);
        ASSERT_TRUE(pk) << pk.error().Message();
        EXPECT_EQ(pk->Class(), PubKeyHashTy);
        // The expected script is built from the key's hash alone, so nothing in the lead may
        // affect it.
        EXPECT_EQ(pk->Script(),
                  Hex("76a914" + base::HexEncode(vornutil::Hash160(Hex(kKey))) + "88ac"));
        EXPECT_EQ(pk->Address(main).value()->EncodeAddress(),
                  vornutil::NewAddressPubKeyHash(vornutil::Hash160(Hex(kKey)), main)
                      .value()
                      ->EncodeAddress());
    }
    // The shorter accepted size: 1 + 71 + 1 + 33 = 106. The key's 02 prefix is swapped for 03 to
    // cover the other accepted value.
    auto key106 = Hex("47" + Rep("30", 71) + "21" + "03" + kKey.substr(2));
    ASSERT_EQ(key106.size(), 106u);
    EXPECT_EQ(ComputePkScript(key106).value().Class(), PubKeyHashTy);

    // Pay-to-script-hash: the last push is the redeem script.
    auto redeem = Hex("5121" + kKey + "51ae");
    // With the 37-byte redeem script the total is 73 + 1 + 37 = 111 bytes, so the key-size branch
    // is not taken.
    base::Bytes sig = Hex("0047" + Rep("30", 71));
    // A length of up to 75 is its own push opcode, so the single byte 37 is enough here.
    sig.push_back(static_cast<uint8_t>(redeem.size()));
    sig.insert(sig.end(), redeem.begin(), redeem.end());
    auto sh = ComputePkScript(sig);
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->Class(), ScriptHashTy);
    EXPECT_EQ(sh->Script(), Hex("a914" + base::HexEncode(vornutil::Hash160(redeem)) + "87"));
    // NewAddressScriptHash receives the redeem script itself, not its hash, so this checks the
    // hashing step independently.
    EXPECT_EQ(sh->Address(main).value()->EncodeAddress(),
              vornutil::NewAddressScriptHash(redeem, main).value()->EncodeAddress());

    EXPECT_EQ(ComputePkScript({}).error(), ErrUnsupportedScriptType);
    // Two OP_DUP opcodes are not pushes, so this is refused by the push-only test.
    EXPECT_EQ(ComputePkScript(Hex("7676")).error().Message(), "unsupported script type");
    // Not push-only, so refused before parsing; a 106-byte script skips that test and
    // reports the parser's error.
    EXPECT_EQ(ComputePkScript(Hex("4c05ab")).error(), ErrUnsupportedScriptType);
    // 3 + 103 = 106 bytes. The byte 33 from the end is 00, so it is not taken for a key, and the
    // parser then finds an OP_PUSHDATA2 announcing 65535 bytes with only 103 left.
    EXPECT_TRUE(IsErrorCode(ComputePkScript(Hex("4dffff" + Rep("00", 103))).error(),
                            ErrorCode::ErrMalformedPush));
}

}  // namespace
}  // namespace txscript
