// The version message and network addresses.
#include "wire/msgversion.h"

#include <gtest/gtest.h>

#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

NetAddress addr10001() {
    return NewNetAddressTimestamp(
        std::chrono::system_clock::time_point(std::chrono::seconds(0x495fab29)), SFNodeNetwork,
        std::array<uint8_t, 4>{10, 0, 0, 1}, 8333);
}

TEST(NetAddress, IPv4EncodingAndTimestampByVersion) {
    NetAddress na = addr10001();
    // 26 bytes in mixed byte order: services little-endian, then the IPv4-mapped address, then the
    // port big-endian, 8333 being 0x208d.
    const std::string body =
        "0100000000000000"
        "00000000000000000000ffff0a000001"
        "208d";
    struct Case {
        uint32_t pver;
        bool ts;
        std::string hex;
    } cases[] = {
        {ProtocolVersion, false, body},
        {NetAddressTimeVersion, true, "29ab5f49" + body},
        {NetAddressTimeVersion - 1, true, body},  // too old for a time stamp
    };
    for (const auto& c : cases) {
        base::BytesWriter w;
        ASSERT_FALSE(writeNetAddress(w, c.pver, na, c.ts));
        EXPECT_EQ(base::HexEncode(w.Data()), c.hex) << c.pver << c.ts;
        // With ts set, the size helper must match what was written on both sides of the version
        // boundary, 30 bytes and 26.
        EXPECT_EQ(w.Size(), c.ts ? maxNetAddressPayload(c.pver) : 26u);

        NetAddress back;
        base::BytesReader r(w.Data());
        ASSERT_FALSE(readNetAddress(r, c.pver, back, c.ts));
        // The 4-byte address comes back in its 16-byte form, so a decoded record does not equal
        // the one it was written from.
        EXPECT_EQ(base::HexEncode(back.IP), "00000000000000000000ffff0a000001");
        EXPECT_EQ(back.Port, 8333);
        EXPECT_EQ(back.Services, SFNodeNetwork);
        // Without a time on the wire the field of the fresh record is untouched and reads as the
        // epoch.
        EXPECT_EQ(back.Timestamp.time_since_epoch().count(),
                  c.hex.size() > body.size() ? 0x495fab29 : 0);
    }
    // An IP of any other length goes out as all zeros.
    na.IP = {1, 2, 3};
    base::BytesWriter w;
    ASSERT_FALSE(writeNetAddress(w, 0, na, false));
    // The IP sits after the 8 bytes of services, at offsets 8 to 23.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(w.Data()).subspan(8, 16)), std::string(32, '0'));
}

TEST(NetAddress, ServicesAndConstructors) {
    NetAddress na = addr10001();
    EXPECT_TRUE(na.HasService(static_cast<ServiceFlag>(0)));
    EXPECT_TRUE(na.HasService(SFNodeNetwork));
    EXPECT_FALSE(na.HasService(SFNodeNetwork | SFNodeBloom));
    na.AddService(SFNodeBloom);
    EXPECT_TRUE(na.HasService(SFNodeNetwork | SFNodeBloom));

    auto sub = NewNetAddressTimestamp(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)), SFNodeCF, {}, 1);
    // 1500 ms rounds down to 1 second.
    EXPECT_EQ(sub.Timestamp.time_since_epoch().count(), 1);
    auto now = NewNetAddressIPPort(std::array<uint8_t, 4>{127, 0, 0, 1}, 18444, SFNodeNetwork);
    // The constructor keeps the 4 bytes as given; the mapping to 16 happens only when writing.
    EXPECT_EQ(now.IP.size(), 4u);
    EXPECT_GT(now.Timestamp.time_since_epoch().count(), 1600000000);
}

// The fixed fields of a version payload, ending after AddrYou (46 bytes).
std::string mandatoryHex() {
    // 4 bytes of version, 8 of services, 8 of time and 26 of address. 7c110100 is little-endian
    // for 0x0001117c = 70012.
    return "7c110100"          // 70012
           "0100000000000000"  // SFNodeNetwork
           "29ab5f4900000000"  // time
           "0100000000000000"
           "00000000000000000000ffff0a000001"
           "208d";
}
// Walks the payload from its shortest accepted form to the full one, then cuts it inside a field.
// A payload may end between tail fields but not within one.
TEST(MsgVersion, OptionalTail) {
    // Only the mandatory part: everything after AddrYou keeps its zero value.
    MsgVersion v;
    ASSERT_FALSE(Decode(v, Hex(mandatoryHex()), ProtocolVersion));
    EXPECT_EQ(v.ProtocolVersion, 70012);
    EXPECT_EQ(v.Services, SFNodeNetwork);
    EXPECT_EQ(v.Timestamp.time_since_epoch().count(), 0x495fab29);
    EXPECT_EQ(v.AddrYou.Port, 8333);
    EXPECT_TRUE(v.AddrMe.IP.empty());
    EXPECT_EQ(v.Nonce, 0u);
    EXPECT_EQ(v.UserAgent, "");
    EXPECT_EQ(v.LastBlock, 0);
    EXPECT_FALSE(v.DisableRelayTx);

    // The full payload with each relay byte.
    auto me = NewNetAddressTimestamp({}, static_cast<ServiceFlag>(0),
                                     std::array<uint8_t, 4>{127, 0, 0, 1}, 8333);
    auto msg = NewMsgVersion(me, addr10001(), 0x123456789abcdef0, 234567);
    // NewMsgVersion fills in the current version and the clock time and leaves the services empty.
    // All three are pinned so the first 46 bytes match mandatoryHex.
    msg->ProtocolVersion = 70012;
    msg->Services = SFNodeNetwork;
    msg->Timestamp = std::chrono::sys_seconds(std::chrono::seconds(0x495fab29));
    auto full = *Encode(*msg, ProtocolVersion);
    EXPECT_EQ(base::HexEncode(base::ByteSpan(full).first(46)), mandatoryHex());
    // The head, AddrMe, nonce, a one-byte length, the 16-byte default agent, last block and relay
    // come to 102 bytes.
    ASSERT_EQ(full.size(), 46u + 26 + 8 + 1 + DefaultUserAgent.size() + 4 + 1);
    EXPECT_EQ(full.back(), 0x01);

    struct Case {
        uint8_t relay;
        bool disable;
    } cases[] = {{0x00, true}, {0x01, false}, {0x7f, false}};
    for (const auto& c : cases) {
        // Relay is the last byte, so the same payload serves each case with only that byte
        // replaced.
        full.back() = c.relay;
        MsgVersion back;
        ASSERT_FALSE(Decode(back, full, ProtocolVersion));
        EXPECT_EQ(back.DisableRelayTx, c.disable) << int(c.relay);
        EXPECT_EQ(back.UserAgent, DefaultUserAgent);
        EXPECT_EQ(back.Nonce, 0x123456789abcdef0u);
        EXPECT_EQ(back.LastBlock, 234567);
        EXPECT_EQ(back.AddrMe.Port, 8333);
    }

    // Below BIP0037Version the relay byte is left out; a missing byte keeps the old value.
    auto old = *Encode(*msg, BIP0037Version - 1);
    EXPECT_EQ(old.size(), full.size() - 1);
    MsgVersion back;
    // Set beforehand, because with the default of false an untouched field could not be told from
    // one decoded as false. The decoder goes by the bytes left and not by pver, so passing the
    // newer version makes no difference.
    back.DisableRelayTx = true;
    ASSERT_FALSE(Decode(back, old, ProtocolVersion));
    EXPECT_TRUE(back.DisableRelayTx);

    // A field that starts but is cut short fails.
    MsgVersion cut;
    // Ends three bytes into the 8-byte nonce.
    EXPECT_EQ(Decode(cut, base::ByteSpan(full).first(46 + 26 + 3), ProtocolVersion),
              base::ErrUnexpectedEOF);
    MsgVersion shortMandatory;
    // Ends inside AddrYou: 20 bytes of fixed fields, 8 of services and 12 of the 16 IP bytes.
    EXPECT_EQ(Decode(shortMandatory, base::ByteSpan(full).first(40), ProtocolVersion),
              base::ErrUnexpectedEOF);
}

TEST(MsgVersion, UserAgent) {
    MsgVersion v;
    ASSERT_FALSE(v.AddUserAgent("/vornd", "0.20.0"));
    EXPECT_EQ(v.UserAgent, "/vornd:0.20.0/");
    ASSERT_FALSE(v.AddUserAgent("/vornd", "0.20.0", {"a", "b"}));
    EXPECT_EQ(v.UserAgent, "/vornd:0.20.0(a; b)/");

    // "n:v/" is 4 bytes; a 253-byte name makes 256, one more 257.
    ASSERT_FALSE(v.AddUserAgent(std::string(252, 'x'), "v"));
    EXPECT_EQ(v.UserAgent.size(), 255u);
    ASSERT_FALSE(v.AddUserAgent(std::string(253, 'x'), "v"));
    EXPECT_EQ(v.UserAgent.size(), MaxUserAgentLen);
    auto err = v.AddUserAgent(std::string(254, 'x'), "v");
    EXPECT_EQ(ErrText(err), "MsgVersion: user agent too long [len 257, max 256]");
    // The refused call leaves the 256-byte agent of the call before it.
    EXPECT_EQ(v.UserAgent.size(), MaxUserAgentLen);

    // Encoding and decoding enforce the same bound.
    v.UserAgent = std::string(257, 'y');
    EXPECT_EQ(ErrText(Encode(v, ProtocolVersion).error()),
              "MsgVersion: user agent too long [len 257, max 256]");
    v.UserAgent = std::string(256, 'y');
    auto ok = *Encode(v, ProtocolVersion);
    MsgVersion back;
    ASSERT_FALSE(Decode(back, ok, ProtocolVersion));
    EXPECT_EQ(back.UserAgent, v.UserAgent);

    // The 68 zero digits are 34 bytes, 26 for AddrMe and 8 for the nonce. fd0101 is the three-byte
    // form of the length 257.
    base::Bytes tooLong = Hex(mandatoryHex() + std::string(26 * 2 + 16, '0') + "fd0101");
    // All 257 announced bytes are supplied, so it is the size check that fails and not a short
    // read.
    tooLong.resize(tooLong.size() + 257, 'z');
    MsgVersion bad;
    EXPECT_EQ(ErrText(Decode(bad, tooLong, ProtocolVersion)),
              "MsgVersion: user agent too long [len 257, max 256]");
    EXPECT_EQ(bad.UserAgent, "");
}

TEST(MsgVersion, NewAndLimits) {
    auto v = NewMsgVersion({}, addr10001(), 9, 100);
    EXPECT_EQ(v->ProtocolVersion, 70016);
    EXPECT_EQ(v->UserAgent, "/vornwire:0.5.0/");
    EXPECT_EQ(v->AddrYou.Port, 8333);
    EXPECT_FALSE(v->DisableRelayTx);
    // 33 + 2 * 26 + 9 + 256 = 350; from the next version on each address counts 30, which gives
    // 358.
    EXPECT_EQ(v->MaxPayloadLength(NetAddressTimeVersion - 1), 350u);
    EXPECT_EQ(v->MaxPayloadLength(NetAddressTimeVersion), 358u);
    EXPECT_EQ(v->Command(), "version");

    // A tiny payload announcing a huge user agent fails as a short read.
    MsgVersion huge;
    // fe00e1f505 announces 0x05f5e100 = 100,000,000 bytes, but only three follow.
    base::Bytes p = Hex(mandatoryHex() + std::string(26 * 2 + 16, '0') + "fe00e1f505616263");
    EXPECT_EQ(Decode(huge, p, ProtocolVersion), base::ErrUnexpectedEOF);

    // Only an in-memory payload can be decoded.
    struct NotBytes : base::Reader {
        base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrEOF); }
    } r;
    MsgVersion x;
    // This reader would answer EOF, so getting the other error shows that the type is tested
    // before anything is read.
    EXPECT_EQ(ErrText(x.VornDecode(r, ProtocolVersion, BaseEncoding)),
              "MsgVersion.VornDecode reader is not a byte buffer");
}

}  // namespace
}  // namespace wire
