// The lookups of a transaction-output proof over n requested ids in a block of n
// transactions: both grow with n, not with its square.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "vornutil/block.h"
#include "vornutil/merkleblock/merkleblock.h"
#include "wire/msgblock.h"

namespace merkleblock {
namespace {

struct fixture {
    std::shared_ptr<vornutil::Block> block;
    std::vector<chainhash::Hash> ids;
};

// One-input, one-output transactions told apart by their lock time.
fixture blockOf(size_t n) {
    auto mb = std::make_shared<wire::MsgBlock>();
    for (size_t i = 0; i < n; i++) {
        auto tx = std::make_shared<wire::MsgTx>(2);
        tx->AddTxIn(wire::NewTxIn(wire::NewOutPoint(chainhash::Hash{}, 0), base::Bytes{0x51}));
        tx->AddTxOut(wire::NewTxOut(1000, base::Bytes{0x51}));
        tx->LockTime = uint32_t(i);
        mb->Transactions.push_back(tx);
    }
    fixture f{vornutil::NewBlock(mb), {}};
    for (const auto& tx : f.block->Transactions()) f.ids.push_back(tx->Hash());
    return f;
}

void BM_TxInSet(benchmark::State& state) {
    auto f = blockOf(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TxInSet(f.ids, *f.block));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TxInSet)
    ->RangeMultiplier(10)
    ->Range(1000, 100'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_NewMerkleBlockWithTxnSet(benchmark::State& state) {
    auto f = blockOf(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(NewMerkleBlockWithTxnSet(*f.block, f.ids));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NewMerkleBlockWithTxnSet)
    ->RangeMultiplier(10)
    ->Range(1000, 100'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace merkleblock
