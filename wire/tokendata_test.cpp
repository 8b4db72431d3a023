/*
 * Checks token data from four sides: which bit fields are valid, how a script field splits, what
 * bytes a record writes and what NewTokenData accepts. Most of it is table driven, with an empty
 * err meaning success. The writing and constructor tests also parse their output back, so the
 * reader and the writer are held to the same layout.
 */
#include "wire/tokendata.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace wire {
namespace {

// Dereferences the decode result unchecked, so pass only well-formed hex literals.
base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

// Bytes 1 to 32: never all zero, so the record does not count as empty, and all different, so a
// reordered category would show in a comparison.
std::array<uint8_t, 32> Category() {
    std::array<uint8_t, 32> c;
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i + 1);
    return c;
}

std::string CatHex() { return base::HexEncode(Category()); }

// The table covers each rejection: no flags (0x00), a capability without an NFT (0x11), one above
// MINTING (0x23), a commitment without an NFT (0x40, 0x50) and the reserved bit (0x90, 0xb0).
TEST(TokenData, BitfieldValidity) {
    struct Case {
        uint8_t bits;
        bool valid;
    } cases[] = {
        {0x00, false}, {0x10, true},  {0x11, false}, {0x20, true},  {0x21, true},
        {0x22, true},  {0x23, false}, {0x30, true},  {0x40, false}, {0x50, false},
        {0x60, true},  {0x70, true},  {0x72, true},  {0xb0, false}, {0x90, false},
    };
    for (const auto& c : cases) {
        TokenData td;
        td.BitField = c.bits;
        EXPECT_EQ(td.IsValidBitfield(), c.valid) << std::hex << int(c.bits);
    }
    TokenData td;
    td.BitField = 0x22;
    EXPECT_TRUE(td.IsMintingNFT());
    EXPECT_FALSE(td.IsMutableNFT());
    EXPECT_FALSE(td.HasAmount());
}

// Each field is the prefix byte, the category, the bit field, the optional parts and then the
// script. Lengths sit at the limits: 0x28 is 40 commitment bytes and passes, 0x29 is 41 and fails.
// Amounts do the same, with 0x7fffffffffffffff accepted and the next value refused. The truncated
// cases show that a cut inside the commitment reports a different error from a cut at a field
// boundary.
TEST(TokenData, SeparateFromScript) {
    struct Case {
        std::string field;  // hex
        std::string err;    // empty: success
        std::string script;
        uint8_t bits;
        uint64_t amount;
        std::string commitment;
    } cases[] = {
        {"51", "", "51", 0, 0, ""},
        {"", "", "", 0, 0, ""},
        {"ef" + CatHex() + "100151", "", "51", 0x10, 1, ""},
        {"ef" + CatHex() + "20", "", "", 0x20, 0, ""},
        {"ef" + CatHex() + "6002abcd76", "", "76", 0x60, 0, "abcd"},
        {"ef" + CatHex() + "60" + "28" + std::string(80, 'a'), "", "", 0x60, 0,
         std::string(80, 'a')},
        {"ef" + CatHex() + "6000", "invalid commitment length", "", 0, 0, ""},
        {"ef" + CatHex() + "6029" + std::string(82, 'a'), "invalid commitment length", "", 0, 0,
         ""},
        {"ef" + CatHex() + "10ffffffffffffffff7f", "", "", 0x10, 0x7fffffffffffffff, ""},
        {"ef" + CatHex() + "10ff0000000000000080", "invalid token amount", "", 0, 0, ""},
        {"ef" + CatHex() + "1000", "invalid token amount", "", 0, 0, ""},
        {"ef" + CatHex() + "10fd0500",
         "ReadVarInt: non-canonical varint 5 - discriminant fd must encode a value greater than "
         "fd",
         "", 0, 0, ""},
        {"ef" + CatHex() + "00", "invalid bitfield", "", 0, 0, ""},
        {"ef" + CatHex() + "23", "invalid bitfield", "", 0, 0, ""},
        {"ef" + CatHex(), "EOF", "", 0, 0, ""},
        {"ef0102030405060708090a", "EOF", "", 0, 0, ""},
        {"ef" + CatHex() + "6005abcd", "unexpected EOF", "", 0, 0, ""},
        {"ef" + CatHex() + "60", "EOF", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        // A new record per case, because parsing leaves fields without a flag as they were.
        TokenData td;
        auto field = Hex(c.field);
        auto got = td.SeparateTokenDataFromPKScriptIfExists(field, 0);
        if (!c.err.empty()) {
            ASSERT_FALSE(got) << c.field;
            // Messages are compared whole, so rewording one in the parser means changing this
            // table too.
            EXPECT_EQ(got.error().Message(), c.err) << c.field;
            continue;
        }
        ASSERT_TRUE(got) << c.field << ": " << got.error().Message();
        EXPECT_EQ(base::HexEncode(*got), c.script);
        EXPECT_EQ(td.BitField, c.bits);
        EXPECT_EQ(td.Amount, c.amount);
        EXPECT_EQ(base::HexEncode(td.Commitment), c.commitment);
        // Bits of 0 can only mean that no prefix was parsed, since a parsed bit field needs at
        // least one flag.
        if (c.bits == 0) {
            EXPECT_TRUE(td.IsEmpty());  // no prefix: record untouched
        }
    }
}

TEST(TokenData, BufferWritesWhatTheBitsSay) {
    TokenData td;
    td.CategoryID = Category();
    td.BitField = 0x70;
    td.Commitment = Hex("abcd");
    td.Amount = 300;
    auto b = td.TokenDataBuffer();
    // After the category come bits 70, length 02, the commitment abcd and the amount: 300 is
    // 0x012c, written as fd and then 2c 01, low byte first.
    EXPECT_EQ(base::HexEncode(b), "ef" + CatHex() + "7002abcdfd2c01");
    EXPECT_EQ(td.PrefixSize(), b.size());

    TokenData back;
    auto rest = back.SeparateTokenDataFromPKScriptIfExists(b, 0);
    ASSERT_TRUE(rest);
    // The buffer holds a prefix and nothing else, so the locking script left over is empty.
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(back, td);

    // Flags and an amount do not make a record non-empty; only the category counts.
    TokenData zero;
    zero.BitField = 0x10;
    zero.Amount = 5;
    EXPECT_TRUE(zero.IsEmpty());
}

// The expected bits show which flags are implied: a commitment alone gives 0x60, capability 2
// alone gives 0x22, and amount 7 with a commitment and capability 0 gives 0x70. In failing rows
// bits is a filler that is not read.
TEST(TokenData, NewTokenData) {
    struct Case {
        std::optional<uint64_t> amount;
        std::optional<base::Bytes> commitment;
        std::optional<uint8_t> capability;
        std::string err;
        uint8_t bits;
    } cases[] = {
        {1, {}, {}, "", 0x10},
        {{}, {}, 2, "", 0x22},
        {{}, base::Bytes(5, 1), {}, "", 0x60},
        {{}, base::Bytes(40, 1), 1, "", 0x61},
        {7, base::Bytes(3, 1), 0, "", 0x70},
        {{}, base::Bytes(), {}, "invalid token commitment length", 0},
        {{}, {}, {}, "invalid token bitfield", 0},
        {0, {}, {}, "invalid token amount", 0},
        {0x8000000000000000, {}, {}, "invalid token amount", 0},
        {{}, base::Bytes(41, 1), {}, "invalid token commitment length", 0},
        {{}, {}, 3, "invalid token compability", 0},
    };
    for (const auto& c : cases) {
        auto td = NewTokenData(Category(), c.amount, c.commitment, c.capability);
        if (!c.err.empty()) {
            ASSERT_FALSE(td);
            EXPECT_EQ(td.error().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(td) << td.error().Message();
        EXPECT_EQ(td->BitField, c.bits);
        // Whatever the constructor builds parses back to the same record.
        TokenData back;
        auto buf = td->TokenDataBuffer();
        ASSERT_TRUE(back.SeparateTokenDataFromPKScriptIfExists(buf, 0));
        EXPECT_EQ(back, *td);
    }
}

}  // namespace
}  // namespace wire
