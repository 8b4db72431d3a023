/*
 * Times the filter build on synthetic blocks of 2,500 transactions: directly with distinct items,
 * directly with few output scripts, and through the item-by-item builder. Blocks are made outside
 * the timed loops, each iteration also serialises its filter, and the reported rate counts
 * transactions.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "vornutil/gcs/builder/builder.h"

namespace builder {
namespace {

// A block of 2,500 one-input, two-output P2PKH transactions, every item distinct, or
// with the outputs paying to `keys` scripts only, as a wallet of few keys makes them.
wire::MsgBlock p2pkhBlock(uint32_t keys = 0) {
    wire::MsgBlock block;
    for (uint32_t i = 0; i < 2500; ++i) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        wire::OutPoint op;
        // Byte k is byte k % 4 of i plus k, so hashes differ whenever i does: i = 1 starts 1, 1,
        // 2, 3, 5.
        for (int k = 0; k < 32; ++k) op.Hash.bytes[k] = static_cast<uint8_t>((i >> (k % 4 * 8)) + k);
        op.Index = i == 0 ? wire::MaxPrevOutIndex : i % 2;
        tx->AddTxIn(wire::NewTxIn(op, {}));
        for (uint32_t o = 0; o < 2; ++o) {
            base::Bytes script = {0x76, 0xa9, 0x14};
            // With 64 keys, i = 33 and o = 1 give 67 % 64 = 3. With none, the key is i, and the o
            // * 3 below sets a transaction's two scripts apart.
            const uint32_t key = keys ? (2 * i + o) % keys : i;
            for (int k = 0; k < 20; ++k)
                script.push_back(static_cast<uint8_t>((key >> (k % 4 * 8)) + (keys ? 0 : o * 3) + k));
            script.insert(script.end(), {0x88, 0xac});
            tx->AddTxOut(wire::NewTxOut(1000, script));
        }
        block.AddTransaction(tx);
    }
    return block;
}

// The block's filter and its serialised bytes, as the filter index stores them.
void BM_BuildBasicFilter(benchmark::State& state) {
    auto block = p2pkhBlock();
    for (auto _ : state) {
        auto f = BuildBasicFilter(block);
        benchmark::DoNotOptimize(f->NBytes());
    }
    state.SetItemsProcessed(state.iterations() * block.Transactions.size());
}
BENCHMARK(BM_BuildBasicFilter)->Unit(benchmark::kMicrosecond);

void BM_BuildBasicFilterOfFewScripts(benchmark::State& state) {
    // 5,000 outputs share 64 scripts, so hashes repeat and the build has to take its path for
    // duplicates.
    auto block = p2pkhBlock(64);
    for (auto _ : state) {
        auto f = BuildBasicFilter(block);
        benchmark::DoNotOptimize(f->NBytes());
    }
    state.SetItemsProcessed(state.iterations() * block.Transactions.size());
}
BENCHMARK(BM_BuildBasicFilterOfFewScripts)->Unit(benchmark::kMicrosecond);

// The same filter through the item-by-item builder, which copies every item.
void BM_BuildFilterItemByItem(benchmark::State& state) {
    auto block = p2pkhBlock();
    for (auto _ : state) {
        // An N of 0 reserves nothing, so the cost of the growing set is timed too.
        auto b = WithKeyHashPNM(block.BlockHash(), DefaultP, 0, DefaultM);
        bool first = true;
        for (const auto& tx : block.Transactions) {
            if (!first) {
                for (const auto& in : tx->TxIn) {
                    uint8_t op[36];
                    std::memcpy(op, in.PreviousOutPoint.Hash.data(), 32);
                    // The index goes in little-endian, as BuildBasicFilter writes it, so both
                    // builders hash the same 36 bytes.
                    for (int k = 0; k < 4; ++k)
                        op[32 + k] = static_cast<uint8_t>(in.PreviousOutPoint.Index >> (8 * k));
                    b.AddEntry(op);
                }
            }
            first = false;
            for (const auto& out : tx->TxOut) b.AddEntry(out.PkScript);
        }
        auto f = b.Build();
        benchmark::DoNotOptimize(f->NBytes());
    }
    state.SetItemsProcessed(state.iterations() * block.Transactions.size());
}
BENCHMARK(BM_BuildFilterItemByItem)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace builder
