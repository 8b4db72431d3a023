// The client's options: the option record, the command line and the INI file
// vornctl.conf, the file's creation from the server's configuration, and the
// derived server address and certificate path.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornctl {

// The application directories the defaults derive from.
struct Dirs {
    std::string vornd;       // the node's, holding vornd.conf and rpc.cert
    std::string vornctl;     // the client's, holding vornctl.conf
    std::string vornwallet;  // the wallet program's
    // The directories of this user (AppDataDir of each program).
    static Dirs Default();
};

struct config {
    bool ShowVersion = false;
    bool ListCommands = false;
    std::string ConfigFile;
    std::string RPCUser;
    std::string RPCPassword;
    std::string RPCServer;
    std::string RPCCert;
    bool NoTLS = false;
    std::string Proxy;
    std::string ProxyUser;
    std::string ProxyPass;
    bool TestNet3 = false;
    bool SimNet = false;
    bool TLSSkipVerify = false;
    bool Wallet = false;
};

inline constexpr std::string_view defaultRPCServer = "localhost";

// The standard streams a run reads and writes.
struct IO {
    std::istream &in;
    std::ostream &out;
    std::ostream &err;
};

// The outcome of loadConfig: exit set means the program ends with that status.
struct Loaded {
    config cfg;
    std::vector<std::string> args;
    int exit = -1;
};

// Reads the options from args (without the program name) and the configuration
// file, printing what the user must see; appName names the program in messages.
Loaded loadConfig(const std::vector<std::string> &args, const Dirs &dirs, std::string_view appName,
                  IO io);

// Writes destPath from the rpcuser, rpcpass and notls settings of
// serverConfigPath; writes nothing (and succeeds) when the user or the password
// is missing.
base::Error createDefaultConfigFile(const std::string &destPath,
                                    const std::string &serverConfigPath);

// "~" (the home directory above the client's directory) and $NAME / ${NAME}
// expanded, then cleaned lexically. An empty path stays empty.
std::string cleanAndExpandPath(std::string_view path, const Dirs &dirs);

// The address with the network's default port when it has none.
std::string normalizeAddress(std::string_view addr, bool testnet, bool simnet, bool wallet);

// Lexical path cleaning: repeated separators, "." and ".." resolved; "" is ".".
std::string cleanPath(std::string_view path);

}  // namespace vornctl
