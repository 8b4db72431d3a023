/*
 * Tests the address list's limits, its encoded sizes across protocol versions and its state after
 * a failed decode. Payloads are built by hand with addrPayload, which bypasses MsgAddr's encoder
 * and so can produce lists the encoder refuses for old versions. The sample addresses differ only
 * in port, which serves to identify an entry.
 */
#include "wire/msgaddr.h"

#include <gtest/gtest.h>

#include "wire/msgtestutil_test.h"

namespace wire {
namespace {

using namespace testutil;

NetAddress sample(uint16_t port) {
    return NewNetAddressTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1000)),
                                  SFNodeNetwork, std::array<uint8_t, 4>{192, 168, 0, 1}, port);
}

// A count followed by n timestamped addresses at pver.
base::Bytes addrPayload(uint64_t n, uint32_t pver) {
    base::BytesWriter w;
    (void)WriteVarInt(w, pver, n);
    // The port equals the index, so entry 999 can be recognised after decoding.
    for (uint64_t i = 0; i < n; ++i) (void)writeNetAddress(w, pver, sample(uint16_t(i)), true);
    return w.Take();
}

TEST(MsgAddr, CountLimitAtEveryVersion) {
    for (uint32_t pver : {uint32_t{0}, MultipleAddressVersion, ProtocolVersion}) {
        MsgAddr ok;
        ASSERT_FALSE(Decode(ok, addrPayload(1000, pver), pver)) << pver;
        EXPECT_EQ(ok.AddrList.size(), 1000u);
        EXPECT_EQ(ok.AddrList[999].Port, 999);

        // 1001 fails on the count alone, before any address byte.
        MsgAddr over;
        // The prefix fd announces a two-byte little-endian count: e9 03 is 0x03e9, or 1001.
        EXPECT_EQ(ErrText(Decode(over, Hex("fde903"), pver)),
                  "MsgAddr.VornDecode: too many addresses for message [count 1001, max 1000]");
    }
}

TEST(MsgAddr, EncodeByVersion) {
    MsgAddr one;
    ASSERT_FALSE(one.AddAddress(sample(8333)));
    // One count byte plus 26 for an address without a time: 8 for services, 16 for the IP and 2
    // for the port.
    EXPECT_EQ(Encode(one, MultipleAddressVersion - 1)->size(), 1u + 26);
    EXPECT_EQ(Encode(one, NetAddressTimeVersion - 1)->size(), 1u + 26);
    auto withTime = *Encode(one, NetAddressTimeVersion);
    EXPECT_EQ(withTime.size(), 1u + 30);
    // The time comes first in the address, as four little-endian bytes: 1000 is 0x3e8.
    EXPECT_EQ(base::HexEncode(base::ByteSpan(withTime).subspan(1, 4)), "e8030000");

    MsgAddr two;
    ASSERT_FALSE(two.AddAddresses(std::vector<NetAddress>{sample(1), sample(2)}));
    EXPECT_EQ(ErrText(Encode(two, 208).error()),
              "MsgAddr.VornEncode: too many addresses for message of protocol version 208 [count "
              "2, max 1]");
    EXPECT_EQ(base::HexEncode(*Encode(MsgAddr(), ProtocolVersion)), "00");

    MsgAddr many;
    // Assigned directly, since AddAddress would stop at 1000 and the encoder's own check would not
    // be reached.
    many.AddrList.assign(1001, sample(1));
    EXPECT_EQ(ErrText(Encode(many, ProtocolVersion).error()),
              "MsgAddr.VornEncode: too many addresses for message [count 1001, max 1000]");
}

TEST(MsgAddr, ListOperationsAndLimits) {
    MsgAddr m;
    std::vector<NetAddress> addrs(1001, sample(7));
    EXPECT_EQ(ErrText(m.AddAddresses(addrs)),
              "MsgAddr.AddAddress: too many addresses in message [max 1000]");
    // The 1001st address fails, and the 1000 before it stay.
    EXPECT_EQ(m.AddrList.size(), 1000u);
    m.ClearAddresses();
    EXPECT_TRUE(m.AddrList.empty());
    EXPECT_EQ(m.AddrList.capacity(), 0u);
    EXPECT_EQ(NewMsgAddr()->AddrList.capacity(), MaxAddrPerMsg);

    // 9 bytes for the largest count plus 26 for one address. From 209 it is 9 + 1000 * 26, and
    // from 31402, with the time, 9 + 1000 * 30.
    EXPECT_EQ(m.MaxPayloadLength(208), 35u);
    EXPECT_EQ(m.MaxPayloadLength(209), 26009u);
    EXPECT_EQ(m.MaxPayloadLength(31401), 26009u);
    EXPECT_EQ(m.MaxPayloadLength(31402), 30009u);
}

TEST(MsgAddr, ShortPayloadKeepsWhatWasRead) {
    base::Bytes p = addrPayload(3, ProtocolVersion);
    // Keeps the count, one whole address and 10 bytes of the second, so input ends inside a field.
    p.resize(1 + 30 + 10);
    MsgAddr m;
    EXPECT_EQ(Decode(m, p, ProtocolVersion), base::ErrUnexpectedEOF);
    EXPECT_EQ(m.AddrList.size(), 1u);

    // Room for the list never exceeds what the payload could fill.
    base::Bytes few = addrPayload(1, ProtocolVersion);
    few[0] = 0xfd;
    few.insert(few.begin() + 1, {0xe8, 0x03});  // 1000, one present
    MsgAddr bounded;
    // The input ends exactly between two addresses, which gives ErrEOF rather than
    // ErrUnexpectedEOF.
    EXPECT_EQ(Decode(bounded, few, ProtocolVersion), base::ErrEOF);
    EXPECT_EQ(bounded.AddrList.size(), 1u);
    EXPECT_LE(bounded.AddrList.capacity(), 1u);
}

}  // namespace
}  // namespace wire
