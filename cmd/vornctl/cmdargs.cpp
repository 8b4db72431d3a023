/*
 * Turns the command words into one JSON-RPC request and prints the usage texts and the command
 * list. buildCommand checks the method's flags, fills "-" parameters from the input stream, then
 * has zoltjson build and marshal the command; a failure is explained on err. The listing and the
 * request check share one flag mask, so the list leaves out the methods that buildCommand refuses.
 */
#include "cmd/vornctl/cmdargs.h"

#include <istream>
#include <ostream>

#include "zoltjson/error.h"
#include "zoltjson/help.h"
#include "zoltjson/register.h"

namespace vornctl {
namespace {

// Methods the client cannot send.
constexpr uint32_t unusableFlags = zoltjson::UFWebsocketOnly | zoltjson::UFNotification;

}  // namespace

void usage(std::ostream &err, std::string_view appName, std::string_view message) {
    err << message << "\n"
        << "Usage:\n"
        << "  " << appName << " [OPTIONS] <command> <args...>\n\n"
        << "Specify -h to show available options\n"
        << "Specify -l to list available commands\n";
}

void commandUsage(std::ostream &err, std::string_view method) {
    auto u = zoltjson::MethodUsageText(method);
    if (!u) {
        err << "Failed to obtain command usage: " << u.error().Message() << "\n";
        return;
    }
    err << "Usage:\n  " << *u << "\n";
}

void listCommands(std::ostream &out) {
    std::vector<std::string> chain, wallet;
    for (const auto &m : zoltjson::RegisteredCmdMethods()) {
        auto flags = zoltjson::MethodUsageFlags(m);
        if (!flags || (*flags & unusableFlags) != 0) continue;
        auto u = zoltjson::MethodUsageText(m);
        if (!u) continue;
        ((*flags & zoltjson::UFWalletOnly) ? wallet : chain).push_back(*u);
    }
    out << "Chain Server Commands:\n";
    for (const auto &u : chain) out << u << "\n";
    out << "\nWallet Server Commands (--wallet):\n";
    for (const auto &u : wallet) out << u << "\n";
    out << "\n";
}

Built buildCommand(const std::vector<std::string> &words, std::string_view appName,
                   std::istream &in, std::ostream &err) {
    Built b;
    // Set to failure first, so each early return below needs only its message; -1 at the end marks
    // a request that is ready to send.
    b.exit = 1;
    if (words.empty()) {
        usage(err, appName, "No command specified");
        return b;
    }
    const std::string &method = words[0];
    // Looked up before the parameters are read, so a method that cannot be sent consumes no input.
    auto flags = zoltjson::MethodUsageFlags(method);
    if (!flags) {
        err << "Unrecognized command '" << method << "'\nSpecify -l to list available commands\n";
        return b;
    }
    if ((*flags & unusableFlags) != 0) {
        err << "The '" << method << "' command can only be used via websockets\n"
            << "Specify -l to list available commands\n";
        return b;
    }
    std::vector<std::string> params;
    for (size_t i = 1; i < words.size(); i++) {
        // Only a lone "-" is replaced; a word such as -5 is passed on as it is.
        if (words[i] != "-") {
            params.push_back(words[i]);
            continue;
        }
        std::string line;
        std::getline(in, line);
        if (in.bad()) {
            err << "Failed to read data from stdin: read error\n";
            return b;
        }
        // getline fails with nothing read at the end of the input. A blank line does not fail and
        // becomes an empty parameter.
        if (in.fail() && line.empty()) {
            err << "Not enough lines provided on stdin\n";
            return b;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        params.push_back(std::move(line));
    }
    auto cmd = zoltjson::NewCmd(method, params);
    if (!cmd) {
        if (auto *e = cmd.error().As<zoltjson::Error>())
            err << method << " command: " << e->Description
                << " (code: " << zoltjson::String(e->ErrorCode) << ")\n";
        else
            err << method << " command: " << cmd.error().Message() << "\n";
        // The method is known to exist at this point, so its usage text can follow the error.
        commandUsage(err, method);
        return b;
    }
    auto req = zoltjson::MarshalCmd("1.0", zoltjson::Value(1), *cmd);
    if (!req) {
        err << req.error().Message() << "\n";
        return b;
    }
    b.request = std::move(*req);
    b.exit = -1;
    return b;
}

}  // namespace vornctl
