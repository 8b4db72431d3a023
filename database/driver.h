// The registry of storage drivers, keyed by type name, and the entry points that
// create or open a database through it.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/error.h"
#include "database/interface.h"
#include "vornlog/log.h"

namespace database {

// A driver's own argument list; each element holds a value of the type the driver
// expects in that position.
using Args = std::vector<std::any>;

struct Driver {
    std::string DbType;
    std::function<base::Result<std::unique_ptr<DB>>(const Args&)> Create;
    std::function<base::Result<std::unique_ptr<DB>>(const Args&)> Open;
    std::function<void(std::shared_ptr<vornlog::Logger>)> UseLogger;  // may be empty
};

// Drivers register while the program initialises, before any task starts, so the
// registry takes no lock. ErrDbTypeRegistered for a name already present.
base::Error RegisterDriver(Driver driver);
std::vector<std::string> SupportedDrivers();
// ErrDbUnknownType when no driver has the name.
base::Result<std::unique_ptr<DB>> Create(const std::string& dbType, const Args& args);
base::Result<std::unique_ptr<DB>> Open(const std::string& dbType, const Args& args);
// Installs the package logger and hands it to every registered driver.
void UseLogger(std::shared_ptr<vornlog::Logger> logger);

}  // namespace database
