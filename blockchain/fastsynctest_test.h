// Snapshots built in the test and a chain ready for fast sync over a real store.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/endian.h"
#include "blockchain/fastsync.h"
#include "blockchain/utxochain_test.h"
#include "vornec/multiset.h"

namespace blockchain::utxotest {

// One snapshot record: outpoint, height with the coinbase flag, amount, script.
inline base::Bytes record(uint8_t fill, uint32_t index, uint32_t height, bool coinbase,
                          uint64_t amount, const base::Bytes& script) {
    // All 32 hash bytes are fill, so the outpoints of two records with the same fill differ only
    // if index does.
    base::Bytes r(utxoCommitmentHeadSize + script.size());
    std::fill(r.begin(), r.begin() + 32, fill);
    base::PutLE32(r.data() + 32, index);
    // The flag sits in bit 24, so height must stay below 1 << 24. Height 100 with the flag is
    // stored as 0x01000064.
    base::PutLE32(r.data() + 36, height | (coinbase ? 1u << 24 : 0));
    for (int i = 0; i < 8; ++i) r[40 + i] = static_cast<uint8_t>(amount >> (8 * i));
    base::PutLE32(r.data() + 48, static_cast<uint32_t>(script.size()));
    std::copy(script.begin(), script.end(), r.begin() + utxoCommitmentHeadSize);
    return r;
}

inline chainhash::Hash multisetHash(const std::vector<base::Bytes>& recs) {
    auto m = vornec::NewMultiset(vornec::S256());
    for (const auto& r : recs) m->Add(r);
    return m->Hash();
}

// n records of distinct outpoints, a few coinbases and an empty script among them.
inline std::vector<base::Bytes> snapshotRecords(int n) {
    std::vector<base::Bytes> recs;
    // The fill byte wraps at 256 and the index then steps up: record 256 has fill 0 and index 1.
    // Record 0 is a coinbase, but the first empty script is record 3, so n must be at least 4 to
    // include one.
    for (int i = 0; i < n; ++i) {
        auto fill = static_cast<uint8_t>(i);
        base::Bytes script = i % 7 == 3 ? base::Bytes{} : (i % 2 ? p2sh(fill) : p2pkh(fill));
        recs.push_back(record(fill, uint32_t(i / 256), uint32_t(100 + i), i % 5 == 0,
                              uint64_t(1000 + i), script));
    }
    return recs;
}

inline std::string joined(const std::vector<base::Bytes>& recs) {
    std::string all;
    for (const auto& r : recs) all.append(r.begin(), r.end());
    return all;
}

// The set the records describe, in the form chainHarness::stored gives.
inline utxoSet expectedSet(const std::vector<base::Bytes>& recs) {
    utxoSet s;
    for (const auto& r : recs) {
        auto c = deserializeUtxoCommitmentFormat(r);
        EXPECT_TRUE(c);
        if (c) s[c->outpoint.String()] = describe(c->entry.get());
    }
    return s;
}

inline chaincfg::Checkpoint checkpointFor(const std::vector<base::Bytes>& recs,
                                          std::vector<std::string> sources) {
    // Hash and size come from the records, so the checkpoint fits a server that sends exactly
    // joined(recs). Tests of a mismatch change the fields afterwards.
    chaincfg::Checkpoint cp;
    cp.Height = 1000;
    cp.Hash = hashOf(0x77);
    cp.UtxoSetHash = multisetHash(recs);
    cp.UtxoSetSources = std::move(sources);
    cp.UtxoSetSize = static_cast<uint32_t>(joined(recs).size());
    return cp;
}

// Fails the update numbered failUpdateAt (counting from 1), once.
struct failOnceDB final : database::DB {
    explicit failOnceDB(database::DB& d) : inner(d) {}
    base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override { return inner.Begin(w); }
    base::Error Close() override { return inner.Close(); }
    std::string Type() const override { return inner.Type(); }
    base::Error Update(const database::TxFunc& fn) override {
        if (beforeUpdate) beforeUpdate();
        // The atomic increment gives concurrent updates their own numbers, and the default 0
        // matches none of them. A test can count from now: with 6 updates done and failUpdateAt
        // set to 26, the 20th from here fails, while setting 6 fails none.
        bool fail = ++updates == failUpdateAt;
        return inner.Update([&](database::Tx& tx) -> base::Error {
            // fn runs first, so the injected error ends a transaction that already holds its
            // writes; an error of fn's own takes precedence.
            if (auto err = fn(tx)) return err;
            return fail ? base::New("injected failure") : base::Error();
        });
    }
    base::Error View(const database::TxFunc& fn) override { return inner.View(fn); }
    database::DB& inner;
    std::atomic<int> updates{0};
    int failUpdateAt = 0;
    std::function<void()> beforeUpdate;
};

// A chain over a fresh store, brought up as a start that decided for fast sync,
// downloading into its own directory.
struct fastSyncChain {
    explicit fastSyncChain(uint64_t cacheLimit, const std::filesystem::path& at = {})
        : dir(at.empty() ? scratch.path : at) {
        // An existing db directory is reopened, so a test can start again on what an earlier run
        // left behind.
        raw = std::filesystem::exists(dir / "db") ? openDB(dir) : createDB(dir);
        db = std::make_unique<failOnceDB>(*raw);
        h = std::make_unique<chainHarness>(*db, chaincfg::RegressionNetParams(), cacheLimit);
        h->chain->fastSyncDataDir = dir.string();
        // initChainState must come first, as the tip and index handed to InitConsistentState are
        // those of the chain it sets up.
        auto err = h->chain->initChainState(true);
        if (!err) err = cache().InitConsistentState(h->tip(), &h->chain->index, true, nullptr);
        EXPECT_FALSE(err) << err.Message();
    }
    ~fastSyncChain() {
        // The chain and cache work through db, which forwards to raw, so they must be gone before
        // raw is closed.
        h.reset();
        (void)raw->Close();
    }

    BlockChain& chain() { return *h->chain; }
    utxoCache& cache() { return h->cache(); }
    // Reads the store itself, past the cache, so entries not yet flushed are missing.
    utxoSet stored() { return chainHarness::stored(*raw); }
    utxoStateConsistency record() { return h->record(); }
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // Must stay above dir, whose initializer reads scratch.path.
    scratchDir scratch;
    std::filesystem::path dir;
    std::unique_ptr<database::DB> raw;
    std::unique_ptr<failOnceDB> db;
    std::unique_ptr<chainHarness> h;
};

}  // namespace blockchain::utxotest
