/*
 * Builds address texts from two fixed hashes and one public key, decodes each for the networks
 * listed in Nets(), and compares the class, hash, stored prefix or version byte, and re-encoded
 * text with what went in. The AddressMatrix tests sweep combinations of source network, decoding
 * network, kind and letter case, and work out the expected result from the network parameters. The
 * Address tests cover length limits, constructor errors and conversion between token and ordinary
 * prefixes. Literal addresses stand beside the computed ones, so an encoder and decoder that went
 * wrong in the same way would still be caught. The tests share only constants and can run in any
 * order.
 */
#include "vornutil/address.h"

#include <gtest/gtest.h>

#include <cctype>

#include "vornutil/base58/base58.h"
#include "vornutil/cashaddr.h"
#include "vornutil/hash160.h"

namespace vornutil {
namespace {

// Unwraps the result unchecked, so it is meant for well-formed hex; malformed input has to go to
// DecodeAddress directly.
base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

// The literal addresses in LegacyTexts and ConstructorsAndConversions carry this hash, so changing
// it means replacing them too.
const base::Bytes kH20 = Hex("76a04053bda0a88bda5177b86a15c3b29f559873");
const base::Bytes kH32 = Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
// The secp256k1 generator point: prefix 02 for an even y, then the 32-byte x.
const std::string kGCompressed =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The same point as 04, x, y. Its last byte, b8, is even, which is why the hybrid form built from
// this text takes 06 and not 07. At 130 digits it is also the longest text that the over-long test
// expects to decode.
const std::string kGUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Some networks share prefixes or version bytes, so expectations below compare those values and
// never the identity of the network.
std::vector<const chaincfg::Params*> Nets() {
    return {&chaincfg::MainNetParams(),       &chaincfg::TestNet3Params(),
            &chaincfg::TestNet4Params(),      &chaincfg::ChipNetParams(),
            &chaincfg::RegressionNetParams(), &chaincfg::SimNetParams()};
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
// Digits and ":" pass through unchanged.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One upper-case letter in an otherwise lower-case text.
std::string Mixed(std::string s) {
    // Scans from the end, so in a prefixed text the change falls in the data part and the prefix
    // stays lower case: "ab1" becomes "aB1". Testing i before decrementing it ends the loop
    // without wrapping, also for an empty text.
    for (size_t i = s.size(); i-- > 0;) {
        if (std::islower(static_cast<unsigned char>(s[i]))) {
            s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
            break;
        }
    }
    return s;
}

// One payload to encode. Both script kinds use the same type value, so only the hash length, 20 or
// 32 bytes, tells p2sh from p2sh32.
struct Kind {
    const char* name;
    base::Bytes hash;
    AddressType type;
};

// Copies kH20 and kH32 during static initialisation, so it must stay below them in this file.
const Kind kKinds[] = {
    {"p2pkh", kH20, AddrTypePayToPubKeyHash},
    {"p2sh", kH20, AddrTypePayToScriptHash},
    {"p2sh32", kH32, AddrTypePayToScriptHash},
};

// The hash and stored prefix of a CashAddr kind, or empty for other kinds.
std::pair<base::Bytes, std::string> HashAndPrefix(const AddressPtr& a, const char* kind) {
    // Class and kind name must both match. A hash decoded into the wrong class therefore yields
    // the empty pair, which makes the caller's hash comparison fail. Wrapping the name in
    // std::string compares characters, not pointers.
    if (auto p = std::dynamic_pointer_cast<const AddressPubKeyHash>(a);
        p && kind == std::string("p2pkh")) {
        return {base::Bytes(p->Hash160().begin(), p->Hash160().end()), p->Prefix()};
    }
    if (auto p = std::dynamic_pointer_cast<const AddressScriptHash>(a);
        p && kind == std::string("p2sh")) {
        return {base::Bytes(p->Hash160().begin(), p->Hash160().end()), p->Prefix()};
    }
    if (auto p = std::dynamic_pointer_cast<const AddressScriptHash32>(a);
        p && kind == std::string("p2sh32")) {
        return {base::Bytes(p->Hash256().begin(), p->Hash256().end()), p->Prefix()};
    }
    return {};
}

// The error DecodeAddress ends with once neither CashAddr reading succeeded and the
// text is no public key: the base58 path decides.
base::Error Base58Verdict(const std::string& text, bool cashMismatch) {
    // A checksum failure from either reading wins over an unknown format. For instance, a text
    // that base58 cannot parse still expects ErrChecksumMismatch when cashMismatch is true.
    auto r = base58::CheckDecode(text);
    if (!r) {
        return r.error() == base58::ErrChecksum || cashMismatch ? ErrChecksumMismatch
                                                                : ErrUnknownFormat;
    }
    return {};  // the matrix never builds a valid base58 text from a CashAddr one
}

// Up to 6 x 6 x 3 x 2 x 2 x 3 = 1296 decodes, less those skipped for an empty token prefix. A
// failing ASSERT ends the whole sweep, and SCOPED_TRACE names the combination that failed.
TEST(AddressMatrix, CashAddrAndTokenTexts) {
    for (const auto* home : Nets()) {     // the network the text was made for
        for (const auto* net : Nets()) {  // the network it is decoded for
            for (const auto& kind : kKinds) {
                for (bool token : {false, true}) {
                    const std::string prefix =
                        token ? home->SlpAddressPrefix : home->CashAddressPrefix;
                    if (prefix.empty()) continue;  // no token addresses on this network
                    const std::string data = encodeCashAddress(kind.hash, prefix, kind.type);
                    ASSERT_FALSE(data.empty());
                    // Compares prefixes by value, so a text made for one network is expected to
                    // decode on another that shares its prefix. An empty token prefix on net
                    // cannot match here, since empty prefixes were skipped above.
                    const bool knownPrefix =
                        prefix == net->CashAddressPrefix || prefix == net->SlpAddressPrefix;
                    for (bool withPrefix : {true, false}) {
                        const std::string lower = withPrefix ? prefix + ":" + data : data;
                        for (const auto& text : {lower, Upper(lower), Mixed(lower)}) {
                            SCOPED_TRACE(home->Name + " -> " + net->Name + " " + kind.name + " " +
                                         text);
                            auto got = DecodeAddress(text, *net);
                            // Only the prefixed mixed-case text is refused. The bare one falls
                            // through and has to decode exactly like its lower-case form.
                            if (withPrefix && text == Mixed(lower)) {
                                // Mixed case fails before any checksum: no retry as a
                                // token. Without a prefix the text is lowered first.
                                ASSERT_FALSE(got);
                                EXPECT_EQ(got.error(), Base58Verdict(text, false));
                                continue;
                            }
                            if (!knownPrefix) {
                                ASSERT_FALSE(got);
                                // With its own prefix the text is not recognised at all;
                                // without, it fails the checksum under this network's
                                // prefixes (on the simulation network, which has no
                                // token prefix, only under the first).
                                const bool mismatch = !withPrefix && !net->SlpAddressPrefix.empty();
                                EXPECT_EQ(got.error(), Base58Verdict(text, mismatch))
                                    << got.error().Message();
                                continue;
                            }
                            ASSERT_TRUE(got) << got.error().Message();
                            auto [hash, stored] = HashAndPrefix(*got, kind.name);
                            EXPECT_EQ(hash, kind.hash);
                            EXPECT_EQ(stored, prefix);
                            // Encoding normalises: whether the input had a prefix or upper-case
                            // letters, the output is the bare lower-case data part.
                            EXPECT_EQ((*got)->EncodeAddress(), data);
                            EXPECT_EQ((*got)->String(), data);
                            EXPECT_EQ((*got)->ScriptAddress(), kind.hash);
                            for (const auto* other : Nets()) {
                                // A token address reports that it belongs to no network, not even
                                // the one it was just decoded for. An ordinary one belongs to each
                                // network with the same prefix.
                                EXPECT_EQ((*got)->IsForNet(*other),
                                          !token && other->CashAddressPrefix == prefix);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(AddressMatrix, LegacyTexts) {
    for (const auto* home : Nets()) {
        for (bool p2sh : {false, true}) {
            const uint8_t id = p2sh ? home->LegacyScriptHashAddrID : home->LegacyPubKeyHashAddrID;
            const std::string text = base58::CheckEncode(kH20, id);
            for (const auto* net : Nets()) {
                SCOPED_TRACE(home->Name + " -> " + net->Name + " " + text);
                // Legacy texts decode on every listed network, whichever one they were made for.
                // Success therefore does not show that the address belongs to net; callers need
                // IsForNet for that.
                auto got = DecodeAddress(text, *net);
                ASSERT_TRUE(got) << got.error().Message();
                EXPECT_EQ((*got)->EncodeAddress(), text);
                EXPECT_EQ((*got)->ScriptAddress(), kH20);
                if (p2sh) {
                    auto a = std::dynamic_pointer_cast<const LegacyAddressScriptHash>(*got);
                    ASSERT_NE(a, nullptr);
                    // The version byte kept is the one in the text, not that of the decoding
                    // network; otherwise re-encoding would give a different address.
                    EXPECT_EQ(a->NetID(), id);
                } else {
                    auto a = std::dynamic_pointer_cast<const LegacyAddressPubKeyHash>(*got);
                    ASSERT_NE(a, nullptr);
                    EXPECT_EQ(a->NetID(), id);
                }
                for (const auto* other : Nets()) {
                    uint8_t want =
                        p2sh ? other->LegacyScriptHashAddrID : other->LegacyPubKeyHashAddrID;
                    EXPECT_EQ((*got)->IsForNet(*other), want == id);
                }
            }
        }
    }
    const auto& main = chaincfg::MainNetParams();
    // Three spellings of kH20: base58 key hash, base58 script hash, and CashAddr data without its
    // prefix.
    EXPECT_EQ(DecodeAddress("1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu", main).value()->ScriptAddress(),
              kH20);
    EXPECT_EQ(DecodeAddress("3CWFddi6m4ndiGyKqzYvsFYagqDLPVMTzC", main).value()->ScriptAddress(),
              kH20);
    EXPECT_EQ(
        DecodeAddress("qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", main).value()->ScriptAddress(),
        kH20);

    // In order: a changed last character, a version byte of no listed network, a 21-byte payload,
    // a "0", which is outside the base58 alphabet, and two prefixes with no data after them.
    struct Case {
        std::string text;
        const char* err;
    } cases[] = {
        {"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggv", "checksum mismatch"},
        {base58::CheckEncode(kH20, 0x01), "unknown address type"},
        {base58::CheckEncode(base::Bytes(21, 1), 0x00), "decoded address is of unknown size"},
        {"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVgg0", "decoded address is of unknown format"},
        {"bitcoincash:", "invalid length address"},
        {"simpleledger:", "invalid length address"},
    };
    for (const auto& c : cases) {
        auto got = DecodeAddress(c.text, main);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
    EXPECT_EQ(DecodeAddress("bitcoincash:", main).error().Message(), "invalid length address");
    // The table compares message text; this checks that the shared error value itself comes back.
    EXPECT_EQ(DecodeAddress(base58::CheckEncode(kH20, 0x01), main).error(), ErrUnknownAddressType);
}

TEST(AddressMatrix, PublicKeyTexts) {
    struct Form {
        std::string hex;
        PubKeyFormat format;
    } forms[] = {
        {kGCompressed, PKFCompressed},
        {kGUncompressed, PKFUncompressed},
        {"06" + kGUncompressed.substr(2), PKFHybrid},  // G's y is even
    };
    for (const auto* net : Nets()) {
        for (const auto& f : forms) {
            for (const auto& text : {f.hex, Upper(f.hex)}) {
                SCOPED_TRACE(net->Name + " " + text);
                auto got = DecodeAddress(text, *net);
                ASSERT_TRUE(got) << got.error().Message();
                auto pk = std::dynamic_pointer_cast<const AddressPubKey>(*got);
                ASSERT_NE(pk, nullptr);
                EXPECT_EQ(pk->Format(), f.format);
                // Upper-case hex is accepted, but String gives lower case for both spellings.
                EXPECT_EQ(pk->String(), f.hex);
                EXPECT_EQ(pk->ScriptAddress(), Hex(f.hex));
                // The hash covers the serialized bytes, so the three forms of this one key give
                // three different addresses.
                EXPECT_EQ(pk->EncodeAddress(),
                          base58::CheckEncode(Hash160(Hex(f.hex)), net->LegacyPubKeyHashAddrID));
                EXPECT_TRUE(pk->IsForNet(*net));
                auto pkh = pk->AddressPubKeyHash();
                EXPECT_EQ(base::Bytes(pkh->Hash160().begin(), pkh->Hash160().end()),
                          Hash160(Hex(f.hex)));
                // The expected prefix is derived from the version byte because that byte is all an
                // AddressPubKey keeps of its network. Networks with the same byte get the same
                // prefix, whatever their own CashAddressPrefix says.
                const std::string wantPrefix = net->LegacyPubKeyHashAddrID == 0x6f ? "bchtest"
                                               : net->LegacyPubKeyHashAddrID == 0x3f
                                                   ? "bchsim"
                                                   : "bitcoincash";
                EXPECT_EQ(pkh->Prefix(), wantPrefix);
            }
        }
    }
    const auto& main = chaincfg::MainNetParams();
    // NewAddressPubKey returns a pointer to a non-const object, unlike DecodeAddress, so SetFormat
    // can be called on it. The same key then hashes as 65 bytes instead of 33 and its address
    // changes.
    auto pk = NewAddressPubKey(Hex(kGCompressed), main).value();
    EXPECT_EQ(pk->EncodeAddress(), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    pk->SetFormat(PKFUncompressed);
    EXPECT_EQ(pk->String(), kGUncompressed);
    EXPECT_EQ(pk->EncodeAddress(), "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm");

    // 66 characters that are not hex, and hex that is not a key.
    auto bad = DecodeAddress("zz" + kGCompressed.substr(2), main);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().Message().empty());
    // The key parser's own error must reach the caller instead of being replaced by a base58
    // verdict.
    auto notKey = DecodeAddress("05" + kGCompressed.substr(2), main);
    ASSERT_FALSE(notKey);
    EXPECT_EQ(notKey.error().Message(), "invalid magic in compressed pubkey string: 5");
}

// Texts longer than any address are refused at once, as unknown, whatever they hold;
// the longest valid texts still decode.
TEST(Address, OverLongTexts) {
    const auto& main = chaincfg::MainNetParams();
    const std::string token32 =
        "simpleledger:" + encodeCashAddress(kH32, "simpleledger", AddrTypePayToScriptHash);
    // 12 prefix letters, the ":" and 61 data characters.
    ASSERT_EQ(token32.size(), 74u);
    for (const auto& text : {token32, Upper(token32), kGUncompressed}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(DecodeAddress(text, main));
    }
    // The first three texts are 131 characters long, one more than the longest key text: 130 + 1,
    // 131, and 74 + 57. In the last, "1" is the base58 zero digit, so decoding it would produce a
    // run of zero bytes.
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"key hex and one more digit", kGUncompressed + "0"},
        {"131 base58 digits", std::string(131, 'z')},
        {"prefixed address with 57 more data characters", token32 + std::string(57, 'q')},
        // Base58 digits and CashAddr characters both: every decoder could take it.
        {"300 KB", std::string(300'000, 'z')},
        {"300 KB of ones", std::string(300'000, '1')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* net : Nets()) {
            auto got = DecodeAddress(c.text, *net);
            ASSERT_FALSE(got);
            // The exact value matters: had a decoder worked through the all-"z" text, a checksum
            // mismatch would be the likely error.
            EXPECT_EQ(got.error(), ErrUnknownFormat) << got.error().Message();
        }
    }
}

TEST(Address, ConstructorsAndConversions) {
    const auto& main = chaincfg::MainNetParams();
    // Lengths must match exactly, with no padding or truncation; even a 20-byte hash, valid for
    // the other script kind, is refused where 32 bytes are needed.
    EXPECT_EQ(NewAddressPubKeyHash(base::Bytes(19), main).error().Message(),
              "pkHash must be 20 bytes");
    EXPECT_EQ(NewAddressScriptHashFromHash(base::Bytes(21), main).error().Message(),
              "scriptHash must be 20 bytes");
    EXPECT_EQ(NewAddressScriptHash32FromHash(base::Bytes(20), main).error().Message(),
              "scriptHash must be 32 bytes");
    auto sh = NewAddressScriptHash(Hex("51"), main).value();
    EXPECT_EQ(sh->ScriptAddress(), Hash160(Hex("51")));

    // A token address converts to the ordinary one and back.
    auto slp = DecodeAddress(
        "simpleledger:" + encodeCashAddress(kH20, "simpleledger", AddrTypePayToPubKeyHash), main);
    ASSERT_TRUE(slp);
    EXPECT_FALSE((*slp)->IsForNet(main));
    // Conversion keeps the hash and swaps the prefix. The checksum covers the prefix, so the data
    // part changes as well, and converting back must restore it exactly.
    auto cash = ConvertSlpToCashAddress(*slp, main).value();
    EXPECT_EQ(cash->EncodeAddress(), "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a");
    EXPECT_TRUE(cash->IsForNet(main));
    EXPECT_EQ(ConvertCashToSlpAddress(cash, main).value()->EncodeAddress(),
              (*slp)->EncodeAddress());
    AddressPtr sh32 = NewAddressScriptHash32FromHash(kH32, main).value();
    // A version byte and 32 hash bytes are 264 bits, or 53 five-bit characters after padding; the
    // 8 checksum characters make 61.
    EXPECT_EQ(sh32->EncodeAddress().size(), 61u);
    EXPECT_EQ(ConvertSlpToCashAddress(sh32, main).error().Message(), "invalid address type");
    AddressPtr legacy = std::make_shared<LegacyAddressPubKeyHash>(std::array<uint8_t, 20>{}, 0);
    EXPECT_EQ(ConvertCashToSlpAddress(legacy, main).error().Message(), "invalid address type");

    // A CashAddr text under the wrong network's prefix, and a changed data character.
    auto test = "bchtest:" + encodeCashAddress(kH20, "bchtest", AddrTypePayToPubKeyHash);
    // The unfamiliar prefix gives an unknown format, not a checksum mismatch, although the data
    // part is valid under its own prefix.
    EXPECT_EQ(DecodeAddress(test, main).error(), ErrUnknownFormat);
    auto good = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
    std::string changed = good;
    // Index 20 is the ninth data character, after the 12 of "bitcoincash:". The choice guarantees
    // a real change, here "h" to "q", and both replacements are valid CashAddr characters, so only
    // the checksum can fail.
    changed[20] = changed[20] == 'q' ? 'p' : 'q';
    EXPECT_EQ(DecodeAddress(changed, main).error(), ErrChecksumMismatch);
    // A lower-case prefix with an upper-case data part.
    EXPECT_EQ(
        DecodeAddress("bitcoincash:" + Upper("qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a"), main)
            .error(),
        ErrUnknownFormat);
}

}  // namespace
}  // namespace vornutil
