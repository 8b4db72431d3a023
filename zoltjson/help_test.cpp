/*
 * Pins the generated texts by exact comparison: the usage line of each listed method, whole help
 * texts for small commands, fragments for larger ones, and the tab alignment on its own. The table
 * of usage lines serves two tests, one that also compares it with the registry's listing and one
 * that reads it from several threads. The tests share the process-wide registry, so the command
 * registered here has a name prefix that the listing test filters out. Expected blanks follow from
 * the widest cell of each column, so changing a word in a text can move them.
 */
#include "zoltjson/help.h"

#include <gtest/gtest.h>

#include <thread>

#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrresults.h"
#include "zoltjson/error.h"
#include "zoltjson/register.h"

namespace zoltjson {

// The smallest useful command: one required string, giving a single argument row and no optional
// part in the usage line.
struct HelpTestHashCmd {
    std::string Hash;
};
ZOLT_RECORD(HelpTestHashCmd, ZF(Hash));

namespace {

// Every registered method's usage text, in the order of the registration lists.
const char* const allUsages[] = {
    R"u(debuglevel "levelspec")u",
    R"u(node "connect|remove|disconnect" "target" ("perm|temp"))u",
    R"u(generate numblocks)u",
    R"u(getbestblock)u",
    R"u(getcurrentnet)u",
    R"u(getheaders ["blocklocator",...] "hashstop")u",
    R"u(version)u",
    R"u(addnode "addr" "add|remove|onetry")u",
    R"u(createrawtransaction [{"txid":"value","vout":n},...] {"address":amount,...} ([{"address":"value","category":"value","amount":n,"capability":"value","commitment":"value"},...] locktime))u",
    R"u(decoderawtransaction "hextx")u",
    R"u(decodescript "hexscript")u",
    R"u(getaddednodeinfo dns ("node"))u",
    R"u(getbestblockhash)u",
    R"u(getblock "hash" (verbosity=1))u",
    R"u(getblockchaininfo)u",
    R"u(getblockcount)u",
    R"u(getblockhash index)u",
    R"u(getblockheader "hash" (verbose=true))u",
    R"u(getblocktemplate ({"mode":"value","capabilities":["capability",...],"longpollid":"value","sigoplimit":sigoplimit,"sizelimit":sizelimit,"maxversion":n,"target":"value","data":"value","workid":"value"}))u",
    R"u(getcfilter "hash" filtertype)u",
    R"u(getcfilterheader "hash" filtertype)u",
    R"u(getchaintips)u",
    R"u(getconnectioncount)u",
    R"u(getdifficulty)u",
    R"u(getgenerate)u",
    R"u(gethashespersec)u",
    R"u(getinfo)u",
    R"u(getmempoolentry "txid")u",
    R"u(getmempoolinfo)u",
    R"u(getmininginfo)u",
    R"u(getnetworkinfo)u",
    R"u(getnettotals)u",
    R"u(getnetworkhashps (blocks=120 height=-1))u",
    R"u(getpeerinfo)u",
    R"u(getrawmempool (verbose=false))u",
    R"u(getrawtransaction "txid" (verbose=0))u",
    R"u(gettxout "txid" vout (includemempool=true))u",
    R"u(gettxoutproof ["txid",...] ("blockhash"))u",
    R"u(gettxoutsetinfo)u",
    R"u(getwork ("data"))u",
    R"u(help ("command"))u",
    R"u(invalidateblock "blockhash")u",
    R"u(ping)u",
    R"u(preciousblock "blockhash")u",
    R"u(reconsiderblock "blockhash")u",
    R"u(searchrawtransactions "address" (verbose=1 skip=0 count=100 vinextra=0 reverse=false ["filteraddr",...]))u",
    R"u(sendrawtransaction "hextx" (allowhighfees=false))u",
    R"u(setgenerate generate (genproclimit=-1))u",
    R"u(stop)u",
    R"u(submitblock "hexblock" ({"workid":"value"}))u",
    R"u(uptime)u",
    R"u(validateaddress "address")u",
    R"u(verifychain (checklevel=3 checkdepth=288))u",
    R"u(verifymessage "address" "signature" "message")u",
    R"u(verifytxoutproof "proof")u",
    R"u(authenticate "username" "passphrase")u",
    R"u(loadtxfilter reload ["address",...] [{"hash":"value","index":n},...])u",
    R"u(notifyblocks)u",
    R"u(notifynewtransactions (verbose=false))u",
    R"u(notifyreceived ["address",...])u",
    R"u(notifyspent [{"hash":"value","index":n},...])u",
    R"u(session)u",
    R"u(stopnotifyblocks)u",
    R"u(stopnotifynewtransactions)u",
    R"u(stopnotifyspent [{"hash":"value","index":n},...])u",
    R"u(stopnotifyreceived ["address",...])u",
    R"u(rescan "beginblock" ["address",...] [{"hash":"value","index":n},...] ("endblock"))u",
    R"u(rescanblocks ["blockhash",...])u",
    R"u(blockconnected "hash" height time)u",
    R"u(blockdisconnected "hash" height time)u",
    R"u(filteredblockconnected height "header" ["subscribedtx",...])u",
    R"u(filteredblockdisconnected height "header")u",
    R"u(recvtx "hextx" ({"height":n,"hash":"value","index":n,"time":n}))u",
    R"u(redeemingtx "hextx" ({"height":n,"hash":"value","index":n,"time":n}))u",
    R"u(rescanfinished "hash" height time)u",
    R"u(rescanprogress "hash" height time)u",
    R"u(txaccepted "txid" amount)u",
    R"u(txacceptedverbose {"hex":"value","txid":"value","hash":"value","size":n,"version":n,"locktime":n,"vin":[{"coinbase":"value","txid":"value","vout":n,"scriptsig":scriptsig,"sequence":n},...],"vout":[{"value":n.nnn,"n":n,"scriptpubkey":{"asm":"value","hex":"value","reqsigs":n,"type":"value","addresses":["address",...]}},...],"blockhash":"value","confirmations":n,"time":n,"blocktime":n})u",
    R"u(relevanttxaccepted "transaction")u",
    R"u(createnewaccount "account")u",
    R"u(dumpwallet "filename")u",
    R"u(importaddress "address" "account" (rescan=true))u",
    R"u(importpubkey "pubkey" (rescan=true))u",
    R"u(importwallet "filename")u",
    R"u(renameaccount "oldaccount" "newaccount")u",
    R"u(addmultisigaddress nrequired ["key",...] ("account"))u",
    R"u(createmultisig nrequired ["key",...])u",
    R"u(dumpprivkey "address")u",
    R"u(encryptwallet "passphrase")u",
    R"u(estimatefee numblocks)u",
    R"u(estimatepriority numblocks)u",
    R"u(getaccount "address")u",
    R"u(getaccountaddress "account")u",
    R"u(getaddressesbyaccount "account")u",
    R"u(getbalance ("account" minconf=1))u",
    R"u(getbalances)u",
    R"u(getnewaddress ("account"))u",
    R"u(getrawchangeaddress ("account"))u",
    R"u(getreceivedbyaccount "account" (minconf=1))u",
    R"u(getreceivedbyaddress "address" (minconf=1))u",
    R"u(gettransaction "txid" (includewatchonly=false))u",
    R"u(getwalletinfo)u",
    R"u(importprivkey "privkey" ("label" rescan=true))u",
    R"u(keypoolrefill (newsize=100))u",
    R"u(listaccounts (minconf=1))u",
    R"u(listaddressgroupings)u",
    R"u(listlockunspent)u",
    R"u(listreceivedbyaccount (minconf=1 includeempty=false includewatchonly=false))u",
    R"u(listreceivedbyaddress (minconf=1 includeempty=false includewatchonly=false))u",
    R"u(listsinceblock ("blockhash" targetconfirmations=1 includewatchonly=false))u",
    R"u(listtransactions ("account" count=10 from=0 includewatchonly=false))u",
    R"u(listunspent (minconf=1 maxconf=9999999 ["address",...]))u",
    R"u(lockunspent unlock [{"txid":"value","vout":n},...])u",
    R"u(move "fromaccount" "toaccount" amount (minconf=1 "comment"))u",
    R"u(sendfrom "fromaccount" "toaddress" amount (minconf=1 "comment" "commentto"))u",
    R"u(sendmany "fromaccount" {"address":amount,...} (minconf=1 "comment"))u",
    R"u(sendtoaddress "address" amount ("comment" "commentto" subtractfeefromamount))u",
    R"u(setaccount "address" "account")u",
    R"u(settxfee amount)u",
    R"u(signmessage "address" "message")u",
    R"u(signrawtransaction "rawtx" ([{"txid":"value","vout":n,"scriptpubkey":"value","redeemscript":"value","amount":n.nnn},...] ["privkey",...] flags="ALL"))u",
    R"u(walletlock)u",
    R"u(walletpassphrase "passphrase" timeout)u",
    R"u(walletpassphrasechange "oldpassphrase" "newpassphrase")u",
    R"u(createencryptedwallet "passphrase")u",
    R"u(exportwatchingwallet ("account" download=false))u",
    R"u(getunconfirmedbalance ("account"))u",
    R"u(listaddresstransactions ["address",...] ("account"))u",
    R"u(listalltransactions ("account"))u",
    R"u(recoveraddresses "account" n)u",
    R"u(walletislocked)u",
    R"u(accountbalance "account" balance confirmed)u",
    R"u(zoltdconnected connected)u",
    R"u(walletlockstate locked)u",
    R"u(newtx "account" {"abandoned":abandoned,"account":"value","address":"value","amount":n.nnn,"bip125replaceable":"value","blockhash":"value","blockindex":blockindex,"blocktime":n,"category":"value","confirmations":n,"fee":fee,"generated":generated,"involveswatchonly":involveswatchonly,"time":n,"timereceived":n,"trusted":trusted,"txid":"value","vout":n,"walletconflicts":["walletconflict",...],"comment":"value","otheraccount":"value"})u",
};

// Compares in both directions: each row must match the generated text, and the set of row names
// must equal the registry's listing. A newly registered method without a row therefore fails here
// too.
TEST(Help, UsageOfEveryMethod) {
    std::vector<std::string> want;
    for (const char* u : allUsages) {
        std::string_view s = u;
        // The method name is the part before the first blank. For a row without one, such as
        // getinfo, find returns npos and substr takes the whole text.
        std::string method(s.substr(0, s.find(' ')));
        auto got = MethodUsageText(method);
        // Stops the test on a failed lookup, because the next line reads the result's value.
        ASSERT_TRUE(got) << method;
        EXPECT_EQ(*got, u);
        want.push_back(method);
    }
    // The table is in registration order, so the names are sorted before being compared with the
    // registry's listing.
    std::sort(want.begin(), want.end());
    auto all = RegisteredCmdMethods();
    // Other tests may have registered commands of their own in the same process. Dropping these
    // prefixes makes the outcome independent of which tests ran before; a new test command needs
    // one of them.
    std::erase_if(all, [](const std::string& m) {
        return m.starts_with("regtest") || m.starts_with("helptest");
    });
    EXPECT_EQ(all, want);
    // Must be raised together with the table when a method is added.
    EXPECT_EQ(want.size(), 135u);
    // The name is quoted inside the message, and the lookup fails before any text is built.
    EXPECT_EQ(MethodUsageText("nosuch").error().Message(), "\"nosuch\" is not registered");
}

TEST(Help, GenerateHelpExamples) {
    // A static initialiser runs once per process, so repeating this test does not register the
    // name again, which would be reported as a duplicate method.
    static bool once = [] {
        EXPECT_FALSE(RegisterCmd<HelpTestHashCmd>("helptesthash", UsageFlag{}));
        return true;
    }();
    (void)once;
    // Only the synopsis, the argument and the result need texts here; words such as "required" and
    // "Arguments" come from the built-in table.
    std::map<std::string, std::string, std::less<>> descs = {{"helptesthash--synopsis", "S"},
                                                             {"helptesthash-hash", "H"},
                                                             {"helptesthash--result0", "R"}};
    auto [text, err] = GenerateHelp("helptesthash", descs, {ResultType<std::string>()});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(text,
              "helptesthash \"hash\"\n\nS\n\nArguments:\n1. hash (string, required) H\n\nResult:\n"
              "\"value\" (string) R\n");

    // The field keys start with the result record's lower-case name. No getbestblock--result0 is
    // needed, because a record result is described through its fields only.
    descs = {{"getbestblock--synopsis", "S"},
             {"getbestblockresult-hash", "The hash"},
             {"getbestblockresult-height", "The height"}};
    std::tie(text, err) = GenerateHelp("getbestblock", descs, {ResultType<GetBestBlockResult>()});
    EXPECT_FALSE(err) << err.Message();
    // The blanks after the closing brace come from its two empty cells. The widest first cell, the
    // hash row up to its comma, has 17 characters and makes a column of 18; "(numeric)" makes one
    // of 10. Together that is 28, less the brace itself, so 27.
    EXPECT_EQ(text,
              "getbestblock\n\nS\n\nArguments:\nNone\n\nResult:\n{\n"
              " \"hash\": \"value\", (string)  The hash\n"
              " \"height\": n,     (numeric) The height\n"
              "}" +
                  std::string(27, ' ') + "\n");

    // The synopsis missing: the key stands in the text and is reported.
    descs.erase("getbestblock--synopsis");
    std::tie(text, err) = GenerateHelp("getbestblock", descs, {ResultType<GetBestBlockResult>()});
    // Must hold before the error is read as an Error below.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<Error>()->ErrorCode, ErrMissingDescription);
    EXPECT_EQ(err.Message(), "getbestblock--synopsis");
    // The surrounding newlines show that the key stands exactly where the synopsis would.
    EXPECT_NE(text.find("\n\ngetbestblock--synopsis\n"), std::string::npos);

    // Each entry breaks one rule: a plain number, a plain list after a null, a reference to any
    // value, and a reference to a reference. The null shows that empty entries are accepted yet
    // still counted, since the list is reported as #1.
    struct {
        std::vector<const TypeInfo*> results;
        const char* err;
    } bad[] = {
        {{typeOf<int64_t>()}, "result #0 (int64) is not a pointer"},
        {{nullptr, typeOf<std::vector<std::string>>()}, "result #1 (slice) is not a pointer"},
        {{ResultType<Value>()}, "result #0 (interface) is not an allowed type"},
        {{ResultType<std::optional<int32_t>>()}, "result #0 (ptr) is not an allowed type"},
    };
    // The synopsis is still missing from descs at this point. That the type error is reported,
    // with an empty text, shows that result types are checked before any description is looked up.
    for (const auto& c : bad) {
        auto [t, e] = GenerateHelp("getbestblock", descs, c.results);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Message(), c.err);
        EXPECT_EQ(e.As<Error>()->ErrorCode, ErrInvalidType);
        EXPECT_EQ(t, "");
    }
    EXPECT_EQ(GenerateHelp("nosuch", descs, {}).second.Message(), "\"nosuch\" is not registered");
}

// Covers the parts the previous test leaves out: optional arguments with defaults, several results
// with conditions, and blocks for records, maps and lists.
TEST(Help, ArgumentsResultsAndConditions) {
    std::map<std::string, std::string, std::less<>> descs = {
        {"getblock--synopsis", "S"},
        {"getblock-hash", "H"},
        {"getblock-verbosity", "V"},
        {"getblock--condition0", "verbosity=0"},
        {"getblock--condition1", "verbosity=1"},
        {"getblock--result0", "hex"},
    };
    // The second result is null, so it needs a condition text but no getblock--result1; it prints
    // as "Nothing".
    auto [text, err] = GenerateHelp("getblock", descs, {ResultType<std::string>(), nullptr});
    EXPECT_FALSE(err) << err.Message();
    // "verbosity" has 9 characters, so its column is 10 wide and "hash" gets 6 blanks. The longer
    // type cell has 30, making a column of 31, so the 18 characters of "(string, required)" are
    // followed by 13.
    EXPECT_EQ(text,
              "getblock \"hash\" (verbosity=1)\n\nS\n\nArguments:\n"
              "1. hash      (string, required)             H\n"
              "2. verbosity (numeric, optional, default=1) V\n"
              "\nResult (verbosity=0):\n\"value\" (string) hex\n"
              "\nResult (verbosity=1):\nNothing\n");

    // A record argument brings its detail block; a map of a result shows its
    // example key, value and description.
    descs = {{"submitblock--synopsis", "S"},
             {"submitblock-hexblock", "B"},
             {"submitblock-options", "O"},
             {"submitblockoptions-workid", "W"}};
    // Two kinds of key meet here: submitblock-options describes the argument row, while
    // submitblockoptions-workid describes a field of the argument's record. The empty result list
    // prints "Nothing".
    std::tie(text, err) = GenerateHelp("submitblock", descs, {});
    EXPECT_FALSE(err) << err.Message();
    // The detail block is aligned by itself, apart from the argument rows. Its field row has a
    // first cell of 19 characters and "(string)" has 8, so the columns are 20 and 9 wide and the
    // brace is followed by 28 blanks.
    EXPECT_EQ(text,
              "submitblock \"hexblock\" ({\"workid\":\"value\"})\n\nS\n\nArguments:\n"
              "1. hexblock (string, required) B\n"
              "2. options  (object, optional) O\n"
              "{\n \"workid\": \"value\", (string) W\n}" +
                  std::string(28, ' ') +
                  "\n"
                  "\nResult:\nNothing\n");

    // Only the map's texts are supplied, so an error for the other descriptions comes back as
    // well; the test ignores it and looks at the text alone. The map keys extend the argument's
    // key, sendmany-amounts. No blanks follow the brace, because map lines hold no tabs.
    std::tie(text, err) = GenerateHelp("sendmany",
                                       {{"sendmany-amounts--key", "address"},
                                        {"sendmany-amounts--value", "n.nnn"},
                                        {"sendmany-amounts--desc", "amount"}},
                                       {});
    EXPECT_NE(text.find("{\n \"address\": n.nnn, (object) amount\n ...\n}\n"), std::string::npos)
        << text;

    // Lists of records at the top and nested.
    std::tie(text, err) =
        GenerateHelp("getrawmempool", {}, {ResultType<std::vector<GetBlockTemplateResultTx>>()});
    // At the top level the opening bracket and brace stand on a line of their own. With no
    // descriptions given, the keys fill the text, so just the fixed parts are compared.
    EXPECT_TRUE(text.find("\n[{\n \"data\": \"value\",") != std::string::npos) << text;
    // The closing line has no cells at this level, so nothing but the newline may follow the
    // bracket.
    EXPECT_TRUE(text.ends_with("},...]\n")) << text;
    std::tie(text, err) = GenerateHelp("getrawmempool", {}, {ResultType<TxRawDecodeResult>()});
    // Inside a record, the field's own row carries the opening bracket and brace.
    EXPECT_TRUE(text.find(" \"vin\": [{") != std::string::npos) << text;
    // The closing line is indented by one blank, the same as the vin row, and ends with a comma
    // because it sits inside a record.
    EXPECT_TRUE(text.find(" },...],") != std::string::npos) << text;
}

TEST(Help, AlignTabs) {
    // In the first case "aaa" sets a width of 4 and "bb" a width of 3, so "a" gets three blanks
    // and "b" two. The last case shows that characters are counted, not bytes: "é" takes two bytes
    // but one place, so it needs two blanks to match "ab".
    struct {
        std::vector<std::string> lines;
        const char* want;
    } cases[] = {
        {{"a\tbb\tc", "aaa\tb\tc"}, "a   bb c\naaa b  c"},
        // A line without tabs ends the run; the next run has its own widths.
        {{"a\tx", "plain", "aaaa\tx"}, "a x\nplain\naaaa x"},
        // The second column only spans the lines that have it within the first.
        {{"a\tb\tc", "aa\tc", "a\tbbbb\tc"}, "a  b c\naa c\na  bbbb c"},
        {{"é\tx", "ab\tx"}, "é  x\nab x"},
    };
    // Without the final newline, so the expected texts end with the last line's own text.
    for (const auto& c : cases) EXPECT_EQ(internal::alignTabs(c.lines, false), c.want);
}

// Eight threads walk the same table in the same order, so they ask for the same methods at about
// the same time. Usage texts are kept once computed, so the first computation is contended only if
// no earlier test in the process has filled the cache; run this test alone to exercise that path.
TEST(Help, UsageCachingFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([] {
            for (const char* u : allUsages) {
                std::string_view s = u;
                auto method = std::string(s.substr(0, s.find(' ')));
                auto got = MethodUsageText(method);
                // The result is tested before it is read, so a failed lookup counts as a failure
                // instead of reading a value that is not there.
                EXPECT_TRUE(got && *got == u);
                EXPECT_TRUE(MethodUsageFlags(method));
                // Mixes command decoding, another user of the registered records, with the usage
                // calls. Parameters are given as JSON texts, hence the inner quotes around h;
                // verbosity is optional and may be left out.
                auto cmd = UnmarshalCmd(
                    Request{"1.0", "getblock", std::vector<std::string>{"\"h\""}, Value(1)});
                EXPECT_TRUE(cmd);
            }
        });
    }
    // Each thread must be joined before the vector goes away, since destroying a joinable
    // std::thread ends the program.
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zoltjson
