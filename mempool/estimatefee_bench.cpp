// The fee estimator's work per connected block while nothing it tracks is mined:
// what every block of an initial sync costs the thread that connects it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "mempool/estimatefee.h"
#include "mempool/testutil_test.h"

namespace {

using namespace mempool;

constexpr int blocks = 64;
constexpr int txsPerBlock = 2500;

void BM_RegisterBlocksOfUnobservedTxs(benchmark::State& state) {
    std::vector<std::shared_ptr<vornutil::Block>> chain;
    // The counter runs on across blocks, so the 64 × 2,500 = 160,000 transactions are distinct,
    // and none is handed to ObserveTransaction.
    uint32_t next = 1;
    for (int b = 0; b < blocks; ++b) {
        std::vector<std::shared_ptr<vornutil::Tx>> txs;
        for (int i = 0; i < txsPerBlock; ++i, ++next)
            txs.push_back(testing::NewTx({testing::Op(next)}, 2, next));
        chain.push_back(testing::NewBlock(100 + b, txs));
        for (const auto& tx : chain.back()->Transactions()) benchmark::DoNotOptimize(tx->Hash());
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The chain starts at height 100 and a block must follow the last registered one, so an
        // estimator left at height 163 would refuse it: each iteration needs a new one.
        auto ef =
            NewFeeEstimator(DefaultEstimateFeeMaxRollback, DefaultEstimateFeeMinRegisteredBlocks);
        state.ResumeTiming();
        for (const auto& b : chain) {
            if (ef->RegisterBlock(*b)) state.SkipWithError("register");
        }
        state.PauseTiming();
        // Destroyed while the clock is stopped, so that freeing the estimator is not counted.
        ef.reset();
        state.ResumeTiming();
    }
    // The rate is 64 blocks times the iterations, over the measured wall time.
    state.counters["blocks/s"] =
        benchmark::Counter(double(blocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RegisterBlocksOfUnobservedTxs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
