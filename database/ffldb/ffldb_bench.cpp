#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "database/ffldb/crc32c.h"
#include "database/ffldb/db.h"
#include "database/ffldb/ffldb.h"
#include "database/internal/treap/treap.h"

namespace ffldb {
namespace {

constexpr database::BitcoinNet benchNet{0xe8f3e1e3};
constexpr int numBlocks = 1000;
constexpr size_t blockSize = 1 << 20;

struct benchBlock final : database::Block {
    chainhash::Hash hash;
    const base::Bytes* bytes;
    int32_t height;
    chainhash::Hash Hash() const override { return hash; }
    base::Result<base::Bytes> Bytes() const override { return *bytes; }
    int32_t Height() const override { return height; }
};

struct scratchDir {
    scratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ffldbbench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~scratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

const base::Bytes& payload() {
    static const base::Bytes b = [] {
        base::Bytes v(blockSize);
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
        return v;
    }();
    return b;
}

// One Update per block, then Close: the final flush syncs the last file, and each
// finished 512 MiB file is synced when it fills up. Making and removing the scratch
// directory is outside the timing on both sides.
void BM_StoreBlocks(benchmark::State& state) {
    const auto& data = payload();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        auto d = std::move(*database::Create("ffldb", {dir->path.string(), benchNet}));
        state.ResumeTiming();
        for (int i = 0; i < numBlocks; i++) {
            benchBlock b;
            b.hash = chainhash::Hash{};
            std::memcpy(b.hash.data(), &i, sizeof i);
            b.bytes = &data;
            b.height = i;
            if (auto err = d->Update([&](database::Tx& tx) { return tx.StoreBlock(b); })) {
                state.SkipWithError(err.Message().c_str());
                return;
            }
        }
        if (auto err = d->Close()) state.SkipWithError(err.Message().c_str());
        state.PauseTiming();
        d.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * numBlocks * int64_t(blockSize));
}
BENCHMARK(BM_StoreBlocks)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same bytes written sequentially with the same syncs: one at each 512 MiB
// and one at the end.
void BM_PlainSequentialWrite(benchmark::State& state) {
    const auto& data = payload();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        state.ResumeTiming();
        uint32_t fileNum = 0;
        uint64_t inFile = 0;
        auto open = [&] {
            return ::open((dir->path / fmt::format("{:09d}.plain", fileNum)).c_str(),
                          O_RDWR | O_CREAT, 0666);
        };
        int fd = open();
        for (int i = 0; i < numBlocks; i++) {
            if (inFile + data.size() + 12 > maxBlockFileSize) {
                ::fsync(fd);
                ::close(fd);
                fileNum++;
                inFile = 0;
                fd = open();
            }
            if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(inFile)) < 0) {
                state.SkipWithError("write failed");
                return;
            }
            inFile += data.size() + 12;
        }
        ::fsync(fd);
        ::close(fd);
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * numBlocks * int64_t(blockSize));
}
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

constexpr int putsPerTx = 1000;

std::string benchKey(int i) { return fmt::format("key-{:010}", i); }
std::string benchValue(int i) { return fmt::format("value-{:026}", i); }

constexpr int txsPerRun = 20;

leveldb::Options rawOptions(const leveldb::FilterPolicy* filter) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter;
    o.compression = leveldb::kNoCompression;
    return o;
}

// 20 transactions of 1,000 metadata puts, then Close: its flush writes the cached
// keys to the store in one synced batch. Both sides end with the same 20,000 keys
// durably in a closed store; opening a fresh one is outside the timing.
void BM_MetadataPut(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        auto d = std::move(*database::Create("ffldb", {dir->path.string(), benchNet}));
        state.ResumeTiming();
        for (int t = 0; t < txsPerRun; t++) {
            auto err = d->Update([&](database::Tx& tx) -> base::Error {
                auto* m = tx.Metadata();
                for (int i = 0; i < putsPerTx; i++, n++) {
                    if (auto e = m->Put(base::AsBytes(benchKey(n)), base::AsBytes(benchValue(n))))
                        return e;
                }
                return {};
            });
            if (err) state.SkipWithError(err.Message().c_str());
        }
        if (auto err = d->Close()) state.SkipWithError(err.Message().c_str());
        state.PauseTiming();
        d.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * txsPerRun * putsPerTx);
}
BENCHMARK(BM_MetadataPut)->Unit(benchmark::kMillisecond);

// The same keys, a batch per transaction, the last one synced, then close.
void BM_RawLevelDBPut(benchmark::State& state) {
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        leveldb::DB* raw = nullptr;
        leveldb::DB::Open(rawOptions(filter.get()), (dir->path / "metadata").string(), &raw);
        std::unique_ptr<leveldb::DB> ldb(raw);
        state.ResumeTiming();
        for (int t = 0; t < txsPerRun; t++) {
            leveldb::WriteBatch batch;
            for (int i = 0; i < putsPerTx; i++, n++) {
                std::string k = std::string("\0\0\0\0", 4) + benchKey(n);
                batch.Put(k, benchValue(n));
            }
            leveldb::WriteOptions wo;
            wo.sync = t == txsPerRun - 1;
            ldb->Write(wo, &batch);
        }
        ldb.reset();
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * txsPerRun * putsPerTx);
}
BENCHMARK(BM_RawLevelDBPut)->Unit(benchmark::kMillisecond);

constexpr int getKeys = 100'000;

// Gets of stored keys (the cache flushed at close), 1,000 per read-only transaction.
void BM_MetadataGet(benchmark::State& state) {
    scratchDir dir;
    {
        auto d = std::move(*database::Create("ffldb", {dir.path.string(), benchNet}));
        d->Update([&](database::Tx& tx) -> base::Error {
            for (int i = 0; i < getKeys; i++)
                tx.Metadata()->Put(base::AsBytes(benchKey(i)), base::AsBytes(benchValue(i)));
            return {};
        });
        d->Close();
    }
    auto d = std::move(*database::Open("ffldb", {dir.path.string(), benchNet}));
    uint32_t x = 1;
    for (auto _ : state) {
        d->View([&](database::Tx& tx) -> base::Error {
            for (int i = 0; i < putsPerTx; i++) {
                x = x * 1103515245 + 12345;
                auto v = tx.Metadata()->Get(base::AsBytes(benchKey(int(x % getKeys))));
                benchmark::DoNotOptimize(v);
            }
            return {};
        });
    }
    state.SetItemsProcessed(state.iterations() * putsPerTx);
    d->Close();
}
BENCHMARK(BM_MetadataGet);

void BM_RawLevelDBGet(benchmark::State& state) {
    scratchDir dir;
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    o.compression = leveldb::kNoCompression;
    leveldb::DB* raw = nullptr;
    leveldb::DB::Open(o, (dir.path / "metadata").string(), &raw);
    std::unique_ptr<leveldb::DB> ldb(raw);
    {
        leveldb::WriteBatch batch;
        for (int i = 0; i < getKeys; i++)
            batch.Put(std::string("\0\0\0\0", 4) + benchKey(i), benchValue(i));
        ldb->Write({}, &batch);
    }
    // Reopen so the keys are read from tables, as the driver's are after its reopen.
    ldb.reset();
    o.create_if_missing = false;
    leveldb::DB::Open(o, (dir.path / "metadata").string(), &raw);
    ldb.reset(raw);
    uint32_t x = 1;
    for (auto _ : state) {
        // Read through a snapshot, as a transaction does.
        const leveldb::Snapshot* snap = ldb->GetSnapshot();
        leveldb::ReadOptions ro;
        ro.snapshot = snap;
        ro.verify_checksums = true;
        std::string v;
        for (int i = 0; i < putsPerTx; i++) {
            x = x * 1103515245 + 12345;
            ldb->Get(ro, std::string("\0\0\0\0", 4) + benchKey(int(x % getKeys)), &v);
            benchmark::DoNotOptimize(v);
        }
        ldb->ReleaseSnapshot(snap);
    }
    state.SetItemsProcessed(state.iterations() * putsPerTx);
}
BENCHMARK(BM_RawLevelDBGet);

}  // namespace
}  // namespace ffldb

namespace ffldb {
namespace {
void BM_Crc32c(benchmark::State& state) {
    const auto& data = payload();
    uint32_t c = 0;
    for (auto _ : state) benchmark::DoNotOptimize(c = Crc32c(data));
    state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}
BENCHMARK(BM_Crc32c);

// A commit of 1,000 new rows (random 36-byte keys, 40-byte values) into a write cache
// already holding 1 M: the rows one at a time (0) against the grouped merge (1). Both
// build the same treap; making the rows is outside the timing.
void BM_CacheMergeOfACommit(benchmark::State& state) {
    std::mt19937_64 rng(5);
    auto row = [&](treap::Mutable& m) {
        uint8_t k[36], v[40]{};
        for (size_t i = 0; i < sizeof k; i += 8) {
            uint64_t r = rng();
            std::memcpy(k + i, &r, std::min<size_t>(8, sizeof k - i));
        }
        m.Put(k, v);
    };
    treap::Immutable cache;
    {
        treap::Mutable seed;
        for (int i = 0; i < 1'000'000; i++) row(seed);
        cache.PutAllInPlace(seed);
    }
    bool grouped = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        treap::Mutable tx;
        for (int i = 0; i < 1000; i++) row(tx);
        state.ResumeTiming();
        if (grouped) {
            cache.PutAllInPlace(tx);
        } else {
            tx.ForEachEntry([&](const treap::internal::entryRef& kv) {
                cache.PutEntryInPlace(kv);
                return true;
            });
        }
    }
    benchmark::DoNotOptimize(cache.Len());
}
BENCHMARK(BM_CacheMergeOfACommit)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A store of 2 M keys shaped like the unspent set's (a random 32-byte hash and an
// index), written in large commits so that they spread over several levels of
// tables, as a grown set's do.
struct chunkStore {
    static constexpr int keys = 2'000'000;
    chunkStore() {
        std::mt19937_64 rng(3);
        sorted.reserve(keys);
        for (int i = 0; i < keys; i++) {
            std::string k(33, '\0');
            for (size_t j = 0; j < 32; j += 8) {
                uint64_t r = rng();
                std::memcpy(k.data() + j, &r, 8);
            }
            k[32] = char(i % 3);
            sorted.push_back(std::move(k));
        }
        auto d = std::move(*database::Create("ffldb", {dir.path.string(), benchNet}));
        for (int from = 0; from < keys; from += 200'000) {
            d->Update([&](database::Tx& tx) -> base::Error {
                auto b = *tx.Metadata()->CreateBucketIfNotExists(base::AsBytes("u"));
                for (int i = from; i < from + 200'000; i++)
                    b->Put(base::AsBytes(sorted[size_t(i)]), base::AsBytes(benchValue(i)));
                return {};
            });
        }
        d->Close();
        std::sort(sorted.begin(), sorted.end());
        db = std::move(*database::Open("ffldb", {dir.path.string(), benchNet}));
    }
    scratchDir dir;
    std::vector<std::string> sorted;
    std::unique_ptr<database::DB> db;
};

// Chunks of 16 stored keys, each chunk read through its own read-only transaction
// as the read-ahead reads them: one Get each (argument 1 = 0) or one GetMany. The
// keys of a chunk come in runs of argument 0 neighbours (1: none are neighbours;
// 16: the outputs of one transaction; 0: keys the store lacks, as a block's new
// outputs are).
void BM_StoreReadChunks(benchmark::State& state) {
    static chunkStore store;
    const size_t run = size_t(state.range(0));
    const bool many = state.range(1) == 1;
    std::mt19937 rng(uint32_t(state.thread_index() + 1));
    constexpr int chunks = 64;
    constexpr size_t chunk = 16;
    std::vector<base::ByteSpan> keys(chunk);
    std::vector<std::string> absent(chunk, std::string(33, '\x01'));
    for (auto _ : state) {
        for (int c = 0; c < chunks; c++) {
            for (size_t k = 0; run == 0 && k < chunk; k++) {
                for (size_t j = 0; j < 32; j += 4) {
                    uint32_t r = rng();
                    std::memcpy(absent[k].data() + j, &r, 4);
                }
                keys[k] = base::AsBytes(absent[k]);
            }
            for (size_t k = 0; run > 0 && k < chunk; k += run) {
                size_t at = rng() % (store.sorted.size() - run);
                for (size_t j = 0; j < run && k + j < chunk; j++)
                    keys[k + j] = base::AsBytes(store.sorted[at + j]);
            }
            store.db->View([&](database::Tx& tx) -> base::Error {
                auto b = tx.Metadata()->NestedBucket(base::AsBytes("u"));
                if (many) {
                    benchmark::DoNotOptimize(b->GetMany(keys));
                } else {
                    for (auto key : keys) benchmark::DoNotOptimize(b->Get(key));
                }
                return {};
            });
        }
    }
    state.SetItemsProcessed(state.iterations() * chunks * int64_t(chunk));
}
BENCHMARK(BM_StoreReadChunks)
    ->ArgsProduct({{0, 1, 4, 16}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ffldb
