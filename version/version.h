// The release version of the system as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace version {

inline constexpr uint32_t AppMajor = 0;
inline constexpr uint32_t AppMinor = 20;
inline constexpr uint32_t AppPatch = 0;

// "0.20.0", or "0.20.0+<build>" when the build set valid metadata.
std::string String();

namespace internal {
// Removes every character outside [0-9A-Za-z-]; a multi-byte UTF-8 character is
// removed whole.
std::string normalizeVerString(std::string_view s);
// The version text for the given build metadata.
std::string versionWithBuild(std::string_view build);
}  // namespace internal

}  // namespace version
