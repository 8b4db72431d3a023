#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/txindex.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/params.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"

namespace indexers {
namespace {

constexpr int numBlocks = 50;
constexpr int txsPerBlock = 500;

struct scratchDir {
    scratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "indexbench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~scratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

base::Bytes p2pkh(uint32_t n) {
    base::Bytes s = {0x76, 0xa9, 0x14};
    for (int i = 0; i < 20; i++) s.push_back(static_cast<uint8_t>(n >> (8 * (i % 4))) ^ i);
    s.push_back(0x88);
    s.push_back(0xac);
    return s;
}

// Stored blocks of many one-input, two-output transactions; each spends an output
// of the block before, and the spent outputs are kept as the chain's journal would.
// Every output pays an address of its own, or one of `addresses` when that is set.
struct storedChain final : chainSource {
    explicit storedChain(uint32_t addresses = 0) {
        auto p2pkh = [addresses](uint32_t n) {
            return indexers::p2pkh(addresses ? n % addresses : n);
        };
        db = std::move(*database::Create(ffldb::dbType, args()));
        chainhash::Hash prev;
        std::vector<std::shared_ptr<wire::MsgTx>> prevTxs;
        for (int h = 0; h < numBlocks; h++) {
            auto msg = std::make_shared<wire::MsgBlock>();
            msg->Header.PrevBlock = prev;
            msg->Header.Nonce = h;
            std::vector<blockchain::SpentTxOut> stxos;
            for (int i = 0; i < txsPerBlock; i++) {
                auto tx = std::make_shared<wire::MsgTx>(1);
                wire::TxIn in;
                if (i == 0 || prevTxs.empty()) {
                    in.PreviousOutPoint.Index = i == 0 ? wire::MaxPrevOutIndex : 0;
                    if (i != 0) in.PreviousOutPoint.Hash.bytes[0] = static_cast<uint8_t>(i);
                } else {
                    in.PreviousOutPoint = {prevTxs[i]->TxHash(), 0};
                }
                in.SignatureScript = base::Bytes(72, 0x30);
                tx->TxIn.push_back(in);
                for (int o = 0; o < 2; o++) {
                    wire::TxOut out;
                    out.Value = 1000;
                    out.PkScript = p2pkh(h * txsPerBlock * 2 + i * 2 + o);
                    tx->TxOut.push_back(out);
                }
                if (i != 0) {
                    blockchain::SpentTxOut s;
                    s.PkScript = p2pkh((h - 1) * txsPerBlock * 2 + i * 2);
                    stxos.push_back(s);
                }
                msg->Transactions.push_back(tx);
            }
            prevTxs = msg->Transactions;
            auto b = vornutil::NewBlock(msg);
            b->SetHeight(h);
            prev = b->Hash();
            hashes.push_back(prev);
            journal.push_back(std::move(stxos));
            (void)db->Update([&](database::Tx& tx) { return tx.StoreBlock(*b); });
        }
    }
    ~storedChain() override {
        if (db) (void)db->Close();
    }
    database::Args args() const {
        return {(dir.path / "db").string(), chaincfg::RegressionNetParams().Net};
    }

    bool MainChainHasBlock(const chainhash::Hash&) override { return true; }
    int32_t BestHeight() override { return numBlocks - 1; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t height) override {
        base::Bytes bytes;
        auto err = db->View([&](database::Tx& tx) -> base::Error {
            auto b = tx.FetchBlock(hashes[height]);
            if (!b) return b.error();
            bytes = std::move(*b);
            return {};
        });
        if (err) return base::Fail(err);
        auto b = vornutil::NewBlockFromBytes(std::move(bytes));
        if (!b) return base::Fail(b.error());
        (*b)->SetHeight(height);
        return *b;
    }
    base::Result<std::vector<blockchain::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) override {
        return journal[block.Height()];
    }

    scratchDir dir;
    std::unique_ptr<database::DB> db;
    std::vector<chainhash::Hash> hashes;
    std::vector<std::vector<blockchain::SpentTxOut>> journal;
};

storedChain& sharedChain() {
    static storedChain c;
    return c;
}

// The same shape with every output paying one of 16 addresses, whose levels fill.
storedChain& sharedBusyAddressChain() {
    static storedChain c(16);
    return c;
}

// Reading the blocks as the catch-up does, and nothing else.
void BM_FetchStoredBlocks(benchmark::State& state) {
    auto& c = sharedChain();
    for (auto _ : state) {
        for (int h = 0; h < numBlocks; h++) benchmark::DoNotOptimize(c.BlockByHeight(h));
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(numBlocks) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tx/s"] = benchmark::Counter(
        double(numBlocks) * txsPerBlock * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchStoredBlocks)->Unit(benchmark::kMillisecond);

// The start-up catch-up of the transaction and address indexes over the same blocks:
// the same reads, then the committed updates, the last of them written to the store.
// Each run starts from a copy of the store as it was before any index, as a node
// turning its indexes on for the first time finds it: a store that once held them
// would keep deletion markers on exactly the keys the catch-up reads. Making the
// copy and opening it are outside the timing.
void BM_CatchUpTxAndAddrIndexes(benchmark::State& state) {
    auto& c = sharedChain();
    const auto& params = chaincfg::RegressionNetParams();
    const auto live = c.dir.path / "db";
    const auto unindexed = c.dir.path / "unindexed";
    auto restore = [&] {
        (void)c.db->Close();
        std::filesystem::remove_all(live);
        std::filesystem::copy(unindexed, live, std::filesystem::copy_options::recursive);
        c.db = std::move(*database::Open(ffldb::dbType, c.args()));
    };
    (void)c.db->Close();
    std::filesystem::copy(live, unindexed, std::filesystem::copy_options::recursive);
    c.db = std::move(*database::Open(ffldb::dbType, c.args()));
    for (auto _ : state) {
        state.PauseTiming();
        restore();
        Manager m(c.db.get(), {NewTxIndex(c.db.get()), NewAddrIndex(c.db.get(), params)});
        state.ResumeTiming();
        if (auto err = m.initWith(c, nullptr)) state.SkipWithError(err.Message().c_str());
    }
    // The other benchmarks find the store as they would have without this one.
    restore();
    std::filesystem::remove_all(unindexed);
    state.counters["blocks/s"] =
        benchmark::Counter(double(numBlocks) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tx/s"] = benchmark::Counter(
        double(numBlocks) * txsPerBlock * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatchUpTxAndAddrIndexes)->Unit(benchmark::kMillisecond);

leveldb::Options metadataOptions(const leveldb::FilterPolicy* filter) {
    leveldb::Options o;
    o.filter_policy = filter;
    o.compression = leveldb::kNoCompression;
    o.paranoid_checks = true;
    o.create_if_missing = true;
    return o;
}

using storeRows = std::map<std::string, std::string>;

storeRows dumpStore(const std::filesystem::path& path) {
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    leveldb::DB* raw = nullptr;
    storeRows rows;
    if (!leveldb::DB::Open(metadataOptions(filter.get()), path.string(), &raw).ok()) return rows;
    std::unique_ptr<leveldb::Iterator> it(raw->NewIterator({}));
    for (it->SeekToFirst(); it->Valid(); it->Next())
        rows.emplace(it->key().ToString(), it->value().ToString());
    it.reset();
    delete raw;
    return rows;
}

// The store rows that one catch-up of the shared chain's blocks writes, key and value
// byte for byte: the store after it, less what was there before.
const storeRows& catchUpRows() {
    static const storeRows rows = [] {
        storedChain c;
        const auto metadata = c.dir.path / "db" / "metadata";
        (void)c.db->Close();
        auto before = dumpStore(metadata);
        c.db = std::move(*database::Open(ffldb::dbType, c.args()));
        {
            Manager m(c.db.get(), {NewTxIndex(c.db.get()),
                                   NewAddrIndex(c.db.get(), chaincfg::RegressionNetParams())});
            (void)m.initWith(c, nullptr);
        }
        (void)c.db->Close();
        c.db.reset();
        storeRows written;
        for (auto& [k, v] : dumpStore(metadata)) {
            auto old = before.find(k);
            if (old == before.end() || old->second != v) written.emplace(k, std::move(v));
        }
        return written;
    }();
    return rows;
}

// The ceiling of the catch-up's write: the same rows put into a store with the node's
// options in one synced batch, as the catch-up's update goes to the store. Deleting
// them between runs is outside the timing.
void BM_RawLevelDBWriteOfCatchUpRows(benchmark::State& state) {
    const auto& rows = catchUpRows();
    scratchDir dir;
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(metadataOptions(filter.get()), (dir.path / "metadata").string(), &raw)
             .ok()) {
        state.SkipWithError("cannot open the store");
        return;
    }
    leveldb::WriteOptions wo;
    wo.sync = true;
    for (auto _ : state) {
        leveldb::WriteBatch b;
        for (const auto& [k, v] : rows) b.Put(k, v);
        if (!raw->Write(wo, &b).ok()) state.SkipWithError("write failed");
        state.PauseTiming();
        leveldb::WriteBatch del;
        for (const auto& [k, v] : rows) del.Delete(k);
        (void)raw->Write(wo, &del);
        state.ResumeTiming();
    }
    delete raw;
    state.counters["rows"] = double(rows.size());
    state.counters["rows/s"] =
        benchmark::Counter(double(rows.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawLevelDBWriteOfCatchUpRows)->Unit(benchmark::kMillisecond);

// A chain that reports no blocks, so the manager's start-up has nothing to catch up.
struct emptyChain final : chainSource {
    bool MainChainHasBlock(const chainhash::Hash&) override { return true; }
    int32_t BestHeight() override { return -1; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t) override {
        return base::Fail(base::New("no blocks"));
    }
    base::Result<std::vector<blockchain::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block&) override {
        return base::Fail(base::New("no blocks"));
    }
};

// The transaction and address indexes as a sync runs them: the same blocks, one
// update per block, each committed into the write cache, whose rows grow from block to
// block. The blocks are read and their transactions hashed outside the timing, as
// connect has done by then; the cache is not flushed inside it. The argument: 0 for
// an address per output, 16 for outputs that share 16 addresses.
void BM_ConnectTxAndAddrIndexesPerBlock(benchmark::State& state) {
    auto& c = state.range(0) ? sharedBusyAddressChain() : sharedChain();
    const auto& params = chaincfg::RegressionNetParams();
    std::vector<std::shared_ptr<vornutil::Block>> blocks;
    for (int h = 0; h < numBlocks; h++) {
        blocks.push_back(*c.BlockByHeight(h));
        for (const auto& tx : blocks.back()->Transactions()) benchmark::DoNotOptimize(tx->Hash());
    }
    for (auto _ : state) {
        state.PauseTiming();
        (void)DropTxIndex(*c.db, nullptr);
        Manager m(c.db.get(), {NewTxIndex(c.db.get()), NewAddrIndex(c.db.get(), params)});
        emptyChain none;
        if (auto err = m.initWith(none, nullptr)) state.SkipWithError(err.Message().c_str());
        state.ResumeTiming();
        for (int h = 0; h < numBlocks; h++) {
            auto err = c.db->Update(
                [&](database::Tx& tx) { return m.ConnectBlock(tx, *blocks[h], c.journal[h]); });
            if (err) state.SkipWithError(err.Message().c_str());
        }
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(numBlocks) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tx/s"] = benchmark::Counter(
        double(numBlocks) * txsPerBlock * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectTxAndAddrIndexesPerBlock)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

constexpr int entriesPerAddress = 20000;

// Both sides: one committed update on a fresh database holding the puts.
void BM_PutAddrIndexEntry(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        scratchDir dir;
        auto db = std::move(*database::Create(
            ffldb::dbType, {(dir.path / "db").string(), chaincfg::RegressionNetParams().Net}));
        (void)db->Update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(addrIndexKey));
            return b ? base::Error() : b.error();
        });
        addrKey key{};
        key[1] = 0x42;
        state.ResumeTiming();
        (void)db->Update([&](database::Tx& tx) -> base::Error {
            auto bucket = metaBucket(tx, addrIndexKey);
            dbBucket b(*bucket);
            for (int i = 0; i < entriesPerAddress; i++) {
                if (auto err = dbPutAddrIndexEntry(b, key, i, wire::TxLoc{i, 250})) return err;
            }
            return {};
        });
        state.PauseTiming();
        (void)db->Close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entriesPerAddress);
}
BENCHMARK(BM_PutAddrIndexEntry)->Unit(benchmark::kMillisecond);

void BM_RawBucketPut12(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        scratchDir dir;
        auto db = std::move(*database::Create(
            ffldb::dbType, {(dir.path / "db").string(), chaincfg::RegressionNetParams().Net}));
        (void)db->Update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(addrIndexKey));
            return b ? base::Error() : b.error();
        });
        state.ResumeTiming();
        (void)db->Update([&](database::Tx& tx) -> base::Error {
            auto b = metaBucket(tx, addrIndexKey);
            uint8_t k[levelKeySize] = {0, 0x42};
            uint8_t v[txEntrySize] = {};
            for (int i = 0; i < entriesPerAddress; i++) {
                std::memcpy(k + 2, &i, sizeof i);
                std::memcpy(v, &i, sizeof i);
                if (auto err = b->Put(k, v)) return err;
            }
            return {};
        });
        state.PauseTiming();
        (void)db->Close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * entriesPerAddress);
}
BENCHMARK(BM_RawBucketPut12)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace indexers
