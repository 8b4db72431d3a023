// Loading a snapshot of a million records into the cache on N workers against one
// worker: the same file, the same end state (every entry cached, the multiset hash
// computed), set-up and the release of the cache outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/endian.h"
#include "blockchain/fastsync.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "database/interface.h"

namespace blockchain {
namespace {

constexpr int snapshotRecords = 1000000;

// Never reached: the cache's limit is above what the load fills.
struct unusedDB final : database::DB {
    base::Result<std::unique_ptr<database::Tx>> Begin(bool) override { return base::Fail(err()); }
    base::Error Close() override { return {}; }
    std::string Type() const override { return "unused"; }
    base::Error Update(const database::TxFunc&) override { return err(); }
    base::Error View(const database::TxFunc&) override { return err(); }
    static base::Error err() { return base::New("unused database"); }
};

// P2PKH outputs of transactions spread over the key space, written once and removed
// when the static is destroyed at exit (an atexit handler registered while the static
// is built would run after its destruction, with the path already gone).
struct snapshotFile {
    snapshotFile();
    ~snapshotFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string path;
};

snapshotFile::snapshotFile()
    : path((std::filesystem::temp_directory_path() /
            ("vorn-snapshot-bench-" + std::to_string(::getpid())))
               .string()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint8_t rec[utxoCommitmentHeadSize + 25];
    uint64_t x = 0x9e3779b97f4a7c15;
    for (int i = 0; i < snapshotRecords; ++i) {
        for (int j = 0; j < 32; ++j) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            rec[j] = static_cast<uint8_t>(x);
        }
        base::PutLE32(rec + 32, uint32_t(i % 3));
        base::PutLE32(rec + 36, uint32_t(600000 + i % 100000));
        for (int j = 0; j < 8; ++j) rec[40 + j] = static_cast<uint8_t>((546 + i) >> (8 * j));
        base::PutLE32(rec + 48, 25);
        uint8_t* s = rec + utxoCommitmentHeadSize;
        s[0] = 0x76, s[1] = 0xa9, s[2] = 0x14, s[23] = 0x88, s[24] = 0xac;
        for (int j = 0; j < 20; ++j) s[3 + j] = static_cast<uint8_t>(x >> (j % 8));
        out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
}

const std::string& snapshotPath() {
    static const snapshotFile f;
    return f.path;
}

void BM_LoadSnapshot(benchmark::State& state) {
    const std::string& path = snapshotPath();
    unusedDB db;
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = newUtxoCache(&db, uint64_t(1) << 40);
        std::atomic<uint64_t> bytesRead{0};
        state.ResumeTiming();
        auto got = loadUtxoSnapshot(*cache, path, static_cast<int>(state.range(0)), bytesRead);
        if (!got) state.SkipWithError(got.error().Message().c_str());
        benchmark::DoNotOptimize(got);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * snapshotRecords);
}
BENCHMARK(BM_LoadSnapshot)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace blockchain
