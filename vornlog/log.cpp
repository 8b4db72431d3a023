#include "vornlog/log.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vornlog {

namespace {

constexpr std::string_view levelStrs[] = {"TRC", "DBG", "INF", "WRN", "ERR", "CRT", "OFF"};

const uint32_t defaultFlags = [] {
    const char* v = std::getenv("LOGFLAGS");
    return v ? internal::ParseLogFlags(v) : 0u;
}();

// The one implementation of Logger.
class slog final : public Logger {
  public:
    slog(std::string tag, std::shared_ptr<Backend> b) : tag_(std::move(tag)), b_(std::move(b)) {}

    vornlog::Level Level() const override { return lvl_.load(std::memory_order_relaxed); }
    void SetLevel(vornlog::Level l) override { lvl_.store(l, std::memory_order_relaxed); }

  protected:
    void write(vornlog::Level l, const std::source_location& loc,
               std::chrono::system_clock::time_point t, std::string_view msg) override {
        b_->Print(l, tag_, loc, t, msg);
    }

  private:
    std::atomic<vornlog::Level> lvl_{LevelInfo};
    std::string tag_;
    std::shared_ptr<Backend> b_;
};

class discardWriter final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan) override { return {}; }
};

void appendPadded(fmt::memory_buffer& out, long v, int width) {
    fmt::format_to(std::back_inserter(out), "{:0{}d}", v, width);
}

}  // namespace

std::string_view String(Level l) { return levelStrs[std::min<uint32_t>(l, LevelOff)]; }

std::pair<Level, bool> LevelFromString(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct entry {
        std::string_view a, b;
        Level l;
    };
    static constexpr entry table[] = {
        {"trace", "trc", LevelTrace}, {"debug", "dbg", LevelDebug},
        {"info", "inf", LevelInfo},   {"warn", "wrn", LevelWarn},
        {"error", "err", LevelError}, {"critical", "crt", LevelCritical},
        {"off", "off", LevelOff},
    };
    for (const auto& e : table) {
        if (lower == e.a || lower == e.b) return {e.l, true};
    }
    return {LevelInfo, false};
}

namespace internal {

uint32_t ParseLogFlags(std::string_view value) {
    uint32_t flags = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        if (piece == "longfile") flags |= Llongfile;
        if (piece == "shortfile") flags |= Lshortfile;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return flags;
}

std::string_view CallerFile(const char* path, uint32_t flags) {
    std::string_view p = path ? path : "???";
    if (flags & Lshortfile) {
        // A slash in the first position is not a separator of its own.
        size_t slash = p.size() > 1 ? p.find_last_of('/') : std::string_view::npos;
        if (slash != std::string_view::npos && slash > 0) p.remove_prefix(slash + 1);
    }
    return p;
}

void AppendHeader(fmt::memory_buffer& out, std::chrono::system_clock::time_point t, Level l,
                  std::string_view tag, const char* file, int line) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    long nsec = static_cast<long>(ns % 1'000'000'000);
    if (nsec < 0) {
        nsec += 1'000'000'000;
        secs -= 1;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    AppendHeaderTm(out, tm, nsec / 1'000'000, l, tag, file, line);
}

void AppendHeaderTm(fmt::memory_buffer& out, const struct tm& tm, long millis, Level l,
                    std::string_view tag, const char* file, int line) {
    appendPadded(out, tm.tm_year + 1900L, 4);
    out.push_back('-');
    appendPadded(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    appendPadded(out, tm.tm_mday, 2);
    out.push_back(' ');
    appendPadded(out, tm.tm_hour, 2);
    out.push_back(':');
    appendPadded(out, tm.tm_min, 2);
    out.push_back(':');
    appendPadded(out, tm.tm_sec, 2);
    out.push_back('.');
    appendPadded(out, millis, 3);
    out.append(std::string_view(" ["));
    out.append(String(l));
    out.append(std::string_view("] "));
    out.append(tag);
    if (file) {
        out.push_back(' ');
        out.append(std::string_view(file));
        fmt::format_to(std::back_inserter(out), ":{}", line);
    }
    out.append(std::string_view(": "));
}

}  // namespace internal

Backend::Backend(std::shared_ptr<base::Writer> w) : w_(std::move(w)), flag_(defaultFlags) {}

std::shared_ptr<Logger> Backend::Logger(std::string tag) {
    return std::make_shared<slog>(std::move(tag), shared_from_this());
}

void Backend::Print(vornlog::Level l, std::string_view tag, const std::source_location& loc,
                    std::chrono::system_clock::time_point t, std::string_view msg) {
    // Each line is built in a buffer of the calling task (on the stack for ordinary
    // lines); only the finished line's single write is serialised.
    fmt::memory_buffer line;
    if (flag_ & (Llongfile | Lshortfile)) {
        std::string file(internal::CallerFile(loc.file_name(), flag_));
        int ln = loc.file_name() && *loc.file_name() ? static_cast<int>(loc.line()) : 0;
        if (!loc.file_name() || !*loc.file_name()) file = "???";
        internal::AppendHeader(line, t, l, tag, file.c_str(), ln);
    } else {
        internal::AppendHeader(line, t, l, tag, nullptr, 0);
    }
    line.append(msg);
    std::lock_guard lock(mu_);
    (void)w_->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

std::shared_ptr<Backend> NewBackend(std::shared_ptr<base::Writer> w) {
    return std::make_shared<Backend>(std::move(w));
}

std::shared_ptr<Logger> Disabled() {
    static const std::shared_ptr<Logger> disabled = [] {
        auto b = std::make_shared<Backend>(std::make_shared<discardWriter>(), 0);
        auto l = b->Logger("");
        l->SetLevel(LevelOff);
        return l;
    }();
    return disabled;
}

}  // namespace vornlog
