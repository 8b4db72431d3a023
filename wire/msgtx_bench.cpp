// Decoding plus TxHash of every transaction of a ~32 MB block of ordinary one- and
// two-input transactions, beside raw double SHA-256 of the same transaction bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <random>

#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace {

struct Fixture {
    base::Bytes block;
    std::vector<wire::TxLoc> locs;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        std::mt19937_64 rng(42);
        auto fill = [&](base::Bytes& b) {
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        };
        wire::MsgBlock blk;
        blk.Header.Version = 1;
        size_t size = 81;
        for (int i = 0; size < 32'000'000; ++i) {
            auto tx = std::make_shared<wire::MsgTx>(2);
            int inputs = 1 + (i % 2);
            for (int k = 0; k < inputs; ++k) {
                wire::OutPoint op;
                for (auto& x : op.Hash.bytes) x = static_cast<uint8_t>(rng());
                op.Index = static_cast<uint32_t>(k);
                base::Bytes sig(107);  // push of a signature and a compressed key
                fill(sig);
                tx->AddTxIn(wire::NewTxIn(op, std::move(sig)));
            }
            for (int k = 0; k < 2; ++k) {
                base::Bytes pk(25);  // pay-to-public-key-hash
                fill(pk);
                tx->AddTxOut(wire::NewTxOut(1000 + i, std::move(pk)));
            }
            size += static_cast<size_t>(tx->SerializeSize());
            blk.AddTransaction(std::move(tx));
        }
        Fixture out;
        base::BytesWriter w(static_cast<size_t>(blk.SerializeSize()));
        (void)blk.Serialize(w);
        out.block = w.Take();
        wire::MsgBlock scratch;
        base::BytesReader r(out.block);
        out.locs = *scratch.DeserializeTxLoc(r);
        return out;
    }();
    return f;
}

// Heap bytes in use, chunk overhead included.
size_t heapInUse() { return mallinfo2().uordblks; }

// Decoding and hashing every transaction, and freeing the decoded block: the raw side
// ends with nothing held, so freeing is part of the same work. The counter heap_x is
// the heap the decoded block holds divided by its serialised size, taken once before
// the timed loop.
void BM_BlockDecodeAndTxHash(benchmark::State& state) {
    const auto& f = fixture();
    size_t held = 0;
    {
        size_t before = heapInUse();
        auto blk = std::make_unique<wire::MsgBlock>();
        base::BytesReader r(f.block);
        if (auto err = blk->Deserialize(r)) state.SkipWithError(err.Message().c_str());
        for (const auto& tx : blk->Transactions) benchmark::DoNotOptimize(tx->TxHash());
        held = heapInUse() - before;
    }
    for (auto _ : state) {
        auto blk = std::make_unique<wire::MsgBlock>();
        base::BytesReader r(f.block);
        if (auto err = blk->Deserialize(r)) state.SkipWithError(err.Message().c_str());
        for (const auto& tx : blk->Transactions) benchmark::DoNotOptimize(tx->TxHash());
        blk.reset();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.block.size()));
    state.counters["txs"] = static_cast<double>(f.locs.size());
    state.counters["heap_x"] = static_cast<double>(held) / static_cast<double>(f.block.size());
}
BENCHMARK(BM_BlockDecodeAndTxHash)->Unit(benchmark::kMillisecond);

void BM_RawDoubleSha256OfTxBytes(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& loc : f.locs) {
            base::ByteSpan b(f.block.data() + loc.TxStart, static_cast<size_t>(loc.TxLen));
            benchmark::DoNotOptimize(chainhash::DoubleHashH(b));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.block.size()));
}
BENCHMARK(BM_RawDoubleSha256OfTxBytes)->Unit(benchmark::kMillisecond);

}  // namespace
// The two halves apart: decoding alone (the block freed outside the timing) and
// TxHash of already decoded transactions.
namespace {
void BM_BlockDecodeOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto blk = std::make_unique<wire::MsgBlock>();
        base::BytesReader r(f.block);
        (void)blk->Deserialize(r);
        state.PauseTiming();
        blk.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.block.size()));
}
BENCHMARK(BM_BlockDecodeOnly)->Unit(benchmark::kMillisecond);
void BM_TxHashOfDecoded(benchmark::State& state) {
    const auto& f = fixture();
    wire::MsgBlock blk;
    base::BytesReader r(f.block);
    (void)blk.Deserialize(r);
    for (auto _ : state) {
        for (const auto& tx : blk.Transactions) benchmark::DoNotOptimize(tx->TxHash());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.block.size()));
}
BENCHMARK(BM_TxHashOfDecoded)->Unit(benchmark::kMillisecond);
}  // namespace
namespace {
void BM_BlockFree(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto blk = std::make_unique<wire::MsgBlock>();
        base::BytesReader r(f.block);
        (void)blk->Deserialize(r);
        state.ResumeTiming();
        blk.reset();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.block.size()));
}
BENCHMARK(BM_BlockFree)->Unit(benchmark::kMillisecond);
}  // namespace
