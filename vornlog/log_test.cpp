#include "vornlog/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vornlog {
namespace {

class captureWriter final : public base::Writer {
  public:
    base::Error Write(base::ByteSpan p) override {
        lines.emplace_back(p.begin(), p.end());
        return {};
    }
    std::vector<std::string> lines;
};

// A local time point built from calendar fields, so the header must print them back.
std::chrono::system_clock::time_point localTime(int year, int mon, int day, int h, int m, int s,
                                                int ms) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    time_t secs = mktime(&tm);
    return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms) +
           std::chrono::microseconds(999);  // truncated, never rounded
}

std::string header(std::chrono::system_clock::time_point t, Level l, const char* file, int line) {
    fmt::memory_buffer b;
    internal::AppendHeader(b, t, l, "CHAN", file, line);
    return fmt::to_string(b);
}

TEST(Header, ExactForm) {
    struct {
        std::chrono::system_clock::time_point t;
        Level l;
        const char* file;
        int line;
        std::string want;
    } cases[] = {
        {localTime(2024, 5, 1, 13, 7, 2, 45), LevelInfo, nullptr, 0,
         "2024-05-01 13:07:02.045 [INF] CHAN: "},
        {localTime(2024, 3, 2, 9, 5, 3, 7), LevelCritical, nullptr, 0,
         "2024-03-02 09:05:03.007 [CRT] CHAN: "},
        {localTime(2024, 5, 1, 13, 7, 2, 45), LevelWarn, "chain.cpp", 812,
         "2024-05-01 13:07:02.045 [WRN] CHAN chain.cpp:812: "},
    };
    for (const auto& c : cases) EXPECT_EQ(header(c.t, c.l, c.file, c.line), c.want);
}

TEST(Header, YearPaddedToFourDigits) {
    struct tm tm {};
    tm.tm_year = 999 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 2;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    fmt::memory_buffer b;
    internal::AppendHeaderTm(b, tm, 7, LevelDebug, "BCDB", nullptr, 0);
    EXPECT_EQ(fmt::to_string(b), "0999-03-02 09:05:03.007 [DBG] BCDB: ");
}

TEST(Level, Names) {
    struct {
        uint32_t v;
        std::string_view want;
    } cases[] = {{0, "TRC"}, {1, "DBG"}, {2, "INF"}, {3, "WRN"},   {4, "ERR"},
                 {5, "CRT"}, {6, "OFF"}, {7, "OFF"}, {1000, "OFF"}};
    for (const auto& c : cases) EXPECT_EQ(String(static_cast<Level>(c.v)), c.want) << c.v;
}

TEST(Level, FromString) {
    struct {
        std::string_view in;
        Level want;
        bool ok;
    } cases[] = {
        {"INFO", LevelInfo, true},
        {"Wrn", LevelWarn, true},
        {"CRITICAL", LevelCritical, true},
        {"trc", LevelTrace, true},
        {"debug", LevelDebug, true},
        {"err", LevelError, true},
        {"off", LevelOff, true},
        {"information", LevelInfo, false},
        {"", LevelInfo, false},
        {"warning", LevelInfo, false},
        {"error", LevelError, true},
    };
    for (const auto& c : cases) {
        auto [l, ok] = LevelFromString(c.in);
        EXPECT_EQ(l, c.want) << c.in;
        EXPECT_EQ(ok, c.ok) << c.in;
    }
}

TEST(Flags, ParseLogFlags) {
    struct {
        std::string_view in;
        uint32_t want;
    } cases[] = {
        {"", 0},
        {"longfile", Llongfile},
        {"shortfile", Lshortfile},
        {"shortfile,longfile", Lshortfile | Llongfile},
        {"LONGFILE", 0},
        {" shortfile", 0},
        {"x,shortfile,", Lshortfile},
    };
    for (const auto& c : cases) EXPECT_EQ(internal::ParseLogFlags(c.in), c.want) << c.in;
}

TEST(Flags, CallerFile) {
    EXPECT_EQ(internal::CallerFile("/a/b/c.cpp", Llongfile), "/a/b/c.cpp");
    EXPECT_EQ(internal::CallerFile("/a/b/c.cpp", Lshortfile), "c.cpp");
    EXPECT_EQ(internal::CallerFile("/a/b/c.cpp", Lshortfile | Llongfile), "c.cpp");
    EXPECT_EQ(internal::CallerFile("/c.cpp", Lshortfile), "/c.cpp");
    EXPECT_EQ(internal::CallerFile("c.cpp", Lshortfile), "c.cpp");
}

struct fixture {
    explicit fixture(uint32_t flags = 0)
        : w(std::make_shared<captureWriter>()),
          b(std::make_shared<Backend>(w, flags)),
          log(b->Logger("CHAN")) {}
    std::shared_ptr<captureWriter> w;
    std::shared_ptr<Backend> b;
    std::shared_ptr<Logger> log;
};

// "YYYY-MM-DD hh:mm:ss.mmm"
bool isStamp(const std::string& s) {
    const std::string form = "dddd-dd-dd dd:dd:dd.ddd";
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
            return false;
    }
    return true;
}

// Everything after the 23-character time stamp.
std::string rest(const std::string& line) { return line.substr(23); }

TEST(Logger, MessageForms) {
    fixture f;
    f.log->Info("a", 1, "b");
    f.log->Infof("x={} y={}\n", 5, "z");
    f.log->Warn(std::string("one"));
    ASSERT_EQ(f.w->lines.size(), 3u);
    EXPECT_EQ(rest(f.w->lines[0]), " [INF] CHAN: a 1 b\n");
    EXPECT_EQ(rest(f.w->lines[1]), " [INF] CHAN: x=5 y=z\n\n");
    EXPECT_EQ(rest(f.w->lines[2]), " [WRN] CHAN: one\n");
    EXPECT_TRUE(isStamp(f.w->lines[0].substr(0, 23))) << f.w->lines[0];
}

TEST(Logger, LevelFilters) {
    fixture f;
    f.log->SetLevel(LevelWarn);
    EXPECT_EQ(f.log->Level(), LevelWarn);
    f.log->Trace("t");
    f.log->Debugf("d");
    f.log->Info("i");
    f.log->Warn("w");
    f.log->Errorf("e{}", 1);
    f.log->Critical("c");
    ASSERT_EQ(f.w->lines.size(), 3u);
    EXPECT_EQ(rest(f.w->lines[0]), " [WRN] CHAN: w\n");
    EXPECT_EQ(rest(f.w->lines[1]), " [ERR] CHAN: e1\n");
    EXPECT_EQ(rest(f.w->lines[2]), " [CRT] CHAN: c\n");
    f.log->SetLevel(LevelOff);
    f.log->Critical("c");
    EXPECT_EQ(f.w->lines.size(), 3u);
}

TEST(Logger, CallSite) {
    fixture shortf(Lshortfile | Llongfile), longf(Llongfile);
    int line = __LINE__ + 1;
    shortf.log->Info("x");
    longf.log->Infof("y{}", 2);
    int line2 = __LINE__ - 1;
    EXPECT_EQ(rest(shortf.w->lines.at(0)), fmt::format(" [INF] CHAN log_test.cpp:{}: x\n", line));
    EXPECT_EQ(rest(longf.w->lines.at(0)), fmt::format(" [INF] CHAN {}:{}: y2\n", __FILE__, line2));
}

TEST(Logger, DisabledWritesNothingAtAnyLevel) {
    auto d = Disabled();
    EXPECT_EQ(d->Level(), LevelOff);
    d->SetLevel(LevelTrace);
    d->Critical("dropped");  // its writer discards; nothing to observe but no crash
    d->SetLevel(LevelOff);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    fixture f;
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            for (int j = 0; j < 200; j++) f.log->Infof("task {} line {}", i, j);
        });
    ts.clear();
    ASSERT_EQ(f.w->lines.size(), 800u);
    for (const auto& l : f.w->lines) {
        ASSERT_TRUE(isStamp(l.substr(0, 23))) << l;
        ASSERT_EQ(rest(l).substr(0, 18), " [INF] CHAN: task ") << l;
        ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    }
}

class fileWriter final : public base::Writer {
  public:
    explicit fileWriter(const char* path) : out(path) {}
    base::Error Write(base::ByteSpan p) override {
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        out.flush();
        return {};
    }
    std::ofstream out;
};

// Run only as the child of LogFlagsReadFromTheEnvironment: one line through a
// backend with the flags read at start-up.
TEST(Env, ChildWritesOneLine) {
    const char* out = std::getenv("VORNLOG_TEST_OUT");
    if (!out) GTEST_SKIP();
    auto b = NewBackend(std::make_shared<fileWriter>(out));
    b->Logger("SRVR")->Info("hello");
}

TEST(Env, LogFlagsReadFromTheEnvironment) {
    struct {
        const char* value;
        std::string wantFilePart;  // after the tag, before ": "
    } cases[] = {
        {"shortfile,longfile", " log_test.cpp:"},
        {"longfile", fmt::format(" {}:", __FILE__)},
        {"LONGFILE", ""},
        {" shortfile", ""},
    };
    std::string out =
        (std::filesystem::temp_directory_path() / fmt::format("vornlog-{}", getpid())).string();
    for (const auto& c : cases) {
        std::string cmd = fmt::format(
            "LOGFLAGS='{}' VORNLOG_TEST_OUT='{}' /proc/{}/exe "
            "--gtest_filter=Env.ChildWritesOneLine >/dev/null 2>&1",
            c.value, out, getpid());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string line = ss.str();
        ASSERT_GT(line.size(), 35u) << c.value;
        std::string afterTag = line.substr(line.find("SRVR") + 4);
        if (c.wantFilePart.empty()) {
            EXPECT_EQ(afterTag, ": hello\n") << c.value;
        } else {
            EXPECT_EQ(afterTag.substr(0, c.wantFilePart.size()), c.wantFilePart) << c.value;
            EXPECT_TRUE(afterTag.ends_with(": hello\n")) << c.value;
        }
    }
    std::filesystem::remove(out);
}

}  // namespace
}  // namespace vornlog
