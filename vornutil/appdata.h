// The per-user directory in which a program keeps its configuration and data.
#pragma once

#include <string>
#include <string_view>

namespace vornutil {

// The directory of application `name` for this operating system: on Unix systems
// $HOME/.<name> (the name's first letter lowered). "." when no home is known or the
// name is empty or ".".
std::string AppDataDir(std::string_view name, bool roaming);

namespace internal {
// As AppDataDir for the operating system `goos` ("windows", "darwin", "plan9" or any
// other) and the given home directory (empty: unknown).
std::string appDataDir(std::string_view goos, std::string_view name, bool roaming,
                       std::string_view home);
// The current user's home directory, else $HOME, else empty.
std::string homeDir();
}  // namespace internal

}  // namespace vornutil
