#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "vornd/rpc/rpcservergbtnode_test.h"

namespace vornd::rpc {
namespace {

using testing::gbtNode;
using ::testing::HasSubstr;

TEST(MiningCommands, GenerateMinesRealBlocks) {
    gbtNode n;
    auto call = [&](std::string_view m, std::string_view p = "[]") {
        return callServer(*n.srv, m, p);
    };
    const std::string noAddr = err(-32603, "No payment addresses specified via --miningaddr");
    EXPECT_EQ(call("generate", "[3]"), noAddr);
    n.addMiningAddr();
    EXPECT_EQ(call("generate", "[0]"),
              err(-32603, "Please request a nonzero number of blocks to generate."));

    EXPECT_EQ(call("getblockcount"), "25");
    std::string r = call("generate", "[3]");
    EXPECT_EQ(call("getblockcount"), "28");
    for (int h = 26; h <= 28; h++) {
        EXPECT_THAT(r, HasSubstr(n.tc.chain->BlockHashByHeight(h)->String())) << h;
    }
    EXPECT_EQ(std::count(r.begin(), r.end(), ','), 2) << r;
    EXPECT_EQ(call("getgenerate"), "false");
    EXPECT_EQ(call("gethashespersec"), "0");
}

TEST(MiningCommands, GenerateRefusedWhereTheCPUCannotMine) {
    gbtNode n(25, [](rpcserverConfig& rc) { rc.ChainParams = &chaincfg::MainNetParams(); });
    n.addMiningAddr();
    EXPECT_EQ(callServer(*n.srv, "generate", "[1]"),
              err(-5,
                  "No support for `generate` on the current network, MainNet, as it's "
                  "unlikely to be possible to mine a block with the CPU."));
}

TEST(MiningCommands, SetGenerate) {
    gbtNode n;
    auto call = [&](std::string_view p) { return callServer(*n.srv, "setgenerate", p); };
    // Without addresses a start is refused and the miner is left alone.
    EXPECT_EQ(call("[true]"), err(-32603, "No payment addresses specified via --miningaddr"));
    EXPECT_FALSE(n.miner->IsMining());
    n.addMiningAddr();
    EXPECT_EQ(call("[true,2]"), "null");
    EXPECT_TRUE(n.miner->IsMining());
    EXPECT_EQ(n.miner->NumWorkers(), 2);
    EXPECT_EQ(callServer(*n.srv, "getgenerate", "[]"), "true");
    EXPECT_EQ(call("[true,0]"), "null");
    EXPECT_FALSE(n.miner->IsMining());
    EXPECT_EQ(call("[true]"), "null");
    EXPECT_EQ(call("[false]"), "null");
    EXPECT_FALSE(n.miner->IsMining());
}

// A worker count the machine cannot run is refused before anything starts.
TEST(MiningCommands, SetGenerateRefusesMoreWorkersThanTheMinerRuns) {
    gbtNode n;
    n.addMiningAddr();
    const auto max = cpuminer::maxNumWorkers();
    for (int64_t count : {int64_t(max) + 1, int64_t(100'000), int64_t(2147483647)}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(
            callServer(*n.srv, "setgenerate", fmt::format("[true,{}]", count)),
            err(-8, fmt::format("genproclimit {} is above the CPU miner's limit of {} workers",
                                count, max)));
        EXPECT_FALSE(n.miner->IsMining());
        EXPECT_EQ(n.miner->NumWorkers(), int32_t(cpuminer::defaultNumWorkers()));
    }
}

TEST(MiningCommands, EstimateFee) {
    gbtNode n(25, [](rpcserverConfig& rc) { rc.FeeEstimator = nullptr; });
    const closeChan closed = newCloseChan();
    auto reply = [&](gbtNode& node, std::string_view target) {
        return node.srv->jsonRPCReply(
            fmt::format(R"({{"jsonrpc":"1.0","id":1,"method":"estimatefee","params":[{}]}})",
                        target),
            true, closed);
    };
    EXPECT_EQ(
        reply(n, "2"),
        R"({"jsonrpc":"1.0","result":null,"error":{"code":-32603,"message":"Fee estimation disabled"},"id":1})");

    gbtNode m;
    struct {
        std::string target;
        std::string message;
    } cases[] = {
        {"0", "Parameter NumBlocks must be positive"},
        {"-5", "Parameter NumBlocks must be positive"},
        {"2", "not enough blocks have been observed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            reply(m, c.target),
            fmt::format(
                R"({{"jsonrpc":"1.0","result":-1,"error":{{"code":-32603,"message":"{}"}},"id":1}})",
                c.message))
            << c.target;
    }
    for (int h = 23; h <= 25; h++) {
        auto b = m.tc.chain->BlockByHeight(h);
        ASSERT_TRUE(b);
        ASSERT_FALSE(m.fees->RegisterBlock(**b));
    }
    // Past 32 bits the target stays out of range instead of wrapping to a small one.
    const std::string upTo25 =
        R"({"jsonrpc":"1.0","result":-1,"error":{"code":-32603,"message":"can only estimate fees for up to 25 blocks from now"},"id":1})";
    EXPECT_EQ(reply(m, "4294967297"), upTo25);
    EXPECT_EQ(reply(m, "4294967296"), upTo25);
    EXPECT_EQ(reply(m, "26"), upTo25);
    EXPECT_THAT(reply(m, "1"), HasSubstr(R"("error":null)"));
}

TEST(MiningCommands, PoolAndHashRateQueries) {
    gbtNode n;
    auto call = [&](std::string_view m, std::string_view p = "[]") {
        return callServer(*n.srv, m, p);
    };
    EXPECT_EQ(call("getrawmempool"), "[]");
    EXPECT_EQ(call("getrawmempool", "[true]"), "{}");
    EXPECT_EQ(call("getmempoolinfo"), R"({"size":0,"bytes":0})");

    auto tx = n.tc.spend({n.tc.matureCoinbase()}, {1000});
    auto d = std::make_shared<mempool::TxDesc>();
    d->Tx = vornutil::NewTx(tx);
    n.pool.descs.push_back(d);
    n.pool.verbose[d->Tx->Hash().String()].Size = 7;
    EXPECT_EQ(call("getrawmempool"), "[\"" + tx->TxHash().String() + "\"]");
    EXPECT_THAT(call("getrawmempool", "[true]"),
                HasSubstr("{\"" + tx->TxHash().String() + "\":{\"size\":7,"));
    EXPECT_EQ(call("getmempoolinfo"),
              fmt::format(R"({{"size":1,"bytes":{}}})", tx->SerializeSize()));

    // Height 0 and heights past the tip have no window.
    EXPECT_EQ(call("getnetworkhashps", "[120,0]"), "0");
    EXPECT_EQ(call("getnetworkhashps", "[120,26]"), "0");
    // Every block of the test chain is 600 seconds after its parent at the lowest
    // difficulty: work 2 per block.
    EXPECT_EQ(call("getnetworkhashps", "[10]"), fmt::format("{}", 2.0 * 10 / (600 * 10)));
    std::string info = call("getmininginfo");
    EXPECT_THAT(info, HasSubstr(R"("blocks":25,)"));
    EXPECT_THAT(info, HasSubstr(R"("generate":false,)"));
    EXPECT_THAT(info, HasSubstr(R"("pooledtx":1,"testnet":false})"));
}

}  // namespace
}  // namespace vornd::rpc
