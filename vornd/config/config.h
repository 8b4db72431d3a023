// The node's option record: built-in defaults, then the configuration file, then
// the command line; the checks between options and the values derived from them
// (network, dialers, resolver, checkpoints, mining addresses, relay fee, whitelists).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/timer.h"
#include "chaincfg/params.h"
#include "vornutil/address.h"
#include "vornutil/amount.h"

namespace vornd::config {

// Resolves a host name to its IP addresses (4 or 16 bytes each).
using lookupFunc = std::function<base::Result<std::vector<base::Bytes>>(const std::string& host)>;
// Opens a connection: network name ("tcp"), "host:port", time-out.
using dialFunc = std::function<base::Result<base::ConnPtr>(
    const std::string& network, const std::string& addr, base::Duration timeout)>;

// An IP network: IP and mask of equal length (4 or 16 bytes), IP already masked.
struct ipNet {
    base::Bytes IP;
    base::Bytes Mask;

    // An IPv4 address matches an IPv4 network in either of its forms.
    bool Contains(base::ByteSpan ip) const;
    // "10.0.0.0/8", "::1/128".
    std::string String() const;
};

// One field per option, named as the option; defaults as newConfig fills them.
struct config {
    bool version = false;
    std::string configfile;
    std::string datadir;
    std::string logdir;
    std::vector<std::string> addpeer;
    std::vector<std::string> connect;
    bool nolisten = false;
    std::vector<std::string> listen;
    int32_t maxpeers = 0;
    int32_t maxpeersperip = 0;
    uint64_t minsyncpeernetworkspeed = 0;
    bool nobanning = false;
    std::chrono::nanoseconds banduration{};
    uint32_t banthreshold = 0;
    std::vector<std::string> whitelist;
    std::vector<std::string> agentblacklist;
    std::vector<std::string> agentwhitelist;
    std::string rpcuser;
    std::string rpcpass;
    std::string rpclimituser;
    std::string rpclimitpass;
    std::vector<std::string> rpclisten;
    std::string rpccert;
    std::string rpckey;
    int32_t rpcmaxclients = 0;
    int32_t rpcmaxwebsockets = 0;
    int32_t rpcmaxconcurrentreqs = 0;
    bool rpcquirks = false;
    uint32_t rpcauthtimeout = 0;
    bool norpc = false;
    bool notls = false;
    bool nodnsseed = false;
    std::vector<std::string> externalip;
    std::string proxy;
    std::string proxyuser;
    std::string proxypass;
    std::string onion;
    std::string onionuser;
    std::string onionpass;
    bool noonion = false;
    bool torisolation = false;
    bool testnet = false;
    bool testnet4 = false;
    bool chipnet = false;
    bool regtest = false;
    bool regtestanyhost = false;
    bool regtestnoreset = false;
    bool simnet = false;
    std::vector<std::string> addcheckpoint;
    bool nocheckpoints = false;
    std::string dbtype;
    std::string profile;
    std::string cpuprofile;
    std::string debuglevel;
    bool upnp = false;
    uint32_t excessiveblocksize = 0;
    double minrelaytxfee = 0;
    double limitfreerelay = 0;
    bool norelaypriority = false;
    std::chrono::nanoseconds trickleinterval{};
    int32_t maxorphantx = 0;
    bool generate = false;
    std::vector<std::string> miningaddr;
    uint32_t blockminsize = 0;
    uint32_t blockmaxsize = 0;
    uint32_t blockprioritysize = 0;
    std::string cbflags;
    std::vector<std::string> uacomment;
    bool nopeerbloomfilters = false;
    bool nocfilters = false;
    bool dropcfindex = false;
    uint32_t sigcachemaxsize = 0;
    uint32_t utxocachemaxsize = 0;
    bool blocksonly = false;
    bool txindex = false;
    bool droptxindex = false;
    bool addrindex = false;
    bool dropaddrindex = false;
    bool slpindex = false;
    uint32_t slpcachemaxsize = 0;
    bool dropslpindex = false;
    bool slpgraphsearch = false;
    bool relaynonstd = false;
    bool rejectnonstd = false;
    bool prune = false;
    uint32_t prunedepth = 0;
    uint32_t targetoutboundpeers = 0;
    bool reindexchainstate = false;
    bool fastsync = false;
    std::vector<std::string> grpclisten;
    std::string grpcauthtoken;
    std::vector<std::string> grpcweborigin;
    uint64_t dbcachesize = 0;
    uint32_t dbflushinterval = 0;
    std::string prometheus;

    // Set by the loader after validation.
    lookupFunc lookup;
    dialFunc dial;
    dialFunc oniondial;
    std::vector<chaincfg::Checkpoint> addCheckpoints;
    std::vector<vornutil::AddressPtr> miningAddrs;
    vornutil::Amount minRelayTxFee;
    std::vector<ipNet> whitelists;
};

inline constexpr int32_t defaultMaxPeers = 125;
inline constexpr int32_t defaultMaxPeersPerIP = 5;
inline constexpr std::chrono::nanoseconds defaultBanDuration = std::chrono::hours(24);
inline constexpr uint32_t defaultBanThreshold = 100;
inline constexpr auto defaultConnectTimeout = std::chrono::seconds(30);
inline constexpr int32_t defaultMaxRPCClients = 10;
inline constexpr int32_t defaultMaxRPCWebsockets = 25;
inline constexpr int32_t defaultMaxRPCConcurrentReqs = 20;
inline constexpr double defaultFreeTxRelayLimit = 0;
inline constexpr std::chrono::nanoseconds defaultTrickleInterval = std::chrono::milliseconds(50);
inline constexpr uint32_t defaultExcessiveBlockSize = 32'000'000;
inline constexpr uint32_t defaultBlockMinSize = 0;
inline constexpr uint32_t defaultBlockMaxSize = 31'999'000;
inline constexpr uint32_t blockMaxSizeMin = 1000;
inline constexpr int32_t defaultMaxOrphanTransactions = 100;
inline constexpr uint32_t defaultSigCacheMaxSize = 100'000;
inline constexpr uint32_t defaultSlpCacheMaxSize = 100'000;
inline constexpr uint32_t defaultUtxoCacheMaxSizeMiB = 450;
inline constexpr uint64_t defaultMinSyncPeerNetworkSpeed = 51'200;
inline constexpr uint32_t defaultPruneDepth = 4320;
inline constexpr uint32_t minPruneDepth = 288;
inline constexpr uint32_t defaultTargetOutboundPeers = 8;
inline constexpr uint64_t defaultDBCacheSize = 500;
inline constexpr uint32_t defaultDBFlushSecs = 1800;
inline constexpr uint32_t defaultRPCAuthTimeout = 10;

inline constexpr std::string_view defaultConfigFilename = "vornd.conf";
inline constexpr std::string_view defaultDataDirname = "data";
inline constexpr std::string_view defaultLogDirname = "logs";
inline constexpr std::string_view defaultLogFilename = "vornd.log";
inline constexpr std::string_view defaultDbType = "ffldb";
inline constexpr std::string_view defaultLogLevel = "info";

// The default paths below one home directory.
struct defaultPaths {
    std::string homeDir;
    std::string configFile;
    std::string dataDir;
    std::string logDir;
    std::string rpcKeyFile;
    std::string rpcCertFile;

    static defaultPaths Under(const std::string& homeDir);
};

// The paths under the application directory of "vornd", computed once.
const defaultPaths& defaultHome();

// The registered database driver types.
std::vector<std::string> knownDbTypes();

// One network: its parameters and the default JSON-RPC and gRPC ports.
struct params {
    const chaincfg::Params* Params = nullptr;
    std::string rpcPort;
    std::string gRRPPort;
};

const params& mainNetParams();
const params& testNet3Params();
const params& testNet4Params();
const params& chipNetParams();
const params& regressionNetParams();
const params& simNetParams();

// The selected network; the main network until the loader selects another.
extern const params* activeNetParams;

// The name of the network's subdirectory of the data and log directories.
std::string netName(const params& p);

// The loaded record, set once at start-up and read-only afterwards.
extern std::shared_ptr<const config> cfg;

// A record holding every default of the options.
config newConfig(const defaultPaths& paths);

// What loadConfig hands back: the record and the words that were no options.
struct loadedConfig {
    std::shared_ptr<config> cfg;
    std::vector<std::string> remaining;
};

// Loads the record from defaults, the file and argv (argv[0] is the program's
// path). Exits the process with code 0 for the help and version options and the debug
// level "show"; every other failure is printed on standard error and returned.
base::Result<loadedConfig> loadConfig(int argc, char** argv);

// What the option parser returns for -h or --help.
extern const base::Error ErrHelp;

// "~" leads to the user's home (the parent of the default home directory), then
// $NAME and ${NAME} are replaced by the environment's values, then the path is
// cleaned lexically.
std::string cleanAndExpandPath(std::string_view path);

// The address with defaultPort added when it has no port.
std::string normalizeAddress(std::string_view addr, std::string_view defaultPort);
// normalizeAddress of each, later duplicates dropped, first appearances kept in order.
std::vector<std::string> normalizeAddresses(const std::vector<std::string>& addrs,
                                            std::string_view defaultPort);

// "<height>:<hash>".
base::Result<chaincfg::Checkpoint> newCheckpointFromStr(std::string_view s);
base::Result<std::vector<chaincfg::Checkpoint>> parseCheckpoints(
    const std::vector<std::string>& texts);

// False only when the path is known not to exist.
bool fileExists(const std::string& path);

// Dials through the onion dialer when the address holds ".onion:", else through
// the ordinary one; 30 s each. Uses cfg.
base::Result<base::ConnPtr> vorndDial(const std::string& network, const std::string& addr);
// Refuses onion names; resolves the rest with cfg's lookup.
base::Result<std::vector<base::Bytes>> vorndLookup(const std::string& host);

namespace internal {

// Everything loadConfig takes from the process, so tests can supply their own.
struct loadEnv {
    std::vector<std::string> args;  // args[0] is the program's path
    defaultPaths paths;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // Resolves "localhost" for the default RPC listeners.
    lookupFunc resolve;
};

// An exit the loader asks for instead of an error: version and "show" (code 0).
class exitRequest final : public base::ErrorObject {
  public:
    explicit exitRequest(int code) : Code(code) {}
    std::string Message() const override { return "exit"; }
    int Code;
};

base::Result<loadedConfig> loadConfig(const loadEnv& env);
// The rules and derived values, from the network selection on, over a parsed
// record; a remembered file error is logged as a warning at the end.
base::Result<std::shared_ptr<config>> checkConfig(std::shared_ptr<config> c, const loadEnv& env,
                                                  const base::Error& configFileError);

std::string cleanAndExpandPath(std::string_view path, const std::string& homeDir);
// Expands $NAME and ${NAME} with getenv.
std::string expandEnv(std::string_view s);
// Lexical clean of a slash path: repeated separators, "." and ".." removed.
std::string cleanPath(std::string_view p);
// The base name of a program path without its extension.
std::string appName(std::string_view argv0);
// A whitelist value as a network: CIDR, else a single address.
base::Result<ipNet> parseWhitelist(std::string_view s);
// The system resolver.
base::Result<std::vector<base::Bytes>> systemLookup(const std::string& host);
// Creates the directory and its missing parents with `mode`; an existing directory
// is no failure.
base::Error mkdirAll(const std::string& path, unsigned mode);
// vorndDial and vorndLookup over the given record.
base::Result<base::ConnPtr> dialWith(const config& c, const std::string& network,
                                     const std::string& addr);
base::Result<std::vector<base::Bytes>> lookupWith(const config& c, const std::string& host);

}  // namespace internal

}  // namespace vornd::config
