// A real gRPC client (Python's grpcio, beside this file) over TLS against the node's
// program with every index: every unary method and the block stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chaincfg/params.h"
#include "vornd/nodeproc_test.h"
#include "vornutil/address.h"

#ifndef VORND_SRC_DIR
#error "VORND_SRC_DIR names the source tree, which holds the client script and the schema"
#endif

namespace vornd {
namespace {

using namespace std::chrono_literals;
using testing::NodeProcess;
using testing::RunProgram;
using testing::TempDir;

// The first interpreter that has the gRPC and protobuf modules, or "".
std::string grpcPython(const std::string& home) {
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        if (RunProgram({py, "-c", "import grpc, google.protobuf"}, home, 20s).status == 0)
            return py;
    }
    return "";
}

TEST(GrpcClientE2E, EveryUnaryMethodAndTheBlockStreamOverTLS) {
    TempDir scratch;
    const std::string python = grpcPython(scratch.path());
    if (python.empty())
        GTEST_SKIP() << "no python3 with the grpc and protobuf modules (Debian: python3-grpcio, "
                        "python3-protobuf)";
    if (RunProgram({"protoc", "--version"}, scratch.path(), 20s).status != 0)
        GTEST_SKIP() << "no protoc (Debian: protobuf-compiler)";

    // The coinbases pay to the script hash of OP_TRUE, which the client spends without keys.
    const uint8_t opTrue[] = {0x51};
    auto addr = vornutil::NewAddressScriptHash(opTrue, chaincfg::RegressionNetParams());
    ASSERT_TRUE(addr);
    const std::string address = (*addr)->EncodeAddress();
    const std::string token = "e2e-token-7f3a";

    NodeProcess node({"--txindex", "--addrindex", "--slpindex", "--slpgraphsearch",
                      "--grpcauthtoken=" + token, "--miningaddr=" + address});
    // One without the indexes, for the methods that need them.
    NodeProcess bare({"--grpcauthtoken=" + token});
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();
    ASSERT_TRUE(bare.WaitReady()) << bare.LogTail();

    const std::string src = VORND_SRC_DIR;
    auto r = RunProgram(
        {python, src + "/vornd/grpc_client_e2e.py", "--grpc=" + std::to_string(node.grpcPort),
         "--rpc=" + std::to_string(node.rpcPort), "--cert=" + node.Cert(),
         "--bare-grpc=" + std::to_string(bare.grpcPort), "--bare-cert=" + bare.Cert(),
         "--token=" + token, "--user=u", "--password=p", "--address=" + address,
         "--proto=" + src + "/vornrpc/pb/vornrpc.proto"},
        scratch.path(), 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err << node.LogTail();
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace vornd
