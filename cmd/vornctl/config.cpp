/*
 * Merges built-in defaults, an INI file and the command line into one config, in that order of
 * rising priority. A single option table drives the command-line parser, the INI reader and the
 * help text. loadConfig parses the arguments twice: first into a copy, to find the config file and
 * answer help, version and list requests, then over the values from the file. If the config file
 * does not exist, it first tries to make one from the login settings in the server's own file.
 * Certificate path and server address are completed last, when the network and wallet flags are
 * final.
 */
#include "cmd/vornctl/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "cmd/vornctl/cmdargs.h"
#include "version/version.h"
#include "vornutil/appdata.h"

namespace vornctl {

Dirs Dirs::Default() {
    return {vornutil::AppDataDir("vornd", false), vornutil::AppDataDir("vornctl", false),
            vornutil::AppDataDir("vornwallet", false)};
}

namespace {

std::string join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string s(dir);
    if (s.back() != '/') s += '/';
    return s + std::string(name);
}

// In each row of the table one of flag and text is set and the other is null; the code takes a
// null flag to mean a text option. They are member pointers, so one table can fill any config
// object.
struct Option {
    char shortName;  // 0: none
    std::string_view longName;
    std::string_view description;
    bool config::*flag;
    std::string config::*text;
    bool dashDefault;  // passwords: the help shows "-"
};

// The help lists the options in this order, and longName is also the key in the INI file. A new
// row is enough to make an option known to both parsers and the help.
constexpr Option options[] = {
    {'V', "version", "Display version information and exit", &config::ShowVersion, nullptr, false},
    {'l', "listcommands", "List all of the supported commands and exit", &config::ListCommands,
     nullptr, false},
    {'C', "configfile", "Path to configuration file", nullptr, &config::ConfigFile, false},
    {'u', "rpcuser", "RPC username", nullptr, &config::RPCUser, false},
    {'P', "rpcpass", "RPC password", nullptr, &config::RPCPassword, true},
    {'s', "rpcserver", "RPC server to connect to", nullptr, &config::RPCServer, false},
    {'c', "rpccert", "RPC server certificate chain for validation", nullptr, &config::RPCCert,
     false},
    {0, "notls", "Disable TLS", &config::NoTLS, nullptr, false},
    {0, "proxy", "Connect via SOCKS5 proxy (eg. 127.0.0.1:9050)", nullptr, &config::Proxy, false},
    {0, "proxyuser", "Username for proxy server", nullptr, &config::ProxyUser, false},
    {0, "proxypass", "Password for proxy server", nullptr, &config::ProxyPass, true},
    {0, "testnet", "Connect to testnet", &config::TestNet3, nullptr, false},
    {0, "simnet", "Connect to the simulation test network", &config::SimNet, nullptr, false},
    {0, "skipverify", "Do not verify tls certificates (not recommended!)", &config::TLSSkipVerify,
     nullptr, false},
    {0, "wallet", "Connect to wallet", &config::Wallet, nullptr, false},
};

const Option *findLong(std::string_view name) {
    for (const auto &o : options)
        if (o.longName == name) return &o;
    return nullptr;
}

const Option *findShort(char c) {
    for (const auto &o : options)
        if (o.shortName == c) return &o;
    return nullptr;
}

// A help request from the parser.
base::Error helpRequested() {
    // The same stored error is handed out on each call, so that loadConfig can recognise a help
    // request with ==.
    static const base::Error e = base::New("help requested");
    return e;
}

// Parses the command line into cfg; the words that are no options go to rest.
// Stops at the first error (a help request is one).
base::Error parseArgs(const std::vector<std::string> &args, config &cfg,
                      std::vector<std::string> &rest) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            return {};
        }
        // A lone "-" is no option and goes to rest. Options may follow the command words, so a
        // negative number such as -5 would be read as a short flag and refused unless -- comes
        // before it.
        if (a.size() < 2 || a[0] != '-') {
            rest.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            std::string name = a.substr(2);
            // Keeps --rpcuser= (an empty value) apart from --rpcuser (no value, so the next word
            // is taken). The split is at the first =, so a value may contain more of them.
            std::optional<std::string> value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            if (name == "help") return helpRequested();
            const Option *o = findLong(name);
            if (!o) return base::Errorf("unknown flag `{}'", name);
            if (o->flag) {
                // On the command line a flag can only be switched on; the INI file can also set it
                // to false.
                if (value) return base::Errorf("bool flag `{}' cannot have an argument", name);
                cfg.*(o->flag) = true;
                continue;
            }
            if (!value) {
                if (i + 1 >= args.size())
                    return base::Errorf("expected argument for flag `--{}'", name);
                value = args[++i];
            }
            cfg.*(o->text) = *value;
            continue;
        }
        // Short flags can be grouped, and a text option takes the rest of the word or, if nothing
        // is left, the next word: -lu bob and -lubob both set the list flag and the user bob.
        for (size_t j = 1; j < a.size(); j++) {
            char c = a[j];
            if (c == 'h') return helpRequested();
            const Option *o = findShort(c);
            if (!o) return base::Errorf("unknown flag `{}'", c);
            if (o->flag) {
                cfg.*(o->flag) = true;
                continue;
            }
            std::string value = a.substr(j + 1);
            if (value.empty()) {
                if (i + 1 >= args.size())
                    return base::Errorf("expected argument for flag `-{}'", c);
                value = args[++i];
            }
            cfg.*(o->text) = value;
            break;
        }
    }
    return {};
}

std::string helpText(std::string_view appName, const config &defaults) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &o : options) {
        std::string left = o.shortName ? fmt::format("  -{}, --{}", o.shortName, o.longName)
                                       : fmt::format("      --{}", o.longName);
        if (o.text) left += '=';
        std::string right(o.description);
        if (o.dashDefault)
            right += " (default: -)";
        else if (o.text && !(defaults.*(o.text)).empty())
            right += fmt::format(" (default: {})", defaults.*(o.text));
        rows.emplace_back(std::move(left), std::move(right));
    }
    size_t width = 0;
    for (const auto &r : rows) width = std::max(width, r.first.size());
    // line() subtracts a row's length from width, both unsigned, so width must be no shorter than
    // any left column, the help row included.
    width = std::max(width, std::string("  -h, --help").size());
    auto line = [&](const std::string &l, const std::string &r) {
        return l + std::string(width - l.size() + 2, ' ') + r + "\n";
    };
    std::string out = fmt::format("Usage:\n  {} [OPTIONS]\n\nApplication Options:\n", appName);
    for (const auto &r : rows) out += line(r.first, r.second);
    out += "\nHelp Options:\n" + line("  -h, --help", "Show this help message");
    return out;
}

bool parseBool(std::string_view v, bool &out) {
    // An empty value counts as true, so notls= in the file switches it on. Other spellings, such
    // as yes, are refused and leave out unchanged.
    if (v.empty() || v == "1" || v == "true" || v == "t" || v == "TRUE" || v == "True" ||
        v == "T") {
        out = true;
        return true;
    }
    if (v == "0" || v == "false" || v == "f" || v == "FALSE" || v == "False" || v == "F") {
        out = false;
        return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Reads the INI file into cfg. An error opening or reading the file is reported
// through notFound and otherwise ignored by the caller.
base::Error parseIniFile(const std::string &path, config &cfg, bool &fileError) {
    // Cleared first, so that a mistake in the text returns with it false; loadConfig ends the run
    // for those but carries on when the file could not be read.
    fileError = false;
    std::ifstream f(path);
    if (!f) {
        fileError = true;
        return base::Errorf("open {}: {}", path, std::strerror(errno));
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
        fileError = true;
        return base::Errorf("read {}: {}", path, std::strerror(errno));
    }
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    bool inApp = true;
    while (std::getline(in, raw)) {
        lineNo++;
        std::string_view l = trim(raw);
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l.front() == '[') {
            // A lone "[" is refused here too, so size() - 2 below cannot drop under zero.
            if (l.back() != ']')
                return base::Errorf("{}:{}: malformed section header", path, lineNo);
            std::string_view name = trim(l.substr(1, l.size() - 2));
            if (name != "Application Options")
                return base::Errorf("{}:{}: could not find option group `{}'", path, lineNo, name);
            inApp = true;
            continue;
        }
        size_t eq = l.find('=');
        // A flag needs its = as well: the bare word notls is an error here, though --notls is fine
        // on the command line.
        if (eq == std::string_view::npos)
            return base::Errorf("{}:{}: malformed key=value ({})", path, lineNo, l);
        std::string_view name = trim(l.substr(0, eq));
        std::string_view value = trim(l.substr(eq + 1));
        // One pair of quotes is removed after trimming, which lets a value keep blanks at its
        // ends. The size test stops a single quote from counting as both.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        const Option *o = inApp ? findLong(name) : nullptr;
        if (!o) return base::Errorf("{}:{}: unknown option: {}", path, lineNo, name);
        if (o->flag) {
            bool b;
            if (!parseBool(value, b))
                return base::Errorf("{}:{}: invalid boolean value `{}'", path, lineNo, value);
            cfg.*(o->flag) = b;
        } else {
            cfg.*(o->text) = std::string(value);
        }
    }
    return {};
}

constexpr std::string_view stdinNote =
    "The special parameter `-` indicates that a parameter should be read from "
    "the\n"
    "next unread line from standard input.";

// The value after "name=" at the start of a line (leading blanks allowed), up
// to the first blank; the first such line counts.
std::optional<std::string> findSetting(std::string_view text, std::string_view name, bool notls) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        size_t i = 0;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
        std::string_view rest = line.substr(i);
        // The = must follow the name directly: rpcuser2=x and rpcuser = x do not match, nor does a
        // line that begins with a comment sign.
        if (rest.starts_with(name) && rest.substr(name.size()).starts_with("=")) {
            std::string_view v = rest.substr(name.size() + 1);
            // Just 0 or 1, alone or followed by a blank, counts here: notls=1 gives "1", while
            // notls=true and notls=10 are passed over and the search goes on.
            if (notls) {
                if (!v.empty() && (v[0] == '0' || v[0] == '1') &&
                    (v.size() == 1 || std::isspace(static_cast<unsigned char>(v[1]))))
                    return std::string(1, v[0]);
            } else {
                size_t end = 0;
                while (end < v.size() && !std::isspace(static_cast<unsigned char>(v[end]))) end++;
                if (end > 0) return std::string(v.substr(0, end));
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

base::Error createDefaultConfigFile(const std::string &destPath,
                                    const std::string &serverConfigPath) {
    std::ifstream f(serverConfigPath, std::ios::binary);
    if (!f) return base::Errorf("open {}: {}", serverConfigPath, std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return base::Errorf("read {}: {}", serverConfigPath, std::strerror(errno));

    auto user = findSetting(text, "rpcuser", false);
    auto pass = findSetting(text, "rpcpass", false);
    // Without both a user and a password nothing is written, and this is not reported as an error.
    if (!user || !pass) return {};
    auto notls = findSetting(text, "notls", true);

    std::string dir = std::filesystem::path(destPath).parent_path().string();
    if (!dir.empty()) {
        std::error_code ec;
        // A directory that already exists is no error here, and its mode is then set for the owner
        // only as well.
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
        ::chmod(dir.c_str(), 0700);
    }
    // The file holds a password, so it is created with access for its owner only. O_TRUNC empties
    // a file that is already there; the mode applies just when open creates one.
    int fd = ::open(destPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return base::Errorf("open {}: {}", destPath, std::strerror(errno));
    std::string out = fmt::format("rpcuser={}\nrpcpass={}\n", *user, *pass);
    if (notls) out += fmt::format("notls={}\n", *notls);
    size_t off = 0;
    // write may take only part of the data, so the loop continues from off; an interrupted call is
    // repeated.
    while (off < out.size()) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return base::Errorf("write {}: {}", destPath, std::strerror(e));
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return base::Errorf("close {}: {}", destPath, std::strerror(errno));
    return {};
}

// Works on the text alone and does not look at the file system, so symbolic links are not
// followed: a//./b/ becomes a/b, and an empty path becomes a dot.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A .. removes the element before it unless that is itself a kept ..; with nothing to
            // remove, a rooted path drops it and a relative one keeps it. So a/b/../c gives a/c,
            // /../a gives /a and ../../a stays.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(e);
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

std::string cleanAndExpandPath(std::string_view path, const Dirs &dirs) {
    if (path.empty()) return "";
    std::string p(path);
    // The home directory is taken to be the parent of the vornctl directory: with
    // /home/u/.vornctl, ~/x becomes /home/u/x.
    if (p[0] == '~') {
        std::string home = std::filesystem::path(cleanPath(dirs.vornctl)).parent_path().string();
        p = home + p.substr(1);
    }
    // $NAME and ${NAME}; unset variables expand to nothing.
    std::string out;
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i] != '$' || i + 1 >= p.size()) {
            out += p[i];
            continue;
        }
        std::string name;
        size_t j = i + 1;
        if (p[j] == '{') {
            size_t close = p.find('}', j);
            // Without a closing brace the $ stands for itself, and the loop goes on with the brace
            // as plain text.
            if (close == std::string::npos) {
                out += p[i];
                continue;
            }
            name = p.substr(j + 1, close - j - 1);
            i = close;
        } else {
            while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_'))
                j++;
            if (j == i + 1) {
                out += p[i];
                continue;
            }
            name = p.substr(i + 1, j - i - 1);
            // Left on the last character of the name because the loop's i++ follows: in $HOME/x
            // the name ends at index 4 and copying resumes at the slash, index 5.
            i = j - 1;
        }
        // The value goes to out, not back into p, so a $ inside it is not expanded again.
        if (const char *v = std::getenv(name.c_str())) out += v;
    }
    // Cleaned after the expansion, so that .. and double slashes brought in by a variable are
    // resolved too.
    return cleanPath(out);
}

namespace {
// Whether addr splits into host and port: host:port or [host]:port.
bool hasPort(std::string_view addr) {
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = addr.substr(close + 1);
        return rest.size() >= 1 && rest[0] == ':' && rest.find(':', 1) == std::string_view::npos;
    }
    // One colon separates host and port, as in host:80; more than one without brackets, as in ::1,
    // is taken as an address without a port.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    return addr.substr(0, colon).find(':') == std::string_view::npos;
}
}  // namespace

std::string normalizeAddress(std::string_view addr, bool testnet, bool simnet, bool wallet) {
    if (hasPort(addr)) return std::string(addr);
    std::string_view port = wallet ? "8332" : "8334";
    if (testnet)
        port = wallet ? "18332" : "18334";
    else if (simnet)
        port = wallet ? "18554" : "18556";
    if (addr.find(':') == std::string_view::npos) return fmt::format("{}:{}", addr, port);
    // An address such as ::1 gets brackets so that the port can be told apart from it: [::1]:8334
    // with no network or wallet flag.
    return fmt::format("[{}]:{}", addr, port);
}

Loaded loadConfig(const std::vector<std::string> &args, const Dirs &dirs, std::string_view appName,
                  IO io) {
    const std::string defaultConfigFile = join(dirs.vornctl, "vornctl.conf");
    const std::string defaultRPCCertFile = join(dirs.vornd, "rpc.cert");
    const std::string defaultWalletCertFile = join(dirs.vornwallet, "rpc.cert");
    Loaded l;
    config &cfg = l.cfg;
    cfg.ConfigFile = defaultConfigFile;
    cfg.RPCServer = std::string(defaultRPCServer);
    cfg.RPCCert = defaultRPCCertFile;

    // A first pass over a copy, to learn the config file's path and whether help, the version or
    // the list is wanted. Errors other than a help request are left to the second pass, which
    // reports them.
    config pre = cfg;
    std::vector<std::string> ignored;
    if (parseArgs(args, pre, ignored) == helpRequested()) {
        // Asked for, so an answer: standard output and status 0.
        io.out << helpText(appName, cfg) << "\n" << stdinNote << "\n";
        l.exit = 0;
        return l;
    }
    std::string usageHint = fmt::format("Use {} -h to show options", appName);
    if (pre.ShowVersion) {
        io.out << appName << " version " << version::String() << "\n";
        l.exit = 0;
        return l;
    }
    if (pre.ListCommands) {
        listCommands(io.out);
        l.exit = 0;
        return l;
    }
    if (!std::filesystem::exists(pre.ConfigFile)) {
        std::string serverConfig =
            pre.Wallet ? join(dirs.vornwallet, "vornwallet.conf") : join(dirs.vornd, "vornd.conf");
        // A failure here is only reported; loading goes on.
        if (auto err = createDefaultConfigFile(pre.ConfigFile, serverConfig))
            io.err << "Error creating a default config file: " << err.Message() << "\n";
    }
    bool fileError = false;
    // The file is read into cfg, not pre. Being unable to open or read it is accepted, while a
    // mistake in its text ends the run with status 1.
    if (auto err = parseIniFile(pre.ConfigFile, cfg, fileError); err && !fileError) {
        io.err << "Error parsing config file: " << err.Message() << "\n" << usageHint << "\n";
        l.exit = 1;
        return l;
    }
    // The second pass comes after the file so that the command line wins: rpcuser=a in the file
    // and -u b give b. The command words are collected in l.args here; those of the first pass
    // were discarded.
    if (auto err = parseArgs(args, cfg, l.args)) {
        if (err == helpRequested()) {
            io.out << helpText(appName, cfg) << "\n" << stdinNote << "\n";
            l.exit = 0;
            return l;
        }
        io.err << err.Message() << "\n" << usageHint << "\n";
        l.exit = 1;
        return l;
    }
    // Tested only after both sources are merged, since testnet=1 may come from the file and
    // --simnet from the command line.
    if (cfg.TestNet3 && cfg.SimNet) {
        io.err << "loadConfig: The testnet and simnet params can't be used "
                  "together -- choose one of the two\n";
        l.exit = 1;
        return l;
    }
    // Compared before cleanAndExpandPath can change the text. A certificate path that differs from
    // the default is kept, with or without the wallet flag.
    if (cfg.Wallet && cfg.RPCCert == defaultRPCCertFile) cfg.RPCCert = defaultWalletCertFile;
    cfg.RPCCert = cleanAndExpandPath(cfg.RPCCert, dirs);
    cfg.RPCServer = normalizeAddress(cfg.RPCServer, cfg.TestNet3, cfg.SimNet, cfg.Wallet);
    return l;
}

}  // namespace vornctl
