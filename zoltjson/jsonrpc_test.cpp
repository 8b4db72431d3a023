/*
 * Pins the exact JSON texts, version handling and error messages of the envelope functions, so a
 * change in member order, number form or wording shows up here. Encoding is compared as whole
 * strings, and decoding is checked member by member. Tables hold the variants, with accepted and
 * refused inputs kept apart where their checks differ. The last test covers the package's own
 * error codes, which the id checks also report.
 */
#include "zoltjson/jsonrpc.h"

#include <gtest/gtest.h>

#include "zoltjson/error.h"

namespace zoltjson {
namespace {

TEST(JSONRPC, MarshalResponse) {
    auto r = MarshalResponse("2.0", Value(1), 42, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"jsonrpc":"2.0","result":42,"error":null,"id":1})");

    RPCError notFound = NewRPCError(ErrRPCBlockNotFound, "Block not found");
    // Passing nullptr as the result takes the branch that writes null without calling Marshal, and
    // the error fills the other member.
    r = MarshalResponse("1.0", Value(), nullptr, &notFound);
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r,
        R"({"jsonrpc":"1.0","result":null,"error":{"code":-5,"message":"Block not found"},"id":null})");
    EXPECT_EQ(notFound.Error(), "-5: Block not found");
    EXPECT_EQ(AsError(notFound).Message(), "-5: Block not found");
    // The pointer leads into the temporary error, which lives until the end of this full
    // expression.
    EXPECT_EQ(AsRPCError(AsError(notFound))->Code, -5);
    // Both members are left out when empty, so a zero code and an empty message give an object
    // without members.
    EXPECT_EQ(*Marshal(RPCError{}), "{}");
    EXPECT_EQ(*Marshal(ErrRPCParse), R"({"code":-32700,"message":"Parse error"})");

    // An encoding failure of the result is passed on.
    r = MarshalResponse("1.0", Value(1), std::nan(""), nullptr);
    // Marshal fails before the envelope is begun, so there is an error and no partial text.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(JSONRPC, NewRequestVersionAndID) {
    struct {
        std::string_view version;
        const char* want;
    } versions[] = {{"1.0", "1.0"}, {"2.0", "2.0"}, {"3.0", "1.0"}, {"", "1.0"}, {"2.0 ", "1.0"}};
    // Near misses such as "3.0", an empty version and "2.0 " all fall back to "1.0". In the
    // expected text, doubled braces are fmt's way of printing a single one.
    for (const auto& c : versions) {
        auto r = NewRequest(c.version, Value(1), "getblockcount", {});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Jsonrpc, c.want) << c.version;
        EXPECT_EQ(EncodeRequest(*r),
                  fmt::format(R"({{"jsonrpc":"{}","method":"getblockcount","params":[],"id":1}})",
                              c.want));
    }
    struct {
        Value id;
        const char* err;  // empty: accepted
    } ids[] = {
        {Value(), ""},
        {Value("abc"), ""},
        {Value(int64_t{-7}), ""},
        {Value(uint64_t{18446744073709551615u}), ""},
        {Value(1.5), ""},
        {Value(true), "the id of type 'bool' is invalid"},
        {Value(boost::json::array{1}), "the id of type '[]any' is invalid"},
        {Value(boost::json::object{}), "the id of type 'map[string]any' is invalid"},
    };
    // Requests and responses share one id check, so each row must give the same outcome and the
    // same message for both.
    for (const auto& c : ids) {
        auto r = NewRequest("1.0", c.id, "m", {});
        auto resp = NewResponse("1.0", c.id, "null", nullptr);
        // An empty expected message marks an accepted id. The loop moves on there, because the
        // checks below read the error.
        if (*c.err == 0) {
            EXPECT_TRUE(r && resp) << c.id;
            continue;
        }
        ASSERT_FALSE(r);
        ASSERT_FALSE(resp);
        EXPECT_EQ(r.error().Message(), c.err);
        EXPECT_EQ(resp.error().Message(), c.err);
        // The concrete error type must survive the wrapping, so that callers can test the code
        // instead of the message.
        ASSERT_TRUE(r.error().As<Error>());
        EXPECT_EQ(r.error().As<Error>()->ErrorCode, ErrInvalidType);
    }
    // An empty parameter list must come out as [], not as the null that stands for an absent one.
    auto noID = NewRequest("1.0", Value(), "ping", {});
    EXPECT_EQ(EncodeRequest(*noID), R"({"jsonrpc":"1.0","method":"ping","params":[],"id":null})");
}

TEST(JSONRPC, DecodeRequest) {
    // The params column separates an empty list, expected when the member is missing, from
    // nullopt, expected when it is null, an object or a string. 9007199254740993 is 2^53 + 1,
    // which a double cannot hold, so it shows that integers bypass floating point.
    // 18446744073709551616 is 2^64, one past the unsigned range, so it becomes a double and is
    // written as 18446744073709552000.
    struct {
        const char* in;
        const char* method;
        std::optional<std::vector<std::string>> params;
        const char* id;
    } cases[] = {
        {R"({"jsonrpc":"1.0","method":"m","params":[1.50,"a",{"b":1,"a":2}],"id":1})", "m",
         std::vector<std::string>{"1.5", R"("a")", R"({"a":2,"b":1})"}, "1"},
        // Integers that fit 64 bits stay exact; other numbers take the writer's form.
        {R"({"method":"m","params":[9007199254740993,18446744073709551615,-9223372036854775808,1.0,1e3,18446744073709551616]})",
         "m",
         std::vector<std::string>{"9007199254740993", "18446744073709551615",
                                  "-9223372036854775808", "1", "1000", "18446744073709552000"},
         "null"},
        {R"({"method":"m","params":[[{"z":"<"},[]],null,true]})", "m",
         std::vector<std::string>{R"([{"z":"\u003c"},[]])", "null", "true"}, "null"},
        {R"({"method":"m"})", "m", std::vector<std::string>{}, "null"},
        {R"({"method":"m","params":null})", "m", std::nullopt, "null"},
        {R"({"method":"m","params":{}})", "m", std::nullopt, "null"},
        {R"({"method":"m","params":"x"})", "m", std::nullopt, "null"},
        {R"({"id":9007199254740993})", "", std::vector<std::string>{}, "9007199254740993"},
        {R"({"id":"x","jsonrpc":"2.0"})", "", std::vector<std::string>{}, R"("x")"},
        {"null", "", std::vector<std::string>{}, "null"},
    };
    for (const auto& c : cases) {
        auto r = DecodeRequest(c.in);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
        EXPECT_EQ(r->Method, c.method);
        EXPECT_EQ(r->Params, c.params) << c.in;
        // Comparing the id as text also shows that a large integer kept its last digit.
        EXPECT_EQ(*Marshal(r->ID), c.id);
    }
    // These rows fail at different stages: "{" in the parser, the others after parsing, while the
    // value is turned into a request. 1e400 parses to infinity and is refused when the parameter
    // is written out again.
    struct {
        const char* in;
        const char* err;
    } bad[] = {
        {R"({"method":5})",
         "json: cannot unmarshal number into request member \"method\" of type string"},
        {R"({"method":"m","jsonrpc":2})",
         "json: cannot unmarshal number into request member \"jsonrpc\" of type string"},
        {"[1]", "json: cannot unmarshal array into a request object"},
        {R"({"method":"m","params":[1e400]})", "json: unsupported value: +Inf"},
        {"{", "incomplete JSON"},
    };
    for (const auto& c : bad) {
        auto r = DecodeRequest(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
    // A NaN cannot come from parsing, but a deep text is refused rather than walked.
    std::string deep = R"({"params":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
    // The 2,000 nested arrays exceed the depth limit of 1,000, so the parser gives up before a
    // recursive walk can start.
    EXPECT_FALSE(DecodeRequest(deep));
}

TEST(JSONRPC, DecodeResponse) {
    auto r = DecodeResponse(R"({"result":{"a" : 1.0},"error":null,"id":1})");
    ASSERT_TRUE(r);
    // The space and the 1.0 must survive, whereas a request parameter 1.0 would come back as 1.
    EXPECT_EQ(r->Result, R"({"a" : 1.0})");
    EXPECT_FALSE(r->Error);
    r = DecodeResponse(R"({"result":null,"error":{"code":-5,"message":"Block not found"},"id":1})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(r->Error->Error(), "-5: Block not found");
    // A response must be an object, and the code inside its error must be a number.
    EXPECT_FALSE(DecodeResponse("[]"));
    EXPECT_FALSE(DecodeResponse(R"({"error":{"code":"x"}})"));
}

TEST(JSONRPC, ErrorCodeText) {
    EXPECT_EQ(String(ErrDuplicateMethod), "ErrDuplicateMethod");
    EXPECT_EQ(String(ErrNumParams), "ErrNumParams");
    // Values without a name, negative ones included, are printed with their number instead of
    // being rejected.
    EXPECT_EQ(String(static_cast<ErrorCode>(12)), "Unknown ErrorCode (12)");
    EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "Unknown ErrorCode (-1)");
    // The message stands alone, without the code prefix that an RPC error's text has.
    EXPECT_EQ(makeError(ErrNumParams, "text").Message(), "text");
}

}  // namespace
}  // namespace zoltjson
