// The node's program as a user runs it.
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

}  // namespace
}  // namespace vornd
