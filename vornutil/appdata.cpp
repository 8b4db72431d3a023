/*
 * Builds a data directory path from an operating system name, an application name and a home
 * directory. AppDataDir fixes the first at compile time and takes the last from homeDir, then
 * leaves the choice to appDataDir, which for windows reads environment variables instead of using
 * the home. The path is only composed; nothing here creates it.
 */
#include "vornutil/appdata.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace vornutil {

namespace internal {

std::string homeDir() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no definite limit, so a default size is needed.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr && res->pw_dir[0] != '\0') {
        // pw_dir points into buf; the conversion to std::string copies it before buf is destroyed.
        return res->pw_dir;
    }
    const char* env = std::getenv("HOME");
    return env ? env : "";
}

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
    std::filesystem::path p;
    for (auto part : parts) p /= std::filesystem::path(part);
    // Normalising folds doubled separators and dot parts. A trailing slash is then cut, but a lone
    // "/" stays.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string getenv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string appDataDir(std::string_view goos, std::string_view name, bool roaming,
                       std::string_view home) {
    if (name.empty() || name == ".") return ".";
    // One leading dot is dropped so that "vornd" and ".vornd" give the same directory.
    if (name.front() == '.') name.remove_prefix(1);
    std::string upper(name), lower(name);
    if (!upper.empty()) {
        // The cast is needed because std::toupper is undefined for a negative char other than EOF.
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    }
    if (goos == "windows") {
        std::string dir = getenv("LOCALAPPDATA");
        // A roaming request uses APPDATA alone; otherwise APPDATA is the fallback when
        // LOCALAPPDATA is unset or empty.
        if (roaming || dir.empty()) dir = getenv("APPDATA");
        if (!dir.empty()) return join({dir, upper});
    } else if (goos == "darwin") {
        if (!home.empty()) return join({home, "Library", "Application Support", upper});
    } else if (goos == "plan9") {
        if (!home.empty()) return join({home, lower});
    } else {
        if (!home.empty()) return join({home, "." + lower});
    }
    return ".";
}

}  // namespace internal

std::string AppDataDir(std::string_view name, bool roaming) {
#if defined(_WIN32)
    constexpr std::string_view goos = "windows";
#elif defined(__APPLE__)
    constexpr std::string_view goos = "darwin";
#else
    constexpr std::string_view goos = "linux";
#endif
    return internal::appDataDir(goos, name, roaming, internal::homeDir());
}

}  // namespace vornutil
