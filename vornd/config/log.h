// The node's logging: one backend writing every line to standard output and to the
// size-rotated log file, one logger per subsystem tag installed into the packages
// that log, and the levels from the debuglevel option.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vornlog/log.h"

namespace vornd::config {

// The loggers of the node's own tags. The first call of any function here makes
// the sixteen loggers and installs them into the packages.
vornlog::Logger& vorndLog();
vornlog::Logger& srvrLog();
vornlog::Logger& rpcsLog();

// The logger of a tag, or null for a tag not in the map.
std::shared_ptr<vornlog::Logger> subsystemLogger(std::string_view tag);

// Makes the packages log through the node's loggers.
void initLogging();

// Opens the rotating log file at path (its directory made with mode 0700). On
// failure writes the reason on standard error and exits with code 1.
void initLogRotator(const std::string& path);
// Closes the log file, waiting for compressions of rolled files; later lines go to
// standard output only.
void closeLogRotator();
// Whether the log file is open.
bool logRotatorOpen();

// Tags not in the map are ignored; the level is parsed by the backend.
void setLogLevel(std::string_view tag, std::string_view level);
void setLogLevels(std::string_view level);

// The tags, sorted.
std::vector<std::string> supportedSubsystems();

// A level for every tag, or tag=level pairs separated by commas. Pairs before a
// failing one stay applied.
base::Error parseAndSetDebugLevels(std::string_view debugLevel);

// Whether the name is one of trace, debug, info, warn, error and critical.
bool validLogLevel(std::string_view level);

namespace internal {
// initLogRotator without exiting: the message it would print is the error's text.
base::Error openLogRotator(const std::string& path);
}  // namespace internal

}  // namespace vornd::config
