/*
 * Runs the control commands through callServer against a test node and compares the JSON or error
 * text that comes back, so parsing, dispatch and encoding are covered along with the handlers. The
 * base64 decoder is also tested directly. Signatures are made here with a test key and a digest
 * built the same way as in the handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "chaincfg/chainhash/chainhash.h"
#include "vornd/rpc/rpcservergbtnode_test.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornec/testsign_test_helpers.h"
#include "vornutil/hash160.h"
#include "wire/common.h"

namespace vornd::rpc {
namespace {

using testing::gbtNode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Output takes four characters for each started group of three bytes, so 65 bytes need 88.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and needs
// no extra room.
std::string base64(base::ByteSpan b) {
    std::string out(4 * ((b.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
    return out;
}

TEST(ControlCommands, VersionHelpAndAddresses) {
    gbtNode n;
    auto call = [&](std::string_view m, std::string_view p = "[]") {
        return callServer(*n.srv, m, p);
    };
    EXPECT_EQ(
        call("version"),
        R"({"zoltdjsonrpcapi":{"versionstring":"1.3.0","major":1,"minor":3,"patch":0,"prerelease":"","buildmetadata":""}})");
    // In these raw strings \n is a backslash and an n, matching the escaped newline inside the
    // JSON reply.
    EXPECT_THAT(call("help"), HasSubstr(R"(getblockcount\n)"));
    EXPECT_THAT(call("help", R"(["getblockcount"])"), StartsWith(R"("getblockcount\n)"));
    EXPECT_EQ(call("help", R"(["getbalance"])"), err(-8, "Unknown command: getbalance"));
    EXPECT_EQ(call("validateaddress", R"(["garbage"])"), R"({"isvalid":false})");
    // Very long input must come back as an invalid address, not as an error.
    EXPECT_EQ(call("validateaddress", "[\"" + std::string(300'000, 'z') + "\"]"),
              R"({"isvalid":false})");
    auto a = vornutil::NewAddressPubKeyHash(base::Bytes(20, 3), n.tc.params);
    ASSERT_TRUE(a);
    EXPECT_EQ(call("validateaddress", fmt::format(R"(["{}"])", (*a)->EncodeAddress())),
              fmt::format(R"({{"isvalid":true,"address":"{}"}})", (*a)->EncodeAddress()));
    // Depth 0 visits no block, so this is true whatever the level; the next call really fetches
    // and checks blocks.
    EXPECT_EQ(call("verifychain", "[3,0]"), "true");
    EXPECT_EQ(call("verifychain", "[1,100]"), "true");
    // The text fails while being parsed as a hash, and that error surfaces under the code -32603.
    EXPECT_EQ(call("invalidateblock", R"(["zz"])"),
              err(-32603, "encoding/hex: invalid byte: U+007A 'z'"));
}

TEST(ControlCommands, VerifyMessage) {
    gbtNode n;
    // Arguments are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    auto verify = [&](const std::string& addr, const std::string& sig, const std::string& msg) {
        return callServer(*n.srv, "verifymessage",
                          fmt::format(R"(["{}","{}","{}"])", addr, sig, msg));
    };
    // Has to mirror the handler's header and field order exactly. The writer returns an error
    // value, so false means success.
    auto digest = [](std::string_view msg) {
        base::BytesWriter w;
        EXPECT_FALSE(wire::WriteVarString(w, 0, "Bitcoin Signed Message:\n"));
        EXPECT_FALSE(wire::WriteVarString(w, 0, msg));
        return chainhash::DoubleHashB(w.Data());
    };
    const auto d = vornec::testsign::PrivFromSeed(5);
    const auto key = vornec::testsign::PubKeyFor(d);
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        auto pk = compressed ? key.SerializeCompressed() : key.SerializeUncompressed();
        auto addr = vornutil::NewAddressPubKeyHash(vornutil::Hash160(pk), n.tc.params);
        ASSERT_TRUE(addr);
        const std::string text = (*addr)->EncodeAddress();
        const std::string sig =
            base64(vornec::testsign::CompactSign(d, digest("hello"), compressed));
        EXPECT_EQ(verify(text, sig, "hello"), "true");
        // One changed letter alters the digest, so recovery yields a different key or none; both
        // are reported as false.
        EXPECT_EQ(verify(text, sig, "hellO"), "false");
        // The other serialization of the key has another hash.
        auto other = vornutil::NewAddressPubKeyHash(
            vornutil::Hash160(compressed ? key.SerializeUncompressed() : key.SerializeCompressed()),
            n.tc.params);
        EXPECT_EQ(verify((*other)->EncodeAddress(), sig, "hello"), "false");
    }
    auto pkh = vornutil::Hash160(key.SerializeCompressed());
    std::array<uint8_t, 20> h;
    std::copy(pkh.begin(), pkh.end(), h.begin());
    // Same key hash and a valid signature, so the address type alone causes the refusal.
    vornutil::LegacyAddressPubKeyHash legacy(h, n.tc.params.LegacyPubKeyHashAddrID);
    const std::string good = base64(vornec::testsign::CompactSign(d, digest("m"), true));
    EXPECT_EQ(verify(legacy.EncodeAddress(), good, "m"),
              err(-3, "Address is not a pay-to-pubkey-hash address"));
    auto cash = vornutil::NewAddressPubKeyHash(pkh, n.tc.params);
    // '*' sits at offset 3, the position the message must name.
    EXPECT_EQ(verify((*cash)->EncodeAddress(), "not*base64", "m"),
              err(-32700, "Malformed base64 encoding: illegal base64 data at input byte 3"));
    // Base64 of the wrong shape for a compact signature.
    EXPECT_EQ(verify((*cash)->EncodeAddress(), "AAAA", "m"), "false");
    EXPECT_THAT(verify("bchreg:nonsense", good, "m"), StartsWith(R"({"code":-5,)"));
}

// Valid cases cover two, one and no padding characters. The failing ones cover a short group,
// padding too early in a group, data after padding and a line break.
TEST(ControlCommands, Base64) {
    struct {
        std::string in;
        std::optional<std::string> out;  // hex; none for an error
    } cases[] = {
        {"", ""},     {"AA==", "00"}, {"AAE=", "0001"}, {"AAEC", "000102"}, {"AA=", {}},
        {"A===", {}}, {"AA=A", {}},   {"=AAA", {}},     {"AA==AAAA", {}},   {"AA\nA", {}},
    };
    for (const auto& c : cases) {
        auto r = decodeBase64Std(c.in);
        EXPECT_EQ(bool(r), c.out.has_value()) << c.in;
        // EXPECT_EQ does not end the test, so a mismatch above must not lead to reading an absent
        // value here.
        if (r && c.out) {
            EXPECT_EQ(base::HexEncode(*r), *c.out) << c.in;
        }
    }
}

// The request is a latch: the watcher sees it however late it looks, and a second
// stop changes nothing.
TEST(ControlCommands, StopIsALatch) {
    gbtNode n;
    // Taken before the first stop, so the same handle is seen going from open to closed.
    auto req = n.srv->RequestedProcessShutdown();
    EXPECT_FALSE(req->Closed());
    EXPECT_EQ(callServer(*n.srv, "stop", "[]"), R"("vornd stopping.")");
    EXPECT_EQ(callServer(*n.srv, "stop", "[]"), R"("vornd stopping.")");
    // Recv runs after both stops and returns without a value, and the channel still reads as
    // closed afterwards.
    EXPECT_FALSE(req->Recv());
    EXPECT_TRUE(req->Closed());
}

}  // namespace
}  // namespace vornd::rpc
