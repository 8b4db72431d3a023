// Building the block index from 100,000 headers (node, index entry, new tip), beside
// double SHA-256 of the same 80-byte headers alone; and the per-call cost of the
// next-bits algorithms and the past-median time.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "blockchain/chain.h"
#include "database/error.h"

namespace {

using namespace blockchain;

constexpr int numHeaders = 100000;

// The same headers in two forms and the same order, so the index build and the bare hashing work
// on equal input.
struct headers {
    std::vector<wire::BlockHeader> list;
    std::vector<std::array<uint8_t, 80>> encoded;
};

const headers& fixture() {
    // Built once per process. The benchmarks call fixture before their timed loops, so this cost
    // is not measured.
    static const headers h = [] {
        headers out;
        chainhash::Hash prev;
        for (int i = 0; i < numHeaders; i++) {
            wire::BlockHeader hdr;
            hdr.Version = 0x20000000;
            hdr.PrevBlock = prev;
            hdr.MerkleRoot.bytes[0] = static_cast<uint8_t>(i);
            hdr.MerkleRoot.bytes[1] = static_cast<uint8_t>(i >> 8);
            hdr.Timestamp = wire::Timestamp(std::chrono::seconds(1600000000 + int64_t(i) * 600));
            // Equal bits throughout mean that initBlockNode finds the work in its per-thread cache
            // after the first header; the build benchmark therefore hardly measures the division.
            hdr.Bits = 0x1804dafe;
            // The multiplication is unsigned and wraps modulo 2^32, so a large i causes no signed
            // overflow.
            hdr.Nonce = static_cast<uint32_t>(i * 2654435761u);
            base::BytesWriter w(80);
            (void)hdr.Serialize(w);
            // The array holds exactly 80 bytes, so the copy depends on Serialize writing no more
            // than that.
            std::array<uint8_t, 80> enc;
            std::copy(w.Data().begin(), w.Data().end(), enc.begin());
            out.encoded.push_back(enc);
            out.list.push_back(hdr);
            prev = hdr.BlockHash();
        }
        return out;
    }();
    return h;
}

void BM_BuildIndexFromHeaders(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto index = std::make_unique<blockIndex>(nullptr, &chaincfg::MainNetParams());
        auto view = std::make_unique<chainView>();
        blockNode* parent = nullptr;
        for (const auto& h : f.list) {
            // The first header gets a null parent and becomes height 0. AddNode also marks the
            // node dirty, so the growth of that list is part of the measured time, though nothing
            // is flushed.
            parent = index->AddNode(newBlockNode(h, parent));
            view->SetTip(parent);
        }
        benchmark::DoNotOptimize(parent);
        // Freeing 100,000 nodes is kept out of the timing. The view goes first because it points
        // at nodes the index owns.
        state.PauseTiming();
        view.reset();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * numHeaders);
}
BENCHMARK(BM_BuildIndexFromHeaders)->Unit(benchmark::kMillisecond);

void BM_DoubleSHA256Headers(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& enc : f.encoded) benchmark::DoNotOptimize(chainhash::DoubleHashH(enc));
    }
    state.SetItemsProcessed(state.iterations() * numHeaders);
}
BENCHMARK(BM_DoubleSHA256Headers)->Unit(benchmark::kMillisecond);

// Opening, closing, reading and updating all fail with ErrDbNotOpen, so the fixture touches no
// disk.
struct nullDB final : database::DB {
    base::Result<std::unique_ptr<database::Tx>> Begin(bool) override { return base::Fail(err()); }
    base::Error Close() override { return err(); }
    std::string Type() const override { return "null"; }
    base::Error Update(const database::TxFunc&) override { return err(); }
    base::Error View(const database::TxFunc&) override { return err(); }
    static base::Error err() { return database::MakeError(database::ErrDbNotOpen, "null"); }
};

struct chainFixture {
    chainFixture() {
        Config cfg;
        cfg.DB = &db;
        cfg.ChainParams = &chaincfg::MainNetParams();
        cfg.TimeSource = NewMedianTime();
        cfg.ExcessiveBlockSize = 32000000;
        chain = *newBlockChain(cfg);
        blockNode* parent = nullptr;
        for (const auto& h : fixture().list) {
            // Tested before adding, so the last node is at height 299 and the fixture holds 300
            // nodes, 0 to 299.
            if (parent && parent->height >= 299) break;
            parent = chain->index.AddNode(newBlockNode(h, parent));
        }
        tip = parent;
    }
    // Declared before chain and so destroyed after it, since the chain was configured with a
    // pointer to this member.
    nullDB db;
    std::shared_ptr<BlockChain> chain;
    blockNode* tip = nullptr;
};

chainFixture& chainOnce() {
    static chainFixture f;
    return f;
}

void BM_AsertNextBits(benchmark::State& state) {
    auto& f = chainOnce();
    const auto& p = chaincfg::MainNetParams();
    for (auto _ : state) {
        // The numbers fit the fixture: 1600000000 + 99 * 600 = 1600059400 is the timestamp of the
        // node at height 99, and the tip is 199 blocks above height 100.
        benchmark::DoNotOptimize(f.chain->calcAsertRequiredDifficulty(
            f.tip, 100, 1600000000 + 99 * 600, p.AsertDifficultyAnchorBits, {}));
    }
}
BENCHMARK(BM_AsertNextBits);

void BM_DAANextBits(benchmark::State& state) {
    auto& f = chainOnce();
    for (auto _ : state) benchmark::DoNotOptimize(f.chain->calcDAARequiredDifficulty(f.tip, {}));
}
BENCHMARK(BM_DAANextBits);

void BM_CalcPastMedianTime(benchmark::State& state) {
    auto& f = chainOnce();
    // At height 299 the window is full, so each call walks and sorts eleven timestamps.
    for (auto _ : state) benchmark::DoNotOptimize(f.tip->CalcPastMedianTime());
}
BENCHMARK(BM_CalcPastMedianTime);

}  // namespace
