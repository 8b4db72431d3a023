#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "txscript/sigcache.h"

namespace txscript {
namespace {

chainhash::Hash digestOf(uint64_t i) {
    chainhash::Hash h;
    std::memcpy(h.bytes.data(), &i, sizeof(i));
    std::memcpy(h.bytes.data() + 8, &i, sizeof(i));
    return h;
}

// Filing into a full cache of the node's default size, so that every Add evicts, as
// it does through most of a sync; with range(0) entries of it held (a block's
// signatures checked ahead) that eviction passes over.
void BM_SigCacheAddWhenFull(benchmark::State& state) {
    constexpr uint64_t bound = 100000;
    SigCache cache(bound);
    Signature sig;
    sig.RS.fill(7);
    PublicKey key;
    key.XY.fill(9);
    auto view = cache.NewHeldView();
    const uint64_t held = uint64_t(state.range(0));
    uint64_t n = 0;
    for (; n < held; n++) view->Add(digestOf(n), sig, key);
    for (; n < 2 * bound; n++) cache.Add(digestOf(n), sig, key);
    for (auto _ : state) cache.Add(digestOf(n++), sig, key);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigCacheAddWhenFull)->Arg(0)->Arg(30000);

}  // namespace
}  // namespace txscript
