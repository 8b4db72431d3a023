/*
 * Checks classification, grouping and text conversion, largely through tables of address texts
 * with their expected results. A helper builds the addresses with the package's own parser, so
 * IPv4 texts reach the predicates in 16-byte form. The 4-byte form and an IP of odd length cannot
 * come from that parser and are set by hand in a test of their own.
 */
#include "addrmgr/network.h"

#include <gtest/gtest.h>

namespace addrmgr {
namespace {

// The text must be a valid IP: for any other, value() throws and the test fails.
wire::NetAddress addr(std::string_view ip, uint16_t port = 8333) {
    wire::NetAddress na;
    na.IP = internal::parseIP(ip).value();
    na.Port = port;
    return na;
}

TEST(Network, Classification) {
    struct {
        const char* ip;
        bool valid, local, routable;
        const char* group;
        const char* key;  // empty: not checked
    } cases[] = {
        {"127.0.0.1", true, true, false, "local", "127.0.0.1:8333"},
        {"0.1.2.3", true, true, false, "local", ""},
        {"::1", true, true, false, "local", "[::1]:8333"},
        {"10.1.2.3", true, false, false, "unroutable", ""},
        {"172.16.0.1", true, false, false, "unroutable", ""},
        {"172.32.0.1", true, false, true, "172.32.0.0", ""},
        {"192.168.1.1", true, false, false, "unroutable", ""},
        {"169.254.1.1", true, false, false, "unroutable", ""},
        {"100.64.0.1", true, false, false, "unroutable", ""},
        {"100.128.0.1", true, false, true, "100.128.0.0", ""},
        {"198.18.0.1", true, false, false, "unroutable", ""},
        {"198.20.0.1", true, false, true, "198.20.0.0", ""},
        {"192.0.2.1", true, false, false, "unroutable", ""},
        {"198.51.100.1", true, false, false, "unroutable", ""},
        {"203.0.113.1", true, false, false, "unroutable", ""},
        {"fe80::1", true, false, false, "unroutable", ""},
        {"fe80:0:0:1::1", true, false, true, "fe80::", ""},  // outside fe80::/64
        {"2001:db8::1", true, false, false, "unroutable", ""},
        {"2001:10::1", true, false, false, "unroutable", ""},
        {"fc00::1", true, false, false, "unroutable", ""},
        {"0.0.0.0", false, true, false, "local", ""},
        {"::", false, false, false, "unroutable", "[::]:8333"},
        {"255.255.255.255", false, false, false, "unroutable", ""},
        {"1.2.3.4", true, false, true, "1.2.0.0", "1.2.3.4:8333"},
        {"::ffff:1.2.3.4", true, false, true, "1.2.0.0", "1.2.3.4:8333"},
        {"::ffff:10.1.2.3", true, false, false, "unroutable", "10.1.2.3:8333"},
        // Teredo: the inverted last four bytes are 192.0.2.45.
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true, false, true, "192.0.0.0", ""},
        {"2002:c000:0204::1", true, false, true, "192.0.0.0", "[2002:c000:204::1]:8333"},
        {"64:ff9b::102:304", true, false, true, "1.2.0.0", ""},
        {"::ffff:0:102:304", true, false, true, "1.2.0.0", ""},
        {"2a01:abcd:1:2::5", true, false, true, "2a01:abcd::", "[2a01:abcd:1:2::5]:8333"},
        {"2a01:0:0:1:0:0:0:5", true, false, true, "2a01::", "[2a01:0:0:1::5]:8333"},
        {"2a01:1:0:0:1:0:0:5", true, false, true, "2a01:1::", "[2a01:1::1:0:0:5]:8333"},
        {"2a01:1:2:3:4:5:0:7", true, false, true, "2a01:1::", "[2a01:1:2:3:4:5:0:7]:8333"},
        {"2001:470:abcd:1234::1", true, false, true, "2001:470:a000::", ""},
        {"fd87:d87e:eb43::1", true, false, true, "tor:0", ""},
        {"fd87:d87e:eb43:ff00::", true, false, true, "tor:15", ""},
        {"fd87:d87e:eb43::", true, false, true, "tor:0", "aaaaaaaaaaaaaaaa.onion:8333"},
    };
    for (const auto& c : cases) {
        auto na = addr(c.ip);
        EXPECT_EQ(IsValid(na), c.valid) << c.ip;
        EXPECT_EQ(IsLocal(na), c.local) << c.ip;
        EXPECT_EQ(IsRoutable(na), c.routable) << c.ip;
        EXPECT_EQ(GroupKey(na), c.group) << c.ip;
        if (*c.key) {
            EXPECT_EQ(NetAddressKey(na), c.key) << c.ip;
        }
    }
}

TEST(Network, Ranges) {
    using Pred = bool (*)(const wire::NetAddress&);
    struct {
        Pred pred;
        const char* in;
        const char* out;
    } cases[] = {
        {IsRFC1918, "172.31.255.255", "172.32.0.0"},
        {IsRFC2544, "198.19.255.255", "198.20.0.0"},
        {IsRFC3849, "2001:db8:ffff::1", "2001:db9::1"},
        {IsRFC3927, "169.254.255.255", "169.255.0.0"},
        {IsRFC3964, "2002:ffff::", "2003::"},
        {IsRFC4193, "fdff::1", "fe00::1"},
        {IsRFC4380, "2001:0:ffff::", "2001:1::"},
        {IsRFC4843, "2001:1f::1", "2001:20::1"},
        {IsRFC4862, "fe80::ffff:ffff:ffff:ffff", "fe80:0:0:1::"},
        {IsRFC5737, "203.0.113.255", "203.0.114.0"},
        {IsRFC6052, "64:ff9b::ffff:ffff", "64:ff9b::1:0:0"},
        {IsRFC6145, "::ffff:0:ffff:ffff", "::ffff:1:0:0"},
        {IsRFC6598, "100.127.255.255", "100.128.0.0"},
        {IsOnionCatTor, "fd87:d87e:eb43:ffff::", "fd87:d87e:eb44::"},
        // Networks of IPv6 form never match an IPv4 form and the reverse.
        {IsRFC6145, "::ffff:0:0:0", "::ffff:1.2.3.4"},
        {IsIPv4, "::ffff:1.2.3.4", "::1.2.3.4"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.pred(addr(c.in))) << c.in;
        EXPECT_FALSE(c.pred(addr(c.out))) << c.out;
    }
}

TEST(Network, RawForms) {
    // The 4-byte form behaves exactly like the mapped one.
    wire::NetAddress four;
    // Assigned directly, because parseIP would widen the text to 16 bytes.
    four.IP = {1, 2, 3, 4};
    four.Port = 8333;
    EXPECT_TRUE(IsIPv4(four));
    EXPECT_TRUE(IsRoutable(four));
    EXPECT_EQ(GroupKey(four), "1.2.0.0");
    EXPECT_EQ(NetAddressKey(four), "1.2.3.4:8333");

    // An IP of another length is in no range and never crashes.
    wire::NetAddress odd;
    // Five bytes match neither length that view accepts, so the view stays marked as not ok and no
    // network contains it.
    odd.IP = {1, 2, 3, 4, 5};
    EXPECT_FALSE(IsValid(odd));
    EXPECT_FALSE(IsLocal(odd));
    EXPECT_FALSE(IsIPv4(odd));
    // The address is neither local nor valid, so GroupKey returns at its second test and never
    // reads bytes for a group.
    EXPECT_EQ(GroupKey(odd), "unroutable");
    // A default-built record is not valid either; IsValid turns away an empty IP as well as an
    // all-zero one.
    EXPECT_FALSE(IsValid(wire::NetAddress{}));
}

TEST(Network, Texts) {
    // Leading zeros, a missing octet, a zone suffix and host names are all refused. So are square
    // brackets, which means that the host part of a NetAddressKey text must lose its brackets
    // before it is parsed.
    struct {
        const char* in;
        bool ok;
    } ips[] = {{"1.2.3.4", true},      {"::ffff:1.2.3.4", true}, {"01.2.3.4", false},
               {"1.2.3", false},       {"fe80::1%eth0", false},  {"", false},
               {"example.com", false}, {"[::1]", false}};
    for (const auto& c : ips) EXPECT_EQ(internal::parseIP(c.in).has_value(), c.ok) << c.in;

    // The two numbers differ only in the last digit, which puts the overflow test exactly on its
    // border: the first is the largest 64-bit value, the second is one more.
    EXPECT_EQ(internal::parseUint64("18446744073709551615").value(), ~uint64_t{0});
    EXPECT_EQ(internal::parseUint64("18446744073709551616").error().Message(),
              "parsing \"18446744073709551616\": value out of range");
    // Only the digits 0 to 9 are accepted, so a sign is a syntax error and not a range error.
    EXPECT_EQ(internal::parseUint64("-1").error().Message(), "parsing \"-1\": invalid syntax");
    EXPECT_FALSE(internal::parseUint64(""));

    // Onion names decode in any case; printing gives lower case.
    auto ip = internal::onionToIP("AAAAAAAAAAAAAAAA.onion").value();
    // Each A stands for five zero bits, so ten zero bytes follow the six-byte prefix.
    EXPECT_EQ(base::HexEncode(ip), "fd87d87eeb4300000000000000000000");
    // A round trip with bits set up to the end: z is 25 and 7 is 31, the highest value, so the
    // last byte is 3f.
    auto ip2 = internal::onionToIP("zzzzzzzzzzzzzzz7.onion").value();
    EXPECT_EQ(internal::ipString(ip2), "zzzzzzzzzzzzzzz7.onion");
    // The digit 1 is not in the alphabet. The index in the message counts from zero, so 15 is the
    // last of the 16 characters.
    EXPECT_EQ(internal::onionToIP("aaaaaaaaaaaaaaa1.onion").error().Message(),
              "illegal base32 data at input byte 15");
    // Padding characters are not in the alphabet either, so a name that carries them is refused.
    EXPECT_FALSE(internal::onionToIP("aaaaaaaaaaaaaa==.onion"));
}

}  // namespace
}  // namespace addrmgr
