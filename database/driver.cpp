/*
 * Keeps the process-wide map from type name to driver and forwards Create and Open to the driver
 * found there. A driver must be registered before its name is used; an unknown name gives an error
 * without calling any driver.
 */
#include "database/driver.h"

#include <map>

namespace database {

namespace {

// Built on first use, so a driver registering from another file's static initialiser finds the map
// ready.
std::map<std::string, Driver>& drivers() {
    static std::map<std::string, Driver> m;
    return m;
}

std::shared_ptr<vornlog::Logger> log = vornlog::Disabled();

// The pointer stays valid while other drivers are added, because std::map does not move its
// elements.
const Driver* find(const std::string& dbType) {
    auto it = drivers().find(dbType);
    return it == drivers().end() ? nullptr : &it->second;
}

}  // namespace

base::Error RegisterDriver(Driver driver) {
    if (drivers().contains(driver.DbType)) {
        return MakeError(ErrDbTypeRegistered,
                         fmt::format("driver \"{}\" is already registered", driver.DbType));
    }
    // The key needs its own copy, as the driver moved into the map keeps DbType.
    std::string name = driver.DbType;
    drivers().emplace(std::move(name), std::move(driver));
    return {};
}

std::vector<std::string> SupportedDrivers() {
    std::vector<std::string> out;
    // Map order makes the names come out sorted.
    for (const auto& [name, _] : drivers()) out.push_back(name);
    return out;
}

base::Result<std::unique_ptr<DB>> Create(const std::string& dbType, const Args& args) {
    const Driver* d = find(dbType);
    if (!d) {
        return base::Fail(
            MakeError(ErrDbUnknownType, fmt::format("driver \"{}\" is not registered", dbType)));
    }
    return d->Create(args);
}

base::Result<std::unique_ptr<DB>> Open(const std::string& dbType, const Args& args) {
    const Driver* d = find(dbType);
    if (!d) {
        return base::Fail(
            MakeError(ErrDbUnknownType, fmt::format("driver \"{}\" is not registered", dbType)));
    }
    return d->Open(args);
}

void UseLogger(std::shared_ptr<vornlog::Logger> logger) {
    log = logger;
    for (auto& [_, d] : drivers()) {
        // Calling an empty std::function would throw, hence the test.
        if (d.UseLogger) d.UseLogger(logger);
    }
}

}  // namespace database
