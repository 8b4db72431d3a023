// The ffldb storage driver: blocks in numbered flat files, everything else in a
// LevelDB store behind a write cache. It registers itself under "ffldb" when the
// program starts; a program that opens databases through database::Open includes
// this header so that the driver is linked in.
#pragma once

#include "database/driver.h"

namespace ffldb {

inline constexpr const char* dbType = "ffldb";

// Set once the driver is registered. Referenced below so that every program
// including this header links the registration.
extern const bool driverRegistered;
[[gnu::used]] static const bool* const driverAnchor = &driverRegistered;

}  // namespace ffldb
