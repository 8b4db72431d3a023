// The control messages: version gates, ping/pong nonces, feefilter, reject.
#include "wire/msgreject.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "wire/msgfeefilter.h"
#include "wire/msgmempool.h"
#include "wire/msgping.h"
#include "wire/msgpong.h"
#include "wire/msgsendheaders.h"
#include "wire/msgtestutil_test.h"
#include "wire/msgxversion.h"

namespace wire {
namespace {

using namespace testutil;

// Runs each message one version below its first and then at its first. Below, both directions must
// fail with the exact text; at the first version the payload must have the listed size, decode,
// and encode to the same bytes again.
TEST(ControlMessages, VersionGates) {
    struct Case {
        std::function<std::unique_ptr<Message>()> make;
        // The lowest version that accepts the message. For pong this is BIP0031Version + 1,
        // because BIP0031Version itself is still refused.
        uint32_t firstVersion;
        const char* name;
        const char* cmd;
        // The reject row adds up to 41: command length 1, "tx" 2, code 1, reason length 1, "dust"
        // 4 and hash 32.
        size_t payload;  // bytes at firstVersion
    } cases[] = {
        {[] { return std::make_unique<MsgMemPool>(); }, BIP0035Version, "MsgMemPool", "mempool", 0},
        {[] { return std::make_unique<MsgSendHeaders>(); }, SendHeadersVersion, "MsgSendHeaders",
         "sendheaders", 0},
        {[] { return std::make_unique<MsgPong>(7); }, BIP0031Version + 1, "MsgPong", "pong", 8},
        {[] { return std::make_unique<MsgFeeFilter>(-5); }, FeeFilterVersion, "MsgFeeFilter",
         "feefilter", 8},
        {[] { return NewMsgReject("tx", RejectDust, "dust"); }, RejectVersion, "MsgReject",
         "reject", 1 + 2 + 1 + 1 + 4 + 32},
    };
    for (const auto& c : cases) {
        auto msg = c.make();
        uint32_t below = c.firstVersion - 1;
        auto enc = Encode(*msg, below);
        ASSERT_FALSE(enc);
        EXPECT_EQ(ErrText(enc.error()),
                  fmt::format("{}.VornEncode: {} message invalid for protocol "
                              "version {}",
                              c.name, c.cmd, below));
        // 64 bytes are more than the longest payload in the table, 41, so running out of input
        // cannot be what makes this decode fail.
        base::Bytes junk(64, 1);
        EXPECT_EQ(ErrText(Decode(*c.make(), junk, below)),
                  fmt::format("{}.VornDecode: {} message invalid for protocol version {}", c.name,
                              c.cmd, below));

        auto ok = Encode(*msg, c.firstVersion);
        ASSERT_TRUE(ok) << c.cmd << ": " << ErrText(ok.error());
        EXPECT_EQ(ok->size(), c.payload) << c.cmd;
        auto back = c.make();
        // Decode returns an error that is true when set, so false means success here; the Result
        // from Encode is the other way round.
        EXPECT_FALSE(Decode(*back, *ok, c.firstVersion)) << c.cmd;
        EXPECT_EQ(*Encode(*back, c.firstVersion), *ok) << c.cmd;
    }
    // feefilter's limit does not depend on the version.
    EXPECT_EQ(MsgFeeFilter().MaxPayloadLength(FeeFilterVersion - 1), 8u);
}

// BIP0031Version itself still has the empty ping. The nonce starts one version later and goes out
// low byte first, so 0x0102030405060708 begins with 08.
TEST(ControlMessages, PingNonceOnlyAboveBIP31) {
    MsgPing ping(0x0102030405060708);
    EXPECT_EQ(Encode(ping, BIP0031Version)->size(), 0u);
    EXPECT_EQ(ping.MaxPayloadLength(BIP0031Version), 0u);
    EXPECT_EQ(base::HexEncode(*Encode(ping, BIP0031Version + 1)), "0807060504030201");
    EXPECT_EQ(ping.MaxPayloadLength(BIP0031Version + 1), 8u);

    MsgPing old;
    EXPECT_FALSE(Decode(old, {}, BIP0031Version));
    EXPECT_EQ(old.Nonce, 0u);
    MsgPing cut;
    // Two of the nonce's eight bytes are present, so the read stops midway and reports
    // ErrUnexpectedEOF.
    EXPECT_EQ(Decode(cut, Hex("0102"), BIP0031Version + 1), base::ErrUnexpectedEOF);
}

// The command comparison is exact: "Tx" differs from "tx" only in case and carries no hash.
TEST(Reject, HashOnlyForBlockAndTx) {
    struct Case {
        const char* cmd;
        bool hash;
    } cases[] = {{"tx", true}, {"block", true}, {"Tx", false}, {"version", false}, {"", false}};
    chainhash::Hash h;
    // One nonzero byte tells a hash that was carried from the all-zero default of a fresh
    // MsgReject.
    h[0] = 0xab;
    for (const auto& c : cases) {
        auto msg = NewMsgReject(c.cmd, RejectInvalid, "bad");
        msg->Hash = h;
        auto payload = *Encode(*msg, RejectVersion);
        // Command length, command, code, reason length and "bad". For "tx" that is 1 + 2 + 1 + 1 +
        // 3 = 8, or 40 with the hash.
        size_t noHash = 1 + std::string_view(c.cmd).size() + 1 + 1 + 3;
        EXPECT_EQ(payload.size(), noHash + (c.hash ? 32 : 0)) << c.cmd;
        MsgReject back;
        ASSERT_FALSE(Decode(back, payload, RejectVersion));
        EXPECT_EQ(back.Cmd, c.cmd);
        EXPECT_EQ(back.Code, RejectInvalid);
        EXPECT_EQ(back.Reason, "bad");
        // The hash was set on every message sent, so a zero hash here shows that encoding left it
        // out for the other commands.
        EXPECT_EQ(back.Hash, c.hash ? h : chainhash::Hash{}) << c.cmd;
    }
}

TEST(Reject, MaxPayloadAndCodeNames) {
    EXPECT_EQ(MsgReject().MaxPayloadLength(RejectVersion - 1), 0u);
    EXPECT_EQ(MsgReject().MaxPayloadLength(RejectVersion), MaxMessagePayload());
    EXPECT_EQ(String(RejectCheckpoint), "REJECT_CHECKPOINT");
    EXPECT_EQ(String(RejectInsufficientFee), "REJECT_INSUFFICIENTFEE");
    EXPECT_EQ(String(static_cast<RejectCode>(2)), "Unknown RejectCode (2)");
    EXPECT_EQ(fmt::format("{}", RejectMalformed), "REJECT_MALFORMED");

    // Unknown codes decode; they are only named differently.
    MsgReject r;
    // Length 03 and "xyz", code 77, length 03 and "abc". With a command other than "block" or
    // "tx", the payload ends after the reason.
    ASSERT_FALSE(Decode(r, Hex("0378797a7703616263"), RejectVersion));
    EXPECT_EQ(r.Cmd, "xyz");
    EXPECT_EQ(static_cast<int>(r.Code), 0x77);
    EXPECT_EQ(r.Reason, "abc");
}

TEST(Reject, HugeStringCountsDoNotReserve) {
    // A few bytes announcing a 200 MB command must fail as a short read, not
    // allocate what the count claims.
    MsgReject r;
    // The prefix fe announces a four-byte count, low byte first: 00c2eb0b is 200,000,000, with
    // just three bytes behind it.
    EXPECT_EQ(Decode(r, Hex("fe00c2eb0b616263"), RejectVersion), base::ErrUnexpectedEOF);
    // Over the largest payload, the string primitive's own limit answers.
    EXPECT_EQ(ErrText(Decode(r, Hex("fe01000010"), RejectVersion)),
              fmt::format("ReadVarString: variable length string is too long [count {}, max {}]",
                          0x10000001, MaxMessagePayload()));
}

// Arbitrary bytes decode without error, and the buffer is exactly as long as the message's payload
// limit.
TEST(XVersion, IgnoresItsPayload) {
    MsgXVersion x;
    base::Bytes big(100000, 0x5a);
    base::BytesReader r(big);
    EXPECT_FALSE(x.VornDecode(r, ProtocolVersion, BaseEncoding));
    EXPECT_EQ(x.MaxPayloadLength(ProtocolVersion), 100000u);
}

}  // namespace
}  // namespace wire
