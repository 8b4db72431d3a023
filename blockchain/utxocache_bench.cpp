// The unspent-output cache against the key-value store under it: lookups the cache
// answers from memory, lookups it must read and decode, and a flush of a million
// modified entries, each beside raw LevelDB doing the same work on the same rows.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"

namespace blockchain {
namespace {

constexpr database::BitcoinNet benchNet{0xdab5bffa};
constexpr int storedEntries = 200000;
constexpr int missesPerRun = 1000;
constexpr int flushEntries = 1000000;
constexpr size_t rawBatch = 200000;  // as a flush batch

struct scratchDir {
    scratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "utxobench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~scratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Transaction hashes spread over the key space, as real ones are.
wire::OutPoint outpointOf(int i) {
    wire::OutPoint op;
    uint64_t v = uint64_t(i) * 0x9e3779b97f4a7c15ull;
    std::memcpy(op.Hash.bytes.data(), &v, sizeof v);
    std::memcpy(op.Hash.bytes.data() + 8, &i, sizeof i);
    op.Index = uint32_t(i % 3);
    return op;
}

UtxoEntryRef entryOf(int i, txoFlags flags) {
    base::Bytes script = {0x76, 0xa9, 0x14};
    for (int b = 0; b < 20; b++) script.push_back(uint8_t(i + b));
    script.push_back(0x88);
    script.push_back(0xac);
    return std::make_shared<UtxoEntry>(int64_t(546) * (1 + i % 1000), wire::Script(script),
                                       500000 + i % 1000, wire::TokenData{}, flags);
}

// The stored row of an entry: a 4-byte prefix in front of the outpoint key, as the
// block database keys a bucket, and the encoded entry.
std::pair<std::string, std::string> rawRow(int i, const std::string& prefix) {
    auto key = outpointKey(outpointOf(i));
    auto value = *serializeUtxoEntry(*entryOf(i, 0));
    return {prefix + std::string(key.span().begin(), key.span().end()),
            std::string(value.begin(), value.end())};
}

leveldb::Options rawOptions(const leveldb::FilterPolicy* filter) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter;
    o.compression = leveldb::kNoCompression;
    return o;
}

std::unique_ptr<database::DB> createStore(const std::filesystem::path& dir) {
    auto d = std::move(*database::Create(ffldb::dbType, {(dir / "db").string(), benchNet}));
    (void)d->Update([](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->CreateBucket(base::AsBytes(utxoSetBucketName));
        return b ? base::Error() : b.error();
    });
    return d;
}

// A block database holding storedEntries outputs, reopened so they are read from
// the store's tables; and the same rows in a raw store, also reopened.
struct readFixture {
    readFixture() {
        {
            auto d = createStore(dir.path);
            (void)d->Update([](database::Tx& tx) -> base::Error {
                utxoEntryMap m;
                for (int i = 0; i < storedEntries; i++) m.emplace(outpointOf(i), entryOf(i, 0));
                return dbPutUtxoEntries(tx, m);
            });
            (void)d->Close();
        }
        db = std::move(*database::Open(ffldb::dbType, {(dir.path / "db").string(), benchNet}));

        filter.reset(leveldb::NewBloomFilterPolicy(10));
        leveldb::DB* raw = nullptr;
        leveldb::DB::Open(rawOptions(filter.get()), (rawDir.path / "raw").string(), &raw);
        {
            leveldb::WriteBatch batch;
            for (int i = 0; i < storedEntries; i++) {
                auto [k, v] = rawRow(i, prefix);
                batch.Put(k, v);
            }
            raw->Write({}, &batch);
        }
        delete raw;
        leveldb::DB::Open(rawOptions(filter.get()), (rawDir.path / "raw").string(), &raw);
        ldb.reset(raw);
        for (int i = 0; i < storedEntries; i++) keys.push_back(rawRow(i, prefix).first);
    }
    ~readFixture() {
        ldb.reset();
        (void)db->Close();
    }

    const std::string prefix = std::string("\0\0\0\x05", 4);
    scratchDir dir, rawDir;
    std::unique_ptr<database::DB> db;
    std::unique_ptr<const leveldb::FilterPolicy> filter;
    std::unique_ptr<leveldb::DB> ldb;
    std::vector<std::string> keys;
};

readFixture& reads() {
    static readFixture f;
    return f;
}

// Lookups of outputs the cache holds: the mutex, the map and a clone.
void BM_CacheHitFetchEntry(benchmark::State& state) {
    auto& f = reads();
    utxoCache cache(f.db.get(), uint64_t(1) << 40);
    for (int i = 0; i < storedEntries; i++) (void)cache.FetchEntry(outpointOf(i));
    std::vector<wire::OutPoint> ops;
    for (int i = 0; i < storedEntries; i++) ops.push_back(outpointOf(i));
    uint32_t x = 1;
    for (auto _ : state) {
        x = x * 1103515245 + 12345;
        auto e = cache.FetchEntry(ops[x % storedEntries]);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitFetchEntry);

// The same keys read from the raw store.
void BM_RawLevelDBGetOfCachedKeys(benchmark::State& state) {
    auto& f = reads();
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    std::string v;
    uint32_t x = 1;
    for (auto _ : state) {
        x = x * 1103515245 + 12345;
        f.ldb->Get(ro, f.keys[x % storedEntries], &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLevelDBGetOfCachedKeys);

// Lookups the cache must answer from the database: a read-only transaction, the
// read, the decoding and the new map entry. A fresh cache for every 1,000 keys is
// made outside the timing.
void BM_CacheMissFetchEntry(benchmark::State& state) {
    auto& f = reads();
    std::vector<wire::OutPoint> ops;
    for (int i = 0; i < storedEntries; i++) ops.push_back(outpointOf(i));
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<utxoCache>(f.db.get(), uint64_t(1) << 40);
        size_t start = next;
        next = (next + missesPerRun) % (storedEntries - missesPerRun);
        state.ResumeTiming();
        for (size_t i = start; i < start + missesPerRun; i++) {
            auto e = cache->FetchEntry(ops[i]);
            benchmark::DoNotOptimize(e);
        }
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * missesPerRun);
}
BENCHMARK(BM_CacheMissFetchEntry);

void BM_RawLevelDBGetOfMissedKeys(benchmark::State& state) {
    auto& f = reads();
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    std::string v;
    size_t next = 0;
    for (auto _ : state) {
        size_t start = next;
        next = (next + missesPerRun) % (storedEntries - missesPerRun);
        for (size_t i = start; i < start + missesPerRun; i++) {
            f.ldb->Get(ro, f.keys[i], &v);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * missesPerRun);
}
BENCHMARK(BM_RawLevelDBGetOfMissedKeys);

// A block's view committed into a cache of two million keys: 1,000 spends of cached
// outputs and 2,000 new outputs, as one-input two-output transactions leave it.
void BM_CommitOfABlocksView(benchmark::State& state) {
    constexpr int cached = 2000000, spends = 1000, outputs = 2000, runs = 200;
    utxoCache cache(nullptr, uint64_t(1) << 40);
    cache.cachedEntries.reserve(cached + runs * outputs);
    for (int i = 0; i < cached; i++) cache.cachedEntries.emplace(outpointOf(i), entryOf(i, 0));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        UtxoViewpoint view;
        view.Entries().reserve(spends + outputs);
        for (int i = 0; i < spends; i++) {
            int k = (run * spends + i) * 7 % cached;
            auto e = entryOf(k, tfModified);
            e->Spend();
            view.Entries().emplace(outpointOf(k), std::move(e));
        }
        for (int i = 0; i < outputs; i++) {
            int k = cached + run * outputs + i;
            view.Entries().emplace(outpointOf(k), entryOf(k, tfModified | tfFresh));
        }
        run++;
        state.ResumeTiming();
        if (auto err = cache.commitConsuming(view)) state.SkipWithError(err.Message().c_str());
    }
    state.SetItemsProcessed(state.iterations() * (spends + outputs));
}
BENCHMARK(BM_CommitOfABlocksView)->Iterations(200)->UseRealTime();

// A flush of a million modified entries, then Close, which writes the block
// database's cached changes to the store in one synced batch. Filling the cache and
// making the database are outside the timing.
void BM_FlushModifiedEntries(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        auto d = createStore(dir->path);
        auto cache = std::make_unique<utxoCache>(d.get(), 1);
        cache->cachedEntries.reserve(flushEntries);
        for (int i = 0; i < flushEntries; i++) {
            cache->cachedEntries.emplace(outpointOf(i), entryOf(i, tfModified | tfFresh));
        }
        cache->totalEntryMemory = uint64_t(flushEntries) * (25 + 128);
        BestState best;
        best.Hash.bytes.fill(1);
        state.ResumeTiming();
        auto err = cache->Flush(FlushRequired, best);
        if (!err) err = d->Close();
        if (err) state.SkipWithError(err.Message().c_str());
        state.PauseTiming();
        cache.reset();
        d.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * flushEntries);
}
BENCHMARK(BM_FlushModifiedEntries)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same rows, already encoded, in WriteBatches of 200,000 with the last one
// synced, then the store closed.
void BM_RawLevelDBWriteBatchOfFlushedRows(benchmark::State& state) {
    const std::string prefix("\0\0\0\x05", 4);
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(flushEntries);
    for (int i = 0; i < flushEntries; i++) rows.push_back(rawRow(i, prefix));
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<scratchDir>();
        leveldb::DB* raw = nullptr;
        leveldb::DB::Open(rawOptions(filter.get()), (dir->path / "raw").string(), &raw);
        state.ResumeTiming();
        for (size_t start = 0; start < rows.size(); start += rawBatch) {
            leveldb::WriteBatch batch;
            size_t end = std::min(rows.size(), start + rawBatch);
            for (size_t i = start; i < end; i++) batch.Put(rows[i].first, rows[i].second);
            leveldb::WriteOptions wo;
            wo.sync = end == rows.size();
            raw->Write(wo, &batch);
        }
        delete raw;
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * flushEntries);
}
BENCHMARK(BM_RawLevelDBWriteBatchOfFlushedRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace blockchain
