/*
 * Checks the builder by comparing finished scripts, written as hex, with the exact bytes expected.
 * The first two tests cover how data and integers are pushed, alone and in one chain of calls. The
 * last one drives builders up to the element and script limits and one step past them, then looks
 * at both the error text and the script left behind. The small helpers only build inputs or turn a
 * finished builder into hex.
 */
#include "txscript/scriptbuilder.h"

#include <gtest/gtest.h>

#include "txscript/opcode.h"

namespace txscript {
namespace {

base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

std::string Rep(const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A builder error is reported by a non-fatal check, so the hex of the script so far is still
// returned and compared by the caller.
std::string Built(ScriptBuilder& b) {
    auto [script, err] = b.Script();
    EXPECT_FALSE(err) << err.Message();
    return base::HexEncode(script);
}

TEST(ScriptBuilder, AddDataCanonicalPushes) {
    struct Case {
        base::Bytes data;
        std::string want;
    } cases[] = {
        {{}, "00"},       {{0x00}, "00"},
        {{0x0a}, "5a"},   {{0x10}, "60"},
        {{0x81}, "4f"},   {{0x11}, "0111"},
        {{0x80}, "0180"}, {base::Bytes(75, 0xab), "4b" + Rep("ab", 75)},
    };
    // The one-byte 80 is pushed as plain data (0180), though as a number it would be negative
    // zero. The 75-byte case is the longest push whose opcode is the length itself, 4b.
    for (auto& c : cases) {
        ScriptBuilder b;
        b.AddData(c.data);
        EXPECT_EQ(Built(b), c.want) << base::HexEncode(c.data);
    }
    ScriptBuilder b76;
    auto [s76, e76] = b76.AddData(base::Bytes(76, 1)).Script();
    ASSERT_FALSE(e76);
    // At 76 bytes the length needs a byte of its own: opcode 4c, then 4c for 76, so 2 + 76 = 78
    // bytes in all.
    EXPECT_EQ(base::Bytes(s76.begin(), s76.begin() + 2), Hex("4c4c"));
    EXPECT_EQ(s76.size(), 78u);
    ScriptBuilder b256;
    auto [s256, e256] = b256.AddData(base::Bytes(256, 1)).Script();
    // At 256 the length takes two little-endian bytes, 00 01, after opcode 4d: 3 + 256 = 259.
    EXPECT_EQ(base::Bytes(s256.begin(), s256.begin() + 3), Hex("4d0001"));
    EXPECT_EQ(s256.size(), 259u);
}

TEST(ScriptBuilder, AddInt64) {
    struct Case {
        int64_t n;
        const char* want;
    } cases[] = {
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {-17, "0191"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {32767, "02ff7f"},
        {32768, "03008000"},
        {INT64_MAX, "08ffffffffffffff7f"},
    };
    for (const auto& c : cases) {
        ScriptBuilder b;
        b.AddInt64(c.n);
        EXPECT_EQ(Built(b), c.want) << c.n;
    }
    ScriptBuilder chain;
    chain.AddInt64(700000).AddInt64(5).AddData(base::ToBytes("/vornd/")).AddOp(OP_TRUE);
    // 700000 is 0x0aae60, pushed as 03 60 ae 0a; 5 becomes the opcode 55, the seven text bytes
    // follow their length 07, and OP_TRUE ends the script as 51.
    EXPECT_EQ(Built(chain), "0360ae0a55072f766f726e642f51");
}

TEST(ScriptBuilder, LimitsAndStickyError) {
    // Element too big: nothing appended, and later calls do nothing.
    ScriptBuilder big;
    big.AddOp(OP_DUP).AddData(base::Bytes(521, 0)).AddOp(OP_DUP).AddInt64(5);
    auto [s, err] = big.Script();
    ASSERT_TRUE(err);
    EXPECT_NE(err.As<ErrScriptNotCanonical>(), nullptr);
    EXPECT_EQ(err.Message(),
              "adding a data element of 521 bytes would exceed the maximum allowed script "
              "element size of 520");
    EXPECT_EQ(s, base::Bytes{OP_DUP});
    ScriptBuilder ok520;
    EXPECT_FALSE(ok520.AddData(base::Bytes(520, 0)).Err());

    auto fill = [](ScriptBuilder& b, size_t n) {
        for (size_t i = 0; i < n; ++i) b.AddOp(OP_NOP);
    };
    ScriptBuilder ops;
    // The limit is inclusive: the opcode after these 9999 brings the script to exactly 10000 bytes
    // and is accepted, and only the next one fails.
    fill(ops, 9999);
    ops.AddOp(OP_NOP);
    EXPECT_FALSE(ops.Err());
    ops.AddOp(OP_NOP);
    EXPECT_EQ(ops.Err().Message(),
              "adding an opcode would exceed the maximum allowed canonical script length of 10000");
    EXPECT_EQ(ops.Script().first.size(), 10000u);

    ScriptBuilder data;
    fill(data, 9998);
    // The two bytes need a length opcode as well, so the push counts as 3 and 9998 + 3 passes the
    // limit. Nothing is written, not even the part that would fit.
    data.AddData(Hex("abcd"));
    EXPECT_EQ(data.Err().Message(),
              "adding 3 bytes of data would exceed the maximum allowed canonical script length of "
              "10000");
    EXPECT_EQ(data.Script().first.size(), 9998u);

    ScriptBuilder ints;
    fill(ints, 10000);
    ints.AddInt64(1);
    EXPECT_EQ(ints.Err().Message(),
              "adding an integer would exceed the maximum allow canonical script length of 10000");
}

}  // namespace
}  // namespace txscript
