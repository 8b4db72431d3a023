// What the node's main routine opens besides the server: the block database of the
// configured type (created when missing, reset on the regression test network) and
// the profiling endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "chaincfg/params.h"
#include "database/interface.h"
#include "vornd/config/config.h"

namespace vornd {

// The database path for a type: "blocks_<type>" in the data directory, with ".db"
// for sqlite.
std::string blockDbPath(const config::config& c, const std::string& dbType);

// Logs a warning when databases of other known types exist beside the configured one.
void warnMultipleDBs(const config::config& c);

// On the regression test network without regtestnoreset, deletes what is at dbPath.
base::Error removeRegressionDB(const config::config& c, const chaincfg::Params& params,
                               const std::string& dbPath);

// Opens the block database of the configured type and network, creating it (and the
// data directory) when it does not exist.
base::Result<std::unique_ptr<database::DB>> loadBlockDB(const config::config& c,
                                                        const chaincfg::Params& params);

// The addresses the profiling server listens on for a port: loopback only.
std::vector<std::string> profileListenAddrs(const std::string& port);

// Serves the profiling endpoints on each address that opens, on tasks that live as
// long as the process; "/" redirects to "/debug/pprof". Failures are logged.
void startProfileServer(const std::string& port);

}  // namespace vornd
