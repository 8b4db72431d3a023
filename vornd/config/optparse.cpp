/*
 * Fills the fields of a config from command-line words and from the text of a configuration file.
 * One table maps names and letters to member pointers; both parsers look a row up there and hand
 * its text to setValue, which picks the conversion from the type of the field. Flags on the
 * command line skip that step and are just set. parseArgs and parseIni write as they go, so what
 * precedes an error stays applied, while parseIniFile works on a copy and commits on success. The
 * help text comes from the same table.
 */
#include "vornd/config/optparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/textfmt.h"

namespace vornd::config::internal {

namespace {

using c = config;

// Columns: long name, letter (0 for none), field, help text and, where true, a mask that hides the
// default in help. The field's type decides the parsing, so a new option needs its field in config
// and one row. Lookups return the first match, so names and letters must be unique; help and h are
// taken by parseArgs before it looks here. Rows appear in help in this order.
const optionInfo optionTable[] = {
    {"version", 'V', &c::version, "Print the version and exit"},
    {"configfile", 'C', &c::configfile, "Path of the configuration file"},
    {"datadir", 'b', &c::datadir, "Data directory; the network's subdirectory is appended"},
    {"logdir", 0, &c::logdir, "Log directory; the network's subdirectory is appended"},
    {"addpeer", 'a', &c::addpeer, "Persistent peer to connect to at start-up (repeatable)"},
    {"connect", 0, &c::connect, "Connect only to this peer (repeatable)"},
    {"nolisten", 0, &c::nolisten,
     "Accept no inbound connections (implied by --connect or --proxy without --listen)"},
    {"listen", 0, &c::listen,
     "Interface and port to listen on (repeatable; default: all interfaces, the network's port)"},
    {"maxpeers", 0, &c::maxpeers, "Maximum number of inbound plus outbound peers"},
    {"maxpeersperip", 0, &c::maxpeersperip, "Maximum number of peers from one IP address"},
    {"minsyncpeernetworkspeed", 0, &c::minsyncpeernetworkspeed,
     "Disconnect a sync peer slower than this many bytes per second"},
    {"nobanning", 0, &c::nobanning, "Never ban misbehaving peers"},
    {"banduration", 0, &c::banduration,
     "How long a misbehaving peer stays banned (units h, m, s; at least 1s)"},
    {"banthreshold", 0, &c::banthreshold, "Ban score at which a peer is disconnected and banned"},
    {"whitelist", 0, &c::whitelist,
     "IP network (CIDR) or address that is never banned (repeatable)"},
    {"agentblacklist", 0, &c::agentblacklist,
     "Refuse peers whose user agent contains this text (repeatable)"},
    {"agentwhitelist", 0, &c::agentwhitelist,
     "Accept only peers whose user agent contains one of these texts (repeatable; checked after "
     "the block list; none allows all)"},
    {"rpcuser", 'u', &c::rpcuser, "User name of full RPC access"},
    {"rpcpass", 'P', &c::rpcpass, "Password of full RPC access", true},
    {"rpclimituser", 0, &c::rpclimituser, "User name of limited RPC access"},
    {"rpclimitpass", 0, &c::rpclimitpass, "Password of limited RPC access", true},
    {"rpclisten", 0, &c::rpclisten,
     "RPC listen address (repeatable; default: localhost at the network's RPC port)"},
    {"rpccert", 0, &c::rpccert, "TLS certificate file of the RPC and gRPC listeners"},
    {"rpckey", 0, &c::rpckey, "TLS key file of the RPC and gRPC listeners"},
    {"rpcmaxclients", 0, &c::rpcmaxclients, "Maximum number of plain RPC clients"},
    {"rpcmaxwebsockets", 0, &c::rpcmaxwebsockets, "Maximum number of websocket clients"},
    {"rpcmaxconcurrentreqs", 0, &c::rpcmaxconcurrentreqs,
     "Maximum number of requests served at once for one websocket client"},
    {"rpcquirks", 0, &c::rpcquirks,
     "Keep some historical JSON-RPC quirks, for clients that need them"},
    {"rpcauthtimeout", 0, &c::rpcauthtimeout,
     "Seconds a connection may stay open without authenticating (0: no limit)"},
    {"norpc", 0, &c::norpc, "Disable the RPC server (also off without RPC credentials)"},
    {"notls", 0, &c::notls, "Serve JSON-RPC without TLS (gRPC and metrics always use TLS)"},
    {"nodnsseed", 0, &c::nodnsseed, "No DNS seeding"},
    {"externalip", 0, &c::externalip, "Address the node claims to listen on (repeatable)"},
    {"proxy", 0, &c::proxy, "SOCKS5 proxy for all connections (host:port)"},
    {"proxyuser", 0, &c::proxyuser, "User name of the proxy"},
    {"proxypass", 0, &c::proxypass, "Password of the proxy", true},
    {"onion", 0, &c::onion, "Separate SOCKS5 proxy for onion addresses (host:port)"},
    {"onionuser", 0, &c::onionuser, "User name of the onion proxy"},
    {"onionpass", 0, &c::onionpass, "Password of the onion proxy", true},
    {"noonion", 0, &c::noonion, "Never connect to onion addresses"},
    {"torisolation", 0, &c::torisolation,
     "Tor stream isolation: random proxy credentials for each connection"},
    {"testnet", 0, &c::testnet, "Use test network 3"},
    {"testnet4", 0, &c::testnet4, "Use test network 4"},
    {"chipnet", 0, &c::chipnet, "Use the chip network"},
    {"regtest", 0, &c::regtest, "Use the regression test network"},
    {"regtestanyhost", 0, &c::regtestanyhost,
     "On the regression test network, allow peers on any host, not only this one"},
    {"regtestnoreset", 0, &c::regtestnoreset,
     "On the regression test network, keep the block database across restarts"},
    {"simnet", 0, &c::simnet, "Use the simulation network (no DNS seeding)"},
    {"addcheckpoint", 0, &c::addcheckpoint, "Extra checkpoint <height>:<hash> (repeatable)"},
    {"nocheckpoints", 0, &c::nocheckpoints, "Ignore the built-in checkpoints"},
    {"dbtype", 0, &c::dbtype, "Block database type"},
    {"profile", 0, &c::profile, "Port of the HTTP profiling server (1024 to 65535)"},
    {"cpuprofile", 0, &c::cpuprofile, "File to write a CPU profile to"},
    {"debuglevel", 'd', &c::debuglevel,
     "Level for all subsystems {trace, debug, info, warn, error, critical}, or "
     "<tag>=<level>,<tag>=<level>,... for single ones; show lists the tags"},
    {"upnp", 0, &c::upnp, "Map the listen port by UPnP (not with --externalip)"},
    {"excessiveblocksize", 0, &c::excessiveblocksize,
     "Largest block accepted, in bytes (at least 32000000)"},
    {"minrelaytxfee", 0, &c::minrelaytxfee,
     "Minimum fee in BCH per kB for a transaction to count as paying a fee"},
    {"limitfreerelay", 0, &c::limitfreerelay,
     "Relay limit for fee-less transactions, in thousands of bytes per minute"},
    {"norelaypriority", 0, &c::norelaypriority,
     "No high-priority requirement for free or low-fee transactions"},
    {"trickleinterval", 0, &c::trickleinterval,
     "Minimum time between inventory announcements to one peer"},
    {"maxorphantx", 0, &c::maxorphantx, "Maximum number of orphan transactions kept"},
    {"generate", 0, &c::generate, "Mine with the CPU"},
    {"miningaddr", 0, &c::miningaddr,
     "Payment address for mined blocks (repeatable; one needed with --generate)"},
    {"blockminsize", 0, &c::blockminsize, "Minimum size of a block template in bytes"},
    {"blockmaxsize", 0, &c::blockmaxsize, "Maximum size of a block template in bytes"},
    {"blockprioritysize", 0, &c::blockprioritysize,
     "Bytes of a block template kept for high-priority, low-fee transactions"},
    {"cbflags", 0, &c::cbflags, "Text pushed into the coinbase of generated block templates"},
    {"uacomment", 0, &c::uacomment, "Comment added to the user agent (repeatable)"},
    {"nopeerbloomfilters", 0, &c::nopeerbloomfilters, "No bloom filtering service for peers"},
    {"nocfilters", 0, &c::nocfilters, "No compact filter service and index"},
    {"dropcfindex", 0, &c::dropcfindex, "Drop the compact filter index at start, then exit"},
    {"sigcachemaxsize", 0, &c::sigcachemaxsize, "Entries of the signature cache"},
    {"utxocachemaxsize", 0, &c::utxocachemaxsize, "Size of the unspent-output cache in MiB"},
    {"blocksonly", 0, &c::blocksonly, "Accept no transactions from peers"},
    {"txindex", 0, &c::txindex, "Keep the transaction index"},
    {"droptxindex", 0, &c::droptxindex,
     "Drop the transaction index (and the address index) at start, then exit"},
    {"addrindex", 0, &c::addrindex, "Keep the address index (turns the transaction index on)"},
    {"dropaddrindex", 0, &c::dropaddrindex, "Drop the address index at start, then exit"},
    {"slpindex", 0, &c::slpindex, "Keep the token index"},
    {"slpcachemaxsize", 0, &c::slpcachemaxsize, "Entries of the token index cache"},
    {"dropslpindex", 0, &c::dropslpindex, "Drop the token index at start, then exit"},
    {"slpgraphsearch", 0, &c::slpgraphsearch,
     "Enable the token graph search of the gRPC service (needs --txindex and --slpindex)"},
    {"relaynonstd", 0, &c::relaynonstd, "Relay non-standard transactions"},
    {"rejectnonstd", 0, &c::rejectnonstd, "Reject non-standard transactions"},
    {"prune", 0, &c::prune, "Delete old blocks, keeping a buffer of recent ones"},
    {"prunedepth", 0, &c::prunedepth, "Blocks kept when pruning (at least 288)"},
    {"targetoutboundpeers", 0, &c::targetoutboundpeers, "Number of outbound connections to keep"},
    {"reindexchainstate", 0, &c::reindexchainstate,
     "Rebuild the unspent-output set from the stored blocks"},
    {"fastsync", 0, &c::fastsync, "Start from the unspent-output snapshot of the last checkpoint"},
    {"grpclisten", 0, &c::grpclisten, "gRPC listen address (repeatable)"},
    {"grpcauthtoken", 0, &c::grpcauthtoken,
     "Token that gRPC clients must present in the request metadata key authenticationtoken"},
    {"grpcweborigin", 0, &c::grpcweborigin,
     "Origin allowed to call gRPC through grpc-web (repeatable; * allows every origin)"},
    {"dbcachesize", 0, &c::dbcachesize, "Database cache in MiB"},
    {"dbflushinterval", 0, &c::dbflushinterval, "Seconds between database flushes"},
    {"prometheus", 0, &c::prometheus, "Address ([host]:port) of the Prometheus metrics endpoint"},
};

const optionInfo* findLong(std::string_view name) {
    for (const auto& o : optionTable)
        if (o.name == name) return &o;
    return nullptr;
}

const optionInfo* findShort(char s) {
    // 0 marks rows without a letter. A zero byte in a word would otherwise match the first of
    // them, logdir.
    if (s == 0) return nullptr;
    for (const auto& o : optionTable)
        if (o.shortName == s) return &o;
    return nullptr;
}

bool isFlag(const optionInfo& o) { return std::holds_alternative<bool config::*>(o.field); }

std::string displayName(const optionInfo& o) {
    if (o.shortName) return fmt::format("-{}, --{}", o.shortName, o.name);
    return fmt::format("--{}", o.name);
}

// Reads a whole decimal text as T. std::from_chars takes no plus sign, so one is removed first;
// the second test refuses ++5 and a lone +. The width of T sets the range: 5000000000 fails for 32
// bits and fits 64.
template <class T>
base::Result<T> parseInteger(std::string_view s) {
    std::string_view t = s;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t[0] == '+') return base::Fail(base::New("invalid syntax"));
    if (std::is_unsigned_v<T> && t[0] == '-') return base::Fail(base::New("invalid syntax"));
    T v{};
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (ec == std::errc::result_out_of_range) return base::Fail(base::New("value out of range"));
    // from_chars stops at the first character it cannot use, so 12x converts 12 and leaves p short
    // of the end.
    if (ec != std::errc() || p != t.data() + t.size())
        return base::Fail(base::New("invalid syntax"));
    return v;
}

base::Result<double> parseDecimal(std::string_view s) {
    // strtod needs a terminated string, which a string_view does not promise. It would also skip
    // leading blanks, hence the test of the first character.
    std::string t(s);
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return base::Fail(base::New("invalid syntax"));
    // strtod sets errno on a range error but never clears it, so an old ERANGE could be mistaken
    // for a new one.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return base::Fail(base::New("invalid syntax"));
    // ERANGE covers both ends: 1e400 gives infinity and is refused, while a value too small to
    // represent, such as 1e-400, is accepted as the zero or tiny number returned.
    if (errno == ERANGE && std::isinf(v)) return base::Fail(base::New("value out of range"));
    return v;
}

// Used for flags in the configuration file, where they carry a value; letter case does not matter,
// and an empty value is an error.
base::Result<bool> parseBool(std::string_view s) {
    std::string t;
    for (char ch : s) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (t == "1" || t == "true" || t == "t" || t == "yes") return true;
    if (t == "0" || t == "false" || t == "f" || t == "no") return false;
    return base::Fail(base::New("invalid syntax"));
}

// Stores one value of option o in c.
base::Error setValue(config& c, const optionInfo& o, std::string_view value) {
    auto bad = [&](const base::Error& why) {
        return base::Errorf("invalid argument for flag `{}' (expected {}): {}: {:?}",
                            displayName(o), kindName(o.field), why.Message(), std::string(value));
    };
    // The alternative held by the field variant fixes T at compile time, so each instantiation
    // keeps one branch. A field is assigned after its text has parsed, so a failure leaves the old
    // value. Single values are overwritten, and the last occurrence wins; lists are appended to,
    // so entries already in the config remain.
    return std::visit(
        [&](auto member) -> base::Error {
            using T = std::remove_reference_t<decltype(c.*member)>;
            if constexpr (std::is_same_v<T, bool>) {
                auto v = parseBool(value);
                if (!v) return bad(v.error());
                c.*member = *v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                c.*member = std::string(value);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                (c.*member).emplace_back(value);
            } else if constexpr (std::is_same_v<T, double>) {
                auto v = parseDecimal(value);
                if (!v) return bad(v.error());
                c.*member = *v;
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                auto v = parseDuration(value);
                if (!v) return bad(v.error());
                c.*member = *v;
            } else {
                // Types not named above end up here and are parsed as integers, so a new
                // non-integer kind of field needs its own branch before this one.
                auto v = parseInteger<T>(value);
                if (!v) return bad(v.error());
                c.*member = *v;
            }
            return {};
        },
        o.field);
}

// Carriage returns count as blanks, so files with CRLF line ends parse like others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The default as help shows it; empty when there is none to show.
std::string defaultText(const config& d, const optionInfo& o) {
    // Tested before the value is read, so a masked default does not get into the help text,
    // whatever it is.
    if (o.mask) return "-";
    return std::visit(
        [&](auto member) -> std::string {
            using T = std::remove_cvref_t<decltype(d.*member)>;
            const T& v = d.*member;
            if constexpr (std::is_same_v<T, bool>) {
                // A flag that is off gives an empty text and so no default note in help; a zero
                // integer still shows as 0.
                return v ? "true" : "";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                return fmt::format("{}", fmt::join(v, ", "));
            } else if constexpr (std::is_same_v<T, double>) {
                return base::FormatFloat(v);
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                return base::FormatDuration(v);
            } else {
                return std::to_string(v);
            }
        },
        o.field);
}

}  // namespace

std::span<const optionInfo> options() { return optionTable; }

// Indexes the names by the position of the alternative, so this list must follow the order of the
// types in optField and grow with it.
std::string_view kindName(const optField& f) {
    static constexpr std::string_view names[] = {"flag", "text", "list",    "int",
                                                 "uint", "u64",  "decimal", "duration"};
    return names[f.index()];
}

// Reads words from left to right and appends those that are not options to rest. It stops at the
// first error or at a help request, and c then holds what came before. An option may use up the
// next word as its value, so i also advances inside the body.
base::Error parseArgs(config& c, std::span<const std::string> args,
                      std::vector<std::string>* rest) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--") {
            // After a bare -- the remaining words are passed on unread, even those that start with
            // a dash.
            for (size_t j = i + 1; j < args.size(); j++) rest->push_back(args[j]);
            return {};
        }
        if (a.size() >= 2 && a[0] == '-' && a[1] == '-') {
            std::string_view body = std::string_view(a).substr(2);
            std::string_view name = body, value;
            bool hasValue = false;
            // Splits at the first equals sign, so a value can hold more: --debuglevel=PEER=trace
            // gives the value PEER=trace.
            if (auto eq = body.find('='); eq != std::string_view::npos) {
                name = body.substr(0, eq);
                value = body.substr(eq + 1);
                hasValue = true;
            }
            if (name == "help") return ErrHelp;
            const optionInfo* o = findLong(name);
            if (!o) return base::Errorf("unknown flag `{}'", name);
            if (isFlag(*o)) {
                // Here a flag can just be switched on, and even --upnp=1 is an error. False values
                // are understood in configuration file lines, which go through setValue.
                if (hasValue)
                    return base::Errorf("bool flag `{}' cannot have an argument", displayName(*o));
                c.*std::get<bool config::*>(o->field) = true;
                continue;
            }
            // --datadir= counts as having a value, an empty one, and does not take the next word.
            if (!hasValue) {
                if (i + 1 >= args.size())
                    return base::Errorf("expected argument for flag `{}'", displayName(*o));
                // The next word is taken whatever it looks like: --datadir --testnet stores the
                // text --testnet as the directory.
                value = args[++i];
            }
            if (auto err = setValue(c, *o, value)) return err;
            continue;
        }
        // A lone dash fails both size tests and goes to rest.
        if (a.size() >= 2 && a[0] == '-') {
            // Short options: flags may be grouped; a value follows in the same word
            // or in the next one.
            for (size_t k = 1; k < a.size(); k++) {
                char s = a[k];
                if (s == 'h') return ErrHelp;
                const optionInfo* o = findShort(s);
                if (!o) return base::Errorf("unknown flag `{}'", s);
                if (isFlag(*o)) {
                    c.*std::get<bool config::*>(o->field) = true;
                    continue;
                }
                // With -Vdtrace, V is set as a flag, then d takes trace, the remainder of the
                // word, as its value.
                std::string_view value = std::string_view(a).substr(k + 1);
                if (value.empty()) {
                    if (i + 1 >= args.size())
                        return base::Errorf("expected argument for flag `{}'", displayName(*o));
                    value = args[++i];
                }
                if (auto err = setValue(c, *o, value)) return err;
                // The rest of the word was the value; going on would read its characters as option
                // letters.
                break;
            }
            continue;
        }
        rest->push_back(a);
    }
    return {};
}

// Applies key=value lines to c one at a time. Blank lines and lines starting with ; or # are
// skipped, and the one section header accepted is Application Options, in any letter case. Errors
// carry the line number.
base::Error parseIni(config& c, std::string_view text) {
    bool inApp = true;  // lines before any section belong to the application options
    size_t lineNo = 0;
    while (!text.empty()) {
        // Counted before anything is skipped, so the number matches the one an editor shows.
        lineNo++;
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Comments take a whole line: in cbflags=a#b the value is a#b.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // The line is not empty here, so back() is valid. A single [ fails this test, so the
            // name below is cut from at least two characters.
            if (line.back() != ']')
                return base::Errorf("line {}: malformed section header", lineNo);
            std::string_view name = trim(line.substr(1, line.size() - 2));
            if (!equalFold(name, "Application Options"))
                return base::Errorf("line {}: unknown section `{}'", lineNo, name);
            inApp = true;
            continue;
        }
        if (!inApp) continue;
        // Keys cannot contain an equals sign but values can. A flag needs a value here too:
        // testnet alone is malformed, testnet=1 sets it.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return base::Errorf("line {}: malformed key=value ({})", lineNo, line);
        std::string_view name = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // One pair of quotes is removed after trimming, which is how a value keeps blanks at its
        // ends. The length test leaves a single quote character as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const optionInfo* o = findLong(name);
        if (!o) return base::Errorf("line {}: unknown option: {}", lineNo, name);
        if (auto err = setValue(c, *o, value))
            return base::Errorf("line {}: {}", lineNo, err.Message());
    }
    return {};
}

// Reports in two ways: a file that cannot be opened goes to pathErr with an empty return value, so
// the caller can treat a missing file differently from a malformed one, whose error is returned.
// Neither changes c. pathErr is not written on success, so it should be empty on entry.
base::Error parseIniFile(config& c, const std::string& path, base::Error* pathErr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *pathErr = base::Errorf("open {}: {}", path, std::strerror(errno));
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        *pathErr = base::Errorf("read {}: {}", path, std::strerror(errno));
        return {};
    }
    // A failed parse must not leave half of the file applied.
    config next = c;
    if (auto err = parseIni(next, ss.str())) return err;
    c = std::move(next);
    return {};
}

std::string helpText(const config& defaults, std::string_view app) {
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = 0;
    for (const auto& o : optionTable) {
        // Both forms put the long name at the same column: eight characters stand before it with
        // or without a letter.
        std::string left = o.shortName ? fmt::format("  -{}, --{}", o.shortName, o.name)
                                       : fmt::format("      --{}", o.name);
        if (!isFlag(o)) left += "=";
        std::string right(o.description);
        if (auto d = defaultText(defaults, o); !d.empty())
            right += fmt::format(" (default: {})", d);
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), std::move(right));
    }
    std::string out = fmt::format("Usage:\n  {} [OPTIONS]\n\nApplication Options:\n", app);
    for (auto& [l, r] : rows) out += fmt::format("{:<{}}  {}\n", l, width, r);
    // The help option has no table row, so its line is added by hand, padded to the same width.
    out += fmt::format("\nHelp Options:\n{:<{}}  Show this help message\n", "  -h, --help", width);
    return out;
}

// Adds up number and unit pairs after an optional sign that applies to the sum: 1h30m is 3600e9 +
// 1800e9 = 5.4e12 nanoseconds, and -1h30m its negative. Units can come in any order and repeat.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    const std::string orig(s);
    auto invalid = [&] { return base::Fail(base::Errorf("time: invalid duration {:?}", orig)); };
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();
    // Sums in nanoseconds with a fraction kept apart, so 1.5h is exact.
    long double total = 0;
    while (!s.empty()) {
        size_t i = 0;
        long double whole = 0;
        bool digits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            whole = whole * 10 + (s[i] - '0');
            i++;
            digits = true;
        }
        // For 1.5h, frac is 5 and scale 10, so the pair adds (1 + 5/10) * 3600e9 = 5.4e12.
        long double frac = 0, scale = 1;
        if (i < s.size() && s[i] == '.') {
            i++;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                frac = frac * 10 + (s[i] - '0');
                scale *= 10;
                i++;
                digits = true;
            }
        }
        // One digit on either side of the point is enough: .5s and 5.s pass, .s does not.
        if (!digits) return invalid();
        // The unit runs to the next digit or point, so 1h30m yields h and then m, while 1hm is
        // refused for the unknown unit hm.
        size_t u = i;
        while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
        std::string_view unit = s.substr(i, u - i);
        long double mult;
        if (unit == "ns")
            mult = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
            mult = 1e3;
        else if (unit == "ms")
            mult = 1e6;
        else if (unit == "s")
            mult = 1e9;
        else if (unit == "m")
            mult = 60e9;
        else if (unit == "h")
            mult = 3600e9;
        else if (unit.empty())
            return base::Fail(base::Errorf("time: missing unit in duration {:?}", orig));
        else
            return base::Fail(
                base::Errorf("time: unknown unit {:?} in duration {:?}", std::string(unit), orig));
        total += (whole + frac / scale) * mult;
        // Tested before the conversion below, which is undefined for values outside int64_t. The
        // limit is about 292 years: 2562047h passes, 2562048h does not.
        if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
        s.remove_prefix(u);
    }
    // Truncates what is left of a nanosecond: 1.5ns becomes 1. The sum is never negative here, so
    // negating n cannot overflow.
    auto n = static_cast<int64_t>(total);
    return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace vornd::config::internal
