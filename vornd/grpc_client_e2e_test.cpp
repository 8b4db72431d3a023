// A real gRPC client (Python's grpcio, beside this file) over TLS against the node's
// program: every unary method with every index, and the event streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chaincfg/params.h"
#include "vornd/nodeproc_test.h"
#include "vornutil/address.h"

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

// Why the client cannot run here, or "".
std::string missingClient(const std::string& home, std::string* python) {
    *python = grpcPython(home);
    if (python->empty())
        return "no python3 with the grpc and protobuf modules (Debian: python3-grpcio, "
               "python3-protobuf)";
    if (RunProgram({"protoc", "--version"}, home, 20s).status != 0)
        return "no protoc (Debian: protobuf-compiler)";
    return "";
}

// The address of the script hash of a script of one opcode, which the client spends
// without keys by pushing the script.
std::string p2shOf(uint8_t opcode, const chaincfg::Params& net = chaincfg::RegressionNetParams()) {
    const uint8_t script[] = {opcode};
    auto addr = vornutil::NewAddressScriptHash(script, net);
    return addr ? (*addr)->EncodeAddress() : "";
}

const std::string token = "e2e-token-7f3a";

TEST(GrpcClientE2E, EveryUnaryMethodAndTheBlockStreamOverTLS) {
    TempDir scratch;
    std::string python;
    if (auto why = missingClient(scratch.path(), &python); !why.empty()) GTEST_SKIP() << why;

    // The coinbases pay to the script hash of OP_TRUE.
    const std::string address = p2shOf(0x51);

    NodeProcess node({"--txindex", "--addrindex", "--slpindex", "--slpgraphsearch",
                      "--grpcauthtoken=" + token, "--miningaddr=" + address});
    // One without the indexes, for the methods that need them.
    NodeProcess bare({"--grpcauthtoken=" + token});
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();
    ASSERT_TRUE(bare.WaitReady()) << bare.LogTail();

    const std::string src = testing::SourceDir();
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

TEST(GrpcClientE2E, EventStreamsOverTLS) {
    TempDir scratch;
    std::string python;
    if (auto why = missingClient(scratch.path(), &python); !why.empty()) GTEST_SKIP() << why;

    const std::string address = p2shOf(0x51);
    const std::string origin = "https://wallet.example";
    NodeProcess node({"--txindex", "--grpcauthtoken=" + token, "--miningaddr=" + address,
                      "--grpcweborigin=" + origin});
    ASSERT_TRUE(node.WaitReady()) << node.LogTail();

    const std::string src = testing::SourceDir();
    auto r = RunProgram(
        {python, src + "/vornd/grpc_streams_e2e.py", "--grpc=" + std::to_string(node.grpcPort),
         "--rpc=" + std::to_string(node.rpcPort), "--cert=" + node.Cert(), "--token=" + token,
         "--user=u", "--password=p", "--address=" + address,
         // Outputs the streams watch: OP_2, OP_3 and OP_4 behind script hashes.
         "--watched=" + p2shOf(0x52) + "," + p2shOf(0x53) + "," + p2shOf(0x54),
         "--mainnet-address=bitcoincash:" + p2shOf(0x51, chaincfg::MainNetParams()),
         "--origin=" + origin, "--proto=" + src + "/vornrpc/pb/vornrpc.proto"},
        scratch.path(), 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err << node.LogTail();
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
}  // namespace vornd
