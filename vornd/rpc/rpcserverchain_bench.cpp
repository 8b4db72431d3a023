// getblock at verbosity 2 of a 10,000-transaction block beside what it costs to decode
// and hash that block: the JSON side's work per megabyte of block; and the whole
// request at verbosity 1 for a stored block of 222 payments, as clients send it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "base/io.h"
#include "base/json.h"
#include "blockchain/enginetest_test.h"
#include "chaincfg/params.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcservertestutil_test.h"
#include "vornutil/block.h"
#include "wire/msgblock.h"
#include "zoltjson/chainsvrresults.h"

namespace vornd::rpc {

using vornd::config::config;
using vornd::config::setLogLevels;

namespace {

// Two-input, two-output P2PKH-shaped transactions: a typical payment block.
const base::Bytes& bigBlock() {
    // Built on the first call and then shared, so the cost of making 10,000 transactions stays
    // outside the loops: both users call this before they start timing.
    static const base::Bytes bytes = [] {
        wire::MsgBlock mb;
        mb.Header.Version = 0x20000000;
        mb.Header.Bits = 0x207fffff;
        for (uint32_t i = 0; i < 10'000; i++) {
            auto tx = std::make_shared<wire::MsgTx>(2);
            for (uint32_t j = 0; j < 2; j++) {
                chainhash::Hash h;
                // The index fits in two bytes, so no two transactions spend the same output: i =
                // 258 gives bytes 2 and 1, and j tells the two inputs apart.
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
                // The resize pads the three opening bytes with 20 equal hash bytes, and the two
                // closing opcodes bring the script to 25 bytes.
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
        // Decoding afresh in each pass means that no hash computed for an earlier block object can
        // be reused.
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

// A regression-test chain over a real database whose tip holds kBlockTxs signed
// one-input, two-output payments, and a server over it.
struct storedBlockEnv {
    static constexpr int kBlockTxs = 222;
    storedBlockEnv() {
        setLogLevels("warn");
        if (auto err = tc.open()) fail(err.Message());
        tc.extend(110);
        auto cb = tc.matureCoinbase();
        // One funding transaction makes 222 outputs of 1,000,000. Each payment below spends one of
        // them into two of 499,000, which leaves 2,000 as its fee.
        auto fund = tc.spend({cb}, std::vector<int64_t>(kBlockTxs, 1'000'000));
        tc.connect({fund});
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        for (const auto& co : tc.coinsOf(*fund, tc.tip()->height, payKind::p2pkh))
            txs.push_back(tc.spend({co}, {499'000, 499'000}));
        tip = tc.connect(txs);
        // One more block on top gives the measured block a successor, so tip names the block with
        // the payments and no longer the end of the chain.
        tc.extend(1);
        auto c = std::make_shared<config>();
        c->regtest = true;
        vornd::config::cfg = c;
        rpcserverConfig rc;
        rc.Chain = tc.chain.get();
        rc.DB = tc.db.get();
        rc.ChainParams = &tc.params;
        rc.SyncMgr = std::make_shared<fakeSyncMgr>();
        rc.ConnMgr = std::make_shared<fakeConnMgr>();
        // The configuration holds raw pointers into the chain fixture. That fixture is declared
        // before srv, so it is destroyed after the server.
        srv = std::make_unique<rpcServer>(std::move(rc));
        body = R"({"jsonrpc":"1.0","id":1,"method":"getblock","params":[")" + tip->Hash().String() +
               R"(",1]})";
    }
    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "getblock bench: %s\n", why.c_str());
        std::abort();
    }
    using payKind = blockchain::enginetest::payKind;
    blockchain::enginetest::testChain tc{chaincfg::RegressionNetParams()};
    std::shared_ptr<vornutil::Block> tip;
    std::unique_ptr<rpcServer> srv;
    std::string body;
};

void BM_GetBlockVerbose1Stored(benchmark::State& state) {
    // One environment serves all threads and both registrations of this benchmark; the language
    // guarantees that a local static is constructed once even when threads arrive together.
    static storedBlockEnv env;
    const closeChan closed = newCloseChan();
    size_t replyBytes = 0;
    for (auto _ : state) {
        std::string r = env.srv->jsonRPCReply(env.body, true, closed);
        replyBytes = r.size();
        benchmark::DoNotOptimize(r);
    }
    // A transaction id is 64 hex digits, so 222 of them need at least 14,208 bytes. An error reply
    // falls below that and fails the run instead of looking fast.
    if (replyBytes < 64 * storedBlockEnv::kBlockTxs) state.SkipWithError("short reply");
    state.counters["reply_bytes"] = double(replyBytes);
    state.counters["req/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetBlockVerbose1Stored)->Unit(benchmark::kMicrosecond);
// With several threads the rate has to be taken against wall-clock time, not the CPU time of the
// threads.
BENCHMARK(BM_GetBlockVerbose1Stored)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornd::rpc
