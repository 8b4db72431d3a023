#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/select.h"
#include "base/textfmt.h"
#include "base/workerpool.h"

namespace base {
namespace {

// One producer thread, the benchmark thread receiving; capacity from the argument.
void BM_ChanTransfer(benchmark::State& state) {
    auto ch = MakeChan<int>(static_cast<size_t>(state.range(0)));
    std::jthread producer([&] {
        for (int i = 0; ch->Send(i); i++) {
        }
    });
    for (auto _ : state) benchmark::DoNotOptimize(ch->Recv());
    ch->Close();
    while (ch->TryRecv()) {
    }
}
BENCHMARK(BM_ChanTransfer)->Arg(0)->Arg(64);

// A select over a ready channel, a quit channel and a deadline: the common shape
// of a component's main loop.
void BM_SelectReady(benchmark::State& state) {
    auto ch = MakeChan<int>(1);
    auto quit = MakeChan<std::monostate>();
    for (auto _ : state) {
        ch->TrySend(1);
        int got = 0;
        Select()
            .Recv(ch, [&](std::optional<int> v) { got = *v; })
            .Recv(quit, [] {})
            .After(std::chrono::seconds(1))
            .Wait();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_SelectReady);

void BM_BatchOfSmallTasks(benchmark::State& state) {
    for (auto _ : state) {
        Batch b;
        for (int i = 0; i < 1000; i++) b.Submit([] { benchmark::ClobberMemory(); });
        b.Wait();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BatchOfSmallTasks);

void BM_FormatFloat(benchmark::State& state) {
    double v = 57'600'000.125;
    for (auto _ : state) benchmark::DoNotOptimize(FormatFloat(v));
}
BENCHMARK(BM_FormatFloat);

// Tasks of about 20 µs, the order of one signature check.
void BM_BatchWorkOnPool(benchmark::State& state) {
    WorkerPool pool(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Batch b(pool);
        for (int i = 0; i < 200; i++) {
            b.Submit([] {
                uint64_t x = 1;
                for (int k = 0; k < 20000; k++)
                    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                benchmark::DoNotOptimize(x);
            });
        }
        b.Wait();
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_BatchWorkOnPool)->Arg(1)->Arg(4)->Arg(15)->UseRealTime();
}  // namespace
}  // namespace base
