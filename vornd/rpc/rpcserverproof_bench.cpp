// gettxoutproof's check of its id list for repeats: n distinct ids and then the first
// again, so the request ends at the repeat before any block is read. The ids share
// their first eight bytes, all that a plain table hash of a hash reads. Grows with n.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "zoltjson/chainsvrcmds.h"

namespace vornd::rpc {
namespace {

void BM_GetTxOutProofRepeatCheck(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    zoltjson::GetTxOutProofCmd c;
    for (size_t i = 0; i < n; i++) {
        chainhash::Hash h;
        std::memcpy(h.bytes.data() + 8, &i, sizeof i);
        c.TxIDs.push_back(h.String());
    }
    c.TxIDs.push_back(c.TxIDs.front());
    const auto cmd = zoltjson::Cmd::Of(std::move(c));
    rpcServer srv(rpcserverConfig{});
    const closeChan closed = newCloseChan();
    for (auto _ : state) {
        auto r = handleGetTxOutProof(srv, cmd, closed);
        if (!r.err) state.SkipWithError("the repeat was not found");
        benchmark::DoNotOptimize(r);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GetTxOutProofRepeatCheck)
    ->RangeMultiplier(10)
    ->Range(1000, 100'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornd::rpc
