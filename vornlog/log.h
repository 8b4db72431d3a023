// The node's leveled logger: one Backend owns the output writer, each subsystem
// logs through its own Logger made from it, and packages start with Disabled until
// the node's start-up installs a real one.
#pragma once

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/io.h"

namespace vornlog {

// Severity; a logger writes calls at or above its own level.
enum Level : uint32_t {
    LevelTrace = 0,
    LevelDebug = 1,
    LevelInfo = 2,
    LevelWarn = 3,
    LevelError = 4,
    LevelCritical = 5,
    LevelOff = 6,
};

// "TRC" .. "CRT"; "OFF" for LevelOff and every larger value.
std::string_view String(Level l);

// Parses a level name, case ignored ("info" or "inf", ... "off"). Unknown text
// gives {LevelInfo, false}.
std::pair<Level, bool> LevelFromString(std::string_view s);

// Backend flags: add the caller's full source path, or only its base name.
inline constexpr uint32_t Llongfile = 1;
inline constexpr uint32_t Lshortfile = 2;

namespace internal {
// The flags named by a LOGFLAGS value: comma-separated, exact pieces only.
uint32_t ParseLogFlags(std::string_view value);
// Appends the line header for a call at `t` to `out`, in local time; `file` is
// null when no call site was looked up.
void AppendHeader(fmt::memory_buffer& out, std::chrono::system_clock::time_point t, Level l,
                  std::string_view tag, const char* file, int line);
// The same from broken-down local time and the milliseconds of the second.
void AppendHeaderTm(fmt::memory_buffer& out, const struct tm& tm, long millis, Level l,
                    std::string_view tag, const char* file, int line);
// The file part of a call site under the given flags: full path or base name.
std::string_view CallerFile(const char* path, uint32_t flags);

// A value to print, captured with the call site of the operation it is passed to.
// Formatting is deferred until the level check has passed.
struct FirstArg {
    template <class T>
    FirstArg(const T& v, std::source_location l = std::source_location::current())
        : ptr(&v), append(&appendValue<T>), loc(l) {}

    const void* ptr;
    void (*append)(const void*, fmt::memory_buffer&);
    std::source_location loc;

  private:
    template <class T>
    static void appendValue(const void* p, fmt::memory_buffer& out) {
        fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
    }
};

// A format text checked at compile time, captured with its call site.
template <class... Args>
struct FormatLoc {
    template <class S>
    requires std::is_convertible_v<const S&, fmt::format_string<Args...>>
    consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())
        : fmt(s), loc(l) {}

    fmt::format_string<Args...> fmt;
    std::source_location loc;
};
}  // namespace internal

// The interface every package logs through. Any task may log at any time; the
// level is read atomically before anything is formatted, so a suppressed call
// costs only that load.
class Logger {
  public:
    virtual ~Logger() = default;

    virtual vornlog::Level Level() const = 0;
    virtual void SetLevel(vornlog::Level l) = 0;

#define VORNLOG_LEVEL_OPS(Name, Lvl)                                                     \
    template <class... Rest>                                                             \
    void Name(internal::FirstArg first, const Rest&... rest) {                           \
        if (Level() > Lvl) return;                                                       \
        plain(Lvl, first, rest...);                                                      \
    }                                                                                    \
    template <class... Args>                                                             \
    void Name##f(internal::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) { \
        if (Level() > Lvl) return;                                                       \
        auto t = std::chrono::system_clock::now();                                       \
        fmt::memory_buffer msg;                                                          \
        fmt::vformat_to(std::back_inserter(msg), fmt::string_view(f.fmt),                \
                        fmt::make_format_args(args...));                                 \
        msg.push_back('\n');                                                             \
        write(Lvl, f.loc, t, std::string_view(msg.data(), msg.size()));                  \
    }

    VORNLOG_LEVEL_OPS(Trace, LevelTrace)
    VORNLOG_LEVEL_OPS(Debug, LevelDebug)
    VORNLOG_LEVEL_OPS(Info, LevelInfo)
    VORNLOG_LEVEL_OPS(Warn, LevelWarn)
    VORNLOG_LEVEL_OPS(Error, LevelError)
    VORNLOG_LEVEL_OPS(Critical, LevelCritical)
#undef VORNLOG_LEVEL_OPS

  protected:
    // Writes one line: header for (level, call site, time), then the message,
    // which already ends in a newline. Called only when the level admits it.
    virtual void write(vornlog::Level l, const std::source_location& loc,
                       std::chrono::system_clock::time_point t, std::string_view msg) = 0;

  private:
    template <class... Rest>
    void plain(vornlog::Level l, const internal::FirstArg& first, const Rest&... rest) {
        auto t = std::chrono::system_clock::now();
        fmt::memory_buffer msg;
        first.append(first.ptr, msg);
        ((msg.push_back(' '), fmt::format_to(std::back_inserter(msg), "{}", rest)), ...);
        msg.push_back('\n');
        write(l, first.loc, t, std::string_view(msg.data(), msg.size()));
    }
};

// Owns the writer that receives every finished line; shared by all loggers made
// from it and never closed. Lines are handed to the writer in one Write call under
// a mutex, so lines of different tasks never interleave; write errors are ignored.
class Backend : public std::enable_shared_from_this<Backend> {
  public:
    // Uses the flags read from LOGFLAGS when the process started.
    explicit Backend(std::shared_ptr<base::Writer> w);
    Backend(std::shared_ptr<base::Writer> w, uint32_t flags) : w_(std::move(w)), flag_(flags) {}

    // A new, independent logger for the subsystem tag, at LevelInfo. The logger
    // keeps the backend alive.
    std::shared_ptr<vornlog::Logger> Logger(std::string tag);

    // Formats the header and hands header + msg to the writer.
    void Print(vornlog::Level l, std::string_view tag, const std::source_location& loc,
               std::chrono::system_clock::time_point t, std::string_view msg);

  private:
    std::shared_ptr<base::Writer> w_;
    std::mutex mu_;
    uint32_t flag_;
};

std::shared_ptr<Backend> NewBackend(std::shared_ptr<base::Writer> w);

// The logger that drops everything, whatever its level.
std::shared_ptr<Logger> Disabled();

}  // namespace vornlog

template <>
struct fmt::formatter<vornlog::Level> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(vornlog::Level l, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(vornlog::String(l), ctx);
    }
};
