/*
 * Builds the node's configuration and supplies the dial and lookup functions that follow from it.
 * The outer loadConfig collects arguments, paths and streams from the process and hands them to
 * internal::loadConfig, which layers defaults, configuration file and command line in that order.
 * checkConfig then validates the result in place and fills in derived fields, selecting the
 * network first because directories, ports and addresses depend on it. vorndDial and vorndLookup
 * read the global cfg, so it must be set before they are called.
 */
#include "vornd/config/config.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unordered_set>

#include "base/socks5.h"
#include "base/textfmt.h"
#include "connmgr/tor.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "mempool/policy.h"
#include "mining/mining.h"
#include "version/version.h"
#include "vornd/config/bindata.h"
#include "vornd/config/log.h"
#include "vornd/config/optparse.h"
#include "vornutil/appdata.h"

namespace vornd::config {

// loadConfig compares parse errors with this value to tell a request for help from a real mistake.
const base::Error ErrHelp = base::New("help requested");

// Points at the main network until checkConfig selects another one.
const params* activeNetParams = &mainNetParams();
// vorndDial and vorndLookup dereference this without a check. loadConfig returns the configuration
// and does not store it here, so its caller has to.
std::shared_ptr<const config> cfg;

// Built on the first call and kept for the life of the program, as are the other networks below,
// so a pointer such as activeNetParams stays valid.
const params& mainNetParams() {
    static const params p{&chaincfg::MainNetParams(), "8334", "8335"};
    return p;
}
const params& testNet3Params() {
    static const params p{&chaincfg::TestNet3Params(), "18334", "18335"};
    return p;
}
const params& testNet4Params() {
    static const params p{&chaincfg::TestNet4Params(), "18334", "18335"};
    return p;
}
const params& chipNetParams() {
    static const params p{&chaincfg::ChipNetParams(), "18334", "18335"};
    return p;
}
const params& regressionNetParams() {
    static const params p{&chaincfg::RegressionNetParams(), "18334", "18335"};
    return p;
}
const params& simNetParams() {
    static const params p{&chaincfg::SimNetParams(), "18556", "18557"};
    return p;
}

// Names the subdirectory for data and logs. Changing a name here would make a node look for its
// existing data in a different place.
std::string netName(const params& p) {
    if (p.Params->Net == wire::TestNet3) return "testnet";
    return p.Params->Name;
}

// Everything lies directly under the home directory: "/home/u/.vornd" gives
// "/home/u/.vornd/rpc.key" for the key.
defaultPaths defaultPaths::Under(const std::string& homeDir) {
    auto join = [&](std::string_view name) { return homeDir + "/" + std::string(name); };
    return {homeDir,
            join(defaultConfigFilename),
            join(defaultDataDirname),
            join(defaultLogDirname),
            join("rpc.key"),
            join("rpc.cert")};
}

const defaultPaths& defaultHome() {
    static const defaultPaths p = defaultPaths::Under(vornutil::AppDataDir("vornd", false));
    return p;
}

std::vector<std::string> knownDbTypes() {
    (void)ffldb::driverRegistered;
    return database::SupportedDrivers();
}

// The lowest layer of the configuration: the file and then the command line overwrite what is set
// here. Paths come from the argument, so a caller can place them under another home directory.
config newConfig(const defaultPaths& paths) {
    config c;
    c.configfile = paths.configFile;
    c.datadir = paths.dataDir;
    c.logdir = paths.logDir;
    c.maxpeers = defaultMaxPeers;
    c.maxpeersperip = defaultMaxPeersPerIP;
    c.minsyncpeernetworkspeed = defaultMinSyncPeerNetworkSpeed;
    c.banduration = defaultBanDuration;
    c.banthreshold = defaultBanThreshold;
    c.rpccert = paths.rpcCertFile;
    c.rpckey = paths.rpcKeyFile;
    c.rpcmaxclients = defaultMaxRPCClients;
    c.rpcmaxwebsockets = defaultMaxRPCWebsockets;
    c.rpcmaxconcurrentreqs = defaultMaxRPCConcurrentReqs;
    c.rpcauthtimeout = defaultRPCAuthTimeout;
    c.dbtype = std::string(defaultDbType);
    c.debuglevel = std::string(defaultLogLevel);
    c.excessiveblocksize = defaultExcessiveBlockSize;
    // Kept as a floating-point coin amount, like the option itself; checkConfig converts it back
    // into minRelayTxFee.
    c.minrelaytxfee = vornutil::Amount(mempool::DefaultMinRelayTxFee).ToBCH();
    c.limitfreerelay = defaultFreeTxRelayLimit;
    c.trickleinterval = defaultTrickleInterval;
    c.maxorphantx = defaultMaxOrphanTransactions;
    c.blockminsize = defaultBlockMinSize;
    c.blockmaxsize = defaultBlockMaxSize;
    c.blockprioritysize = mempool::DefaultBlockPrioritySize;
    c.cbflags = mining::CoinbaseFlags;
    c.sigcachemaxsize = defaultSigCacheMaxSize;
    c.utxocachemaxsize = defaultUtxoCacheMaxSizeMiB;
    c.slpcachemaxsize = defaultSlpCacheMaxSize;
    c.prunedepth = defaultPruneDepth;
    c.targetoutboundpeers = defaultTargetOutboundPeers;
    c.dbcachesize = defaultDBCacheSize;
    c.dbflushinterval = defaultDBFlushSecs;
    return c;
}

bool ipNet::Contains(base::ByteSpan ip) const {
    base::Bytes a(ip.begin(), ip.end());
    // The IPv4 forms: 4 bytes, or 16 bytes with the ::ffff: prefix.
    static constexpr uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Brings a mapped address down to four bytes for an IPv4 network. In the other direction
    // nothing is converted: a 4-byte address fails the length test against an IPv6 network.
    if (IP.size() == 4 && a.size() == 16 && std::equal(a.begin(), a.begin() + 12, v4prefix))
        a.erase(a.begin(), a.begin() + 12);
    if (a.size() != IP.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if ((a[i] & Mask[i]) != IP[i]) return false;
    return true;
}

std::string ipNet::String() const {
    int ones = 0;
    for (uint8_t m : Mask) ones += std::popcount(m);
    return fmt::format("{}/{}", base::IPString(IP), ones);
}

std::string cleanAndExpandPath(std::string_view path) {
    return internal::cleanAndExpandPath(path, defaultHome().homeDir);
}

std::string normalizeAddress(std::string_view addr, std::string_view defaultPort) {
    if (base::SplitHostPort(addr)) return std::string(addr);
    return base::JoinHostPort(addr, defaultPort);
}

std::vector<std::string> normalizeAddresses(const std::vector<std::string>& addrs,
                                            std::string_view defaultPort) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& a : addrs) {
        auto n = normalizeAddress(a, defaultPort);
        if (seen.insert(n).second) out.push_back(std::move(n));
    }
    return out;
}

// Expects <height>:<hash> with exactly one colon; a second colon is refused before either half is
// read. The quoted input is prepared once for all the messages.
base::Result<chaincfg::Checkpoint> newCheckpointFromStr(std::string_view s) {
    const std::string q = fmt::format("{:?}", std::string(s));
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
        return base::Fail(
            base::Errorf("unable to parse checkpoint {} -- use the syntax <height>:<hash>", q));
    }
    std::string_view h = s.substr(0, colon), hash = s.substr(colon + 1);
    int32_t height = 0;
    {
        std::string_view t = h;
        // std::from_chars does not accept a leading plus sign, so one is removed by hand; a second
        // one is refused below.
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), height, 10);
        // The number must use up all the text, so "12x" fails, and a height that does not fit in
        // 32 bits fails through ec.
        if (t.empty() || t[0] == '+' || ec != std::errc() || p != t.data() + t.size()) {
            return base::Fail(
                base::Errorf("unable to parse checkpoint {} due to malformed height", q));
        }
    }
    if (hash.empty()) {
        return base::Fail(base::Errorf("unable to parse checkpoint {} due to missing hash", q));
    }
    auto parsed = chainhash::NewHashFromStr(hash);
    if (!parsed) {
        return base::Fail(base::Errorf("unable to parse checkpoint {} due to malformed hash", q));
    }
    chaincfg::Checkpoint cp;
    cp.Height = height;
    cp.Hash = *parsed;
    return cp;
}

base::Result<std::vector<chaincfg::Checkpoint>> parseCheckpoints(
    const std::vector<std::string>& texts) {
    std::vector<chaincfg::Checkpoint> out;
    for (const auto& t : texts) {
        auto cp = newCheckpointFromStr(t);
        // The first bad entry fails the whole list, so a caller does not get a partial result.
        if (!cp) return base::Fail(cp.error());
        out.push_back(std::move(*cp));
    }
    return out;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // Only ENOENT counts as missing. A file that exists but cannot be examined, for example for
    // lack of permission, is reported as present, so loadConfig does not try to create a new one
    // over it.
    return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

namespace internal {

base::Result<base::ConnPtr> dialWith(const config& c, const std::string& network,
                                     const std::string& addr) {
    const auto timeout = std::chrono::duration_cast<base::Duration>(defaultConnectTimeout);
    // Matches ".onion" followed by a port separator, so the address must already carry its port.
    // Such addresses go to oniondial, which checkConfig sets to a proxy, the ordinary dialer or a
    // function that refuses.
    if (addr.find(".onion:") != std::string::npos) return c.oniondial(network, addr, timeout);
    return c.dial(network, addr, timeout);
}

base::Result<std::vector<base::Bytes>> lookupWith(const config& c, const std::string& host) {
    // Refused before any resolver runs, so an onion name is not sent out in a DNS query.
    if (host.ends_with(".onion"))
        return base::Fail(base::Errorf("attempt to resolve tor address {}", host));
    return c.lookup(host);
}

}  // namespace internal

base::Result<base::ConnPtr> vorndDial(const std::string& network, const std::string& addr) {
    return internal::dialWith(*cfg, network, addr);
}

base::Result<std::vector<base::Bytes>> vorndLookup(const std::string& host) {
    return internal::lookupWith(*cfg, host);
}

base::Result<loadedConfig> loadConfig(int argc, char** argv) {
    internal::loadEnv env;
    for (int i = 0; i < argc; i++) env.args.emplace_back(argv[i]);
    env.paths = defaultHome();
    env.out = &std::cout;
    env.err = &std::cerr;
    env.resolve = internal::systemLookup;
    auto r = internal::loadConfig(env);
    if (!r) {
        // Help, version and the subsystem list come back as an exitRequest that carries the exit
        // status. The process is ended here and not in the inner function, which therefore can be
        // called without ending its caller. Other errors are returned.
        if (auto* ex = r.error().As<internal::exitRequest>()) {
            std::cout.flush();
            std::exit(ex->Code);
        }
    }
    return r;
}

namespace internal {

// Replaces $name and ${name} with environment values; an unset variable becomes empty text. i
// marks the first character not yet copied and j the current one. In "$HOME/x" the name has width
// 4, so copying resumes at "/x".
std::string expandEnv(std::string_view s) {
    auto special = [](char ch) {
        return std::strchr("*#$@!?-", ch) != nullptr || (ch >= '0' && ch <= '9');
    };
    auto alnum = [](char ch) {
        return ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
               (ch >= 'A' && ch <= 'Z');
    };
    auto value = [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::string(v) : std::string();
    };
    std::string out;
    size_t i = 0;
    for (size_t j = 0; j < s.size(); j++) {
        // A dollar sign at the very end has no name after it and is copied as plain text.
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out.append(s.substr(i, j - i));
        std::string_view rest = s.substr(j + 1);
        std::string_view name;
        size_t w = 0;
        if (rest[0] == '{') {
            // One-character special names in braces, such as "${1}"; the width of 3 covers both
            // braces and the character.
            if (rest.size() > 2 && special(rest[1]) && rest[2] == '}') {
                name = rest.substr(1, 1);
                w = 3;
            } else {
                size_t close = rest.find('}', 1);
                if (close == std::string_view::npos) {
                    // Just the two characters are consumed, so "${abc" without a closing brace
                    // yields "abc".
                    w = 1;  // a lone "${" is dropped
                } else if (close == 1) {
                    w = 2;  // so is "${}"
                } else {
                    name = rest.substr(1, close - 1);
                    w = close + 1;
                }
            }
        } else if (special(rest[0])) {
            name = rest.substr(0, 1);
            w = 1;
        } else {
            while (w < rest.size() && alnum(rest[w])) w++;
            name = rest.substr(0, w);
        }
        if (!name.empty()) {
            out += value(name);
        } else if (w == 0) {
            // In "$/x" the width is 0, so the slash is looked at next as ordinary text and the
            // result is unchanged.
            out.push_back('$');  // "$" before no name stays
        }
        // Skips the name; the loop's own increment then steps past its last character. i must be
        // set to the same place or the name would be copied as well.
        j += w;
        i = j + 1;
    }
    if (i < s.size()) out.append(s.substr(i));
    return out;
}

// Works on the text alone and does not look at the file system, so symbolic links are not
// resolved. "/a/./b//../c" becomes "/a/c", and a path that cancels out, such as "a/..", becomes
// ".".
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // Removes the previous element if there is a real one. At the root there is nothing
            // above, so "/../a" becomes "/a", while a relative "a/../../b" keeps one step up and
            // becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string cleanAndExpandPath(std::string_view path, const std::string& homeDir) {
    std::string p(path);
    // The tilde stands for the directory that contains homeDir, not for homeDir itself: with
    // "/home/u/.vornd", "~/x" becomes "/home/u/x". A home directory directly under the root gives
    // "/".
    if (p.starts_with("~")) {
        auto slash = homeDir.rfind('/');
        std::string userHome = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : homeDir.substr(0, slash);
        p = userHome + p.substr(1);
    }
    // Variables are expanded before cleaning, so that slashes and ".." elements that come from
    // their values are normalised too.
    return cleanPath(expandEnv(p));
}

std::string appName(std::string_view argv0) {
    auto slash = argv0.rfind('/');
    std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    // Drops the part after the last dot, so "/opt/vornd.exe" is shown as "vornd".
    if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    return std::string(base);
}

base::Result<ipNet> parseWhitelist(std::string_view s) {
    auto maskOf = [](int ones, size_t len) {
        base::Bytes m(len, 0);
        for (size_t i = 0; i < len; i++) {
            // Each byte takes up to eight of the remaining ones. For a prefix of 20 the counts are
            // 8, 8, 4 and 0, which give ff ff f0 00.
            int bits = std::clamp(ones - int(i) * 8, 0, 8);
            m[i] = static_cast<uint8_t>(0xff00 >> bits);
        }
        return m;
    };
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
        auto ip = base::ParseIP(s.substr(0, slash));
        std::string_view bits = s.substr(slash + 1);
        int ones = -1;
        auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), ones, 10);
        // The explicit test for a minus sign is needed for "-0", which std::from_chars would read
        // as 0 and the range check would accept.
        if (ip && !bits.empty() && bits[0] != '-' && ec == std::errc() &&
            p == bits.data() + bits.size() && ones >= 0 && size_t(ones) <= ip->size() * 8) {
            ipNet n{*ip, maskOf(ones, ip->size())};
            for (size_t i = 0; i < n.IP.size(); i++) n.IP[i] &= n.Mask[i];
            return n;
        }
    }
    if (auto ip = base::ParseIP(s)) {
        // An IPv4 address in its IPv6-mapped form is still an IPv4 address.
        static constexpr uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (ip->size() == 16 && std::equal(ip->begin(), ip->begin() + 12, v4prefix))
            ip->erase(ip->begin(), ip->begin() + 12);
        return ipNet{*ip, maskOf(int(ip->size()) * 8, ip->size())};
    }
    return base::Fail(base::Errorf("invalid whitelist value {}", s));
}

base::Result<std::vector<base::Bytes>> systemLookup(const std::string& host) {
    // A literal address is returned directly, without asking the resolver.
    if (auto ip = base::ParseIP(host)) return std::vector<base::Bytes>{*ip};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids getting each address again for other types.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
        return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
    std::vector<base::Bytes> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        base::Bytes ip;
        if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // The address is already in network byte order, so its bytes can be copied as they
            // stand.
            auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
            ip.assign(b, b + 4);
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
            ip.assign(b, b + 16);
        } else {
            continue;
        }
        // Drops repeated addresses while keeping the resolver's order of preference.
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    ::freeaddrinfo(res);
    if (out.empty()) return base::Fail(base::Errorf("lookup {}: no such host", host));
    return out;
}

// Creates the directory and whatever parents are missing, all with the given mode. An existing
// directory is a success and keeps its mode; an existing file of another kind is an error.
base::Error mkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return base::Errorf("mkdir {}: {}", path, std::strerror(ENOTDIR));
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // For "/a/b/c" this first makes "/a/b", which in turn makes "/a". There the slash is at
    // position 0 and the recursion ends.
    auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = mkdirAll(parent.substr(0, slash), mode)) return err;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int e = errno;
        // Another process may have created the directory since the check above, which is just as
        // good. errno is saved beforehand because stat can overwrite it.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return base::Errorf("mkdir {}: {}", path, std::strerror(e));
    }
    return {};
}

namespace {

const char* const funcName = "loadConfig";

}  // namespace

base::Result<loadedConfig> loadConfig(const loadEnv& env) {
    initLogging();
    std::ostream& out = *env.out;
    std::ostream& errs = *env.err;
    const std::string argv0 = env.args.empty() ? "vornd" : env.args[0];
    std::span<const std::string> words(env.args);
    // Drops the program name, leaving just the words to parse.
    if (!words.empty()) words = words.subspan(1);

    // 1. Defaults.
    auto c = std::make_shared<config>(newConfig(env.paths));

    // 2. Pre-parse for the file's path, help, version and the network flags.
    const std::string app = appName(argv0);
    const std::string usage = fmt::format("Use {} -h to show usage", app);
    // The first parse goes into a copy. If it went into c, the file read later would overwrite the
    // command line, and options from the command line would already sit in c's lists.
    config pre = *c;
    {
        std::vector<std::string> ignored;
        // Errors other than the request for help are ignored here: the same words are parsed again
        // in step 8, which reports them.
        if (auto err = parseArgs(pre, words, &ignored); err == ErrHelp) {
            // Asked for, so an answer: standard output and status 0.
            out << helpText(*c, app);
            return base::Fail(base::MakeError<exitRequest>(0));
        }
    }

    // 4. Version.
    if (pre.version) {
        out << app << " version " << version::String() << "\n";
        return base::Fail(base::MakeError<exitRequest>(0));
    }

    // 6. The configuration file, created from the sample when missing.
    base::Error configFileError;
    // The regression and simulation networks skip the default file, but a path given explicitly is
    // still read.
    if (!((pre.regtest || pre.simnet) && pre.configfile == env.paths.configFile)) {
        if (!fileExists(pre.configfile)) {
            if (auto err = createDefaultConfigFile(pre.configfile))
                errs << fmt::format("Error creating a default config file: {}\n", err);
        }
        // There are two kinds of failure. A returned error stops the start, while configFileError
        // is carried along to checkConfig and logged there as a warning, once logging is running.
        if (auto err = parseIniFile(*c, pre.configfile, &configFileError)) {
            errs << fmt::format("Error parsing config file: {}\n", err);
            errs << usage << "\n";
            return base::Fail(err);
        }
    }

    // 7. On the regression test network the file's persistent peers do not count.
    if (pre.regtest) c->addpeer.clear();

    // 8. The command line over the file.
    std::vector<std::string> remaining;
    // Parsing into c last is what gives the command line priority over the file. Words that are
    // not options are collected for the caller.
    if (auto err = parseArgs(*c, words, &remaining)) {
        if (err != ErrHelp) errs << err.Message() << "\n" << usage << "\n";
        return base::Fail(err);
    }

    // 9. The home directory.
    if (auto err = mkdirAll(env.paths.homeDir, 0700)) {
        struct stat st {};
        // Gives a clearer message when the home directory is a link whose target is absent, as
        // with an unmounted volume. lstat is needed because stat would follow the link and fail.
        if (::lstat(env.paths.homeDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(env.paths.homeDir.c_str(), target, sizeof target - 1);
            // readlink does not terminate its result, so one byte of the buffer was kept for the
            // zero. On failure the target is shown as empty.
            target[n < 0 ? 0 : n] = 0;
            err = base::Errorf("is symlink {} -> {} mounted?", env.paths.homeDir, target);
        }
        auto wrapped = base::Errorf("{}: Failed to create home directory: {}", funcName, err);
        errs << wrapped.Message() << "\n";
        return base::Fail(wrapped);
    }
    // Works on the same object that c points to, so the pointer inside the result is not needed.
    auto r = checkConfig(c, env, configFileError);
    if (!r) return base::Fail(r.error());
    return loadedConfig{std::move(c), std::move(remaining)};
}

// Changes c in place and stops at the first problem. Run it once per configuration: it appends to
// whitelists and miningAddrs and inserts an entry in front of uacomment. Later steps use values
// settled by earlier ones, so their order matters.
base::Result<std::shared_ptr<config>> checkConfig(std::shared_ptr<config> c, const loadEnv& env,
                                                  const base::Error& configFileError) {
    std::ostream& out = *env.out;
    std::ostream& errs = *env.err;
    const std::string usage =
        fmt::format("Use {} -h to show usage", appName(env.args.empty() ? "vornd" : env.args[0]));
    // Prints the message with the usage hint and returns the same error, so the caller need not
    // print it again.
    auto fail = [&](std::string msg) -> base::Result<std::shared_ptr<config>> {
        auto err = base::New(std::move(msg));
        errs << err.Message() << "\n" << usage << "\n";
        return base::Fail(err);
    };

    // 10. The network.
    int numNets = 0;
    const params* active = &mainNetParams();
    // Each network flag both counts and selects. With several set the last would win, but the
    // count then exceeds 1 and the configuration is refused before the selection is published.
    if (c->testnet) numNets++, active = &testNet3Params();
    if (c->testnet4) numNets++, active = &testNet4Params();
    if (c->chipnet) numNets++, active = &chipNetParams();
    if (c->regtest) numNets++, active = &regressionNetParams();
    if (c->simnet) {
        numNets++, active = &simNetParams();
        c->nodnsseed = true;
    }
    if (numNets > 1) {
        return fail(fmt::format(
            "{}: The testnet, chipnet, regtest, segnet, and simnet params can't be used together "
            "-- choose one of the four",
            funcName));
    }
    // The global changes here, before the remaining checks, and keeps the new value even if one of
    // them fails.
    activeNetParams = active;

    // 11-14. Chain state, pruning, fast sync and the indexes.
    if (c->reindexchainstate && c->prune)
        return fail(fmt::format("{}: reindexchainstate can not be used with a pruned blockchain.",
                                funcName));
    if (c->reindexchainstate && c->fastsync)
        return fail(
            fmt::format("{}: reindexchainstate can not be used with fast sync mode.", funcName));
    if ((c->txindex || c->addrindex) && c->prune)
        return fail(fmt::format(
            "{}: txindex and addrindex can not be used with a pruned blockchain.", funcName));
    if ((c->txindex || c->addrindex) && c->fastsync)
        return fail(fmt::format("{}: txindex and addrindex can not be used with fast sync mode.",
                                funcName));
    if (c->fastsync && c->nocheckpoints)
        return fail(
            fmt::format("{}: disablecheckpoints can not be used with fast sync mode.", funcName));
    if (c->slpgraphsearch && !(c->txindex && c->slpindex))
        return fail(fmt::format(
            "{}: slpgraphsearch can not be used without both txindex and slpindex.", funcName));

    // 15. Non-standard relay.
    if (c->relaynonstd && c->rejectnonstd)
        return fail(fmt::format(
            "{}: rejectnonstd and relaynonstd cannot be used together -- choose only one",
            funcName));
    // An explicit option decides; without one the network's own default applies. Both being set
    // was refused just above.
    c->relaynonstd = c->rejectnonstd  ? false
                     : c->relaynonstd ? true
                                      : active->Params->RelayNonStdTxs;

    // 16. The network's data and log directories.
    c->datadir =
        cleanPath(cleanAndExpandPath(c->datadir, env.paths.homeDir) + "/" + netName(*active));
    // The network's name is appended so that networks do not share a log: "/v/logs" on test
    // network 3 becomes "/v/logs/testnet". The data directory is treated alike.
    c->logdir =
        cleanPath(cleanAndExpandPath(c->logdir, env.paths.homeDir) + "/" + netName(*active));

    // 17. "show" lists the tags before any log file exists.
    if (c->debuglevel == "show") {
        out << fmt::format("Supported subsystems [{}]\n", fmt::join(supportedSubsystems(), " "));
        return base::Fail(base::MakeError<exitRequest>(0));
    }

    // 18-19. The log file and the levels.
    if (auto err = openLogRotator(c->logdir + "/" + std::string(defaultLogFilename))) {
        errs << err.Message() << "\n";
        return base::Fail(err);
    }
    if (auto err = parseAndSetDebugLevels(c->debuglevel))
        return fail(fmt::format("{}: {}", funcName, err));

    // 20-23.
    {
        // The name must equal one of the registered drivers exactly, and the message lists them.
        auto types = knownDbTypes();
        if (std::find(types.begin(), types.end(), c->dbtype) == types.end()) {
            return fail(fmt::format(
                "{}: The specified database type [{}] is invalid -- supported types [{}]", funcName,
                c->dbtype, fmt::join(types, " ")));
        }
    }
    if (!c->profile.empty()) {
        std::string_view t = c->profile;
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        // A 64-bit number lets a value such as 70000 parse normally, so it is refused by the range
        // test. Both limits are themselves allowed.
        int64_t port = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port, 10);
        if (t.empty() || t[0] == '+' || ec != std::errc() || p != t.data() + t.size() ||
            port < 1024 || port > 65535)
            return fail(
                fmt::format("{}: The profile port must be between 1024 and 65535", funcName));
    }
    if (c->banduration < std::chrono::seconds(1)) {
        return fail(fmt::format("{}: The banduration option may not be less than 1s -- parsed [{}]",
                                funcName, base::FormatDuration(c->banduration)));
    }
    // The depth is checked only when pruning is on; otherwise a small value is let through.
    if (c->prune && c->prunedepth < minPruneDepth) {
        return fail(fmt::format("{}: The pruneheight option may not be less than {} -- parsed [{}]",
                                funcName, minPruneDepth, c->prunedepth));
    }

    // 24. Whitelists.
    for (const auto& w : c->whitelist) {
        auto n = parseWhitelist(w);
        if (!n) return fail(fmt::format("{}: The whitelist value of '{}' is invalid", funcName, w));
        c->whitelists.push_back(std::move(*n));
    }

    // 25-27. Peers and listening.
    if (!c->addpeer.empty() && !c->connect.empty())
        return fail(
            fmt::format("{}: the --addpeer and --connect options can not be mixed", funcName));
    // Has to run before the default address is added below, because afterwards listen is not empty
    // and this could not tell whether the user had asked to listen. An explicit listen address
    // keeps listening on, even with a proxy.
    if ((!c->proxy.empty() || !c->connect.empty()) && c->listen.empty()) c->nolisten = true;
    if (!c->connect.empty()) c->nodnsseed = true;
    // The empty host stands for all interfaces. The entry is added even when nolisten was just
    // set, so code that opens listeners must look at that flag as well.
    if (c->listen.empty()) c->listen.push_back(base::JoinHostPort("", active->Params->DefaultPort));

    // 28-30. RPC users and listeners.
    if (!c->rpcuser.empty() && c->rpcuser == c->rpclimituser)
        return fail(fmt::format(
            "{}: --rpcuser and --rpclimituser must not specify the same username", funcName));
    if (!c->rpcpass.empty() && c->rpcpass == c->rpclimitpass)
        return fail(fmt::format(
            "{}: --rpcpass and --rpclimitpass must not specify the same password", funcName));
    // RPC needs at least one complete pair of name and password, full or limited. A name without
    // its password therefore switches the service off and is not an error.
    if (!((!c->rpcuser.empty() && !c->rpcpass.empty()) ||
          (!c->rpclimituser.empty() && !c->rpclimitpass.empty())))
        c->norpc = true;
    if (c->norpc) vorndLog().Info("RPC service is disabled");
    if (!c->norpc && c->rpclisten.empty()) {
        auto addrs = env.resolve("localhost");
        if (!addrs) return base::Fail(addrs.error());
        for (const auto& ip : *addrs)
            c->rpclisten.push_back(base::JoinHostPort(base::IPString(ip), active->rpcPort));
    }
    if (c->rpcmaxconcurrentreqs < 0) {
        return fail(fmt::format(
            "{}: The rpcmaxwebsocketconcurrentrequests option may not be less than 0 -- parsed "
            "[{}]",
            funcName, c->rpcmaxconcurrentreqs));
    }

    // 32-34. Fees and sizes.
    if (auto fee = vornutil::NewAmount(c->minrelaytxfee); fee) {
        c->minRelayTxFee = *fee;
    } else {
        return fail(fmt::format("{}: invalid minrelaytxfee: {}", funcName, fee.error()));
    }
    if (c->maxorphantx < 0)
        return fail(fmt::format("{}: The maxorphantx option may not be less than 0 -- parsed [{}]",
                                funcName, c->maxorphantx));
    // A smaller setting is raised silently. This comes first because the upper limit for mined
    // blocks is derived from it: 32,000,000 leaves at most 31,999,000.
    c->excessiveblocksize = std::max(c->excessiveblocksize, defaultExcessiveBlockSize);
    {
        const uint32_t upper = c->excessiveblocksize - 1000;
        if (c->blockmaxsize < blockMaxSizeMin || c->blockmaxsize > upper) {
            return fail(fmt::format(
                "{}: The blockmaxsize option must be in between {} and {} -- parsed [{}]", funcName,
                blockMaxSizeMin, upper, c->blockmaxsize));
        }
    }
    // These two are lowered to fit and not refused, which is why blockmaxsize had to be validated
    // first.
    c->blockprioritysize = std::min(c->blockprioritysize, c->blockmaxsize);
    c->blockminsize = std::min(c->blockminsize, c->blockmaxsize);

    // 35. User-agent comments.
    c->uacomment.insert(c->uacomment.begin(),
                        fmt::format("EB{:.1f}", double(c->excessiveblocksize) / 1e6));
    // The entry just inserted is checked too; a limit of 32,000,000 gives "EB32.0". The refused
    // characters are separators in the user-agent text, so a comment containing one would make it
    // ambiguous.
    for (const auto& u : c->uacomment) {
        if (u.find_first_of("/:()") != std::string::npos) {
            return fail(fmt::format(
                "{}: The following characters must not appear in user agent comments: '/', "
                "':', '(', ')'",
                funcName));
        }
    }

    // 36. Index options.
    if (c->txindex && c->droptxindex)
        return fail(fmt::format(
            "{}: the --txindex and --droptxindex options may  not be activated at the same time",
            funcName));
    if (c->addrindex && c->dropaddrindex)
        return fail(fmt::format(
            "{}: the --addrindex and --dropaddrindex options may not be activated at the same "
            "time",
            funcName));
    if (c->addrindex && c->droptxindex)
        return fail(fmt::format(
            "{}: the --addrindex and --droptxindex options may not be activated at the same time "
            "because the address index relies on the transaction index",
            funcName));
    if (c->slpindex && c->dropslpindex)
        return fail(fmt::format(
            "{}: the --slpindex and --dropslpindex options may not be activated at the same "
            "time",
            funcName));

    // 37. Mining addresses.
    for (const auto& s : c->miningaddr) {
        // Decoding and belonging to the selected network are separate checks, so an address that
        // decodes can still be refused for its network.
        auto a = vornutil::DecodeAddress(s, *active->Params);
        if (!a)
            return fail(fmt::format("{}: mining address '{}' failed to decode: {}", funcName, s,
                                    a.error()));
        if (!(*a)->IsForNet(*active->Params))
            return fail(
                fmt::format("{}: mining address '{}' is on the wrong network", funcName, s));
        c->miningAddrs.push_back(std::move(*a));
    }
    // Tests the decoded list, so it has to follow the loop above.
    if (c->generate && c->miningAddrs.empty())
        return fail(fmt::format(
            "{}: the generate flag is set, but there are no mining addresses specified ",
            funcName));

    // 38-40. Listen lists and peers with their ports.
    c->listen = normalizeAddresses(c->listen, active->Params->DefaultPort);
    // Entries made from localhost already carry a port and pass unchanged; only user entries
    // without one get the default.
    c->rpclisten = normalizeAddresses(c->rpclisten, active->rpcPort);
    c->grpclisten = normalizeAddresses(c->grpclisten, active->gRRPPort);
    // Runs after the ports were added, since the split needs one. Serving without TLS on another
    // interface gives a warning and not an error; an empty host, as in ":8334", also counts as not
    // local.
    if (!c->norpc && c->notls) {
        auto local = [](std::string_view h) {
            return h == "localhost" || h == "127.0.0.1" || h == "::1";
        };
        for (const auto& a : c->rpclisten) {
            auto hp = base::SplitHostPort(a);
            if (!hp)
                return fail(fmt::format("{}: RPC listen interface '{}' is invalid: {}", funcName, a,
                                        hp.error()));
            if (!local(hp->first))
                vorndLog().Warnf(
                    "{}: the --notls option is not recommended when binding RPC to non "
                    "localhost addresses: {}",
                    funcName, a);
        }
        for (const auto& a : c->grpclisten) {
            auto hp = base::SplitHostPort(a);
            if (!hp)
                return fail(fmt::format("{}: gRPC listen interface '{}' is invalid: {}", funcName,
                                        a, hp.error()));
            if (!local(hp->first))
                vorndLog().Warnf(
                    "{}: the --notls option is not recommended when binding gRPC to non "
                    "localhost addresses: {}",
                    funcName, a);
        }
    }
    c->addpeer = normalizeAddresses(c->addpeer, active->Params->DefaultPort);
    c->connect = normalizeAddresses(c->connect, active->Params->DefaultPort);

    // 41-43.
    if (c->noonion && !c->onion.empty())
        return fail(fmt::format(
            "{}: the --noonion and --onion options may not be activated at the same time",
            funcName));
    if (auto cps = parseCheckpoints(c->addcheckpoint); cps) {
        c->addCheckpoints = std::move(*cps);
    } else {
        return fail(fmt::format("{}: Error parsing checkpoints: {}", funcName, cps.error()));
    }
    if (c->torisolation && c->proxy.empty() && c->onion.empty())
        return fail(fmt::format(
            "{}: Tor stream isolation requires either proxy or onionproxy to be set", funcName));

    // 44. Dialers and resolver.
    c->dial = [](const std::string& network, const std::string& addr, base::Duration timeout) {
        return base::Dial(network, addr, timeout);
    };
    // The default is the system's resolver; the proxy settings below may replace it.
    c->lookup = systemLookup;
    if (!c->proxy.empty()) {
        if (auto hp = base::SplitHostPort(c->proxy); !hp)
            return fail(fmt::format("{}: Proxy address '{}' is invalid: {}", funcName, c->proxy,
                                    hp.error()));
        // When a separate onion proxy is set, isolation applies to that one and this proxy keeps
        // the configured credentials.
        const bool isolate = c->torisolation && c->onion.empty();
        if (isolate && (!c->proxyuser.empty() || !c->proxypass.empty()))
            errs << "Tor isolation set -- overriding specified proxy user credentials\n";
        base::Socks5Proxy proxy{c->proxy, c->proxyuser, c->proxypass, isolate};
        // The proxy settings are copied into the function, so later changes to the configuration
        // do not affect it.
        c->dial = [proxy](const std::string& network, const std::string& addr,
                          base::Duration timeout) { return proxy.Dial(network, addr, timeout); };
        // With --proxy alone, names are resolved through that proxy as well. With --noonion the
        // system's resolver stays in use.
        if (!c->noonion && c->onion.empty()) {
            // Captures a copy of the address and not c: the configuration holds this function, so
            // holding c in return would form a cycle and it would not be freed.
            c->lookup = [p = c->proxy](const std::string& host) {
                return connmgr::TorLookupIP(host, p);
            };
        }
    }
    if (!c->onion.empty()) {
        if (auto hp = base::SplitHostPort(c->onion); !hp)
            return fail(fmt::format("{}: Onion proxy address '{}' is invalid: {}", funcName,
                                    c->onion, hp.error()));
        if (c->torisolation && (!c->onionuser.empty() || !c->onionpass.empty()))
            errs << "Tor isolation set -- overriding specified onionproxy user credentials \n";
        base::Socks5Proxy onion{c->onion, c->onionuser, c->onionpass, c->torisolation};
        c->oniondial = [onion](const std::string& network, const std::string& addr,
                               base::Duration timeout) {
            return onion.Dial(network, addr, timeout);
        };
        // Lookups move to the onion proxy only when ordinary traffic is proxied too. With --onion
        // alone, ordinary names still go to the system's resolver.
        if (!c->proxy.empty()) {
            c->lookup = [p = c->onion](const std::string& host) {
                return connmgr::TorLookupIP(host, p);
            };
        }
    } else {
        // Copies whichever dialer was chosen above, so this must come after the --proxy step;
        // otherwise onion addresses would bypass the proxy.
        c->oniondial = c->dial;
    }
    // Comes last so that it replaces the dialer assigned just above; onion addresses then fail
    // without a connection attempt.
    if (c->noonion) {
        c->oniondial = [](const std::string&, const std::string&,
                          base::Duration) -> base::Result<base::ConnPtr> {
            return base::Fail(base::New("tor has been disabled"));
        };
    }

    // 45. A file that could not be read only warns.
    if (configFileError) vorndLog().Warnf("{}", configFileError);
    return c;
}

}  // namespace internal

}  // namespace vornd::config
