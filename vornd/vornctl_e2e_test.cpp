// The client program against the node's program on the regression test network, over
// TLS with the node's own certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vornd/nodeproc_test.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;
using testing::NodeProcess;
using testing::ProgramRun;

class VornctlE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty configuration file of its own: the client reads and makes none in the
        // user's real home, which it finds whatever HOME says.
        std::ofstream{conf()};
        ASSERT_TRUE(node.WaitReady()) << node.LogTail();
    }
    std::string conf() const { return node.Home() + "/vornctl.conf"; }

    ProgramRun ctl(std::vector<std::string> words, const std::string& pass = "p") {
        std::vector<std::string> args{testing::VornctlBin(),
                                      "--configfile=" + conf(),
                                      "--rpcserver=127.0.0.1:" + std::to_string(node.rpcPort),
                                      "--rpccert=" + node.Cert(),
                                      "--rpcuser=u",
                                      "--rpcpass=" + pass};
        args.insert(args.end(), words.begin(), words.end());
        return testing::RunProgram(args, node.Home());
    }

    NodeProcess node;
};

TEST_F(VornctlE2E, QueriesTheFreshChainAndRefusesAWrongPassword) {
    auto count = ctl({"getblockcount"});
    EXPECT_EQ(count.status, 0) << count.err << node.LogTail();
    EXPECT_EQ(count.out, "0\n");

    auto block =
        ctl({"getblock", "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"});
    EXPECT_EQ(block.status, 0) << block.err;
    EXPECT_EQ(block.out, R"({
  "hash": "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206",
  "confirmations": 1,
  "strippedsize": 0,
  "size": 285,
  "height": 0,
  "version": 1,
  "versionHex": "00000001",
  "merkleroot": "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b",
  "tx": [
    "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b"
  ],
  "time": 1296688602,
  "nonce": 2,
  "bits": "207fffff",
  "difficulty": 1,
  "previousblockhash": "0000000000000000000000000000000000000000000000000000000000000000"
}
)");

    auto refused = ctl({"getblockcount"}, "wrong");
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("401 Unauthorized"), std::string::npos) << refused.err;

    // The node still serves the right credentials afterwards.
    EXPECT_EQ(ctl({"getblockcount"}).out, "0\n");
}

TEST_F(VornctlE2E, StopEndsTheNodeAndASecondStopIsHarmless) {
    auto first = ctl({"stop"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "vornd stopping.\n");
    // Answered alike while the server still serves, or refused at the door once it has
    // gone; either way it changes nothing.
    auto second = ctl({"stop"});
    EXPECT_NE(second.status, -1) << "the second stop did not end";
    if (second.status == 0) {
        EXPECT_EQ(second.out, "vornd stopping.\n");
    }

    ASSERT_TRUE(node.Exited(30s)) << node.LogTail();
    EXPECT_EQ(node.ExitStatus(), 0) << node.LogTail();
}

}  // namespace
}  // namespace vornd
