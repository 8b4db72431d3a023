// The memory pool: the unconfirmed transactions that passed the consensus checks
// and the relay policy, ready to be relayed and mined, with the orphans beside them
// and the one acceptance road every transaction takes in.
//
// Lock order: the pool's lock first; under it the pool calls the chain (its own
// lock), the signature and hash caches, the address index and the fee estimator,
// none of which calls back into the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoviewpoint.h"
#include "blockchain/validate.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "mempool/orphan.h"
#include "mempool/policy.h"
#include "mining/mining.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "vornutil/tx.h"
#include "wire/message.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"
#include "zoltjson/chainsvrresults.h"

namespace mempool {

class FeeEstimator;

// A pool entry: the mining descriptor followed by the priority the transaction had
// when it was added. The template generator gets the embedded descriptor, the rest
// of the node the whole entry. Entries never change once inserted.
struct TxDesc : mining::TxDesc {
    double StartingPriority = 0;
};

// The unconfirmed half of the address index, as the pool drives it. Implementations
// take their own lock and never call back into the pool.
class UnconfirmedAddrIndex {
  public:
    virtual ~UnconfirmedAddrIndex() = default;
    // Files the transaction under the addresses of its outputs and of the outputs
    // it spends that the view holds.
    virtual void AddUnconfirmedTx(const std::shared_ptr<vornutil::Tx>& tx,
                                  const blockchain::UtxoViewpoint& view) = 0;
    virtual void RemoveUnconfirmedTx(const chainhash::Hash& hash) = 0;
};

// The chain's tip as the pool sees it: id is the same object for as long as the tip
// stands, and a holder of it keeps any later tip from taking its address.
struct ChainTip {
    std::shared_ptr<const void> id;
    int32_t height = 0;
    std::chrono::system_clock::time_point medianTime;
};

// Filled by the server and copied by the pool.
struct Config {
    mempool::Policy Policy;
    const chaincfg::Params* ChainParams = nullptr;
    // The chain's view of the transaction's previous outputs and of its own.
    std::function<base::Result<blockchain::UtxoViewpoint>(const vornutil::Tx&)> FetchUtxoView;
    // Optional, both or neither: FetchUtxoView in two steps, the chain's database
    // reads first, made before the pool's lock is taken, then the view, which gives
    // what FetchUtxoView gives at that moment.
    std::function<blockchain::UtxoReadsAhead(const vornutil::Tx&)> ReadUtxosAhead;
    std::function<base::Result<blockchain::UtxoViewpoint>(const vornutil::Tx&,
                                                          blockchain::UtxoReadsAhead&)>
        FetchUtxoViewWith;
    // Optional, both or neither, and only beside ReadUtxosAhead: what the chain's view
    // of a transaction rests on, the tip and the unspent set's count of changes (which
    // never repeats a value). A view read after both holds while neither has moved,
    // so the pool need not read it again under its lock.
    std::function<ChainTip()> CurrentTip;
    std::function<uint64_t()> UtxoSetChanges;
    std::function<int32_t()> BestHeight;
    std::function<std::chrono::system_clock::time_point()> MedianTimePast;
    // The relative lock of a pool transaction's inputs, as the chain computes it.
    std::function<base::Result<blockchain::SequenceLock>(const vornutil::Tx&,
                                                         const blockchain::UtxoViewpoint&)>
        CalcSequenceLock;
    // Bound to the chain's deployment test; nothing in the pool calls it.
    std::function<base::Result<bool>(uint32_t)> IsDeploymentActive;
    std::shared_ptr<txscript::SigCache> SigCache;
    std::shared_ptr<txscript::HashCache> HashCache;
    // Null without an address index.
    std::shared_ptr<UnconfirmedAddrIndex> AddrIndex;
    // Null without a fee estimator; told of every accepted transaction.
    std::shared_ptr<mempool::FeeEstimator> FeeEstimator;
    // Null or told, once the pool's lock is released, of the entries that left without
    // being mined: the double spends and redeemers taken out, never the entry that
    // RemoveTransaction takes alone (a connected block's own).
    std::function<void(std::span<const chainhash::Hash>)> OnRemoveUnmined;
};

// The outcome of MaybeAcceptTransaction: the parents the transaction lacks (then no
// entry), or the new entry.
struct AcceptResult {
    std::vector<chainhash::Hash> MissingParents;
    std::shared_ptr<const TxDesc> Entry;
};

using TxDescList = std::vector<std::shared_ptr<const TxDesc>>;

class TxPool final : public mining::TxSource {
  public:
    using wallClock = std::function<std::chrono::system_clock::time_point()>;

    // The clocks are injectable for tests: wall time for entries, the last update
    // and the free-transaction limiter; the orphan store's monotonic clock.
    explicit TxPool(Config cfg, wallClock now = std::chrono::system_clock::now,
                    orphanPool::clockFunc orphanNow = base::Clock::now);
    TxPool(const TxPool&) = delete;
    TxPool& operator=(const TxPool&) = delete;

    // ---- Queries (shared lock).

    // Pool entries; orphans are not counted.
    int Count() const;
    // A pool entry or an orphan.
    bool HaveTransaction(const chainhash::Hash& hash) override;
    bool IsTransactionInPool(const chainhash::Hash& hash) const;
    bool IsOrphanInPool(const chainhash::Hash& hash) const;
    std::vector<chainhash::Hash> TxHashes() const;
    TxDescList TxDescs() const;
    std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() override;
    // Fails with "transaction is not in the pool" (also for an orphan).
    base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(const chainhash::Hash& hash) const;
    base::Result<std::shared_ptr<const TxDesc>> FetchTxDesc(const chainhash::Hash& hash) const;
    // The pool transaction spending the outpoint, or null.
    std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) const;
    // The chain's view of the inputs, completed from pool parents at UnminedHeight.
    base::Result<blockchain::UtxoViewpoint> FetchInputUtxos(const vornutil::Tx& tx) const;
    // The same, plus the transaction's own outputs when it is in the pool, with the
    // outputs other pool transactions spend marked spent.
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) const;
    // The listing of the verbose mempool query, keyed by transaction id text.
    std::map<std::string, zoltjson::GetRawMempoolVerboseResult> RawMempoolVerbose() const;
    // The last add or removal of an entry, in whole seconds; the epoch before any.
    // Takes no lock.
    std::chrono::system_clock::time_point LastUpdated() override;
    // The block of a compact block message, from its prefilled transactions and
    // the pool's and the orphans' own (shared) transactions; a position nothing
    // matched is null. On a short-id collision an orphan wins over a pool entry.
    // Fails for another kind of message ("unknown block type") and for a prefilled
    // position outside the block.
    base::Result<std::shared_ptr<wire::MsgBlock>> DecodeCompressedBlock(
        const wire::Message& msg) const;

    // ---- Removal (exclusive lock).

    // Removes the entry and, with removeRedeemers, every pool transaction spending
    // its outputs, however deep (also when tx itself is no entry).
    void RemoveTransaction(const vornutil::Tx& tx, bool removeRedeemers);
    // Removes, with their redeemers, the pool transactions other than tx that spend
    // what tx spends.
    void RemoveDoubleSpends(const vornutil::Tx& tx);

    // ---- Acceptance (exclusive lock).

    // The acceptance road, for a transaction of a disconnected block; never files
    // an orphan.
    base::Result<AcceptResult> MaybeAcceptTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                                      bool isNew, bool rateLimit);
    // A transaction from a peer (allowOrphan, rateLimit, the peer's tag) or a user
    // (neither). Returns its entry first, then those of the orphans it unblocked in
    // the order they were admitted; nothing when it was filed as an orphan. Its
    // scripts run outside the lock, so calls for different transactions overlap; the
    // result is the one the whole road gives at its last step under the lock.
    base::Result<TxDescList> ProcessTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                                bool allowOrphan, bool rateLimit, Tag tag);
    // Admits the orphans that a transaction just pooled or mined unblocks.
    TxDescList ProcessOrphans(const vornutil::Tx& tx);

    // ---- Orphans (exclusive lock).

    void RemoveOrphan(const vornutil::Tx& tx);
    uint64_t RemoveOrphansByTag(Tag tag);

  private:
    friend struct txPoolTestAccess;
    friend struct compressedTestAccess;

    // With ahead, the chain's view is taken through FetchUtxoViewWith.
    base::Result<blockchain::UtxoViewpoint> fetchInputUtxos(
        const vornutil::Tx& tx, blockchain::UtxoReadsAhead* ahead = nullptr) const;
    base::Result<blockchain::UtxoViewpoint> fetchUtxoView(const vornutil::Tx& tx) const;
    std::shared_ptr<const TxDesc> addTransaction(const blockchain::UtxoViewpoint& view,
                                                 const std::shared_ptr<vornutil::Tx>& tx,
                                                 int32_t height, int64_t fee);
    // An entry as addTransaction makes it, all but the time it is added; needs no lock.
    static std::shared_ptr<TxDesc> newEntry(const blockchain::UtxoViewpoint& view,
                                            const std::shared_ptr<vornutil::Tx>& tx,
                                            int32_t height, int64_t fee);
    // The rest of addTransaction, for an entry from newEntry.
    void insertEntry(const std::shared_ptr<TxDesc>& desc, const blockchain::UtxoViewpoint& view);
    // Appends the hashes of the entries removed to removed, when given.
    void removeTransaction(const vornutil::Tx& tx, bool removeRedeemers,
                           std::vector<chainhash::Hash>* removed = nullptr);
    bool removeEntry(const chainhash::Hash& hash);
    void reportUnmined(const std::vector<chainhash::Hash>& hashes) const;
    // Scripts validated without the lock: the rules and the spent outputs they ran
    // against, and their verdict.
    struct scriptVerdict {
        txscript::ScriptFlags flags = 0;
        blockchain::UtxoViewpoint view;
        base::Error err;
    };
    // All checks, or with pending given those before the scripts: on success
    // without missing parents nothing is added, the limiter is left as it was unless
    // it refused, and pending holds what the scripts need. With verdict given, its
    // result stands for the scripts when it ran against what the checks see now.
    // ahead, when given, holds the chain's reads made before the lock.
    base::Result<AcceptResult> maybeAcceptTransaction(const std::shared_ptr<vornutil::Tx>& tx,
                                                      bool isNew, bool rateLimit,
                                                      bool rejectDupOrphans,
                                                      scriptVerdict* pending = nullptr,
                                                      const scriptVerdict* verdict = nullptr,
                                                      blockchain::UtxoReadsAhead* ahead = nullptr);
    base::Error validateScripts(const vornutil::Tx& tx, const blockchain::UtxoViewpoint& view,
                                txscript::ScriptFlags flags) const;
    // The road's checks in pieces, each in its place on it: the script rules for a
    // block at the height; the sanity, lone-coinbase and standardness checks, which
    // need the transaction alone; the double spend of a pool entry's input; the
    // already-mined check, which leaves the inputs alone in the view; and the checks
    // over the view from the sequence locks up to the priority.
    txscript::ScriptFlags scriptFlags(int32_t nextBlockHeight) const;
    base::Error checkAlone(const vornutil::Tx& tx, int32_t nextBlockHeight,
                           std::chrono::system_clock::time_point medianTimePast,
                           txscript::ScriptFlags flags) const;
    base::Error checkPoolSpends(const wire::MsgTx& msgTx) const;
    static base::Error checkNotMined(const vornutil::Tx& tx, blockchain::UtxoViewpoint& view);
    struct inputsChecked {
        int64_t fee = 0;
        int64_t size = 0;
        bool lowFee = false;
    };
    base::Error checkInputs(const vornutil::Tx& tx, const blockchain::UtxoViewpoint& view,
                            int32_t nextBlockHeight,
                            std::chrono::system_clock::time_point medianTimePast, bool isNew,
                            inputsChecked& out) const;
    static base::Error rateLimited(const chainhash::Hash& txHash);
    // The road taken without the lock against one reading of the chain, for a
    // transaction that spends only the chain's unspent outputs: what the checks that
    // need only the chain and the transaction decided, and the entry it would make.
    struct preparedTx {
        ChainTip tip;
        uint64_t utxoChanges = 0;
        // The first failure of the checks before the pool's double-spend check, and of
        // those after it up to the fee floor and the priority.
        base::Error early, late;
        scriptVerdict verdict;
        inputsChecked checked;
        std::shared_ptr<TxDesc> entry;
    };
    // False when the transaction needs what only the lock shows: a pool parent, a
    // missing input, or a failure of the chain's view, whose place on the road the
    // view decides.
    bool prepare(const std::shared_ptr<vornutil::Tx>& tx, preparedTx& p) const;
    // Under the lock: the road's result from p, or none when the chain has moved
    // since p was made.
    std::optional<base::Result<TxDescList>> finishPrepared(const std::shared_ptr<vornutil::Tx>& tx,
                                                           preparedTx& p, bool rateLimit);
    // ProcessTransaction's ending under the lock, from the checks' result.
    base::Result<TxDescList> finishProcessing(const std::shared_ptr<vornutil::Tx>& tx,
                                              base::Result<AcceptResult> r, bool allowOrphan,
                                              Tag tag);
    TxDescList processOrphans(const vornutil::Tx& tx);
    // The free-transaction limiter: false when it refuses size more bytes now. A probe
    // changes the state only when it refuses (the total decays).
    bool admitLowFee(int64_t size, bool probe = false);
    void touch();

    // Called, when set, after the checks that precede the scripts and before the
    // scripts run without the lock.
    std::function<void()> beforeUnlockedScripts;

    std::atomic<int64_t> lastUpdated{0};
    mutable std::shared_mutex mtx;
    const Config cfg;
    wallClock now;
    std::unordered_map<chainhash::Hash, std::shared_ptr<TxDesc>, chainhash::Hasher> pool;
    orphanPool orphans;
    std::unordered_map<wire::OutPoint, std::shared_ptr<vornutil::Tx>, outPointHasher> outpoints;
    double pennyTotal = 0;
    int64_t lastPennyUnix = 0;
};

std::shared_ptr<TxPool> New(Config cfg);

// Go-style %g of a float: the shortest digits, in exponent form when the decimal
// exponent is below -4 or at least 6 (57,600,000 as 5.76e+07, 150,000 as 150000).
std::string formatG(double v);

}  // namespace mempool
