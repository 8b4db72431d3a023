/*
 * Checks the option table, the argument and INI parsers, the loader, the dialers and the path
 * helpers against exact expected values and message texts. The loader tests go through Load, which
 * builds an environment under a temporary home, runs the loader in process and hands back its
 * result with whatever it wrote to its two streams. Runs inside one test share that home, so a
 * configuration file left by an earlier run is there for the next one, and the order of the runs
 * matters. A load also sets process-wide state, namely the log file and the active network
 * parameters. The parser tests work on a bare config instead and touch no files.
 */
#include "vornd/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/socks5_fake_test.h"
#include "base/textfmt.h"
#include "vornd/config/log.h"
#include "vornd/config/optparse.h"
#include "vornd/testing/testutil_test.h"
#include "vornutil/address.h"

namespace vornd::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What one run of the loader left behind. The result holds either the loaded configuration or the
// error; out and err are copies of the two streams.
struct LoadRun {
    base::Result<loadedConfig> result;
    std::string out, err;

    // Dereferences the result, so a test has to assert that the load succeeded before calling it.
    // The reference is good for as long as this LoadRun keeps the result.
    const config& cfg() const { return *result->cfg; }
};

// Runs the loader as "vornd <args>" with the default home "<home>/.vornd".
LoadRun Load(const std::string& home, std::vector<std::string> args) {
    std::ostringstream out, err;
    internal::loadEnv env;
    // The first argument is the program path. It carries a directory on purpose: the usage hint
    // and the version line are expected to say just "vornd".
    env.args = {"/usr/bin/vornd"};
    env.args.insert(env.args.end(), args.begin(), args.end());
    env.paths = defaultPaths::Under(home + "/.vornd");
    env.out = &out;
    env.err = &err;
    env.resolve = [](const std::string&) -> base::Result<std::vector<base::Bytes>> {
        base::Bytes v6(16, 0);
        v6[15] = 1;
        return std::vector<base::Bytes>{{127, 0, 0, 1}, v6};
    };
    // The environment points at the local streams, so their text must be copied into the LoadRun
    // before this function returns.
    auto r = internal::loadConfig(env);
    // A successful load leaves a log file open under the temporary home. Closing it here, after
    // success and failure alike, keeps one run's log from staying open into the next run or past
    // the removal of the directory.
    closeLogRotator();
    return {std::move(r), out.str(), err.str()};
}

// The default of an option as text, "~" standing for the default home directory.
std::string defaultOf(const config& c, const internal::optionInfo& o, const std::string& home) {
    // The option's field is a variant of pointers to members of config, one alternative for each
    // value type. Visiting it gives the member pointer, and applying that to c reads the value
    // without a switch over option names.
    std::string s = std::visit(
        [&](auto member) -> std::string {
            using T = std::remove_cvref_t<decltype(c.*member)>;
            // Since c is const, the type of c.*member is a const reference; T is stripped of both
            // so that the comparisons below match the plain types.
            const T& v = c.*member;
            // The branch order matters for what to_string would also accept: a bool would come out
            // as 0 or 1, and the double 0.00001 as "0.000010" instead of "1e-05". Only the integer
            // types reach the last branch. A list that isn't empty becomes "?", so this text can't
            // tell two filled lists apart.
            if constexpr (std::is_same_v<T, bool>)
                return v ? "on" : "off";
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                return v.empty() ? "none" : "?";
            else if constexpr (std::is_same_v<T, double>)
                return base::FormatFloat(v);
            else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
                return base::FormatDuration(v);
            else
                return std::to_string(v);
        },
        o.field);
    // With home "/home/u/.vornd", "/home/u/.vornd/data" becomes "~/data". An empty home turns the
    // shortening off; without that test every string would match the empty prefix and gain a "~".
    if (!home.empty() && s.starts_with(home)) s = "~" + s.substr(home.size());
    return s;
}

// Pins the whole option table, including its order: rows are compared by index, so an option
// inserted in the middle needs its row at the same place.
TEST(Options, NamesTypesAndDefaults) {
    // One expected option. A shortName of 0 means there is no one-letter form; def is the text
    // that defaultOf makes of the default value.
    struct Row {
        const char* name;
        char shortName;
        const char* type;
        const char* def;
    } want[] = {
        {"version", 'V', "flag", "off"},
        {"configfile", 'C', "text", "~/vornd.conf"},
        {"datadir", 'b', "text", "~/data"},
        {"logdir", 0, "text", "~/logs"},
        {"addpeer", 'a', "list", "none"},
        {"connect", 0, "list", "none"},
        {"nolisten", 0, "flag", "off"},
        {"listen", 0, "list", "none"},
        {"maxpeers", 0, "int", "125"},
        {"maxpeersperip", 0, "int", "5"},
        {"minsyncpeernetworkspeed", 0, "u64", "51200"},
        {"nobanning", 0, "flag", "off"},
        {"banduration", 0, "duration", "24h0m0s"},
        {"banthreshold", 0, "uint", "100"},
        {"whitelist", 0, "list", "none"},
        {"agentblacklist", 0, "list", "none"},
        {"agentwhitelist", 0, "list", "none"},
        {"rpcuser", 'u', "text", ""},
        {"rpcpass", 'P', "text", ""},
        {"rpclimituser", 0, "text", ""},
        {"rpclimitpass", 0, "text", ""},
        {"rpclisten", 0, "list", "none"},
        {"rpccert", 0, "text", "~/rpc.cert"},
        {"rpckey", 0, "text", "~/rpc.key"},
        {"rpcmaxclients", 0, "int", "10"},
        {"rpcmaxwebsockets", 0, "int", "25"},
        {"rpcmaxconcurrentreqs", 0, "int", "20"},
        {"rpcquirks", 0, "flag", "off"},
        {"rpcauthtimeout", 0, "uint", "10"},
        {"norpc", 0, "flag", "off"},
        {"notls", 0, "flag", "off"},
        {"nodnsseed", 0, "flag", "off"},
        {"externalip", 0, "list", "none"},
        {"proxy", 0, "text", ""},
        {"proxyuser", 0, "text", ""},
        {"proxypass", 0, "text", ""},
        {"onion", 0, "text", ""},
        {"onionuser", 0, "text", ""},
        {"onionpass", 0, "text", ""},
        {"noonion", 0, "flag", "off"},
        {"torisolation", 0, "flag", "off"},
        {"testnet", 0, "flag", "off"},
        {"testnet4", 0, "flag", "off"},
        {"chipnet", 0, "flag", "off"},
        {"regtest", 0, "flag", "off"},
        {"regtestanyhost", 0, "flag", "off"},
        {"regtestnoreset", 0, "flag", "off"},
        {"simnet", 0, "flag", "off"},
        {"addcheckpoint", 0, "list", "none"},
        {"nocheckpoints", 0, "flag", "off"},
        {"dbtype", 0, "text", "ffldb"},
        {"profile", 0, "text", ""},
        {"cpuprofile", 0, "text", ""},
        {"debuglevel", 'd', "text", "info"},
        {"upnp", 0, "flag", "off"},
        {"excessiveblocksize", 0, "uint", "32000000"},
        {"minrelaytxfee", 0, "decimal", "1e-05"},
        {"limitfreerelay", 0, "decimal", "0"},
        {"norelaypriority", 0, "flag", "off"},
        {"trickleinterval", 0, "duration", "50ms"},
        {"maxorphantx", 0, "int", "100"},
        {"generate", 0, "flag", "off"},
        {"miningaddr", 0, "list", "none"},
        {"blockminsize", 0, "uint", "0"},
        {"blockmaxsize", 0, "uint", "31999000"},
        {"blockprioritysize", 0, "uint", "1600000"},
        {"cbflags", 0, "text", "/vornd/"},
        {"uacomment", 0, "list", "none"},
        {"nopeerbloomfilters", 0, "flag", "off"},
        {"nocfilters", 0, "flag", "off"},
        {"dropcfindex", 0, "flag", "off"},
        {"sigcachemaxsize", 0, "uint", "100000"},
        {"utxocachemaxsize", 0, "uint", "450"},
        {"blocksonly", 0, "flag", "off"},
        {"txindex", 0, "flag", "off"},
        {"droptxindex", 0, "flag", "off"},
        {"addrindex", 0, "flag", "off"},
        {"dropaddrindex", 0, "flag", "off"},
        {"slpindex", 0, "flag", "off"},
        {"slpcachemaxsize", 0, "uint", "100000"},
        {"dropslpindex", 0, "flag", "off"},
        {"slpgraphsearch", 0, "flag", "off"},
        {"relaynonstd", 0, "flag", "off"},
        {"rejectnonstd", 0, "flag", "off"},
        {"prune", 0, "flag", "off"},
        {"prunedepth", 0, "uint", "4320"},
        {"targetoutboundpeers", 0, "uint", "8"},
        {"reindexchainstate", 0, "flag", "off"},
        {"fastsync", 0, "flag", "off"},
        {"grpclisten", 0, "list", "none"},
        {"grpcauthtoken", 0, "text", ""},
        {"grpcweborigin", 0, "list", "none"},
        {"dbcachesize", 0, "u64", "500"},
        {"dbflushinterval", 0, "uint", "1800"},
        {"prometheus", 0, "text", ""},
    };
    const std::string home = "/home/u/.vornd";
    const config d = newConfig(defaultPaths::Under(home));
    auto opts = internal::options();
    // The fixed count makes adding or removing an option a deliberate change here too. The size
    // comparison after it has to be fatal, because the loop indexes want by the size of opts.
    ASSERT_EQ(std::size(want), 95u);
    ASSERT_EQ(opts.size(), std::size(want));
    int shorts = 0;
    for (size_t i = 0; i < opts.size(); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(opts[i].name, want[i].name);
        EXPECT_EQ(opts[i].shortName, want[i].shortName);
        EXPECT_EQ(internal::kindName(opts[i].field), want[i].type);
        EXPECT_EQ(defaultOf(d, opts[i], home), want[i].def);
        EXPECT_FALSE(opts[i].description.empty());
        // Counts the options with a one-letter form: V, C, b, a, u, P and d. The -h of the help
        // text is not among them, since help has no entry in the table.
        shorts += opts[i].shortName != 0;
    }
    EXPECT_EQ(shorts, 7);
}

// The help text prints current values as defaults, so a password already set in the config could
// show up there.
TEST(Options, HelpMasksThePasswords) {
    config d = newConfig(defaultPaths::Under("/h"));
    // All four passwords get the same recognisable value, so a single search of the whole text
    // proves that none of them is printed.
    d.rpcpass = d.rpclimitpass = d.proxypass = d.onionpass = "hunter2";
    const std::string help = internal::helpText(d, "vornd");
    EXPECT_EQ(help.find("hunter2"), std::string::npos);
    for (const char* name : {"--rpcpass=", "--rpclimitpass=", "--proxypass=", "--onionpass="}) {
        auto at = help.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        // Cuts out the text from the option name to the end of its line. If no newline followed,
        // the length would be huge and substr would stop at the end of the text.
        auto line = help.substr(at, help.find('\n', at) - at);
        // A dash stands where the value would be, even though the password is set.
        EXPECT_TRUE(line.ends_with("(default: -)")) << line;
    }
    EXPECT_NE(help.find("Application Options:"), std::string::npos);
    EXPECT_NE(help.find("-h, --help"), std::string::npos);
}

// gRPC always uses TLS, whatever notls says, and its token travels under a named key.
TEST(Options, HelpOfTheTlsAndTokenOptions) {
    const std::string help = internal::helpText(newConfig(defaultPaths::Under("/h")), "vornd");
    // Returns the rest of the line from the first occurrence of name, or an empty string if the
    // name doesn't occur.
    auto line = [&](std::string_view name) {
        auto at = help.find(name);
        return at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    };
    const std::string notls = line("--notls");
    // Needed for the next check: an empty line wouldn't contain "RPC and gRPC" either, so a
    // missing option would pass unnoticed.
    ASSERT_FALSE(notls.empty());
    EXPECT_EQ(notls.find("RPC and gRPC"), std::string::npos) << notls;
    EXPECT_NE(notls.find("gRPC and metrics always use TLS"), std::string::npos) << notls;
    EXPECT_NE(line("--grpcauthtoken=").find("metadata key authenticationtoken"), std::string::npos)
        << line("--grpcauthtoken=");
}

TEST(Options, ParserForms) {
    // One argument list and part of the error it must give. The first case succeeds and mixes the
    // accepted forms: a value after "=", as the next argument, or glued to the short name as in
    // "-Cfile". Among the failures, 3000000000 is a proper number but above 2147483647, the
    // largest 32-bit int, so it is out of range, not malformed.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // substring; empty: success
    } cases[] = {
        {{"--maxpeers=7", "-b", "/d", "-Cfile", "--addpeer", "a", "-a", "b", "--banduration=1h30m"},
         ""},
        {{"--maxpeers=x"}, "invalid argument for flag `--maxpeers'"},
        {{"--maxpeers=3000000000"}, "out of range"},
        {{"--banthreshold=-1"}, "invalid argument"},
        {{"--nosuch"}, "unknown flag `nosuch'"},
        {{"--testnet=1"}, "cannot have an argument"},
        {{"--logdir"}, "expected argument"},
        {{"--banduration=5"}, "missing unit"},
    };
    for (const auto& c : cases) {
        // A fresh config for each case, since list options append and would otherwise carry values
        // from one case to the next.
        config cfg = newConfig(defaultPaths::Under("/h"));
        std::vector<std::string> rest;
        auto err = internal::parseArgs(cfg, c.args, &rest);
        if (c.err.empty()) {
            // Only the first case gets here, so the expected values can be written out. A repeated
            // list option collects its values in order, whether given by its long or its short
            // name.
            ASSERT_FALSE(err) << err.Message();
            EXPECT_EQ(cfg.maxpeers, 7);
            EXPECT_EQ(cfg.datadir, "/d");
            EXPECT_EQ(cfg.configfile, "file");
            EXPECT_EQ(cfg.addpeer, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(cfg.banduration, 90min);
        } else {
            // Fatal, because the message is read from the error on the next line.
            ASSERT_TRUE(err);
            EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
        }
    }
}

TEST(Options, IniFormat) {
    config cfg = newConfig(defaultPaths::Under("/h"));
    // One text covers the accepted syntax: a comment line, CRLF line ends, a section header,
    // blanks around "=", and a repeated key that appends to its list. A flag takes a value here,
    // "testnet=1", while the same form on the command line is an error.
    ASSERT_FALSE(internal::parseIni(cfg,
                                    "; comment\r\n[Application Options]\r\n"
                                    "testnet=1\nmaxpeers = 9\naddpeer=x\naddpeer=y\n"
                                    "banduration=11h30m15s\nminrelaytxfee=0.0002\n"));
    EXPECT_TRUE(cfg.testnet);
    EXPECT_EQ(cfg.maxpeers, 9);
    EXPECT_EQ(cfg.addpeer, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(cfg.banduration, 11h + 30min + 15s);
    EXPECT_DOUBLE_EQ(cfg.minrelaytxfee, 0.0002);
    // In turn: an unknown section, an unknown option, a key without "=", and a flag value that
    // isn't a boolean.
    for (const char* bad : {"[Other]\nx=1\n", "nosuch=1\n", "maxpeers\n", "testnet=maybe\n"}) {
        config c2 = newConfig(defaultPaths::Under("/h"));
        EXPECT_TRUE(internal::parseIni(c2, bad)) << bad;
    }
}

// Gives every loader test a temporary directory of its own. The test framework builds a new
// fixture for each test, so files pass between the runs of one test but not between tests.
class Loader : public ::testing::Test {
  protected:
    TempDir dir;
    std::string home() const { return dir.path(); }
    // Where the loader looks for its configuration file when no --configfile is given, because
    // Load sets the default home to ".vornd" below home().
    std::string conf() const { return dir / ".vornd/vornd.conf"; }
};

// Options that print something and stop. The loader reports them as an error holding an
// exitRequest with code 0, so a caller has to look for that type before treating a failed result
// as a real failure.
TEST_F(Loader, HelpVersionAndShow) {
    for (const char* flag : {"-h", "--help"}) {
        auto help = Load(home(), {"--regtest", flag});
        ASSERT_FALSE(help.result);
        // The cast gives a null pointer when the error is of another kind, hence the fatal check
        // before Code is read.
        auto* ex = help.result.error().As<internal::exitRequest>();
        ASSERT_TRUE(ex) << flag;
        EXPECT_EQ(ex->Code, 0);
        // Requested help goes to the output stream and leaves the error stream empty, whereas a
        // broken rule writes its message and usage hint to the error stream.
        EXPECT_TRUE(help.out.starts_with("Usage:")) << help.out;
        EXPECT_EQ(help.err, "");
    }

    auto ver = Load(home(), {"-V"});
    ASSERT_FALSE(ver.result);
    auto* ex = ver.result.error().As<internal::exitRequest>();
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Code, 0);
    EXPECT_EQ(ver.out, "vornd version 0.20.0\n");

    auto show = Load(home(), {"--regtest", "--debuglevel=show"});
    ASSERT_FALSE(show.result);
    ex = show.result.error().As<internal::exitRequest>();
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Code, 0);
    EXPECT_EQ(show.out,
              "Supported subsystems [ADXR AMGR BCDB CHAN CMGR DISC GRPC INDX MINR PEER RPCS SCRP "
              "SRVR SYNC TXMP VORND]\n");
    // Listing the subsystems ends the load before the log file is made, even though a network was
    // chosen.
    EXPECT_FALSE(fileExists(dir / ".vornd/logs/regtest/vornd.log"));
}

TEST_F(Loader, NoOptionsNoFileKeepsTheDefaults) {
    // On the regression test network no file is read; every option keeps its
    // default except those the loader derives.
    auto r = Load(home(), {"--regtest"});
    ASSERT_TRUE(r.result) << r.err;
    const config d = newConfig(defaultPaths::Under(dir / ".vornd"));
    // Left out of the comparison: regtest comes from the argument itself, and the loader fills in
    // or changes the others. For example, listen goes from empty to ":18444", and norpc turns on
    // because no credentials are given.
    const std::set<std::string_view> derived = {"regtest",   "datadir", "logdir",     "listen",
                                                "uacomment", "norpc",   "relaynonstd"};
    for (const auto& o : internal::options()) {
        if (derived.count(o.name)) continue;
        // The empty home keeps paths unshortened. Both configs start from the same directory, so
        // full paths must agree.
        EXPECT_EQ(defaultOf(r.cfg(), o, ""), defaultOf(d, o, "")) << o.name;
    }
    // The file's path keeps its default although nothing was read from it.
    EXPECT_EQ(r.cfg().configfile, dir / ".vornd/vornd.conf");
    EXPECT_EQ(r.cfg().rpccert, dir / ".vornd/rpc.cert");
    EXPECT_EQ(r.cfg().rpckey, dir / ".vornd/rpc.key");
    EXPECT_TRUE(r.cfg().norpc);
    EXPECT_EQ(r.cfg().listen, (std::vector<std::string>{":18444"}));
    EXPECT_TRUE(r.result->remaining.empty());
}

TEST_F(Loader, Rules) {
    // A mainnet address, wrong on the regression test network.
    std::array<uint8_t, 20> h{};
    // The hash can be any twenty bytes; what counts is the mainnet address id, which makes the
    // string decode properly and then fail on the network check.
    const std::string mainAddr =
        vornutil::LegacyAddressPubKeyHash(h, chaincfg::MainNetParams().LegacyPubKeyHashAddrID)
            .String();
    // Options that break one rule, and how the message must begin. Messages ending in ": "
    // continue with the text of a lower-level error, which is not compared. The upper limit of
    // blockmaxsize is excessiveblocksize less 1000: 32000000 gives 31999000 and 64000000 gives
    // 63999000, and each limit is tried with a value one above it.
    struct Case {
        std::vector<std::string> args;
        std::string msg;
    } cases[] = {
        {{"--testnet"},
         "loadConfig: The testnet, chipnet, regtest, segnet, and simnet params "
         "can't be used together -- choose one of the four"},
        {{"--reindexchainstate", "--prune"},
         "loadConfig: reindexchainstate can not be used with a pruned blockchain."},
        {{"--reindexchainstate", "--fastsync"},
         "loadConfig: reindexchainstate can not be used with fast sync mode."},
        {{"--txindex", "--prune"},
         "loadConfig: txindex and addrindex can not be used with a pruned blockchain."},
        {{"--addrindex", "--fastsync"},
         "loadConfig: txindex and addrindex can not be used with fast sync mode."},
        {{"--fastsync", "--nocheckpoints"},
         "loadConfig: disablecheckpoints can not be used with fast sync mode."},
        {{"--slpgraphsearch", "--txindex"},
         "loadConfig: slpgraphsearch can not be used without both txindex and slpindex."},
        {{"--relaynonstd", "--rejectnonstd"},
         "loadConfig: rejectnonstd and relaynonstd cannot be used together -- choose only one"},
        {{"--debuglevel=PEER"}, "loadConfig: The specified debug level [PEER] is invalid"},
        {{"--dbtype=sqlite"},
         "loadConfig: The specified database type [sqlite] is invalid -- supported types [ffldb]"},
        {{"--profile=1023"}, "loadConfig: The profile port must be between 1024 and 65535"},
        {{"--profile=http"}, "loadConfig: The profile port must be between 1024 and 65535"},
        {{"--banduration=500ms"},
         "loadConfig: The banduration option may not be less than 1s -- parsed [500ms]"},
        {{"--prune", "--prunedepth=100"},
         "loadConfig: The pruneheight option may not be less than 288 -- parsed [100]"},
        {{"--whitelist=foo"}, "loadConfig: The whitelist value of 'foo' is invalid"},
        {{"--addpeer=1.2.3.4", "--connect=5.6.7.8"},
         "loadConfig: the --addpeer and --connect options can not be mixed"},
        {{"--rpcuser=a", "--rpclimituser=a", "--rpcpass=x", "--rpclimitpass=y"},
         "loadConfig: --rpcuser and --rpclimituser must not specify the same username"},
        {{"--rpcuser=a", "--rpclimituser=b", "--rpcpass=x", "--rpclimitpass=x"},
         "loadConfig: --rpcpass and --rpclimitpass must not specify the same password"},
        {{"--rpcmaxconcurrentreqs=-1"},
         "loadConfig: The rpcmaxwebsocketconcurrentrequests option may not be less than 0 -- "
         "parsed [-1]"},
        {{"--minrelaytxfee=1e300"}, "loadConfig: invalid minrelaytxfee: invalid bitcoin amount"},
        {{"--maxorphantx=-1"},
         "loadConfig: The maxorphantx option may not be less than 0 -- parsed [-1]"},
        {{"--blockmaxsize=999"},
         "loadConfig: The blockmaxsize option must be in between 1000 and 31999000 -- parsed "
         "[999]"},
        {{"--blockmaxsize=31999001"},
         "loadConfig: The blockmaxsize option must be in between 1000 and 31999000 -- parsed "
         "[31999001]"},
        {{"--excessiveblocksize=64000000", "--blockmaxsize=63999001"},
         "loadConfig: The blockmaxsize option must be in between 1000 and 63999000 -- parsed "
         "[63999001]"},
        {{"--uacomment=a/b"},
         "loadConfig: The following characters must not appear in user agent comments: '/', "
         "':', '(', ')'"},
        {{"--uacomment=x(y"},
         "loadConfig: The following characters must not appear in user agent comments: '/', "
         "':', '(', ')'"},
        {{"--txindex", "--droptxindex"},
         "loadConfig: the --txindex and --droptxindex options may  not be activated at the same "
         "time"},
        {{"--addrindex", "--dropaddrindex"},
         "loadConfig: the --addrindex and --dropaddrindex options may not be activated at the "
         "same time"},
        {{"--addrindex", "--droptxindex"},
         "loadConfig: the --addrindex and --droptxindex options may not be activated at the same "
         "time because the address index relies on the transaction index"},
        {{"--slpindex", "--dropslpindex"},
         "loadConfig: the --slpindex and --dropslpindex options may not be activated at the same "
         "time"},
        {{"--miningaddr=" + mainAddr},
         "loadConfig: mining address '" + mainAddr + "' is on the wrong network"},
        {{"--miningaddr=nonsense"}, "loadConfig: mining address 'nonsense' failed to decode: "},
        {{"--generate"},
         "loadConfig: the generate flag is set, but there are no mining addresses specified "},
        {{"--noonion", "--onion=127.0.0.1:9050"},
         "loadConfig: the --noonion and --onion options may not be activated at the same time"},
        {{"--addcheckpoint=100"},
         "loadConfig: Error parsing checkpoints: unable to parse checkpoint \"100\" -- use the "
         "syntax <height>:<hash>"},
        {{"--addcheckpoint=abc:00"},
         "loadConfig: Error parsing checkpoints: unable to parse checkpoint \"abc:00\" due to "
         "malformed height"},
        {{"--addcheckpoint=100:"},
         "loadConfig: Error parsing checkpoints: unable to parse checkpoint \"100:\" due to "
         "missing hash"},
        {{"--addcheckpoint=100:xyz"},
         "loadConfig: Error parsing checkpoints: unable to parse checkpoint \"100:xyz\" due to "
         "malformed hash"},
        {{"--torisolation"},
         "loadConfig: Tor stream isolation requires either proxy or onionproxy to be set"},
        {{"--proxy=nohostport"}, "loadConfig: Proxy address 'nohostport' is invalid: "},
        {{"--onion=nohostport"}, "loadConfig: Onion proxy address 'nohostport' is invalid: "},
        {{"--notls", "--rpcuser=u", "--rpcpass=p", "--rpclisten=[::1"},
         "loadConfig: RPC listen interface '[[::1]:18334' is invalid: "},
    };
    for (const auto& c : cases) {
        // Each case runs on the regression test network, so no default file is read or made. It
        // also means that "--testnet" alone already names a second network.
        std::vector<std::string> args = {"--regtest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.msg);
        auto r = Load(home(), args);
        ASSERT_FALSE(r.result);
        EXPECT_TRUE(r.result.error().Message().starts_with(c.msg)) << r.result.error().Message();
        // The message, then the usage hint, on standard error.
        const std::string hint = "\nUse vornd -h to show usage\n";
        EXPECT_TRUE(r.err.starts_with(c.msg) && r.err.ends_with(hint)) << r.err;
        // The first newline must be the one that begins the hint. For a message of N characters
        // the stream holds N plus the hint's length, so the newline sits at N; an extra line
        // before the hint would move it forward and fail here.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - hint.size()) << r.err;
        // A broken rule is a plain error, which lets a caller tell it apart from a request for
        // help or the version.
        EXPECT_FALSE(r.result.error().As<internal::exitRequest>());
    }
}

TEST_F(Loader, DerivedValues) {
    // Values chosen so that the loader has to change them: a block size below the minimum,
    // addresses without ports, duplicates, single addresses as whitelist entries, and a priority
    // size above the block size.
    auto r = Load(home(), {"--regtest", "--excessiveblocksize=1000000", "--uacomment=mine",
                           "--listen=1.2.3.4", "--listen=::1", "--listen=1.2.3.4:18444",
                           "--whitelist=10.0.0.1", "--whitelist=::1", "--whitelist=192.168.0.0/16",
                           "--whitelist=::ffff:10.9.9.9", "--blockprioritysize=40000000",
                           "--rpcuser=u", "--rpcpass=p"});
    ASSERT_TRUE(r.result) << r.err;
    const config& c = r.cfg();
    // The given 1000000 is raised to 32000000 and not rejected.
    EXPECT_EQ(c.excessiveblocksize, 32'000'000u);
    // The loader puts the block size in millions in front of the user's own comments: 32000000
    // becomes "EB32.0".
    EXPECT_EQ(c.uacomment, (std::vector<std::string>{"EB32.0", "mine"}));
    EXPECT_EQ(c.listen, (std::vector<std::string>{"1.2.3.4:18444", "[::1]:18444"}));
    ASSERT_EQ(c.whitelists.size(), 4u);
    // An IPv4 address written in its IPv6-mapped form is stored as IPv4, so its mask is /32. Other
    // single addresses also get the full mask, /32 or /128.
    EXPECT_EQ(c.whitelists[3].String(), "10.9.9.9/32");
    EXPECT_EQ(c.whitelists[0].String(), "10.0.0.1/32");
    EXPECT_EQ(c.whitelists[1].String(), "::1/128");
    EXPECT_EQ(c.whitelists[2].String(), "192.168.0.0/16");
    EXPECT_TRUE(c.whitelists[2].Contains(*base::ParseIP("192.168.7.7")));
    EXPECT_FALSE(c.whitelists[2].Contains(*base::ParseIP("192.169.0.1")));
    // 40000000 is above the block size limit, so it is cut down to blockmaxsize.
    EXPECT_EQ(c.blockprioritysize, c.blockmaxsize);
    EXPECT_EQ(c.datadir, dir / ".vornd/data/regtest");
    // The network's name is appended to both directories, which keeps the data and logs of
    // different networks apart.
    EXPECT_EQ(c.logdir, dir / ".vornd/logs/regtest");
    EXPECT_TRUE(fileExists(c.logdir + "/vornd.log"));
    // Credentials keep the RPC server on. With no --rpclisten, its listeners are the two addresses
    // from the stub resolver, with this network's RPC port.
    EXPECT_FALSE(c.norpc);
    EXPECT_EQ(c.rpclisten, (std::vector<std::string>{"127.0.0.1:18334", "[::1]:18334"}));
    // The default of 0.00001 coins times 100000000 units per coin is 1000.
    EXPECT_EQ(c.minRelayTxFee, vornutil::Amount(1000));
    EXPECT_FALSE(c.nolisten);
    // This is a global set by the load and compared by address, so it has to be checked before a
    // later run selects another network.
    EXPECT_EQ(activeNetParams, &regressionNetParams());

    // The accepted side of the limit tried in Rules: 63999000 is exactly 64000000 less 1000.
    auto big =
        Load(home(), {"--regtest", "--excessiveblocksize=64000000", "--blockmaxsize=63999000"});
    ASSERT_TRUE(big.result) << big.err;
    EXPECT_EQ(big.cfg().uacomment.front(), "EB64.0");

    // Naming peers to connect to turns off listening and DNS seeding. The two spellings of the
    // peer become one entry once the port is added, and listen still gets its default although
    // nolisten is set.
    auto conn = Load(home(), {"--regtest", "--connect=10.0.0.9", "--connect=10.0.0.9:18444"});
    ASSERT_TRUE(conn.result) << conn.err;
    EXPECT_TRUE(conn.cfg().nolisten);
    EXPECT_TRUE(conn.cfg().nodnsseed);
    EXPECT_TRUE(conn.cfg().norpc);
    EXPECT_EQ(conn.cfg().connect, (std::vector<std::string>{"10.0.0.9:18444"}));
    EXPECT_EQ(conn.cfg().listen, (std::vector<std::string>{":18444"}));

    auto t3 = Load(home(), {"--testnet", "--configfile=" + (dir / "none.conf")});
    ASSERT_TRUE(t3.result) << t3.err;
    // The slash is part of the comparison and nothing may follow the name, so "/testnet" can't be
    // mistaken for "/testnet4".
    EXPECT_TRUE(t3.cfg().datadir.ends_with("/testnet"));
    auto t4 = Load(home(), {"--testnet4", "--configfile=" + (dir / "none.conf")});
    ASSERT_TRUE(t4.result) << t4.err;
    EXPECT_TRUE(t4.cfg().datadir.ends_with("/testnet4"));
}

TEST_F(Loader, FileThenCommandLine) {
    const std::string path = dir / "my.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loader opens it.
    std::ofstream(path) << "[Application Options]\naddpeer=10.0.0.1\nmaxpeers=9\n"
                           "debuglevel=debug\n";
    // A file named by --configfile is read even on the regression test network. The command line
    // wins for maxpeers, 11 over 9, while debuglevel, which only the file sets, is kept.
    auto r =
        Load(home(), {"--regtest", "--configfile=" + path, "--addpeer=10.0.0.2", "--maxpeers=11"});
    ASSERT_TRUE(r.result) << r.err;
    // On the regression test network only the command line's persistent peers count.
    EXPECT_EQ(r.cfg().addpeer, (std::vector<std::string>{"10.0.0.2:18444"}));
    EXPECT_EQ(r.cfg().maxpeers, 11);
    EXPECT_EQ(r.cfg().debuglevel, "debug");

    // The same file on the simulation network: here the file's peer counts, and it gets that
    // network's port, 18555.
    auto main = Load(home(), {"--simnet", "--configfile=" + path});
    ASSERT_TRUE(main.result) << main.err;
    EXPECT_EQ(main.cfg().addpeer, (std::vector<std::string>{"10.0.0.1:18555"}));

    std::ofstream(path) << "[Application Options]\nmaxpeers=lots\n";
    auto bad = Load(home(), {"--regtest", "--configfile=" + path});
    ASSERT_FALSE(bad.result);
    // A parse failure has a prefix of its own in place of "loadConfig: ", but ends with the same
    // usage hint.
    EXPECT_TRUE(bad.err.starts_with("Error parsing config file: line 2: invalid argument"))
        << bad.err;
    EXPECT_TRUE(bad.err.ends_with("\nUse vornd -h to show usage\n")) << bad.err;
}

TEST_F(Loader, DefaultConfigFile) {
    // These runs must come before the first one without a network option, since that one creates
    // the file whose absence is checked here.
    for (const char* net : {"--regtest", "--simnet"}) {
        auto r = Load(home(), {net});
        ASSERT_TRUE(r.result) << r.err;
        EXPECT_FALSE(fileExists(conf())) << net;
    }

    // Reads the two credentials back from a generated file. It counts the lines as well, so a
    // duplicate fails instead of silently replacing the first value. Both prefixes, "rpcuser=" and
    // "rpcpass=", are eight characters long, hence substr(8).
    auto credentials = [](const std::string& path) {
        std::ifstream in(path);
        std::string line, user, pass;
        int users = 0, passes = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("rpcuser=")) users++, user = line.substr(8);
            if (line.starts_with("rpcpass=")) passes++, pass = line.substr(8);
            // The generated file must not have an active line for the limited user. The check is
            // non-fatal because the fatal kind can't be used in a lambda that returns a value.
            EXPECT_FALSE(line.starts_with("rpclimit")) << line;
        }
        EXPECT_EQ(users, 1);
        EXPECT_EQ(passes, 1);
        return std::pair(user, pass);
    };
    // No network option, so the main network applies and the missing default file is created and
    // then read in the same run.
    auto first = Load(home(), {"--listen=127.0.0.1:0"});
    ASSERT_TRUE(first.result) << first.err;
    struct stat st {};
    ASSERT_EQ(::stat(conf().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, because it
    // holds the RPC password in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto [user, pass] = credentials(conf());
    // 28 characters ending in "=" is the base64 form of 20 bytes: seven groups of four, the last
    // group holding two bytes and one padding character.
    EXPECT_EQ(user.size(), 28u);
    EXPECT_EQ(pass.size(), 28u);
    EXPECT_EQ(user.back(), '=');
    EXPECT_NE(user, pass);
    // The file's credentials turn the RPC server on.
    EXPECT_EQ(first.cfg().rpcuser, user);
    EXPECT_EQ(first.cfg().rpcpass, pass);
    EXPECT_FALSE(first.cfg().norpc);

    // A file that cannot be made: loading goes on without it.
    auto unwritable = Load(home(), {"--configfile=/proc/vornd-test-none/vornd.conf"});
    ASSERT_TRUE(unwritable.result) << unwritable.err;
    EXPECT_TRUE(unwritable.err.starts_with("Error creating a default config file: "))
        << unwritable.err;
    EXPECT_TRUE(unwritable.cfg().norpc);
    // A path that cannot be inspected counts as existing: nothing is made.
    { std::ofstream(dir / "blocker") << "x"; }
    auto blocked = Load(home(), {"--configfile=" + (dir / "blocker/vornd.conf")});
    ASSERT_TRUE(blocked.result) << blocked.err;
    // Unlike in the run before, nothing is reported: no creation is attempted, so none can fail.
    EXPECT_EQ(blocked.err, "");

    // A second home is needed because the first already has its file. Different credentials in the
    // two show that they are generated for each file and not fixed.
    TempDir other;
    auto second = Load(other.path(), {});
    ASSERT_TRUE(second.result) << second.err;
    auto [user2, pass2] = credentials(other / ".vornd/vornd.conf");
    EXPECT_NE(user, user2);
    EXPECT_NE(pass, pass2);
}

// Follows connections and name lookups through fake SOCKS5 servers, which record each request; the
// records show which proxy was used and with what credentials.
TEST_F(Loader, DialersAndLookup) {
    base::testing::FakeSocks5 proxy(true);
    base::testing::FakeSocks5 onion;

    // Takes the connection by value and reads the five bytes sent through it. Failures come back
    // as their message, so a mismatch in the comparison shows the reason.
    auto readHello = [](base::Result<base::ConnPtr> c) {
        if (!c) return c.error().Message();
        std::array<uint8_t, 5> b{};
        if (auto err = base::ReadFull(**c, b)) return err.Message();
        return std::string(b.begin(), b.end());
    };

    // Proxy with credentials; onion addresses go to the onion proxy.
    auto r = Load(home(), {"--regtest", "--proxy=" + proxy.Address(), "--proxyuser=al",
                           "--proxypass=pw", "--onion=" + onion.Address()});
    ASSERT_TRUE(r.result) << r.err;
    // Using a proxy turns listening off, as no --listen was given.
    EXPECT_TRUE(r.cfg().nolisten);
    EXPECT_EQ(readHello(internal::dialWith(r.cfg(), "tcp", "10.1.1.1:18444")), "hello");
    EXPECT_EQ(readHello(internal::dialWith(r.cfg(), "tcp", "abcdef.onion:18444")), "hello");
    // Exactly one request on each side proves the split: the plain address didn't reach the onion
    // proxy, nor the .onion name the general one.
    auto viaProxy = proxy.Requests();
    ASSERT_EQ(viaProxy.size(), 1u);
    EXPECT_EQ(viaProxy[0].host, "10.1.1.1");
    EXPECT_EQ(viaProxy[0].user, "al");
    EXPECT_EQ(viaProxy[0].pass, "pw");
    auto viaOnion = onion.Requests();
    ASSERT_EQ(viaOnion.size(), 1u);
    EXPECT_EQ(viaOnion[0].host, "abcdef.onion");
    // The --proxyuser credentials belong to the general proxy and must not be sent to the onion
    // proxy.
    EXPECT_TRUE(viaOnion[0].user.empty());
    // With both proxies, names are resolved by the onion proxy.
    auto ips = internal::lookupWith(r.cfg(), "seed.example");
    ASSERT_TRUE(ips) << ips.error().Message();
    EXPECT_EQ(base::IPString(ips->front()), "1.2.3.4");
    ASSERT_EQ(onion.Requests().size(), 2u);
    // Tor's extra SOCKS command for resolving a name, not an ordinary connect.
    EXPECT_EQ(onion.Requests()[1].cmd, 0xF0);
    EXPECT_EQ(onion.Requests()[1].host, "seed.example");

    // Only a proxy, with isolation: fresh credentials for each connection, and
    // names resolved through the proxy.
    base::testing::FakeSocks5 iso(true);
    auto ri =
        Load(home(), {"--regtest", "--proxy=" + iso.Address(), "--proxyuser=al", "--torisolation"});
    ASSERT_TRUE(ri.result) << ri.err;
    // Isolation replaces the given user name. That is only a warning: it goes to the error stream
    // while the load succeeds.
    EXPECT_EQ(ri.err, "Tor isolation set -- overriding specified proxy user credentials\n");
    EXPECT_EQ(readHello(internal::dialWith(ri.cfg(), "tcp", "10.1.1.1:18444")), "hello");
    // The same target on purpose, so that any difference between the two requests comes from
    // isolation alone.
    EXPECT_EQ(readHello(internal::dialWith(ri.cfg(), "tcp", "10.1.1.1:18444")), "hello");
    auto isoReqs = iso.Requests();
    ASSERT_EQ(isoReqs.size(), 2u);
    EXPECT_NE(isoReqs[0].user, "al");
    EXPECT_NE(isoReqs[0].user, isoReqs[1].user);
    EXPECT_NE(isoReqs[0].pass, isoReqs[1].pass);

    // Onion names are never resolved, whatever the proxies.
    for (const auto* run : {&r, &ri}) {
        auto onionName = internal::lookupWith(run->cfg(), "abcdef.onion");
        ASSERT_FALSE(onionName);
        EXPECT_EQ(onionName.error().Message(), "attempt to resolve tor address abcdef.onion");
    }

    // noonion: onion addresses fail at once.
    auto no = Load(home(), {"--regtest", "--noonion"});
    ASSERT_TRUE(no.result) << no.err;
    auto refused = internal::dialWith(no.cfg(), "tcp", "abcdef.onion:18444");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tor has been disabled");
}

TEST(Paths, CleanAndExpand) {
    ::setenv("VORND_TEST_DIR", "/srv/x", 1);
    ::unsetenv("VORND_TEST_UNSET");
    // The second argument in the loop is the application's home, and "~" stands for its parent,
    // /home/u. Variables are replaced before the path is cleaned: an unset one becomes empty, so
    // "/a/$VORND_TEST_UNSET/b" turns into "/a//b" and then "/a/b". Leading ".." parts stay in a
    // relative path but vanish at the root, and a "$" with no name after it is kept.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"~/data", "/home/u/data"},
        {"~", "/home/u"},
        {"$VORND_TEST_DIR/a//b/./c/..", "/srv/x/a/b"},
        {"${VORND_TEST_DIR}/d", "/srv/x/d"},
        {"/a/$VORND_TEST_UNSET/b", "/a/b"},
        {"rel/../../x", "../x"},
        {"/../x", "/x"},
        {"", "."},
        {"cost$", "cost$"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(internal::cleanAndExpandPath(c.in, "/home/u/.vornd"), c.want) << c.in;
}

TEST(Paths, NormalizeAddresses) {
    // Five inputs give three results. The default port is added where none is given, a bare IPv6
    // address gets brackets, and duplicates are dropped after that, keeping the order of first
    // appearance. "host" stays a name and is not resolved.
    EXPECT_EQ(normalizeAddresses({"1.2.3.4", "::1", "[::1]:8333", "host", "1.2.3.4:8333"}, "8333"),
              (std::vector<std::string>{"1.2.3.4:8333", "[::1]:8333", "host:8333"}));
    // Both the directory and the extension are removed; a bare name passes through unchanged.
    EXPECT_EQ(internal::appName("/usr/local/bin/vornd.exe"), "vornd");
    EXPECT_EQ(internal::appName("vornd"), "vornd");
}

}  // namespace
}  // namespace vornd::config
