/*
 * Tests three neighbouring parts: script numbers, the engine's stack, and error names with flag
 * sets. Numbers are encoded and decoded again, then fed in as non-minimal, too long or out of
 * range. The stack test runs single operations on small stacks and compares their order, error
 * texts and printed form. In these checks an error counts as true, so EXPECT_FALSE on a stack call
 * means it succeeded.
 */
#include "txscript/scriptnum.h"

#include <gtest/gtest.h>

#include "txscript/error.h"
#include "txscript/scriptflags.h"
#include "txscript/stack.h"

namespace txscript {
namespace {

base::Bytes hex(std::string_view s) { return *base::HexDecode(s); }

TEST(ScriptNum, Encoding) {
    struct {
        int64_t v;
        const char* enc;
    } cases[] = {
        {0, ""},
        {1, "01"},
        {-1, "81"},
        {127, "7f"},
        {128, "8000"},
        {-128, "8080"},
        {255, "ff00"},
        {-255, "ff80"},
        {256, "0001"},
        {2147483647, "ffffff7f"},
        {-2147483647, "ffffffff"},
        {2147483648LL, "0000008000"},
        {9223372036854775807LL, "ffffffffffffff7f"},
        {-9223372036854775807LL, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::HexEncode(scriptNum{c.v}.Bytes()), c.enc) << c.v;
        // Decodes with the minimal rule on, so the round trip also proves that Bytes gives the
        // shortest form. The last two cases are the largest magnitudes that eight bytes can hold.
        auto back = makeScriptNum(hex(c.enc), true, 8);
        ASSERT_TRUE(back) << c.enc;
        EXPECT_EQ(back->Int64(), c.v);
    }
}

TEST(ScriptNum, Decoding) {
    // 2147483648 needs a fifth byte for its sign, so it is refused under a limit of 4 and accepted
    // under 8 below.
    auto err = makeScriptNum(hex("0000008000"), false, 4);
    ASSERT_FALSE(err);
    EXPECT_TRUE(IsErrorCode(err.error(), ErrorCode::ErrNumberTooBig));
    EXPECT_EQ(err.error().Message(),
              "numeric value encoded as 0000008000 is 5 bytes which exceeds the max allowed of 4");
    EXPECT_EQ(makeScriptNum(hex("0000008000"), false, 8)->Int64(), 2147483648LL);
    // Zero written as a byte, negative zero, and values with a spare last byte. Without the
    // minimal rule, several of these decode normally further down.
    for (const char* nonMinimal : {"00", "80", "0100", "0080", "7f80"}) {
        auto r = makeScriptNum(hex(nonMinimal), true, 4);
        ASSERT_FALSE(r) << nonMinimal;
        EXPECT_TRUE(IsErrorCode(r.error(), ErrorCode::ErrMinimalData));
    }
    EXPECT_EQ(makeScriptNum(hex("80"), true, 4).error().Message(),
              "numeric value encoded as 80 is not minimally encoded");
    EXPECT_EQ(makeScriptNum(hex("80"), false, 4)->Int64(), 0);
    EXPECT_EQ(makeScriptNum(hex("0080"), false, 4)->Int64(), 0);
    EXPECT_EQ(makeScriptNum(hex("0100"), false, 4)->Int64(), 1);
    EXPECT_EQ(makeScriptNum(hex("ff80"), false, 4)->Int64(), -255);

    EXPECT_EQ(scriptNum{2147483648LL}.Int32(), 2147483647);
    // The lower bound is written as a subtraction because 2147483648 does not fit an int, so it
    // cannot be negated as one.
    EXPECT_EQ(scriptNum{-2147483649LL}.Int32(), -2147483647 - 1);
    EXPECT_EQ(scriptNum{5}.Int32(), 5);
}

TEST(ScriptNum, MinimallyEncodeAndBool) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"80", ""},       {"0000", ""},     {"0080", ""},
                 {"ff0080", "ff80"}, {"01000080", "81"}, {"8000", "8000"}, {"010000", "01"},
                 {"010080", "81"},   {"7f80", "ff"},     {"00000000000000000000", ""}};
    for (const auto& c : cases) EXPECT_EQ(base::HexEncode(minimallyEncode(hex(c.in))), c.out) << c.in;
    for (const char* f : {"", "00", "80", "000080"}) EXPECT_FALSE(asBool(hex(f))) << f;
    // 8000 is true because its 80 is not the last byte; only a final 80 after zeros counts as
    // negative zero.
    for (const char* t : {"01", "8000", "0001", "008000"}) EXPECT_TRUE(asBool(hex(t))) << t;
}

TEST(Stack, Operations) {
    auto make = [](std::initializer_list<uint8_t> items) {
        stack s;
        for (uint8_t i : items) s.PushByteArray(base::Bytes{i});
        return s;
    };
    // Prints from the bottom of the stack to the top and reads the first byte of each item, so it
    // must not meet an empty item.
    auto dump = [](const stack& s) {
        std::string out;
        for (const auto& it : s.items()) out += std::to_string(it[0]);
        return out;
    };
    stack s = make({1, 2, 3});
    // The third item from the top moves to the top: 123 becomes 231.
    EXPECT_FALSE(s.RotN(1));
    EXPECT_EQ(dump(s), "231");
    s = make({1, 2, 3, 4});
    // Swaps the top two pairs and keeps the order inside each.
    EXPECT_FALSE(s.SwapN(2));
    EXPECT_EQ(dump(s), "3412");
    s = make({1, 2});
    // Puts a copy of the top item below the second: 12 becomes 212.
    EXPECT_FALSE(s.Tuck());
    EXPECT_EQ(dump(s), "212");
    s = make({1, 2, 3, 4});
    // Copies the pair under the top pair to the top, leaving the originals in place.
    EXPECT_FALSE(s.OverN(2));
    EXPECT_EQ(dump(s), "123412");

    s = make({1, 2});
    // A count of zero is an error and not an empty operation. The refused calls leave both items
    // there, as the size in the later messages shows.
    auto err = s.DropN(0);
    EXPECT_TRUE(IsErrorCode(err, ErrorCode::ErrInvalidStackOperation));
    EXPECT_EQ(err.Message(), "attempt to drop 0 items from stack");
    EXPECT_EQ(s.DupN(0).Message(), "attempt to dup 0 stack items");
    EXPECT_EQ(s.RotN(0).Message(), "attempt to rotate 0 stack items");
    EXPECT_EQ(s.SwapN(-1).Message(), "attempt to swap -1 stack items");
    EXPECT_EQ(s.OverN(0).Message(), "attempt to perform over on 0 stack items");
    EXPECT_EQ(s.PickN(2).Message(), "index 2 is invalid for stack size 2");
    EXPECT_EQ(s.PeekByteArray(-1).error().Message(), "index -1 is invalid for stack size 2");
    // Rotating by one needs three items, and only two are present.
    EXPECT_TRUE(s.RotN(1));

    stack b;
    b.PushByteArray(base::Bytes{});
    b.PushByteArray(hex("01"));
    b.PushByteArray(hex("00"));
    // The refused item 00 is popped all the same: the next call already sees 01, and the last one
    // sees the empty item, which is a valid false.
    EXPECT_TRUE(IsErrorCode(b.PopBool(true).error(), ErrorCode::ErrMinimalIf));
    EXPECT_EQ(*b.PopBool(true), true);
    EXPECT_EQ(*b.PopBool(true), false);

    stack e;
    setStack(e, {});
    EXPECT_EQ(e.Depth(), 0);
    EXPECT_EQ(e.String(), "");
    e.PushByteArray(base::Bytes{});
    e.PushByteArray(base::AsBytes("0123456789abcdefXY"));
    // Offsets are hexadecimal and start again for each item, so the 18-byte item continues at
    // 00000010.
    EXPECT_EQ(e.String(),
              "00000000  <empty>\n"
              "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
              "00000010  58 59                                             |XY|\n");
}

TEST(ScriptError, NamesAndFlags) {
    EXPECT_EQ(String(ErrorCode::ErrIntegerOverflow), "ErrIntegerOverflow");
    EXPECT_EQ(String(ErrorCode::ErrInternal), "ErrInternal");
    // Numbers outside the named codes, negative ones included, still give readable text.
    EXPECT_EQ(String(static_cast<ErrorCode>(63)), "Unknown ErrorCode (63)");
    EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "Unknown ErrorCode (-1)");
    EXPECT_EQ(scriptError(ErrorCode::ErrVerify, "text only").Message(), "text only");
    EXPECT_FALSE(HasFlag(StandardVerifyFlags, ScriptVerifyMinimalIf));
    EXPECT_FALSE(HasFlag(StandardVerifyFlags, ScriptAllowCashTokens));
    EXPECT_TRUE(HasFlag(StandardVerifyFlags, ScriptVerifyInputSigChecks));
    // 0x21 asks for bits 0 and 5 together; having bit 0 alone is not enough.
    EXPECT_FALSE(HasFlag(ScriptBip16, 0x21));
    EXPECT_EQ(StandardVerifyFlags, 16637439u);
}

}  // namespace
}  // namespace txscript
