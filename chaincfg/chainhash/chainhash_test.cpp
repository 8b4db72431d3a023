/*
 * Pins down the two byte orders of a hash, the parsing of its text form, the ordering of hashes
 * and the SHA-256 wrappers. Most expected values are built byte by byte in internal order and
 * compared with text, which runs the other way. The digest checks compare raw output bytes with
 * published SHA-256 results.
 */
#include "chaincfg/chainhash/chainhash.h"

#include <gtest/gtest.h>

#include <string>

namespace chainhash {
namespace {

// Indexes are in internal order, so index 0 is the last pair of hex digits in the text. Bytes not
// listed stay zero, and each index must be below 32.
Hash withBytes(std::initializer_list<std::pair<size_t, uint8_t>> set) {
    Hash h;
    for (auto [i, v] : set) h[i] = v;
    return h;
}

TEST(Hash, StringReversesBytes) {
    EXPECT_EQ(Hash{}.String(), std::string(64, '0'));
    EXPECT_EQ(withBytes({{0, 0x01}}).String(), std::string(62, '0') + "01");
    EXPECT_EQ(withBytes({{31, 0xab}}).String(), "ab" + std::string(62, '0'));
    EXPECT_EQ(fmt::format("{}", withBytes({{0, 0x01}})), std::string(62, '0') + "01");
}

TEST(Hash, DecodeRightAligned) {
    // An odd length gets a leading zero: "abc" becomes 0a bc, which reversed puts 0xbc in byte 0
    // and 0x0a in byte 1. Empty text is accepted and gives the zero hash.
    struct Case {
        std::string in;
        Hash want;
    } cases[] = {
        {"", Hash{}},
        {"1", withBytes({{0, 0x01}})},
        {"abc", withBytes({{0, 0xbc}, {1, 0x0a}})},
        {"AB" + std::string(62, '0'), withBytes({{31, 0xab}})},
    };
    for (const auto& c : cases) {
        auto h = NewHashFromStr(c.in);
        ASSERT_TRUE(h) << c.in;
        EXPECT_EQ(*h, c.want) << c.in;
    }
    const std::string upper = "00000000000000000000000000000000000000000000000000000000DEADBEEF";
    std::string lower = upper;
    for (auto& ch : lower) ch = char(std::tolower(ch));
    EXPECT_EQ(*NewHashFromStr(upper), *NewHashFromStr(lower));
    Hash h = withBytes({{3, 7}});
    EXPECT_EQ(*NewHashFromStr(h.String()), h);
}

TEST(Hash, DecodeFailures) {
    Hash dst = withBytes({{5, 5}});
    const Hash before = dst;
    // One digit over the limit: the length is refused before any digit is parsed.
    EXPECT_EQ(Decode(dst, std::string(65, 'a')), ErrHashStrSize);
    EXPECT_EQ(ErrHashStrSize.Message(), "max hash string length is 64 bytes");
    // The length is even, so nothing is prepended and 'x' is the first bad digit. Decode writes to
    // dst after parsing succeeds, which is why dst still equals before.
    auto err = Decode(dst, "0x12");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "encoding/hex: invalid byte: U+0078 'x'");
    EXPECT_EQ(dst, before);
}

TEST(Hash, SetBytesAndClone) {
    Hash h = withBytes({{0, 9}});
    base::Bytes short_(31, 1);
    auto err = h.SetBytes(short_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid hash length of 31, want 32");
    // The length is checked before the copy, so byte 0 keeps its 9.
    EXPECT_EQ(h[0], 9);
    EXPECT_FALSE(NewHash(short_));
    base::Bytes c = h.CloneBytes();
    c[0] = 0;
    EXPECT_EQ(h[0], 9);
}

TEST(Hash, CompareAsLittleEndianNumbers) {
    Hash a = withBytes({{0, 2}}), b = withBytes({{0, 1}});
    EXPECT_EQ(a.Compare(b), 1);
    EXPECT_EQ(b.Compare(a), -1);
    // Byte 0 alone would order these the other way; comparison starts from byte 31, the most
    // significant.
    Hash c = withBytes({{0, 1}, {31, 2}}), d = withBytes({{0, 2}, {31, 1}});
    EXPECT_EQ(c.Compare(d), 1);  // byte 31 decides
    EXPECT_EQ(c.Compare(c), 0);
    EXPECT_TRUE(IsEqual(nullptr, nullptr));
    EXPECT_FALSE(IsEqual(&a, nullptr));
    EXPECT_EQ(Compare(nullptr, nullptr), 0);
    EXPECT_EQ(Compare(&a, nullptr), 1);
    EXPECT_EQ(Compare(nullptr, &a), -1);
}

// Digests are compared in the order SHA-256 emits them; String() would show the same bytes
// reversed.
TEST(Hash, DoubleSha256) {
    // sha256d("") is well known.
    EXPECT_EQ(base::HexEncode(DoubleHashB({})),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(DoubleHashH(base::AsBytes("abc")).CloneBytes(), DoubleHashB(base::AsBytes("abc")));
    EXPECT_EQ(base::HexEncode(HashB(base::AsBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Padding that spills into a second block, and many blocks in one call.
    EXPECT_EQ(base::HexEncode(
                  HashB(base::AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // One million bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(base::HexEncode(HashB(base::AsBytes(million))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace chainhash
