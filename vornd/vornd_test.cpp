// The node's and the client's programs as a user runs them: signals, help and version.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "vornd/nodeproc_test.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;
using testing::NodeProcess;

// Closing the terminal a node runs in must not lose what it had not flushed.
TEST(Program, HangupShutsDownInOrder) {
    NodeProcess node;
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();
    ASSERT_TRUE(node.Signal(SIGHUP));
    ASSERT_TRUE(node.Exited(30s)) << node.LogTail();
    EXPECT_EQ(node.ExitStatus(), 0) << node.LogTail();
    auto log = testing::ReadFile(node.Log());
    auto at = log.find("Received signal (Hangup).  Shutting down...");
    EXPECT_NE(at, std::string::npos) << node.LogTail();
    EXPECT_NE(log.find("Database has gracefully shutdown", at), std::string::npos);
    EXPECT_NE(log.find("Shutdown complete", at), std::string::npos) << node.LogTail();
}

// A node started with the hangup ignored (nohup) outlives its terminal.
TEST(Program, HangupIgnoredFromTheStartStaysIgnored) {
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ign, &old), 0);
    NodeProcess node;
    ::sigaction(SIGHUP, &old, nullptr);
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();
    ASSERT_TRUE(node.Signal(SIGHUP));
    EXPECT_FALSE(node.Exited(1s)) << node.LogTail();
    ASSERT_TRUE(node.Signal(SIGTERM));
    ASSERT_TRUE(node.Exited(30s)) << node.LogTail();
    EXPECT_EQ(node.ExitStatus(), 0) << node.LogTail();
    EXPECT_EQ(testing::ReadFile(node.Log()).find("Hangup"), std::string::npos);
}

// Help and version are answers, not errors: standard output and status 0.
TEST(Program, HelpAndVersionGoToStandardOutput) {
    const std::string stdinNote =
        "\n\nThe special parameter `-` indicates that a parameter should be read from the\n"
        "next unread line from standard input.\n";
    struct {
        std::vector<std::string> args;
        std::string starts, ends;
    } cases[] = {
        {{testing::NodeProgram(), "--help"}, "Usage:\n  vornd [OPTIONS]\n", "help message\n"},
        {{testing::NodeProgram(), "-h"}, "Usage:\n  vornd [OPTIONS]\n", "help message\n"},
        {{testing::NodeProgram(), "--version"}, "vornd version 0.20.0\n", ""},
        {{testing::VornctlBin(), "--help"}, "Usage:\n  vornctl [OPTIONS]\n", stdinNote},
        {{testing::VornctlBin(), "-h", "getblockcount"},
         "Usage:\n  vornctl [OPTIONS]\n",
         stdinNote},
        {{testing::VornctlBin(), "--version"}, "vornctl version 0.20.0\n", ""},
    };
    testing::TempDir home;
    for (const auto& c : cases) {
        auto r = testing::RunProgram(c.args, home.path());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
        EXPECT_TRUE(r.out.ends_with(c.ends)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace vornd
