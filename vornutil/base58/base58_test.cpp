/*
 * Checks the plain conversion in both directions against fixed pairs of hex and text, then the
 * checksummed form by round trips and by changing one character at a time. A failed plain decode
 * shows only as an empty result, so the exact error is checked through CheckDecode.
 */
#include "vornutil/base58/base58.h"

#include <gtest/gtest.h>

namespace base58 {
namespace {

base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

// Leading zero bytes map one to one: 000001 becomes two "1"s and then the digit 1, written "2".
TEST(Base58, EncodeDecodeVectors) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},
        {"000001", "112"},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647",
         "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"516b6fcd0f", "ABnLTmg"},
        {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
        {"572e4794", "3EFU7m"},
        {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
        {"10c8511e", "Rt5zm"},
        {"00000000000000000000", "1111111111"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(Hex(c.hex)), c.text) << c.hex;
        EXPECT_EQ(base::HexEncode(Decode(c.text)), c.hex) << c.text;
    }
}

// Covers the four characters left out of the alphabet, a space, and bytes above 0x7f, which would
// index the table wrongly if taken as signed.
TEST(Base58, DecodeInvalidCharacterGivesEmpty) {
    for (std::string_view s : {"0", "O", "I", "l", "3mJr0", "3mJrO", "3 mJr", "3mJr\xc3\xa9"}) {
        EXPECT_TRUE(Decode(s).empty()) << s;
        auto r = CheckDecode(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ErrInvalidFormat);
        EXPECT_EQ(r.error().Message(), "invalid format: version and/or checksum bytes missing");
    }
}

TEST(Base58, CheckRoundTrip) {
    // Version and payload are 21 zero bytes, hence 21 "1"s before the digits of the checksum.
    EXPECT_EQ(CheckEncode(base::Bytes(20, 0), 0), "1111111111111111111114oLvT2");
    // Size 0 leaves just version and checksum, the shortest content CheckDecode accepts. Version
    // 0x00 adds a leading zero byte, so the "1" prefix is covered too.
    for (size_t n : {0, 1, 20, 32, 100}) {
        base::Bytes payload(n);
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
        for (uint8_t ver : {0x00, 0x05, 0x6f, 0xff}) {
            auto r = CheckDecode(CheckEncode(payload, ver));
            ASSERT_TRUE(r) << n;
            EXPECT_EQ(r->payload, payload);
            EXPECT_EQ(r->version, ver);
        }
    }
}

TEST(Base58, CheckDecodeDetectsEveryOneCharacterChange) {
    const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string good = CheckEncode(Hex("00112233445566778899aabbccddeeff00112233"), 0x05);
    for (size_t i = 0; i < good.size(); ++i) {
        // "1" is digit 0 and "z" the highest digit, 57. A position that already holds the
        // character is skipped, since the text would stay valid.
        for (char c : {'1', 'z', 'M'}) {
            if (good[i] == c) continue;
            std::string bad = good;
            bad[i] = c;
            auto r = CheckDecode(bad);
            ASSERT_FALSE(r) << bad;
            EXPECT_TRUE(r.error() == ErrChecksum || r.error() == ErrInvalidFormat) << bad;
        }
    }
    auto r = CheckDecode("1111");  // four zero bytes: too short
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrInvalidFormat);
    EXPECT_EQ(ErrChecksum.Message(), "checksum error");
}

}  // namespace
}  // namespace base58
