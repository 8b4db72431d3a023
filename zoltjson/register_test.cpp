/*
 * Exercises registration, the text of usage flags, conversion between commands and requests, and
 * the building of commands from plain words, mostly as tables of input and expected result. The
 * records at the top break one registration rule each, apart from RegTestGoodCmd, which
 * RegistrationErrors registers for real. UnmarshalCmd and NewCmd share the Conv row: a method, its
 * parameters, and either an error text or a check on the typed record. Messages are compared
 * whole, so a change of wording in the converters has to be made here too.
 */
#include "zoltjson/register.h"

#include <gtest/gtest.h>

#include <functional>

#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrwscmds.h"
#include "zoltjson/error.h"
#include "zoltjson/walletsvrcmds.h"

namespace zoltjson {

// Records that break the registration rules.
struct RegTestOrderCmd {
    std::optional<int32_t> A;
    // Required, yet placed after an optional field. The error names B, the field that breaks the
    // order, and not A.
    int32_t B = 0;
};
ZOLT_RECORD(RegTestOrderCmd, ZF(A), ZF(B));
struct RegTestReqDefaultCmd {
    int32_t A = 0;
};
// A default on a required field could not take effect, since a request without that parameter
// already fails the count check.
ZOLT_RECORD(RegTestReqDefaultCmd, ZF(A).def("1"));
struct RegTestBadDefaultCmd {
    std::optional<int32_t> A;
};
// Defaults are JSON text, and abc is not JSON, so the trial decode at registration fails.
ZOLT_RECORD(RegTestBadDefaultCmd, ZF(A).def("abc"));
struct RegTestStringDefaultCmd {
    std::optional<int32_t> A;
};
// Valid JSON this time, but a string where the field wants a number. The inner quotes belong to
// the default and show up in the message.
ZOLT_RECORD(RegTestStringDefaultCmd, ZF(A).def("\"1\""));
struct RegTestAnyCmd {
    // A Value field has the kind Any, which registration refuses as a parameter.
    Value A;
};
ZOLT_RECORD(RegTestAnyCmd, ZF(A));
struct RegTestRefRefCmd {
    // One level of optional means the parameter may be left out; a second level is refused.
    std::optional<std::optional<int32_t>> A;
};
ZOLT_RECORD(RegTestRefRefCmd, ZF(A));
struct RegTestGoodCmd {
    std::string S;
    std::optional<int32_t> A;
    std::optional<int32_t> B;
};
// One required field and two optional ones, with a default on the last alone. This passes every
// check and also allows a record with a gap at A.
ZOLT_RECORD(RegTestGoodCmd, ZF(S), ZF(A), ZF(B).def("7"));

namespace {

// Gives expectError the Error it takes. A success becomes an empty Error, which then fails the
// first assertion there.
template <class T>
base::Error errOf(const base::Result<T>& r) {
    return r ? base::Error() : r.error();
}

// A failed ASSERT leaves this function but not the calling test, so a table loop goes on to its
// next case. The check of As<Error>() has to precede the dereference, because an error of another
// type has no Error to point to.
void expectError(const base::Error& err, ErrorCode code, std::string_view text) {
    ASSERT_TRUE(err) << text;
    ASSERT_TRUE(err.As<Error>()) << err.Message();
    EXPECT_EQ(err.As<Error>()->ErrorCode, code) << err.Message();
    EXPECT_EQ(err.Message(), text);
}

TEST(Register, RegistrationErrors) {
    struct {
        // Held as a function so that the registration runs in the loop and not while the table is
        // built. The rows follow the order of checks in registerCmd for name, flags and type:
        // int32 alone fails as not being a Ref, while an optional int32 passes that step and fails
        // as not being a record, hence the star in its message.
        std::function<base::Error()> reg;
        ErrorCode code;
        const char* text;
    } cases[] = {
        {[] { return RegisterCmd<GetBlockCmd>("getblock", UsageFlag{}); }, ErrDuplicateMethod,
         "method \"getblock\" is already registered"},
        {[] { return RegisterCmd<RegTestGoodCmd>("regtestflags", static_cast<UsageFlag>(8)); },
         ErrInvalidUsageFlags, "invalid usage flags specified for method regtestflags: 0x8"},
        {[] { return RegisterCmd("regtestint", typeOf<int32_t>(), UsageFlag{}); }, ErrInvalidType,
         "type must be *struct not 'int32 (int32)'"},
        {[] { return RegisterCmd("regtestptr", typeOf<std::optional<int32_t>>(), UsageFlag{}); },
         ErrInvalidType, "type must be *struct not '*int32 (*int32)'"},
        {[] { return RegisterCmd<RegTestOrderCmd>("regtestorder", UsageFlag{}); },
         ErrNonOptionalField,
         "all fields after the first optional field must also be optional (field name \"B\")"},
        {[] { return RegisterCmd<RegTestReqDefaultCmd>("regtestreqdef", UsageFlag{}); },
         ErrNonOptionalDefault,
         "required fields must not have a default specified (field name \"A\")"},
        {[] { return RegisterCmd<RegTestBadDefaultCmd>("regtestbaddef", UsageFlag{}); },
         ErrMismatchedDefault, "default value of \"abc\" is the wrong type (field name \"A\")"},
        {[] { return RegisterCmd<RegTestStringDefaultCmd>("regteststrdef", UsageFlag{}); },
         ErrMismatchedDefault, "default value of \"\"1\"\" is the wrong type (field name \"A\")"},
        {[] { return RegisterCmd<RegTestAnyCmd>("regtestany", UsageFlag{}); },
         ErrUnsupportedFieldType, "unsupported field type 'any (interface)' (field name \"A\")"},
        {[] { return RegisterCmd<RegTestRefRefCmd>("regtestrefref", UsageFlag{}); },
         ErrUnsupportedFieldType, "unsupported field type '**int32 (**int32)' (field name \"A\")"},
    };
    for (const auto& c : cases) expectError(c.reg(), c.code, c.text);
    // Nothing was stored by the failures.
    EXPECT_FALSE(MethodUsageFlags("regtestorder"));
    EXPECT_FALSE(RegisterCmd<RegTestOrderCmd>("regtestorder", UsageFlag{}).Message().empty());

    // ASSERT_FALSE because an Error is true when it holds a failure. The entry stays in the
    // process-wide registry, which lets the lines below find the method by name and by record
    // type.
    ASSERT_FALSE(RegisterCmd<RegTestGoodCmd>("regtestgood", UFWalletOnly | UFWebsocketOnly));
    EXPECT_EQ(*MethodUsageFlags("regtestgood"), UFWalletOnly | UFWebsocketOnly);
    // The first absent optional field ends the parameters, even with a later one set.
    RegTestGoodCmd cmd{"s", std::nullopt, 5};
    // Passing a pointer picks the overload that wraps the address without owning it, so cmd must
    // outlive the call. Parameters carry no names: if 5 were sent after "s", the receiver would
    // take it for A.
    EXPECT_EQ(*MarshalCmd("1.0", Value(1), &cmd),
              R"({"jsonrpc":"1.0","method":"regtestgood","params":["s"],"id":1})");
}

TEST(Register, UsageFlags) {
    // 12 is 4 + 8, a named bit and an unnamed one, so the two forms are joined. 0x1f0 has none of
    // the bits 1, 2 and 4 and comes out as a single hex number.
    struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "0x0"},
        {1, "UFWalletOnly"},
        {3, "UFWalletOnly|UFWebsocketOnly"},
        {6, "UFWebsocketOnly|UFNotification"},
        {7, "UFWalletOnly|UFWebsocketOnly|UFNotification"},
        {8, "0x8"},
        {12, "UFNotification|0x8"},
        {0x1f0, "0x1f0"},
    };
    for (const auto& c : cases) EXPECT_EQ(String(static_cast<UsageFlag>(c.flags)), c.text);

    // Flags add up: 3 is wallet and websocket, 6 is websocket and notification, 7 is all of them.
    struct {
        const char* method;
        uint32_t flags;
    } methods[] = {{"getblock", 0},       {"createnewaccount", 1}, {"notifyblocks", 2},
                   {"walletislocked", 3}, {"blockconnected", 6},   {"walletlockstate", 7}};
    // Reaching the registry loads the built-in methods if that has not happened yet, so this test
    // needs no set-up and can run alone.
    for (const auto& m : methods) EXPECT_EQ(*MethodUsageFlags(m.method), m.flags) << m.method;
    expectError(errOf(MethodUsageFlags("nosuch")), ErrUnregisteredMethod,
                "\"nosuch\" is not registered");
    auto all = RegisteredCmdMethods();
    // Iterators into one vector compare by position. The names first differ at the fourth letter,
    // and m sorts before n.
    EXPECT_LT(std::find(all.begin(), all.end(), "addmultisigaddress"),
              std::find(all.begin(), all.end(), "addnode"));
}

TEST(Register, MarshalCmd) {
    // The want strings also fix key order and spacing, because the comparison is on text. Amount
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold, so it comes
    // out right only if it does not pass through one. The amounts are given as b, a and written as
    // a, b.
    struct {
        Cmd cmd;
        Value id;
        const char* want;
    } cases[] = {
        {Cmd::Of(GetBlockCmd{"h", std::nullopt}), Value(1),
         R"({"jsonrpc":"1.0","method":"getblock","params":["h"],"id":1})"},
        {Cmd::Of(GetBlockCmd{"h", VerbosityLevel{2}}), Value("x"),
         R"({"jsonrpc":"1.0","method":"getblock","params":["h",2],"id":"x"})"},
        {Cmd::Of(GetBlockCountCmd{}), Value(1),
         R"({"jsonrpc":"1.0","method":"getblockcount","params":[],"id":1})"},
        {Cmd::Of(NewBlockConnectedNtfn("00ab", 100, 1700000000)), Value(),
         R"({"jsonrpc":"1.0","method":"blockconnected","params":["00ab",100,1700000000],"id":null})"},
        {Cmd::Of(NewRecvTxNtfn("beef", std::nullopt)), Value(),
         R"({"jsonrpc":"1.0","method":"recvtx","params":["beef"],"id":null})"},
        {Cmd::Of(NewRecvTxNtfn("beef", BlockDetails{5, "h", 2, 9})), Value(),
         R"({"jsonrpc":"1.0","method":"recvtx","params":["beef",{"height":5,"hash":"h","index":2,"time":9}],"id":null})"},
        {Cmd::Of(CreateRawTransactionCmd{
             {{"t", 1}},
             {{"b", 1.5}, {"a", 0.1}},
             std::vector<TransactionOutputCashToken>{{"a", "c", 9007199254740993, "", ""}},
             std::nullopt}),
         Value(1),
         R"({"jsonrpc":"1.0","method":"createrawtransaction","params":[[{"txid":"t","vout":1}],{"a":0.1,"b":1.5},[{"Address":"a","Category":"c","Amount":9007199254740993,"Capability":"","Commitment":""}]],"id":1})"},
        {Cmd::Of(NodeCmd{NodeSubCmd("connect"), "h:1", "temp"}), Value(1),
         R"({"jsonrpc":"1.0","method":"node","params":["connect","h:1","temp"],"id":1})"},
    };
    for (const auto& c : cases) {
        auto got = MarshalCmd("1.0", c.id, c.cmd);
        // Stops at a failed row before *got is read, and prints the wanted text to show which row
        // it was.
        ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want);
    }
    // A typed null pointer. The overload still gives Cmd its type, and getblock is registered, so
    // the lookup succeeds and the missing data is what fails.
    const GetBlockCmd* none = nullptr;
    expectError(errOf(MarshalCmd("1.0", Value(1), none)), ErrInvalidType,
                "the specified command is nil");
    // TransactionInput has a type description but no method of its own, so the search by type
    // finds nothing and the message gives the type's name.
    expectError(errOf(MarshalCmd("1.0", Value(1), Cmd::Of(TransactionInput{}))),
                ErrUnregisteredMethod, "\"TransactionInput\" is not registered");
    // PingCmd itself is fine here. JSON-RPC ids are strings, numbers or null, so the failure comes
    // from building the request and MarshalCmd passes it on.
    expectError(errOf(MarshalCmd("1.0", Value(true), Cmd::Of(PingCmd{}))), ErrInvalidType,
                "the id of type 'bool' is invalid");
    // NaN has no JSON form. The writer's own error comes back with its text unchanged.
    auto nan = MarshalCmd("1.0", Value(1), Cmd::Of(SetTxFeeCmd{std::nan("")}));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// A decoded request's command, or the conversion's error text.
struct Conv {
    const char* method;
    // For UnmarshalCmd each entry is raw JSON, so a string brings its own quotes; for NewCmd it is
    // a plain word.
    std::vector<std::string> params;
    const char* err;  // empty: converts
    // Called for rows with an empty err, so those must supply one: calling an empty std::function
    // throws. Rows that expect an error leave it null.
    std::function<void(const Cmd&)> check = nullptr;
};

// Turns a check on a T into a check on a Cmd. The As<T>() test comes first, so f runs only when
// the command really holds a T. T cannot be deduced from a lambda, which is why each row names it.
template <class T>
std::function<void(const Cmd&)> is(std::function<void(const T&)> f) {
    return [f](const Cmd& c) {
        auto* t = c.As<T>();
        ASSERT_TRUE(t);
        f(*t);
    };
}

TEST(Register, UnmarshalCmd) {
    using V = VerbosityLevel;
    Conv cases[] = {
        {"getblock", {R"("h")"}, "", is<GetBlockCmd>([](auto& c) {
             EXPECT_EQ(c.Hash, "h");
             // One parameter was sent, so the second field is filled from its default, 1.
             EXPECT_EQ(c.Verbosity, V{1});
         })},
        {"getblock", {R"("h")", "null"}, "", is<GetBlockCmd>([](auto& c) {
             // The explicit null counts as a sent parameter: the default is skipped and the field
             // stays absent.
             EXPECT_FALSE(c.Verbosity);
         })},
        {"getblock", {R"("h")", "true"}, "", is<GetBlockCmd>([](auto& c) {
             // A boolean is accepted in place of a level: true reads as 1 and, in the next row,
             // false as 0.
             EXPECT_EQ(c.Verbosity, V{1});
         })},
        {"getblock", {R"("h")", "false"}, "", is<GetBlockCmd>([](auto& c) {
             EXPECT_EQ(c.Verbosity, V{0});
         })},
        {"getblock", {R"("h")", "2"}, "", is<GetBlockCmd>([](auto& c) {
             // A plain 2 is accepted. The rows after it refuse 3, which is out of range, and also
             // 1.0 and a quoted "1", which are other spellings of a valid level.
             EXPECT_EQ(c.Verbosity, V{2});
         })},
        {"getblock",
         {R"("h")", "3"},
         "parameter #2 'verbosity' failed to unmarshal: invalid VerbosityLevel value"},
        {"getblock",
         {R"("h")", "1.0"},
         "parameter #2 'verbosity' failed to unmarshal: invalid VerbosityLevel value"},
        {"getblock",
         {R"("h")", R"("1")"},
         "parameter #2 'verbosity' failed to unmarshal: invalid VerbosityLevel value"},
        {"getblock",
         {R"("h")", "0", "1"},
         "wrong number of params (expected between 1 and 2, received 3)"},
        {"getblock", {}, "wrong number of params (expected between 1 and 2, received 0)"},
        {"getblock", {"null"}, "", is<GetBlockCmd>([](auto& c) { EXPECT_EQ(c.Hash, ""); })},
        {"getblockcount", {"1"}, "wrong number of params (expected 0, received 1)"},
        {"getblockhash", {R"("x")"}, "parameter #1 'index' must be type int64 (got string)"},
        {"getblockhash", {"1.5"}, "parameter #1 'index' must be type int64 (got number 1.5)"},
        {"getblockhash",
         {"18446744073709551615"},
         "parameter #1 'index' must be type int64 (got number 18446744073709551615)"},
        {"getblockhash", {"-9223372036854775808"}, "", is<GetBlockHashCmd>([](auto& c) {
             // The lowest int64 passes. In the rows before it, 1.5 and 18446744073709551615, which
             // is 2^64 - 1, are refused as type mismatches, with the number quoted as it was sent.
             // The generate rows that follow do the same for uint32 with -1 and 2^32.
             EXPECT_EQ(c.Index, INT64_MIN);
         })},
        {"generate", {"-1"}, "parameter #1 'numblocks' must be type uint32 (got number -1)"},
        {"generate",
         {"4294967296"},
         "parameter #1 'numblocks' must be type uint32 (got number 4294967296)"},
        {"getblockheader",
         {R"("h")", "[]"},
         "parameter #2 'verbose' must be type bool (got array)"},
        {"getblockheader",
         {R"("h")", "{"},
         "parameter #2 'verbose' failed to unmarshal: incomplete JSON"},
        {"getrawtransaction",
         {R"("t")", "2"},
         "parameter #2 'verbose' failed to unmarshal: invalid VerboseLevel value"},
        {"getrawtransaction", {R"("t")", "false"}, "", is<GetRawTransactionCmd>([](auto& c) {
             // VerboseLevel takes false as 0. The row before refuses 2, which a VerbosityLevel
             // accepts, so the two types have different ranges.
             EXPECT_EQ(c.Verbose, VerboseLevel{0});
         })},
        {"getrawtransaction", {R"("t")"}, "", is<GetRawTransactionCmd>([](auto& c) {
             EXPECT_EQ(c.Verbose, VerboseLevel{0});
         })},
        {"searchrawtransactions", {R"("addr")"}, "", is<SearchRawTransactionsCmd>([](auto& c) {
             // Here the default is 1, while getrawtransaction gets 0 for the same type: a default
             // belongs to the command's field and not to the type.
             EXPECT_EQ(c.Verbose, VerboseLevel{1});
             EXPECT_EQ(c.Skip, 0);
             EXPECT_EQ(c.Count, 100);
             EXPECT_EQ(c.VinExtra, 0);
             EXPECT_EQ(c.Reverse, false);
             // This field has no default, so it stays absent while the others are filled.
             EXPECT_FALSE(c.FilterAddrs);
         })},
        {"verifychain", {}, "", is<VerifyChainCmd>([](auto& c) {
             // With both fields optional an empty list is enough, and both values come from
             // defaults.
             EXPECT_EQ(c.CheckLevel, 3);
             EXPECT_EQ(c.CheckDepth, 288);
         })},
        {"getnetworkhashps", {}, "", is<GetNetworkHashPSCmd>([](auto& c) {
             EXPECT_EQ(c.Blocks, 120);
             EXPECT_EQ(c.Height, -1);
         })},
        {"setgenerate", {"true"}, "", is<SetGenerateCmd>([](auto& c) {
             EXPECT_TRUE(c.Generate);
             EXPECT_EQ(c.GenProcLimit, -1);
         })},
        {"getblocktemplate",
         {R"({"sigoplimit":20000,"sizelimit":true})"},
         "",
         is<GetBlockTemplateCmd>([](auto& c) {
             ASSERT_TRUE(c.Request);
             // The limits are Value fields that take a boolean or a 64-bit integer, so the stored
             // kind is checked as well as the number.
             EXPECT_TRUE(c.Request->SigOpLimit.is_int64());
             EXPECT_EQ(c.Request->SigOpLimit.as_int64(), 20000);
             EXPECT_EQ(c.Request->SizeLimit, Value(true));
         })},
        {"getblocktemplate",
         {R"({"sizelimit":1.5})"},
         "parameter #1 'request' failed to unmarshal: the sizelimit field must be unspecified, a "
         "boolean, or a "
         "64-bit integer"},
        {"getblocktemplate",
         {R"({"sigoplimit":"x","sizelimit":1.5})"},
         "parameter #1 'request' failed to unmarshal: the sigoplimit field must be unspecified, a "
         "boolean, or a "
         "64-bit integer"},
        {"getblocktemplate",
         {R"({"sigoplimit":1e3,"MODE":"proposal","capabilities":["a"],"other":1})"},
         "",
         is<GetBlockTemplateCmd>([](auto& c) {
             ASSERT_TRUE(c.Request);
             // 1e3 is a whole number despite its exponent and is stored as 1000. The same row
             // shows that MODE matches the mode member regardless of case and that the unknown key
             // other is skipped. When both limits are bad, as in the row before, the error is
             // about sigoplimit.
             EXPECT_EQ(c.Request->SigOpLimit, Value(1000));
             EXPECT_EQ(c.Request->Mode, "proposal");
             EXPECT_EQ(c.Request->Capabilities, std::vector<std::string>{"a"});
         })},
        {"getblocktemplate", {"{}"}, "", is<GetBlockTemplateCmd>([](auto& c) {
             // An empty object makes a Request that is present with empty members, whereas the
             // next row sends no parameter and leaves it absent.
             ASSERT_TRUE(c.Request);
             EXPECT_TRUE(c.Request->SigOpLimit.is_null());
             EXPECT_TRUE(c.Request->SizeLimit.is_null());
             EXPECT_EQ(c.Request->Mode, "");
         })},
        {"getblocktemplate", {}, "", is<GetBlockTemplateCmd>([](auto& c) {
             // In the row that follows, the bad value is the mode member, yet the message names
             // the outer parameter, request, together with the type the member wants.
             EXPECT_FALSE(c.Request);
         })},
        {"getblocktemplate",
         {R"({"mode":5})"},
         "parameter #1 'request' must be type string (got number)"},
        {"notifynewtransactions", {}, "", is<NotifyNewTransactionsCmd>([](auto& c) {
             EXPECT_EQ(c.Verbose, false);
         })},
        {"rescan", {R"("b")", "[]", "[]"}, "", is<RescanCmd>([](auto& c) {
             EXPECT_FALSE(c.EndBlock);
         })},
        {"loadtxfilter", {"true", "[]", "[]"}, "", is<LoadTxFilterCmd>([](auto& c) {
             EXPECT_TRUE(c.Reload);
             // An empty list is a parameter like any other. Leaving out the third one, as the next
             // row does, fails the count check.
             EXPECT_TRUE(c.Addresses.empty());
             EXPECT_TRUE(c.OutPoints.empty());
         })},
        {"loadtxfilter", {"true", "[]"}, "wrong number of params (expected 3, received 2)"},
        {"loadtxfilter",
         {"true", "[]", R"([{"hash":"h","index":4294967295}])"},
         "",
         is<LoadTxFilterCmd>([](auto& c) {
             ASSERT_EQ(c.OutPoints.size(), 1u);
             // 4294967295 is 2^32 - 1, the largest uint32. For -1 in the same place the message
             // gives the number of the outer parameter, 3, and not the position inside the list.
             EXPECT_EQ(c.OutPoints[0].Index, 4294967295u);
         })},
        {"loadtxfilter",
         {"true", "[]", R"([{"hash":"h","index":-1}])"},
         "parameter #3 'outpoints' must be type uint32 (got number -1)"},
        {"listunspent", {}, "", is<ListUnspentCmd>([](auto& c) {
             EXPECT_EQ(c.MinConf, 1);
             EXPECT_EQ(c.MaxConf, 9999999);
             EXPECT_FALSE(c.Addresses);
         })},
        {"keypoolrefill", {}, "", is<KeyPoolRefillCmd>([](auto& c) {
             EXPECT_EQ(c.NewSize, 100u);
         })},
        {"listtransactions", {}, "", is<ListTransactionsCmd>([](auto& c) {
             // Account comes without a default although later fields have one. Defaults are
             // applied by position, so a gap does not stop the ones after it.
             EXPECT_FALSE(c.Account);
             EXPECT_EQ(c.Count, 10);
             EXPECT_EQ(c.From, 0);
             EXPECT_EQ(c.IncludeWatchOnly, false);
         })},
        {"signrawtransaction", {R"("raw")"}, "", is<SignRawTransactionCmd>([](auto& c) {
             EXPECT_EQ(c.Flags, "ALL");
             EXPECT_FALSE(c.Inputs);
             EXPECT_FALSE(c.PrivKeys);
         })},
        {"sendtoaddress", {R"("a")", "1"}, "", is<SendToAddressCmd>([](auto& c) {
             EXPECT_EQ(c.Amount, 1.0);
             EXPECT_FALSE(c.Comment);
             EXPECT_FALSE(c.CommentTo);
             EXPECT_FALSE(c.SubtractFeeFromAmount);
         })},
        // Exact integers through to the handler.
        {"createrawtransaction",
         {R"([{"txid":"t","vout":1}])", R"({"a":1.5})",
          R"([{"address":"a","amount":9007199254740993}])"},
         "",
         is<CreateRawTransactionCmd>([](auto& c) {
             ASSERT_TRUE(c.CashTokens);
             // Again 2^53 + 1, now on the way in. Read as a double it would turn into
             // 9007199254740992.
             EXPECT_EQ((*c.CashTokens)[0].Amount, 9007199254740993u);
             // The row spells the keys address and amount, while MarshalCmd writes Address and
             // Amount; both spellings reach the same fields.
             EXPECT_EQ((*c.CashTokens)[0].Address, "a");
             EXPECT_EQ(c.Amounts.at("a"), 1.5);
         })},
        {"nosuch", {}, "\"nosuch\" is not registered"},
    };
    for (const auto& c : cases) {
        // Built directly and not by DecodeRequest, so the parameter texts reach UnmarshalCmd
        // exactly as the table has them.
        Request r{"1.0", c.method, c.params, Value(1)};
        auto got = UnmarshalCmd(r);
        // Calling back() on an empty vector is undefined, hence the test for an empty list.
        std::string label = std::string(c.method) + " " + (c.params.empty() ? "" : c.params.back());
        // An empty err marks a row that has to convert. The others end at the continue, before
        // *got and the null check are touched.
        if (*c.err != 0) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().Message(), c.err) << label;
            continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error().Message();
        c.check(*got);
    }
}

// Runs the whole way from request text to typed command, because an amount could lose its last
// digit while the request is decoded as well as while the field is.
TEST(Register, RequestToCommandKeepsIntegersExact) {
    auto req = DecodeRequest(
        R"({"jsonrpc":"1.0","id":1,"method":"createrawtransaction","params":[[],{},[{"amount":9007199254740993}],1.0]})");
    ASSERT_TRUE(req);
    auto cmd = UnmarshalCmd(*req);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    auto* c = cmd->As<CreateRawTransactionCmd>();
    EXPECT_EQ((*c->CashTokens)[0].Amount, 9007199254740993u);
    // Sent as 1.0; a number whose fraction is zero is accepted for an integer field.
    EXPECT_EQ(c->LockTime, 1);
    // A peer's 1.0 verbosity arrives as 1.
    req = DecodeRequest(R"({"method":"getblock","params":["h",1.0]})");
    cmd = UnmarshalCmd(*req);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    // The raw text 1.0 is refused for this field in the table above, so the success here depends
    // on DecodeRequest handing the number on as 1.
    EXPECT_EQ(cmd->As<GetBlockCmd>()->Verbosity, VerbosityLevel{1});
}

// Words are converted by the type of the field: strings need no quotes, and lists, maps and
// records are given as JSON in one word. Defaults are not filled in, so getblock with one word
// leaves Verbosity absent where UnmarshalCmd would set 1.
TEST(Register, NewCmd) {
    Conv cases[] = {
        {"getblock", {"h", "2"}, "", is<GetBlockCmd>([](auto& c) {
             EXPECT_EQ(c.Verbosity, VerbosityLevel{2});
         })},
        {"getblock", {"h", "true"}, "", is<GetBlockCmd>([](auto& c) {
             EXPECT_EQ(c.Verbosity, VerbosityLevel{1});
         })},
        {"getblock", {"h"}, "", is<GetBlockCmd>([](auto& c) { EXPECT_FALSE(c.Verbosity); })},
        {"generate", {"-1"}, "parameter #1 'numblocks' must parse to a uint32"},
        {"generate", {"4294967296"}, "parameter #1 'numblocks' overflows destination type uint32"},
        {"generate", {"4294967295"}, "", is<GenerateCmd>([](auto& c) {
             // The largest uint32. The rows before it show two separate failures: -1 does not
             // parse as an unsigned number, while 4294967296 parses but does not fit into 32 bits.
             EXPECT_EQ(c.NumBlocks, 4294967295u);
         })},
        {"getblockhash", {"0x10"}, "", is<GetBlockHashCmd>([](auto& c) {
             // The prefix selects the base: 0x10 is 1 * 16 + 0.
             EXPECT_EQ(c.Index, 16);
         })},
        {"getblockhash", {"-0b101"}, "", is<GetBlockHashCmd>([](auto& c) {
             // The sign stands before the prefix; binary 101 is 5.
             EXPECT_EQ(c.Index, -5);
         })},
        {"getblockhash", {"0o17"}, "", is<GetBlockHashCmd>([](auto& c) {
             // Octal, 1 * 8 + 7 = 15. The next row gets the same number from 017, since a bare
             // leading zero also means octal.
             EXPECT_EQ(c.Index, 15);
         })},
        {"getblockhash", {"017"}, "", is<GetBlockHashCmd>([](auto& c) { EXPECT_EQ(c.Index, 15); })},
        {"getblockhash", {"0x_1_0"}, "", is<GetBlockHashCmd>([](auto& c) {
             // Underscores may separate digits when there is a base prefix, so this is 0x10. The
             // rows after it refuse 1_0, which has no prefix, and 0x1__0, which has two in a row.
             EXPECT_EQ(c.Index, 16);
         })},
        {"getblockhash", {"1_0"}, "parameter #1 'index' must parse to a int64"},
        {"getblockhash", {"0x1__0"}, "parameter #1 'index' must parse to a int64"},
        {"getblockhash", {"true"}, "", is<GetBlockHashCmd>([](auto& c) { EXPECT_EQ(c.Index, 1); })},
        {"getblockhash", {"9223372036854775808"}, "parameter #1 'index' must parse to a int64"},
        {"getblockhash", {"-9223372036854775808"}, "", is<GetBlockHashCmd>([](auto& c) {
             // The same digits without the minus sign are refused in the row before, being one
             // more than INT64_MAX. The range check therefore has to take the sign into account.
             EXPECT_EQ(c.Index, INT64_MIN);
         })},
        {"getblockhash", {""}, "parameter #1 'index' must parse to a int64"},
        {"estimatefee", {std::string(20, '9')}, "parameter #1 'numblocks' must parse to a int64"},
        {"setgenerate", {"yes"}, "parameter #1 'generate' must parse to a bool"},
        {"setgenerate",
         {"T", "2147483648"},
         "parameter #2 'genproclimit' overflows destination type int32"},
        {"setgenerate", {"False", "-2147483648"}, "", is<SetGenerateCmd>([](auto& c) {
             // T and False are accepted spellings of a boolean, yes is not. The limit sits exactly
             // at the int32 minimum, while 2147483648 in the row before is one past the maximum
             // and overflows.
             EXPECT_FALSE(c.Generate);
             EXPECT_EQ(c.GenProcLimit, INT32_MIN);
         })},
        {"node", {"connect", "host", "temp"}, "", is<NodeCmd>([](auto& c) {
             EXPECT_EQ(c.SubCmd, "connect");
             EXPECT_EQ(c.ConnectSubCmd, "temp");
         })},
        {"settxfee", {"0x1p-2"}, "", is<SetTxFeeCmd>([](auto& c) { EXPECT_EQ(c.Amount, 0.25); })},
        {"settxfee", {"1e400"}, "parameter #1 'amount' must parse to a float64"},
        {"settxfee", {"1e-400"}, "", is<SetTxFeeCmd>([](auto& c) { EXPECT_EQ(c.Amount, 0); })},
        {"settxfee", {"-Inf"}, "", is<SetTxFeeCmd>([](auto& c) {
             // Infinity can be written as a word, but 1e400, too large for a double, is an error;
             // 1e-400 is too small and becomes 0. A hexadecimal float needs its p exponent: 0x1p-2
             // is 1 * 2^-2 = 0.25, and 0x10 is refused.
             EXPECT_TRUE(std::isinf(c.Amount));
         })},
        {"settxfee", {"0x10"}, "parameter #1 'amount' must parse to a float64"},
        {"settxfee", {"1.5x"}, "parameter #1 'amount' must parse to a float64"},
        {"createrawtransaction",
         {R"([{"txid":"t","vout":0}])", R"({"addr":1.5})"},
         "",
         is<CreateRawTransactionCmd>([](auto& c) {
             // Both words were parsed as JSON. When that fails, the message names the wanted type,
             // and the reason is not passed on: a sizelimit of 1.5 gives the same wording as
             // broken JSON, unlike in UnmarshalCmd.
             ASSERT_EQ(c.Inputs.size(), 1u);
             EXPECT_EQ(c.Inputs[0].Txid, "t");
             EXPECT_EQ(c.Amounts.at("addr"), 1.5);
         })},
        {"createrawtransaction",
         {"[{", "{}"},
         "parameter #1 'inputs' must be valid JSON which unmarshals to a []TransactionInput"},
        {"getblocktemplate",
         {R"({"sizelimit":1.5})"},
         "parameter #1 'request' must be valid JSON which unmarshals to a TemplateRequest"},
        {"getbestblockhash", {"x"}, "wrong number of params (expected 0, received 1)"},
        {"nosuch", {}, "\"nosuch\" is not registered"},
    };
    for (const auto& c : cases) {
        // No Request is involved, so neither an id nor a protocol version is needed.
        auto got = NewCmd(c.method, c.params);
        std::string label = std::string(c.method) + " " + (c.params.empty() ? "" : c.params.back());
        if (*c.err != 0) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().Message(), c.err) << label;
            continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error().Message();
        c.check(*got);
    }
}

}  // namespace
}  // namespace zoltjson
