/*
 * Pins the exact stored bytes of the integers, amounts, scripts and outputs, and checks that they
 * decode back to what was encoded. The table cases run both ways against the same expected hex, so
 * an encoder and a decoder that drift together still fail. Sizes are compared too, because the
 * writers fill a buffer the caller has sized beforehand. Inputs with extra bytes behind them, or
 * cut short, show where a decoder stops.
 */
#include "blockchain/compress.h"

#include <gtest/gtest.h>

#include "blockchain/dberrors.h"
#include "blockchain/utxotestutil_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

// Coordinates of one curve point, G. Only the parity of Y survives compression: gY ends in b8 and
// is even, which selects code 4, while negGY ends in 77 and is odd, which selects code 5.
const std::string gX = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string gY = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// The Y of -G: the same X with an odd Y.
const std::string negGY = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
// No point of the curve has X = 5.
const std::string offCurveX = std::string(62, '0') + "05";

// The cases sit on both sides of the steps in length. 808000 decodes as 0, plus one for the
// continuation, times 128 plus 0 = 128; plus one, times 128 plus 0 = 16512. Without the added one,
// 8000 would be a second form of 0 instead of 128.
TEST(VLQ, TableRoundTrips) {
    struct {
        uint64_t value;
        std::string hex;
    } cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "8000"},
        {255, "807f"},
        {256, "8100"},
        {16383, "fe7f"},
        {16384, "ff00"},
        {16511, "ff7f"},
        {16512, "808000"},
        {65535, "82fe7f"},
        {4294967295, "8efefefe7f"},
        {UINT64_MAX, "80fefefefefefefefe7f"},
    };
    for (const auto& c : cases) {
        base::Bytes want = hexBytes(c.hex);
        EXPECT_EQ(serializeSizeVLQ(c.value), int(want.size())) << c.value;
        // Ten bytes hold the longest case, UINT64_MAX; the returned count then trims the buffer.
        base::Bytes got(10);
        got.resize(putVLQ(got.data(), c.value));
        EXPECT_EQ(base::HexEncode(got), c.hex) << c.value;
        // Trailing bytes are not read.
        base::Bytes longer = cat({want, {0x55}});
        auto [value, n] = deserializeVLQ(longer);
        EXPECT_EQ(value, c.value) << c.hex;
        EXPECT_EQ(n, int(want.size())) << c.hex;
    }
    EXPECT_EQ(maxUint32VLQSerializeSize, serializeSizeVLQ(UINT32_MAX));
    // A value cut short stops at the end of the input.
    auto [_, n] = deserializeVLQ(hexBytes("8080"));
    EXPECT_EQ(n, 2);
}

// 546 has no trailing zero, so its last digit 6 is split from 54: 1 + (54 * 9 + 6 - 1) * 10 =
// 4911. 5000000000 reaches the largest exponent, 9, where no digit is split off: 1 + (5 - 1) * 10
// + 9 = 50.
TEST(CompressedAmount, TableRoundTrips) {
    struct {
        uint64_t amount, compressed;
    } cases[] = {
        {0, 0},           {1, 1},           {10, 2},
        {100, 3},         {1000, 4},        {546, 4911},
        {100000000, 9},   {1000000000, 10},  // nine zeros: the e = 9 branch
        {5000000000, 50}, {9000000000, 90}, {2100000000000000, 21000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compressTxOutAmount(c.amount), c.compressed) << c.amount;
        EXPECT_EQ(decompressTxOutAmount(c.compressed), c.amount) << c.amount;
    }
    for (uint64_t k = 1; k <= 9; k++) {
        uint64_t amount = k * 1000000000;
        EXPECT_EQ(compressTxOutAmount(amount), 1 + (k - 1) * 10 + 9) << amount;
    }
}

// Raw cases start with length + 6: the 35-byte script with an off-curve key gives 41, hex 29, and
// the 67-byte hybrid gives 73, hex 49. The special codes keep only a hash or an X, so a script
// that could not be rebuilt byte for byte from that must stay raw.
TEST(CompressedScript, KindsTable) {
    struct {
        std::string name;
        base::Bytes script;
        std::string compressed;
    } cases[] = {
        {"empty", {}, "06"},
        {"pay to key hash", p2pkh(0x11), "00" + base::HexEncode(repeat(0x11, 20))},
        {"pay to script hash", p2sh(0x22), "01" + base::HexEncode(repeat(0x22, 20))},
        {"compressed key 02", hexBytes("2102" + gX + "ac"), "02" + gX},
        {"compressed key 03", hexBytes("2103" + gX + "ac"), "03" + gX},
        {"uncompressed key, even Y", hexBytes("4104" + gX + gY + "ac"), "04" + gX},
        {"uncompressed key, odd Y", hexBytes("4104" + gX + negGY + "ac"), "05" + gX},
        {"key off the curve stays raw", hexBytes("2102" + offCurveX + "ac"),
         "29"
         "2102" +
             offCurveX + "ac"},
        {"hybrid key stays raw", hexBytes("4106" + gX + gY + "ac"),
         "49"
         "4106" +
             gX + gY + "ac"},
        {"token prefix before a special kind stays raw",
         cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(0x11)}),
         "42" + base::HexEncode(cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(0x11)}))},
        {"other script", {0x51}, "0751"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Bytes want = hexBytes(c.compressed);
        ASSERT_EQ(compressedScriptSize(c.script), int(want.size()));
        base::Bytes got(want.size());
        EXPECT_EQ(putCompressedScript(got.data(), c.script), int(want.size()));
        EXPECT_EQ(base::HexEncode(got), c.compressed);
        // The size comes from the leading code, so the two bytes appended here must not change it.
        EXPECT_EQ(decodeCompressedScriptSize(cat({want, {0x00, 0x01}})), int(want.size()));
        EXPECT_EQ(base::HexEncode(decompressScript(want)), base::HexEncode(c.script));
    }
}

TEST(CompressedScript, Expansion) {
    EXPECT_TRUE(decompressScript({}).empty());
    EXPECT_EQ(decodeCompressedScriptSize({}), 0);
    // Code 4 with an X off the curve expands to nothing, without an error.
    EXPECT_TRUE(decompressScript(hexBytes("04" + offCurveX)).empty());
    // Codes 2 and 3 are rebuilt without checking the point.
    EXPECT_EQ(base::HexEncode(decompressScript(hexBytes("02" + offCurveX))),
              "2102" + offCurveX + "ac");
    // A stored length no input could hold saturates rather than wrapping.
    EXPECT_EQ(decodeCompressedScriptSize(hexBytes("80fefefefefefefefe7f")), INT32_MAX);
}

// The amount 5000000000 compresses to 50, the single byte 32, and the script takes 21 bytes, hence
// 22 in total. The ff added before decoding must stay unread.
TEST(CompressedTxOut, RoundTripAndShortInputs) {
    base::Bytes script = p2pkh(0x11);
    base::Bytes buf(compressedTxOutSize(5000000000, script));
    ASSERT_EQ(putCompressedTxOut(buf.data(), 5000000000, script), 22);
    EXPECT_EQ(base::HexEncode(buf), "3200" + base::HexEncode(repeat(0x11, 20)));
    auto out = decodeCompressedTxOut(cat({buf, {0xff}}));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->amount, 5000000000);
    EXPECT_EQ(out->script, script);
    EXPECT_EQ(out->bytesRead, 22);

    // An amount with nothing behind it counts as cut short, whether its last byte ends the integer
    // (32) or still has the continuation bit (b280). The script cases hold 19 of 20 hash bytes,
    // then code 9, which promises 9 - 6 = 3 raw bytes and has none, then a length far beyond the
    // input.
    struct {
        std::string hex, err;
    } cases[] = {
        {"", "unexpected end of data after compressed amount"},
        {"32", "unexpected end of data after compressed amount"},
        {"b280", "unexpected end of data after compressed amount"},
        {"3200" + std::string(38, '1'), "unexpected end of data after script size"},
        {"3209", "unexpected end of data after script size"},
        {"3280fefefefefefefefe7f", "unexpected end of data after script size"},
    };
    for (const auto& c : cases) {
        auto r = decodeCompressedTxOut(hexBytes(c.hex));
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error().Message(), c.err) << c.hex;
        EXPECT_TRUE(isDeserializeErr(r.error())) << c.hex;
    }
}

}  // namespace
}  // namespace blockchain
