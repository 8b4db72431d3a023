// Moves block databases of older path layouts into the network's data directory.
#pragma once

#include <string>

#include "base/error.h"

namespace vornd::config {

// Runs upgradeDBPaths.
base::Error doUpgrades();

// Moves the old databases of "db" in the old home directory into today's layout
// below the data directory's parent, then removes "db" if it is left empty.
base::Error upgradeDBPaths();

// Moves one old database into the network's subdirectory as "blocks_leveldb" (a
// directory) or "blocks_sqlite.db" (a file); a path that is not there is skipped.
base::Error upgradeDBPathNet(const std::string& oldDbPath, const std::string& netName);

// $APPDATA/vornd, else $HOME/.vornd, else ".".
std::string oldVorndHomeDir();

namespace internal {
// upgradeDBPaths for an explicit old home and data root.
base::Error upgradeDBPaths(const std::string& oldHome, const std::string& dataRoot);
base::Error upgradeDBPathNet(const std::string& oldDbPath, const std::string& netName,
                             const std::string& dataRoot);
}  // namespace internal

}  // namespace vornd::config
