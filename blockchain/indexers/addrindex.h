// The address index: for every address, the confirmed transactions that pay to it or
// spend an output paying to it, as block regions, stored per address in levels of
// doubling size so that adding one rewrites only a few small values; and the same
// relation for memory-pool transactions, in memory only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "blockchain/indexers/common.h"
#include "chaincfg/params.h"
#include "vornutil/address.h"
#include "vornutil/tx.h"

namespace blockchain {
class UtxoViewpoint;
}

namespace indexers {

inline constexpr std::string_view addrIndexKey = "txbyaddridx";
inline constexpr std::string_view addrIndexName = "address index";

inline constexpr size_t addrKeySize = 33;
inline constexpr size_t levelKeySize = addrKeySize + 1;
inline constexpr size_t levelOffset = addrKeySize;
inline constexpr uint8_t addrKeyTypePubKeyHash = 0;
inline constexpr uint8_t addrKeyTypeScriptHash = 1;
inline constexpr int level0MaxEntries = 8;

using addrKey = std::array<uint8_t, addrKeySize>;

struct addrKeyHasher {
    size_t operator()(const addrKey& k) const;
};

// "address type is not supported by the address index".
extern const base::Error errUnsupportedAddressType;

// Kind byte and hash: public keys file under the hash of their pay-to-public-key-hash
// address, so both output forms of one key share a key.
base::Result<addrKey> addrToKey(const vornutil::Address& addr);

// The key of a pay-to-public-key-hash or pay-to-script-hash script read straight
// from its bytes, as extracting its address would give it; none for any other script.
std::optional<addrKey> templateKey(base::ByteSpan pkScript);

std::array<uint8_t, levelKeySize> keyForLevel(const addrKey& key, uint8_t level);
// 8 * 2^level.
uint64_t maxEntriesForLevel(uint8_t level);
// The least number of entries an address has when the level is in use.
uint64_t minEntriesToReachLevel(uint8_t level);

// What the level functions need of a bucket.
class internalBucket {
  public:
    virtual ~internalBucket() = default;
    virtual base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) = 0;
    virtual base::Error Put(base::ByteSpan key, base::ByteSpan value) = 0;
    virtual base::Error Delete(base::ByteSpan key) = 0;
};

// The level functions over a database bucket.
class dbBucket final : public internalBucket {
  public:
    explicit dbBucket(database::Bucket& b) : b_(b) {}
    base::Result<std::optional<base::Bytes>> Get(base::ByteSpan key) override {
        return b_.Get(key);
    }
    base::Error Put(base::ByteSpan key, base::ByteSpan value) override {
        return b_.Put(key, value);
    }
    base::Error Delete(base::ByteSpan key) override { return b_.Delete(key); }

  private:
    database::Bucket& b_;
};

// Turns the 4 stored bytes of a block ID into the block's hash.
using fetchBlockHashFunc = std::function<base::Result<chainhash::Hash>(base::ByteSpan)>;

void serializeAddrIndexEntry(uint8_t* target, uint32_t blockID, const wire::TxLoc& loc);
base::Error deserializeAddrIndexEntry(base::ByteSpan serialized, database::BlockRegion& region,
                                      const fetchBlockHashFunc& fetchBlockHash);

// Appends the newest entry of the address.
base::Error dbPutAddrIndexEntry(internalBucket& bucket, const addrKey& key, uint32_t blockID,
                                const wire::TxLoc& txLoc);

struct addrIndexEntries {
    std::vector<database::BlockRegion> regions;
    uint32_t skipped = 0;
};

// Up to numRequested entries after skipping numToSkip, oldest first or, with reverse,
// newest first; the newest-first walk reads only the levels it needs.
base::Result<addrIndexEntries> dbFetchAddrIndexEntries(internalBucket& bucket, const addrKey& key,
                                                       uint32_t numToSkip, uint32_t numRequested,
                                                       bool reverse,
                                                       const fetchBlockHashFunc& fetchBlockHash);

// Removes the newest count entries; writes nothing when it fails.
base::Error dbRemoveAddrIndexEntries(internalBucket& bucket, const addrKey& key, int count);

class AddrIndex final : public Indexer,
                        public NeedsInputser,
                        public DeferredWriter,
                        public BatchStager {
  public:
    AddrIndex(database::DB* db, const chaincfg::Params& params);
    ~AddrIndex() override;

    base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Create(database::Tx& dbTx) override;
    base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Init() override { return {}; }
    std::string Key() const override { return std::string(addrIndexKey); }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return std::string(addrIndexName); }
    StartBlockInfo StartBlock() const override { return {}; }
    bool NeedsInputs() const override { return true; }
    void DeferWrites(database::Tx& dbTx) override;
    base::Error WriteDeferred(database::Tx& dbTx) override;
    base::Error StageBlocks(database::Tx& view, stagingContext& ctx,
                            std::span<const stagedBlock> blocks) override;
    void Seal() override;
    base::Error WriteSealed(database::Tx& dbTx) override;
    void EndSealed() override;
    void EndStaging() override;

    // The address's confirmed transactions, read through dbTx (the caller's view).
    base::Result<addrIndexEntries> TxRegionsForAddress(database::Tx& dbTx,
                                                       const vornutil::Address& addr,
                                                       uint32_t numToSkip, uint32_t numRequested,
                                                       bool reverse);

    // Files a pool transaction under the addresses it pays and those of the outputs it
    // spends that the view holds.
    void AddUnconfirmedTx(const std::shared_ptr<vornutil::Tx>& tx,
                          const blockchain::UtxoViewpoint& utxoView);
    void RemoveUnconfirmedTx(const chainhash::Hash& hash);
    // The pool transactions filed under the address, in no particular order.
    std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& addr);

    // How many addresses a staged catch-up that began with no levels stored remembers
    // (about 2 bytes each) so as not to read levels that cannot exist; past it, levels
    // not in memory are read again.
    size_t freshAddrsLimit = size_t(32) << 20;

  private:
    // An address and the position in the block of a transaction touching it; a
    // block's are sorted by address, then position, each pair once.
    struct addrTouch {
        uint64_t prefix;  // the address key's first 8 bytes, big-endian, to sort by
        addrKey key;
        int txIdx;
    };
    using writeIndexData = std::vector<addrTouch>;
    using levelKey = std::array<uint8_t, levelKeySize>;
    struct levelKeyHasher {
        size_t operator()(const levelKey& k) const;
    };
    // The newest value (none: deleted) of a level this write transaction touched, so
    // that later blocks of the same update read it from memory; changed until written.
    // The bytes live in the memory of the map that holds the level.
    struct levelValue {
        std::optional<std::pmr::vector<uint8_t>> value;
        bool changed = false;
    };
    using levelValues = std::pmr::unordered_map<levelKey, levelValue, levelKeyHasher>;
    // Changed levels as the bucket takes them: keys and values in the levels' map.
    struct levelRows {
        std::vector<const levelKey*> deletes;
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> puts;
    };
    class cachedLevels;
    class touchedAddrs;

    levelValues& levelsFor(database::Tx& dbTx);
    base::Error connectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos);
    base::Error disconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos);

    void indexPkScript(writeIndexData& data, base::ByteSpan pkScript, int txIdx) const;
    base::Error indexBlock(writeIndexData& data, const vornutil::Block& block,
                           const std::vector<blockchain::SpentTxOut>& stxos) const;
    void indexUnconfirmedAddresses(base::ByteSpan pkScript,
                                   const std::shared_ptr<vornutil::Tx>& tx);

    database::DB* db_;
    const chaincfg::Params& chainParams_;
    // Only the chain's write path uses these, one write transaction at a time.
    database::Tx* levelsTx_ = nullptr;
    levelValues levels_;
    std::vector<levelValues::value_type*> changed_;  // the levels_ entries marked changed
    std::vector<wire::TxLoc> locs_;                  // scratch of connectBlock
    database::Tx* deferTx_ = nullptr;
    base::Error deferFailure_;  // a block that failed while writes were deferred
    // A staged batch's levels, every one it changed, in memory of their own that is
    // let go of at once; and their rows, made as each step of staging ends.
    struct batchLevels {
        std::pmr::monotonic_buffer_resource memory;
        levelValues levels{&memory};
        std::vector<levelValues::value_type*> changed;
        levelRows rows;
    };
    // The batch being made; the sealed one, which an update puts on another task while
    // the next batch reads it; the one stored last, freed while the next is written.
    std::unique_ptr<batchLevels> staged_, sealed_, retired_;
    bool stagingBegun_ = false;
    // When the catch-up began with no levels stored: every address its batches
    // touched, so that any other one has no levels; none once that is unknown.
    std::unique_ptr<touchedAddrs> touched_;
    std::shared_mutex unconfirmedLock_;
    std::unordered_map<
        addrKey,
        std::unordered_map<chainhash::Hash, std::shared_ptr<vornutil::Tx>, chainhash::Hasher>,
        addrKeyHasher>
        txnsByAddr_;
    std::unordered_map<chainhash::Hash, std::unordered_set<addrKey, addrKeyHasher>,
                       chainhash::Hasher>
        addrsByTx_;
};

std::shared_ptr<AddrIndex> NewAddrIndex(database::DB* db, const chaincfg::Params& params);

base::Error DropAddrIndex(database::DB& db, const InterruptChan& interrupt);

}  // namespace indexers
