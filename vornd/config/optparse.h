// The option parser over the record: the command line, the INI configuration file
// (options under "Application Options") and the help text, driven by one table of
// the options with their long and short names, types and descriptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vornd/config/config.h"

namespace vornd::config::internal {

using optField =
    std::variant<bool config::*, std::string config::*, std::vector<std::string> config::*,
                 int32_t config::*, uint32_t config::*, uint64_t config::*, double config::*,
                 std::chrono::nanoseconds config::*>;

struct optionInfo {
    std::string_view name;
    char shortName;  // 0: none
    optField field;
    std::string_view description;
    bool mask = false;  // help shows "-" as the default
};

// The 94 options, in the record's order.
std::span<const optionInfo> options();

// The type name shown in errors: "flag", "text", "list", "int", "uint", "u64",
// "decimal", "duration".
std::string_view kindName(const optField& f);

// Parses the command line words (without the program's path) into c. Values of
// list options are appended. Words that are no options go to *rest. "--" ends the
// options. ErrHelp for -h or --help.
base::Error parseArgs(config& c, std::span<const std::string> args, std::vector<std::string>* rest);

// Parses INI text into c; "line N: ..." on failure.
base::Error parseIni(config& c, std::string_view text);

// Reads and parses the file. A failure to open or read it is returned in
// *pathErr and leaves c as it was; a parse failure is the result.
base::Error parseIniFile(config& c, const std::string& path, base::Error* pathErr);

// The help text, showing the defaults of `defaults`.
std::string helpText(const config& defaults, std::string_view app);

// Durations: a sequence of decimal numbers with units ns, us, µs, ms, s, m, h
// ("24h", "1h30m", "1.5s", "-2m"); "0" alone is allowed.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace vornd::config::internal
