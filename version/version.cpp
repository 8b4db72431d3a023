#include "version/version.h"

#include <fmt/format.h>

#ifndef VORN_APP_BUILD
#define VORN_APP_BUILD ""
#endif

namespace version {

namespace {
// Build metadata; set only by the build (-DVORN_APP_BUILD=...), never at run time.
constexpr std::string_view appBuild = VORN_APP_BUILD;

bool inAlphabet(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '-';
}
}  // namespace

namespace internal {

std::string normalizeVerString(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Bytes >= 0x80 belong to multi-byte characters, none of which is allowed.
        if (c < 0x80 && inAlphabet(c)) out.push_back(char(c));
    }
    return out;
}

std::string versionWithBuild(std::string_view build) {
    std::string v = fmt::format("{}.{}.{}", AppMajor, AppMinor, AppPatch);
    // Invalid metadata is dropped whole, not cleaned.
    if (!build.empty() && normalizeVerString(build) == build) {
        v += '+';
        v += build;
    }
    return v;
}

}  // namespace internal

std::string String() { return internal::versionWithBuild(appBuild); }

}  // namespace version
