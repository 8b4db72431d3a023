/*
 * Checks the JSON text functions and JSONWriter against exact expected output and full error
 * messages. Tables hold the string, number and indentation cases, while the writer is driven by a
 * scripted sequence of calls. Inputs are chosen around the limits where the output changes, such
 * as 0x20 and 0x80 for bytes and 1e-6 and 1e21 for floats.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace base {
namespace {

std::string quote(std::string_view s) {
    std::string out;
    AppendJSONString(out, s);
    return out;
}

TEST(JSON, StringEscapes) {
    struct {
        // A std::string can hold a NUL. The case that has one passes an explicit length of 4, as
        // the literal alone would end at its first byte.
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                             "\x7f\""},
        {"\b\f", R"("\u0008\u000c")"},
        {"/", R"("/")"},
        // Valid multi-byte sequences pass unchanged.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
        // Each byte that starts no valid sequence becomes U+FFFD.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong slash
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// The wide scans must find a byte to escape at any offset of a long text.
TEST(JSON, StringEscapesAtEveryOffset) {
    // Some entries must pass unchanged: a space and 0x7F are the two ends of the plain range, and
    // C3 A9 is a valid pair that stops the wide scans but needs no escape.
    struct {
        std::string special;
        std::string escaped;
    } specials[] = {{"\"", "\\\""},
                    {"\\", "\\\\"},
                    {"<", "\\u003c"},
                    {">", "\\u003e"},
                    {"&", "\\u0026"},
                    {"\n", "\\n"},
                    {std::string(1, '\x1f'), "\\u001f"},
                    {std::string(1, '\0'), "\\u0000"},
                    {"\x80", "\\ufffd"},
                    {"\xc3\xa9", "\xc3\xa9"},
                    {" ", " "},
                    {"\x7f", "\x7f"}};
    for (const auto& sp : specials) {
        // The input is at least 41 bytes long. With SSE2, offsets 0 to 31 fall in sixteen-byte
        // steps and 32 to 39 in an eight-byte step. The scan resumes right after the special byte,
        // so unaligned loads are covered as well.
        for (size_t pos = 0; pos < 40; pos++) {
            std::string in = std::string(pos, 'a') + sp.special + std::string(40 - pos, 'b');
            std::string want =
                "\"" + std::string(pos, 'a') + sp.escaped + std::string(40 - pos, 'b') + "\"";
            EXPECT_EQ(quote(in), want) << pos;
        }
    }
}

TEST(JSON, Numbers) {
    // 1e-7 and 0.000001, like 1e20 and 1e21, lie on either side of a switch between plain and
    // exponent form. 9007199254740993.0 is 2^53 + 1, which no double holds, so the table already
    // contains the value ending in 992.
    struct {
        double v;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {0.0000012345, "0.0000012345"},
        {9.99e-7, "9.99e-7"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.5e300, "1.5e+300"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {21e8, "2100000000"},
        {0.00012345, "0.00012345"},
        {100, "100"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(AppendJSONFloat(out, c.v)) << c.want;
        EXPECT_EQ(out, c.want);
        // Reads the text back to check the round trip. Since -0.0 == 0, the sign of zero is
        // checked by the text comparison alone.
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v) << out;
    }
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        // Starts non-empty to show that a refused value leaves earlier text alone and adds
        // nothing.
        std::string out = "x";
        EXPECT_FALSE(AppendJSONFloat(out, v));
        EXPECT_EQ(out, "x");
    }

    std::string ints;
    AppendJSONInt(ints, std::numeric_limits<int64_t>::min());
    ints.push_back(' ');
    AppendJSONUint(ints, std::numeric_limits<uint64_t>::max());
    ints.push_back(' ');
    AppendJSONInt(ints, 9007199254740993);
    EXPECT_EQ(ints, "-9223372036854775808 18446744073709551615 9007199254740993");
}

TEST(JSON, Writer) {
    JSONWriter w;
    w.BeginObject();
    w.Key("a");
    w.Int(-1);
    w.Key("list");
    w.BeginArray();
    w.Uint(2);
    // The empty containers check that a close leaves a comma due before the next element and that
    // an open leaves none.
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.Null();
    w.Bool(true);
    w.EndArray();
    w.Key("f");
    w.Float(0.5);
    w.Key("raw");
    w.Raw(R"({"x":[1]})");
    w.Key("s");
    w.String("<>");
    w.EndObject();
    EXPECT_FALSE(w.Err());
    EXPECT_EQ(w.Str(),
              R"({"a":-1,"list":[2,{},[],null,true],"f":0.5,"raw":{"x":[1]},"s":"\u003c\u003e"})");

    // A NaN is an error; the text stays well-formed with null in its place.
    w.Take();
    // The finished object left a comma due; Take has cleared that, so this array starts without
    // one.
    w.BeginArray();
    w.Float(std::nan(""));
    w.Float(std::numeric_limits<double>::infinity());
    w.EndArray();
    ASSERT_TRUE(w.Err());
    // The infinity fails second and does not replace the NaN error, yet it too is written as null.
    EXPECT_EQ(w.Err().Message(), "json: unsupported value: NaN");
    EXPECT_EQ(w.Str(), "[null,null]");
    EXPECT_EQ(JSONUnsupportedValue(-std::numeric_limits<double>::infinity()).Message(),
              "json: unsupported value: -Inf");
}

TEST(JSON, Indent) {
    // " [ ] " gives "[] ": blanks before and inside are dropped, the one after stays. -1.50e+3
    // keeps its spelling because numbers are copied, not converted.
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {R"({"a":1,"b":[1,2]})", "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}"},
        {"{}", "{}"},
        {" [ ] ", "[] "},
        {R"([{},[],{"k":{}}])", "[\n  {},\n  [],\n  {\n    \"k\": {}\n  }\n]"},
        {R"(  { "x" : "a\u003c\"b" , "n" : -1.50e+3 } )",
         "{\n  \"x\": \"a\\u003c\\\"b\",\n  \"n\": -1.50e+3\n} "},
        {"42", "42"},
        {R"("s")", R"("s")"},
        {"[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
    };
    for (const auto& c : cases) {
        auto got = JSONIndent(c.in, "", "  ");
        ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want) << c.in;
    }
    // The prefix follows a line break, so the opening bracket has none. The closing one has the
    // prefix but no indent, as its depth is 0.
    auto pre = JSONIndent("[1]", "> ", "\t");
    ASSERT_TRUE(pre);
    EXPECT_EQ(*pre, "[\n> \t1\n> ]");

    // The message shows which step refused the text: 01 is the number 0 followed by a stray 1, and
    // "1." ends before the required digit. The last case opens one container more than the limit.
    struct {
        std::string in;
        const char* want;
    } bad[] = {
        {"", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"01", "invalid character '1' after top-level value"},
        {"-", "unexpected end of JSON input"},
        {"1.", "unexpected end of JSON input"},
        {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
        {"tru", "unexpected end of JSON input"},
        {"nul1", "invalid character '1' in literal null (expecting 'l')"},
        {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        {"\"abc", "unexpected end of JSON input"},
        {"1 1", "invalid character '1' after top-level value"},
        {std::string(10001, '['), "exceeded max depth"},
    };
    for (const auto& c : bad) {
        auto got = JSONIndent(c.in, "", "");
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(got.error().Message(), c.want) << c.in;
    }
    // Exactly at the limit. With an empty indent the output grows in step with the depth, not with
    // its square.
    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_TRUE(JSONIndent(deep, "", ""));
}

TEST(JSON, ObjectMembers) {
    // The views in m point into the string literal, which lives as long as the program, so they
    // stay usable after the call. The quoted brace and the escaped quote must not end a value or a
    // name early.
    auto m = JSONObjectMembers(R"( {"result" : {"a":[1,"}"]} , "e\"rr":null,"id":1.0 } )");
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].key, R"("result")");
    EXPECT_EQ((*m)[0].value, R"({"a":[1,"}"]})");
    EXPECT_EQ((*m)[1].key, R"("e\"rr")");
    EXPECT_EQ((*m)[1].value, "null");
    EXPECT_EQ((*m)[2].value, "1.0");
    EXPECT_TRUE(JSONObjectMembers("{}")->empty());
    EXPECT_EQ(JSONObjectMembers("[1]").error().Message(), "JSON value is not an object");
    // This message comes from the validating pass, which runs before any member is cut out.
    EXPECT_EQ(JSONObjectMembers(R"({"a":})").error().Message(),
              "invalid character '}' looking for beginning of value");
}

}  // namespace
}  // namespace base
