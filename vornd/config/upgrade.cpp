/*
 * Renames old block databases from "db" in the old home into a subdirectory per network under the
 * parent of cfg->datadir. The outer functions only work out the paths, so cfg must be set before
 * they run; the overloads in internal take the paths explicitly and do the work. The first failed
 * move ends the run, and what was moved before it stays moved. A source that is gone counts as
 * done, so a later run picks up the rest.
 */
#include "vornd/config/upgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vornd/config/config.h"
#include "vornd/config/log.h"

namespace vornd::config {

namespace {

// "/a/data/mainnet" gives "/a/data", "/mainnet" gives "/" and a bare "mainnet" gives ".".
std::string parentDir(const std::string& p) {
    std::string s = internal::cleanPath(p);
    auto slash = s.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return s.substr(0, slash);
}

}  // namespace

std::string oldVorndHomeDir() {
    // A variable that is set but empty counts as unset.
    if (const char* a = std::getenv("APPDATA"); a && *a) return std::string(a) + "/vornd";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.vornd";
    return ".";
}

base::Error doUpgrades() { return upgradeDBPaths(); }

base::Error upgradeDBPaths() {
    return internal::upgradeDBPaths(oldVorndHomeDir(), parentDir(cfg->datadir));
}

base::Error upgradeDBPathNet(const std::string& oldDbPath, const std::string& netName) {
    return internal::upgradeDBPathNet(oldDbPath, netName, parentDir(cfg->datadir));
}

namespace internal {

base::Error upgradeDBPathNet(const std::string& oldDbPath, const std::string& netName,
                             const std::string& dataRoot) {
    struct stat st {};
    if (::stat(oldDbPath.c_str(), &st) != 0) return {};
    const std::string dbType = S_ISDIR(st.st_mode) ? "leveldb" : "sqlite";
    std::string newName = "blocks_" + dbType;
    if (dbType == "sqlite") newName += ".db";
    const std::string netDir = dataRoot + "/" + netName;
    // rename needs the target's directory to exist. It is made only once a source was found, so
    // unused networks get none.
    if (auto err = mkdirAll(netDir, 0700)) return err;
    const std::string target = netDir + "/" + newName;
    if (::rename(oldDbPath.c_str(), target.c_str()) != 0)
        return base::Errorf("rename {} {}: {}", oldDbPath, target, std::strerror(errno));
    return {};
}

base::Error upgradeDBPaths(const std::string& oldHome, const std::string& dataRoot) {
    const std::string oldDbRoot = oldHome + "/db";
    static const std::pair<const char*, const char*> olds[] = {
        {"vornd.db", "mainnet"},
        {"vornd_testnet.db", "testnet"},
        {"vornd_regtest.db", "regtest"},
    };
    for (auto [name, net] : olds) {
        if (auto err = upgradeDBPathNet(oldDbRoot + "/" + name, net, dataRoot)) return err;
    }
    // Only an empty directory goes: "db" may hold the data or log directory, or
    // anything else that is not ours to delete.
    if (::rmdir(oldDbRoot.c_str()) != 0) {
        // Saved at once, since later calls may change errno.
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return {};
        // POSIX allows either code for a directory that still has entries.
        if (e == ENOTEMPTY || e == EEXIST) {
            vorndLog().Infof("Old database directory {} is not empty; left in place", oldDbRoot);
            return {};
        }
        return base::Errorf("remove {}: {}", oldDbRoot, std::strerror(e));
    }
    return {};
}

}  // namespace internal

}  // namespace vornd::config
