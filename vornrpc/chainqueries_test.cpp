/*
 * These tests check the difficulty ratio and the blockchain info reply. The first calls
 * getDifficultyRatio directly on mainnet's limit. The second builds a new server per network over
 * one fake chain, whose tip is set once before the loop, and compares the reply with that tip.
 */
#include <gtest/gtest.h>

#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

TEST(Difficulty, RatioToTheLimit) {
    const auto& main = chaincfg::MainNetParams();
    struct {
        uint32_t bits;
        double want;
    } cases[] = {
        {main.PowLimitBits, 1},
        {0x1c7fff80, 2},               // half the limit's target
        {0x1b0404cb, 16307.42093852},  // 16307.420938523983, rounded to 8 decimals
        {0, 0},                        // no target
    };
    // A failure prints the compact bits in hex, the form used in the table.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(getDifficultyRatio(c.bits, main), c.want) << std::hex << c.bits;
    }
}

TEST(BlockchainInfo, Networks) {
    fakeChain chain;
    auto best = std::make_shared<blockchain::BestState>();
    best->Height = 7;
    best->Hash[0] = 0xab;
    // These bits are regtest's limit in every case, and the reply's difficulty is not compared.
    best->Bits = chaincfg::RegressionNetParams().PowLimitBits;
    best->MedianTime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    chain.setBest(best);
    struct {
        const chaincfg::Params* params;
        grpc::StatusCode code;
        pb::GetBlockchainInfoResponse::BitcoinNet net;
    } cases[] = {
        {&chaincfg::MainNetParams(), grpc::OK, pb::GetBlockchainInfoResponse::MAINNET},
        {&chaincfg::TestNet3Params(), grpc::OK, pb::GetBlockchainInfoResponse::TESTNET3},
        {&chaincfg::TestNet4Params(), grpc::OK, pb::GetBlockchainInfoResponse::TESTNET4},
        {&chaincfg::RegressionNetParams(), grpc::OK, pb::GetBlockchainInfoResponse::REGTEST},
        {&chaincfg::SimNetParams(), grpc::OK, pb::GetBlockchainInfoResponse::SIMNET},
        {&chaincfg::ChipNetParams(), grpc::INTERNAL, pb::GetBlockchainInfoResponse::MAINNET},
    };
    for (const auto& c : cases) {
        GrpcServerConfig cfg;
        // The config takes the address of the local chain, which is declared outside the loop and
        // so outlives each server built from it.
        cfg.Chain = &chain;
        cfg.ChainParams = c.params;
        auto s = NewGrpcServer(cfg);
        pb::GetBlockchainInfoResponse resp;
        auto st = s->GetBlockchainInfo(CallContext{}, {}, &resp);
        ASSERT_EQ(st.error_code(), c.code) << c.params->Name;
        // The ChipNet row ends here: its name is not one the method knows, so the MAINNET in its
        // net column is a filler that is not compared.
        if (!st.ok()) {
            EXPECT_EQ(st.error_message(), "unknown network parameters");
            continue;
        }
        EXPECT_EQ(resp.bitcoin_net(), c.net);
        EXPECT_EQ(resp.best_height(), 7);
        EXPECT_EQ(static_cast<uint8_t>(resp.best_block_hash()[0]), 0xab);  // wire order
        EXPECT_EQ(resp.best_block_hash().size(), 32u);
        EXPECT_EQ(resp.median_time(), 1700000000);
        // The config names no index, so all four flags must be false.
        EXPECT_FALSE(resp.tx_index() || resp.addr_index() || resp.slp_index() ||
                     resp.slp_graphsearch());
    }
}

}  // namespace
}  // namespace vornrpc
