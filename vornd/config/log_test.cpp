/*
 * Checks the debug level parser, the installation of loggers into packages and the rolling of the
 * log file. The level and package tests work on the process-wide loggers, so levels are put back
 * to info afterwards. The rotator tests use a fresh temporary directory and compare its sorted
 * listing and the unzipped rolls, which are read after Close because it waits for pending
 * compressions.
 */
#include "vornd/config/log.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "addrmgr/log.h"
#include "blockchain/indexers/log.h"
#include "blockchain/log.h"
#include "connmgr/log.h"
#include "mempool/log.h"
#include "mining/cpuminer/log.h"
#include "mining/log.h"
#include "netsync/log.h"
#include "peer/log.h"
#include "txscript/log.h"
#include "vornd/config/rotator.h"
#include "vornd/testing/testutil_test.h"
#include "vornrpc/log.h"

namespace vornd::config {
namespace {

// Reads the levels back through the public functions, so the table test sees each tag, including
// those that should not have changed.
std::map<std::string, vornlog::Level> levels() {
    std::map<std::string, vornlog::Level> m;
    for (const auto& tag : supportedSubsystems()) m[tag] = subsystemLogger(tag)->Level();
    return m;
}

TEST(LogLevels, Table) {
    const std::string tags =
        "[ADXR AMGR BCDB CHAN CMGR DISC GRPC INDX MINR PEER RPCS SCRP SRVR SYNC TXMP VORND]";
    struct Case {
        const char* text;
        std::string err;
        std::map<std::string, vornlog::Level> changed;  // the rest stay at info
    } cases[] = {
        {"debug", "", {}},
        {"PEER=trace,SYNC=debug",
         "",
         {{"PEER", vornlog::LevelTrace}, {"SYNC", vornlog::LevelDebug}}},
        {"PEER=trace,FOO=debug",
         "The specified subsystem [FOO] is invalid -- supported subsytems " + tags,
         {{"PEER", vornlog::LevelTrace}}},
        {"PEER", "The specified debug level [PEER] is invalid", {}},
        {"PEER=", "The specified debug level [] is invalid", {}},
        {"off", "The specified debug level [off] is invalid", {}},
        {"PEER=debug,SYNC",
         "The specified debug level contains an invalid subsystem/level pair [SYNC]",
         {{"PEER", vornlog::LevelDebug}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The loggers outlive each case; without this reset a level set by one case would show in
        // the next.
        setLogLevels("info");
        auto err = parseAndSetDebugLevels(c.text);
        EXPECT_EQ(err ? err.Message() : "", c.err);
        auto got = levels();
        ASSERT_EQ(got.size(), 16u);
        for (auto& [tag, l] : got) {
            vornlog::Level want = vornlog::LevelInfo;
            // A level for all tags cannot be told from the empty changed map, so this case is
            // recognised by its text.
            if (std::string(c.text) == "debug") want = vornlog::LevelDebug;
            if (auto it = c.changed.find(tag); it != c.changed.end()) want = it->second;
            EXPECT_EQ(l, want) << tag;
        }
    }
    setLogLevels("info");
}

// A package left out of the node's set-up logs nothing at all.
TEST(LogLevels, EveryPackageLogsUnderItsTag) {
    initLogging();
    struct Case {
        const char* tag;
        vornlog::Logger* got;
    } cases[] = {
        {"AMGR", &addrmgr::log()},   {"CMGR", connmgr::log().get()}, {"CHAN", &blockchain::log()},
        {"INDX", &indexers::log()},  {"MINR", &mining::log()},       {"MINR", &cpuminer::log()},
        {"PEER", &peer::log()},      {"SCRP", &txscript::log()},     {"SYNC", &netsync::log()},
        {"TXMP", &mempool::log()},   {"GRPC", &vornrpc::log()},
    };
    // Compares addresses: a package with a logger of its own under the same tag would still fail.
    for (const auto& c : cases) EXPECT_EQ(c.got, subsystemLogger(c.tag).get()) << c.tag;
}

// Returns a marker for a file that cannot be opened, so that it does not look like an empty roll.
// gzread gives 0 at the end and a negative number on error; both stop the loop.
std::string gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(f);
    return out;
}

// A missing file also reads as empty, so the tests check the listing as well.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory order is unspecified; plain string order suits the single-digit roll numbers here.
    std::sort(out.begin(), out.end());
    return out;
}

// A view, not a copy. A temporary string passed in lives until the end of the full expression,
// which covers the Write call around it.
base::ByteSpan bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(LogRotator, RollsAtTheThresholdAfterALineEnd) {
    testing::TempDir dir;
    const std::string path = dir / "vornd.log";
    // A file one byte short of the threshold rolls after the next whole line.
    { std::ofstream(path) << std::string(10'239'999, 'x'); }
    ASSERT_FALSE(internal::openLogRotator(path));
    EXPECT_TRUE(logRotatorOpen());
    vorndLog().Info("first line");
    closeLogRotator();
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"vornd.log", "vornd.log.1.gz"}));
    EXPECT_EQ(slurp(path), "");
    std::string rolled = gunzip(dir / "vornd.log.1.gz");
    // The index of the first other byte equals the number of x bytes that were there before the
    // line.
    EXPECT_EQ(rolled.find_first_not_of('x'), 10'239'999u);
    EXPECT_TRUE(rolled.ends_with("first line\n"));
}

TEST(LogRotator, NeverSplitsALineAndKeepsThreeRolls) {
    testing::TempDir dir;
    const std::string path = dir / "vornd.log";
    auto r = internal::logRotator::New(path, 100, 3);
    ASSERT_TRUE(r);
    auto& w = **r;
    // Reaching the threshold in the middle of a line does not roll.
    ASSERT_FALSE(w.Write(bytes(std::string(120, 'a'))));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"vornd.log"}));
    // The 122 bytes now end in a newline, so this makes roll 1, which is gone once rolls 2 to 4
    // exist.
    ASSERT_FALSE(w.Write(bytes("b\n")));
    // Three more rolls, each of one whole line.
    for (char ch : {'c', 'd', 'e'}) ASSERT_FALSE(w.Write(bytes(std::string(100, ch) + "\n")));
    ASSERT_FALSE(w.Write(bytes("tail\n")));
    w.Close();
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"vornd.log", "vornd.log.2.gz",
                                                             "vornd.log.3.gz", "vornd.log.4.gz"}));
    EXPECT_EQ(gunzip(dir / "vornd.log.2.gz"), std::string(100, 'c') + "\n");
    EXPECT_EQ(gunzip(dir / "vornd.log.4.gz"), std::string(100, 'e') + "\n");
    EXPECT_EQ(slurp(path), "tail\n");

    // Reopening counts from the existing size and numbers on from the newest roll.
    auto again = internal::logRotator::New(path, 100, 3);
    ASSERT_TRUE(again);
    // The new line has 96 bytes, under the limit of 100; only with the 5 bytes of tail does the
    // total reach 101 and roll.
    ASSERT_FALSE((*again)->Write(bytes(std::string(95, 'f') + "\n")));
    (*again)->Close();
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"vornd.log", "vornd.log.3.gz",
                                                             "vornd.log.4.gz", "vornd.log.5.gz"}));
    EXPECT_EQ(gunzip(dir / "vornd.log.5.gz"), "tail\n" + std::string(95, 'f') + "\n");
}

TEST(LogRotator, UnwritableDirectoryFails) {
    testing::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    // A regular file stands where a directory is needed, so creation fails even for a user whom
    // permission bits do not stop.
    auto err = internal::openLogRotator(dir / "file/sub/vornd.log");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to create log directory: ")) << err.Message();
}

}  // namespace
}  // namespace vornd::config
