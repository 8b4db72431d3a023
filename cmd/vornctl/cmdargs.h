// The command from the words after the options: method checks, parameters read
// from standard input, the usage texts and the command list.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vornctl {

// The general usage text, after message, on err.
void usage(std::ostream &err, std::string_view appName, std::string_view message);
// The method's usage text on err.
void commandUsage(std::ostream &err, std::string_view method);
// The chain server's and the wallet's commands, one usage text per line.
void listCommands(std::ostream &out);

// The command's JSON-RPC request text (version "1.0", id 1) from the words,
// with each
// "-" replaced by the next line of in; or the exit status after the messages on
// err.
struct Built {
    std::string request;
    int exit = -1;
};
Built buildCommand(const std::vector<std::string> &words, std::string_view appName,
                   std::istream &in, std::ostream &err);

}  // namespace vornctl
