// getblock at verbosity 2 of a 10,000-transaction block beside what it costs to decode
// and hash that block: the JSON side's work per megabyte of block.
#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "base/io.h"
#include "base/json.h"
#include "chaincfg/params.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/block.h"
#include "wire/msgblock.h"
#include "zoltjson/chainsvrresults.h"

namespace vornd::rpc {

namespace {

// Two-input, two-output P2PKH-shaped transactions: a typical payment block.
const base::Bytes& bigBlock() {
    static const base::Bytes bytes = [] {
        wire::MsgBlock mb;
        mb.Header.Version = 0x20000000;
        mb.Header.Bits = 0x207fffff;
        for (uint32_t i = 0; i < 10'000; i++) {
            auto tx = std::make_shared<wire::MsgTx>(2);
            for (uint32_t j = 0; j < 2; j++) {
                chainhash::Hash h;
                h.bytes[0] = uint8_t(i);
                h.bytes[1] = uint8_t(i >> 8);
                h.bytes[2] = uint8_t(j);
                base::Bytes sig(107, 0x30);
                sig[0] = 0x47;
                sig[72] = 0x21;
                tx->AddTxIn(wire::NewTxIn(wire::NewOutPoint(h, j), sig));
            }
            for (uint32_t j = 0; j < 2; j++) {
                base::Bytes pk{0x76, 0xa9, 0x14};
                pk.resize(23, uint8_t(i + j));
                pk.push_back(0x88);
                pk.push_back(0xac);
                tx->AddTxOut(wire::NewTxOut(100'000 + i, pk));
            }
            mb.AddTransaction(tx);
        }
        base::BytesWriter w;
        (void)mb.Serialize(w);
        return w.Take();
    }();
    return bytes;
}

void BM_BlockDecodeAndHash(benchmark::State& state) {
    const auto& bytes = bigBlock();
    for (auto _ : state) {
        auto b = *vornutil::NewBlockFromBytes(bytes);
        for (const auto& tx : b->Transactions()) benchmark::DoNotOptimize(tx->Hash());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// What the handler does after reading the bytes: decode, build every record, write JSON.
void BM_GetBlockVerbose2(benchmark::State& state) {
    const auto& bytes = bigBlock();
    const auto& params = chaincfg::RegressionNetParams();
    size_t jsonBytes = 0;
    for (auto _ : state) {
        auto b = *vornutil::NewBlockFromBytes(bytes);
        const auto& hdr = b->MsgBlock()->Header;
        zoltjson::GetBlockVerboseResult r;
        r.Hash = b->Hash().String();
        const std::string blockHash = r.Hash;
        for (const auto& tx : b->Transactions())
            r.RawTx.push_back(*createTxRawResult(params, *tx->MsgTx(), tx->Hash().String(), &hdr,
                                                 blockHash, 1, 1));
        base::JSONWriter w;
        zoltjson::Encode(w, r);
        jsonBytes = w.Take().size();
        benchmark::DoNotOptimize(jsonBytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["json_MB"] = double(jsonBytes) / 1e6;
    state.counters["block_MB"] = double(bytes.size()) / 1e6;
}

BENCHMARK(BM_BlockDecodeAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlockVerbose2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornd::rpc
