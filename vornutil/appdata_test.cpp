/*
 * Pins the directory rules by passing the operating system name and home to the internal function,
 * so that one machine can check them all. The last test then ties the public function to the
 * internal one.
 */
#include "vornutil/appdata.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vornutil {
namespace {

using internal::appDataDir;

// freebsd has no branch of its own and takes the Unix default. The home with a trailing slash
// shows that joining adds no second one.
TEST(AppDataDir, ByOperatingSystem) {
    struct Case {
        const char* goos;
        const char* name;
        const char* home;
        const char* want;
    } cases[] = {
        {"linux", "vornd", "/home/u", "/home/u/.vornd"},
        {"linux", ".vornd", "/home/u", "/home/u/.vornd"},
        {"linux", "Vornd", "/home/u/", "/home/u/.vornd"},
        {"linux", "", "/home/u", "."},
        {"linux", ".", "/home/u", "."},
        {"linux", "vornd", "", "."},
        {"freebsd", "vornctl", "/usr/home/u", "/usr/home/u/.vornctl"},
        {"darwin", "vornd", "/Users/u", "/Users/u/Library/Application Support/Vornd"},
        {"darwin", "vornd", "", "."},
        {"plan9", "vornd", "/usr/u", "/usr/u/vornd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appDataDir(c.goos, c.name, false, c.home), c.want) << c.goos << " " << c.name;
    }
}

// Order matters, since the variables belong to the whole process and are removed one by one
// between the checks. With both gone the result is "." although a home is given, because the
// windows branch ignores it.
TEST(AppDataDir, WindowsEnvironment) {
    ::setenv("LOCALAPPDATA", "/local", 1);
    ::setenv("APPDATA", "/roaming", 1);
    EXPECT_EQ(appDataDir("windows", "vornd", false, ""), "/local/Vornd");
    EXPECT_EQ(appDataDir("windows", "vornd", true, ""), "/roaming/Vornd");
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(appDataDir("windows", "vornd", false, ""), "/roaming/Vornd");
    ::unsetenv("APPDATA");
    EXPECT_EQ(appDataDir("windows", "vornd", false, "/home/u"), ".");
}

TEST(AppDataDir, UsesTheHomeDirectory) {
    std::string home = internal::homeDir();
    ASSERT_FALSE(home.empty());
    // The expected path follows the linux rules, which AppDataDir uses when built for neither
    // Windows nor Apple.
    EXPECT_EQ(AppDataDir("vornd", false), appDataDir("linux", "vornd", false, home));
}

}  // namespace
}  // namespace vornutil
