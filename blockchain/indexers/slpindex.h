// The token index: every valid token transaction of the main chain with its token's
// number and metadata, kept in step with the chain inside its database updates; the
// token judgement of pool transactions; and the in-memory token graphs that the
// graph search walks.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "blockchain/indexers/common.h"
#include "blockchain/indexers/slpcache.h"
#include "blockchain/indexers/slpstorage.h"
#include "blockchain/indexers/slpvalidation.h"
#include "blockchain/slpgraphsearch/slpgraphsearch.h"

namespace indexers {

struct SlpConfig {
    std::optional<chainhash::Hash> StartHash;
    int32_t StartHeight = -1;
    std::string AddrPrefix;
    int MaxCacheSize = 100000;
    bool SlpGraphSearchEnabled = false;
};

// The input of one token transaction write.
struct dbSlpIndexEntry {
    const wire::MsgTx& tx;
    const chainhash::Hash& txHash;
    const slp::Message& slpMsg;
    chainhash::Hash tokenIDHash;
    base::ByteSpan slpMsgPkScript;
};

// The answer of GetGraphSearchDb: the database once it exists, and why it cannot be
// searched yet.
struct GraphSearchDbState {
    std::shared_ptr<slpgraphsearch::Db> Db;
    base::Error Err;
};

// Fetches a transaction's serialized bytes, as from the stored blocks.
using FetchTxnFunc = std::function<base::Result<base::Bytes>(const chainhash::Hash&)>;

// ConnectBlock, DisconnectBlock and Init run on the task that holds the chain's
// update, one at a time. Lookups, AddPotentialSlpEntries, RemoveMempoolTxs and the
// graph search operations may run from any task beside them.
// A map keyed by transaction or token hashes, for the per-block lookups of the
// token index: open addressing on the hashes' first 8 bytes, no division and no
// allocation per item once grown. A value keeps its address until clear. At most a
// quarter full, so that most probes for a missing hash meet an empty slot first:
// whether they do is a branch no history predicts, taken by every record written.
template <class V>
class hashMap {
  public:
    V* find(const chainhash::Hash& h) {
        if (slots_.empty()) return nullptr;
        const uint64_t prefix = prefixOf(h);
        for (size_t i = prefix & mask(); slots_[i].item; i = (i + 1) & mask()) {
            if (slots_[i].prefix == prefix && sameHash(slots_[i].item->first, h))
                return &slots_[i].item->second;
        }
        return nullptr;
    }
    // Adds v under h, which must not be in the map.
    V& add(const chainhash::Hash& h, V v) {
        if (4 * (live_ + 1) > slots_.size()) grow();
        auto& item = items_.emplace_back(h, std::move(v));
        place(prefixOf(h), &item);
        ++live_;
        return item.second;
    }
    void erase(const chainhash::Hash& h) {
        if (slots_.empty()) return;
        const uint64_t prefix = prefixOf(h);
        size_t i = prefix & mask();
        for (;; i = (i + 1) & mask()) {
            if (!slots_[i].item) return;
            if (slots_[i].prefix == prefix && sameHash(slots_[i].item->first, h)) break;
        }
        // Backward shift: later slots of the run move up unless their home lies
        // after the gap.
        for (size_t j = (i + 1) & mask(); slots_[j].item; j = (j + 1) & mask()) {
            const size_t home = slots_[j].prefix & mask();
            if (((j - home) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {};
        --live_;
    }
    void clear() {
        items_.clear();
        std::fill(slots_.begin(), slots_.end(), slot{});
        live_ = 0;
    }

  private:
    using kv = std::pair<chainhash::Hash, V>;
    // The item itself, not its position: an index into the deque costs a division.
    struct slot {
        uint64_t prefix = 0;
        kv* item = nullptr;  // null for a free slot
    };
    static uint64_t prefixOf(const chainhash::Hash& h) { return chainhash::Hasher{}(h); }
    size_t mask() const { return slots_.size() - 1; }
    void place(uint64_t prefix, kv* at) {
        size_t i = prefix & mask();
        while (slots_[i].item) i = (i + 1) & mask();
        slots_[i] = {prefix, at};
    }
    void grow() {
        std::vector<slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const auto& s : old) {
            if (s.item) place(s.prefix, s.item);
        }
    }

    std::deque<kv> items_;  // erased items stay until clear; never moved
    std::vector<slot> slots_;
    size_t live_ = 0;
};

class SlpIndex final : public Indexer {
  public:
    SlpIndex(database::DB* db, SlpConfig config, std::shared_ptr<SlpCache> cache);
    ~SlpIndex() override;

    base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Create(database::Tx& dbTx) override;
    base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) override;
    // Finds the highest token number stored; a number that cannot be read for any
    // reason other than its absence fails start-up.
    base::Error Init() override;
    std::string Key() const override { return std::string(slpIndexKey); }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return std::string(slpIndexName); }
    StartBlockInfo StartBlock() const override { return {config_.StartHash, config_.StartHeight}; }

    bool GraphSearchEnabled() const { return config_.SlpGraphSearchEnabled; }

    // The token entry of a transaction: pool entries, then cached confirmed ones,
    // then dbTx. A copy.
    base::Result<SlpTxEntry> GetSlpIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash);
    // The metadata of the entry's token, from the cache or dbTx. An entry of a pool
    // transaction (number 0) gets its token's number filled in when it has one.
    base::Result<TokenMetadata> GetTokenMetadata(database::Tx& dbTx, SlpTxEntry& entry);
    // Judges a transaction that entered the memory pool and, when valid, keeps its
    // entry (and a GENESIS's or MINT's metadata) in the cache until it is mined or
    // leaves the pool. Only the rule's own failure is an error.
    base::Result<bool> AddPotentialSlpEntries(database::Tx& dbTx, const wire::MsgTx& tx);
    // Forgets the pool entries of transactions that left the memory pool without being
    // mined (evicted, expired, replaced by a conflict), and the pool metadata they set.
    void RemoveMempoolTxs(std::span<const chainhash::Hash> txHashes);

    // Builds the graph search database and fills it from the index and the pool
    // entries; initWg is counted down once the database exists, and the load stops
    // early when interrupt reads 1. Nothing when graph search is off or the database
    // exists already.
    void LoadSlpGraphSearchDb(const FetchTxnFunc& fetchTxn, base::WaitGroup* initWg,
                              const std::atomic<int32_t>* interrupt);
    // Adds a valid token transaction to the graph search database, if it exists.
    void AddGraphSearchTxn(const wire::MsgTx& tx);
    GraphSearchDbState GetGraphSearchDb() const;

    // The highest token number of the committed state.
    uint32_t CurTokenID() const { return curTokenID_.load(); }
    SlpCache& Cache() { return *cache_; }
    // The processor count that sizes the graph load's fetches; the machine's by default.
    void SetGraphLoadCPUs(unsigned cpus) { cpus_ = cpus; }
    // Returns once every graph addition queued by committed blocks has been made.
    void WaitGraphQueue();

  private:
    // What a chain update changed beside the database: applied when it commits,
    // dropped when it does not.
    struct pendingUpdate {
        uint32_t tokenID = 0;
        // A token transaction record this update wrote: its number, type and token ID,
        // and the stored bytes at [off, off + len) of heldBytes.
        struct heldRecord {
            chainhash::Hash txHash;
            chainhash::Hash tokenID;
            uint32_t number;
            uint16_t type;
            uint32_t off, len;
        };
        // An entry to cache (a record of held, or one of read) or one to drop (of
        // dropped), in the order the update made them. Small, as every record makes one.
        struct cacheChange {
            enum class kind : uint8_t { held, read, dropped } what;
            uint32_t at;
        };
        std::vector<cacheChange> entries;
        std::vector<std::pair<chainhash::Hash, SlpTxEntry>> read;
        std::vector<chainhash::Hash> dropped;
        // The records go into the database as one sorted run once their block's
        // transactions have all been judged; until then those from heldStored on are
        // found through heldSlots (open addressing over their positions + 1).
        std::vector<heldRecord> held;
        base::Bytes heldBytes;
        size_t heldStored = 0;
        std::vector<uint32_t> heldSlots;
        // False while a block none of whose inputs names a transaction of its own is
        // judged: nothing can look its records up, so heldSlots is left alone.
        bool heldFindable = true;
        // storeHeld's working lists, kept for the next block.
        std::vector<std::pair<uint64_t, uint32_t>> heldOrder;
        std::vector<uint32_t> heldBuckets;
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> heldRows;

        // Empties it for the next update, keeping the lists' memory.
        void clear();
        std::vector<chainhash::Hash> metadataTouched;
        // Token numbers this update read or assigned: numbers never change once given.
        hashMap<uint32_t> numbers;
        // The token ID of each number this update read, the other way round.
        std::unordered_map<uint32_t, chainhash::Hash> tokenIDs;
        std::vector<chainhash::Hash> minedTxs;
        std::vector<std::shared_ptr<const wire::MsgTx>> graphTxs;
        // The parsed entries this update's blocks spent, each read and parsed once; a
        // record this update writes or removes leaves it.
        hashMap<ParsedSlpEntry> spent;
        // "slptxbyhashidx" of the update's transaction, opened at its first record.
        std::unique_ptr<database::Bucket> records;
    };
    pendingUpdate& pendingFor(database::Tx& dbTx);
    void applyCommitted(pendingUpdate& p);
    // The record this update holds for txHash and has not yet stored, or null.
    const pendingUpdate::heldRecord* heldFor(const pendingUpdate& p,
                                             const chainhash::Hash& txHash) const;
    void holdRecord(pendingUpdate& p, const chainhash::Hash& txHash, const chainhash::Hash& tokenID,
                    uint32_t number, uint16_t type, base::ByteSpan script);
    // Puts the held records not yet stored into "slptxbyhashidx" in key order.
    base::Error storeHeld(pendingUpdate& p);
    // dbFetchSlpIndexEntry that also sees the records this update holds unstored.
    base::Result<SlpTxEntry> fetchRecord(
        database::Tx& dbTx, const chainhash::Hash& txHash,
        const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf);

    // Records a valid token transaction in p, the update of dbTx.
    base::Error dbPutSlpIndexEntry(database::Tx& dbTx, pendingUpdate& p,
                                   const dbSlpIndexEntry& entryInfo);
    // The number and metadata record that a GENESIS, a MINT or the first message of a
    // token without a number gives it; number is set when it had none.
    base::Error putTokenMetadata(database::Tx& dbTx, pendingUpdate& p,
                                 const dbSlpIndexEntry& entryInfo, std::optional<uint32_t>& number);
    base::Result<bool> checkBurnedInputForMintBaton(database::Tx& dbTx, const BurnedInput& b);
    void removeMempoolSlpTxs(std::span<const chainhash::Hash> txHashes);
    void recordPoolTx(const wire::MsgTx& tx, const chainhash::Hash& txHash, const slp::Message& msg,
                      const chainhash::Hash& tokenIDHash);
    base::Result<std::unordered_map<chainhash::Hash, chainhash::Hash, chainhash::Hasher>>
    buildGraphSearchTokenMap();
    base::Error fetchGraphTxn(slpgraphsearch::Db& gs, const FetchTxnFunc& fetchTxn,
                              const chainhash::Hash& hash);

    void graphQueueLoop(std::stop_token stop);

    database::DB* db_;
    std::atomic<uint32_t> curTokenID_{0};
    SlpConfig config_;
    std::shared_ptr<SlpCache> cache_;

    mutable std::mutex graphMu_;  // guards graphSearchDb_
    std::shared_ptr<slpgraphsearch::Db> graphSearchDb_;
    std::atomic<unsigned> cpus_;

    // Atomic: lookups from other threads compare it against their own transaction.
    std::atomic<database::Tx*> pendingTx_{nullptr};
    std::unique_ptr<pendingUpdate> pending_;
    // The last update's, emptied: the next one reuses its memory.
    std::unique_ptr<pendingUpdate> spare_;

    // Graph additions of committed blocks, made in order by one task.
    std::mutex queueMu_;
    std::condition_variable_any queueCv_;
    std::deque<std::shared_ptr<const wire::MsgTx>> graphQueue_;
    size_t graphBusy_ = 0;
    std::jthread graphTask_;
};

std::shared_ptr<SlpIndex> NewSlpIndex(database::DB* db, SlpConfig config,
                                      std::shared_ptr<SlpCache> cache);

}  // namespace indexers
