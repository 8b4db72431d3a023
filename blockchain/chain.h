// The chain object: the one entry point through which the node reaches the chain
// state, with its configuration, its locks, the best-state snapshot and the
// notifications of connected, disconnected and accepted blocks.
//
// Lock order: the process lock (held for the whole run of an operation that
// delivers notifications), then the chain lock, then the state lock, then the
// unspent-output cache's mutex. The block index and the best-chain view have
// locks of their own, taken after the chain lock and never held together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "blockchain/abla_ewma_elastic_buffer.h"
#include "blockchain/blockindex.h"
#include "blockchain/chainview.h"
#include "blockchain/difficulty.h"
#include "blockchain/error.h"
#include "blockchain/mediantime.h"
#include "blockchain/notifications.h"
#include "blockchain/thresholdstate.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/params.h"
#include "database/interface.h"
#include "txscript/sigcache.h"
#include "txscript/sighash.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"

namespace blockchain {

class BlockChain;
class notifyingOperation;
struct SequenceLock;

// What ProcessBlock did with a block it accepted or filed.
struct ProcessBlockResult {
    bool IsMainChain = false;
    bool IsOrphan = false;
};
// Defined with the unspent-output view and cache.
struct SpentTxOut;
class utxoCache;

// The block-size limit up to the UAHF fork, and the least excessive block size.
inline constexpr uint32_t LegacyMaxBlockSize = 1000000;

// How many blocks a checkpoint candidate must lie below the tip.
inline constexpr int32_t CheckpointConfirmations = 2016;

// Once the chain is current, what a connected block changed reaches the disk within
// tipFlushDelay, and the unspent-output cache is written at least every
// tipFlushDelay: a block no peer has yet must survive a crash.
inline constexpr std::chrono::milliseconds tipFlushDelay{2000};

// The closed signal of an interrupt.
using InterruptChan = base::ChanPtr<std::monostate>;

// How the chain drives the optional indexes.
class IndexManager {
  public:
    virtual ~IndexManager() = default;
    // Records the block in every enabled index inside the chain's own transaction;
    // an error aborts that whole update.
    virtual base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                     const std::vector<SpentTxOut>& stxos) = 0;
    virtual base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                        const std::vector<SpentTxOut>& stxos) = 0;
    // Brings every index up to the chain's tip.
    virtual base::Error Init(BlockChain& chain, const InterruptChan& interrupt) = 0;
    // Starts on the workers what the indexes can make of the block alone, while its
    // checks run; its ConnectBlock takes that. EndPrepared waits for and drops what
    // is left, and follows every PrepareConnect.
    virtual void PrepareConnect(const std::shared_ptr<vornutil::Block>&) {}
    virtual void EndPrepared() {}
};

// Filled by the node's start-up from its options; nothing here has a default the
// chain relies on.
struct Config {
    database::DB* DB = nullptr;  // required; must outlive the chain
    uint64_t UtxoCacheMaxSize = 0;
    InterruptChan Interrupt;
    const chaincfg::Params* ChainParams = nullptr;  // required
    std::vector<chaincfg::Checkpoint> Checkpoints;  // strictly ascending by height
    std::shared_ptr<MedianTimeSource> TimeSource;   // required
    std::shared_ptr<txscript::SigCache> SigCache;
    std::shared_ptr<blockchain::IndexManager> IndexManager;
    std::shared_ptr<txscript::HashCache> HashCache;
    uint32_t ExcessiveBlockSize = 0;  // at least LegacyMaxBlockSize
    bool Prune = false;
    uint32_t PruneDepth = 0;
    bool ReIndexChainState = false;
    bool FastSync = false;
    std::string FastSyncDataDir;
    std::string Proxy;
};

// Handed to ProcessBlock and passed down to the checks.
using BehaviorFlags = uint32_t;
inline constexpr BehaviorFlags BFNone = 0;
inline constexpr BehaviorFlags BFFastAdd = 1 << 0;
inline constexpr BehaviorFlags BFNoPoWCheck = 1 << 1;
inline constexpr BehaviorFlags BFMagneticAnomaly = 1 << 2;
inline constexpr BehaviorFlags BFUpgrade9 = 1 << 3;
inline constexpr BehaviorFlags BFNoDupBlockCheck = 1 << 4;

// True when every bit of flag is set.
inline bool HasFlag(BehaviorFlags b, BehaviorFlags flag) { return (b & flag) == flag; }

// An immutable snapshot of the tip. Each tip change publishes a new one, so a
// reader may keep and use it without any lock.
struct BestState {
    chainhash::Hash Hash;
    int32_t Height = 0;
    uint32_t Bits = 0;
    uint64_t BlockSize = 0;
    uint64_t NumTxns = 0;
    uint64_t TotalTxns = 0;
    std::chrono::sys_seconds MedianTime{};
};

std::shared_ptr<const BestState> newBestState(const blockNode& node, uint64_t blockSize,
                                              uint64_t numTxns, uint64_t totalTxns,
                                              std::chrono::sys_seconds medianTime);

// A block whose parent is unknown, kept until it expires.
struct orphanBlock {
    std::shared_ptr<vornutil::Block> block;
    std::chrono::system_clock::time_point expiration;
};

// The chain. Built once (newBlockChain, then the chain-state loading of New) and
// shared by reference; never copied. Fields are guarded as noted; lower-case
// operations are the package's own and expect the locks their comments name.
class BlockChain {
  public:
    // The record as the checks of newBlockChain leave it; nothing is read from the
    // database. Use newBlockChain rather than this directly.
    explicit BlockChain(const Config& config);
    BlockChain(const BlockChain&) = delete;
    BlockChain& operator=(const BlockChain&) = delete;

    // ---- Fields, in the order of the record.
    std::vector<chaincfg::Checkpoint> checkpoints;  // read-only
    // Absent when there are no checkpoints; points into checkpoints.
    std::optional<std::unordered_map<int32_t, const chaincfg::Checkpoint*>> checkpointsByHeight;
    database::DB* db;
    const chaincfg::Params* chainParams;
    std::shared_ptr<MedianTimeSource> timeSource;
    std::shared_ptr<txscript::SigCache> sigCache;
    std::shared_ptr<blockchain::IndexManager> indexManager;  // cleared on a pruned chain
    std::shared_ptr<txscript::HashCache> hashCache;
    uint32_t excessiveBlockSize;
    int64_t minRetargetTimespan = 0;
    int64_t maxRetargetTimespan = 0;
    int32_t blocksPerRetarget = 0;

    // Taken before chainLock by every operation that delivers notifications
    // (ProcessBlock, InvalidateBlock, ReconsiderBlock) and held for its whole run,
    // so that two such operations never hold the lock the other waits for during
    // the hand-off. Use notifyingOperation rather than taking it directly.
    std::mutex processLock;
    std::shared_mutex chainLock;

    ABLAConfig ablaConfig;  // set once
    ABLAState ablaState;    // chain lock

    blockIndex index;                                  // its own lock
    chainView bestChain;                               // its own lock
    std::shared_ptr<blockchain::utxoCache> utxoCache;  // its own lock

    std::shared_mutex orphanLock;
    std::unordered_map<chainhash::Hash, std::shared_ptr<orphanBlock>, chainhash::Hasher> orphans;
    std::unordered_map<chainhash::Hash, std::vector<std::shared_ptr<orphanBlock>>,
                       chainhash::Hasher>
        prevOrphans;
    std::shared_ptr<orphanBlock> oldestOrphan;

    // Chain lock.
    const chaincfg::Checkpoint* nextCheckpoint = nullptr;
    blockNode* checkpointNode = nullptr;

    // Serialises the unspent-output cache's commits and flushes, which write to the
    // database while holding it.
    std::shared_mutex stateLock;
    // Guards only the snapshot pointer and is taken last: the snapshot is read and set
    // inside database transactions, so it may not share the lock held across flushes.
    mutable std::shared_mutex snapshotLock;
    std::shared_ptr<const BestState> stateSnapshot;

    std::mutex notificationLock;  // held while one notification is delivered

    // Chain lock.
    std::array<thresholdStateCache, vbNumBits> warningCaches;
    std::array<thresholdStateCache, chaincfg::DefinedDeployments> deploymentCaches;
    bool unknownRulesWarned = false;
    bool unknownVersionsWarned = false;

    std::shared_mutex notificationsLock;
    std::vector<NotificationCallback> notifications;

    bool pruneMode;
    uint32_t pruneDepth;
    // Chain lock: when the connect of a current block last wrote the cache out.
    std::chrono::steady_clock::time_point lastTipFlush{};
    std::atomic<bool> isPruned{false};
    std::string fastSyncDataDir;
    base::ChanPtr<std::monostate> fastSyncDone;  // unbuffered; closed when fast sync is done

    // ---- The chain object and its notifications.

    // Appends a callback; there is no way to unsubscribe.
    void Subscribe(NotificationCallback callback);
    // The current snapshot.
    std::shared_ptr<const BestState> BestSnapshot();
    // Publishes a new snapshot under the state lock.
    void setBestSnapshot(std::shared_ptr<const BestState> state);
    bool PruneMode() const { return pruneMode; }
    bool IsPruned() const { return isPruned.load(); }
    base::ChanPtr<std::monostate> FastSyncDoneChan() const { return fastSyncDone; }
    // {unknown rules warned, unknown versions warned}; takes the chain lock.
    std::pair<bool, bool> GetWarnings();

    // Calls every callback in subscription order with one notification, under the
    // callback list's read lock. The notifying operation's deliver is the only
    // caller that runs without the chain lock.
    void sendNotification(NotificationType type, std::shared_ptr<vornutil::Block> block);

    // ---- Difficulty.

    DifficultyAlgorithm SelectDifficultyAdjustmentAlgorithm(const blockNode* prevNode) const;
    // The bits the block after lastNode (null for the genesis block) must carry at
    // newBlockTime. The caller holds the chain lock.
    base::Result<uint32_t> calcNextRequiredDifficulty(const blockNode* lastNode,
                                                      std::chrono::sys_seconds newBlockTime,
                                                      DifficultyAlgorithm algorithm) const;
    // The same for a block after the tip; takes the chain lock as writer.
    base::Result<uint32_t> CalcNextRequiredDifficulty(std::chrono::sys_seconds newBlockTime);
    base::Result<uint32_t> calcLegacyRequiredDifficulty(const blockNode* lastNode,
                                                        std::chrono::sys_seconds newBlockTime,
                                                        DifficultyAlgorithm algorithm) const;
    base::Result<uint32_t> calcDAARequiredDifficulty(const blockNode* lastNode,
                                                     std::chrono::sys_seconds newBlockTime) const;
    base::Result<uint32_t> calcAsertRequiredDifficulty(const blockNode* lastNode,
                                                       int32_t anchorHeight,
                                                       int64_t anchorParentTime,
                                                       uint32_t anchorBits,
                                                       std::chrono::sys_seconds newBlockTime) const;
    // The median by timestamp of node0, its parent and grandparent; ties favour the
    // parent.
    base::Result<const blockNode*> getSuitableBlock(const blockNode* node0) const;
    uint32_t findPrevTestNetDifficulty(const blockNode* startNode) const;

    // ---- Checkpoints and the currency test.

    const std::vector<chaincfg::Checkpoint>& Checkpoints() const { return checkpoints; }
    bool HasCheckpoints() const { return !checkpoints.empty(); }
    // The last checkpoint, or null.
    const chaincfg::Checkpoint* LatestCheckpoint() const;
    // False only for a checkpoint height with another hash.
    bool verifyCheckpoint(int32_t height, const chainhash::Hash& hash) const;
    // The node of the last checkpoint the main chain has passed, or null. The caller
    // holds the chain lock as writer.
    base::Result<blockNode*> findPreviousCheckpoint();
    // Whether a main-chain block would make a good checkpoint; takes the chain lock
    // as reader.
    base::Result<bool> IsCheckpointCandidate(const vornutil::Block& block);
    // Whether the chain has caught up with the network. The caller holds the chain lock.
    bool isCurrent() const;
    bool IsCurrent();

    // ---- Deployments and block versions. The caller holds the chain lock as
    // writer for the lower-case ones; the caches change as states are computed.

    thresholdResult deploymentState(const blockNode* prevNode, uint32_t deploymentID);
    base::Result<blockchain::ThresholdState> ThresholdState(uint32_t deploymentID);
    base::Result<bool> IsDeploymentActive(uint32_t deploymentID);
    base::Result<int32_t> calcNextBlockVersion(const blockNode* prevNode);
    base::Result<int32_t> CalcNextBlockVersion();
    base::Error initThresholdCaches();
    base::Error warnUnknownRuleActivations(const blockNode* node);
    base::Error warnUnknownVersions(const blockNode* node);

    // ---- The unspent-output cache and the stored chain state (utxocache.cpp,
    // chainstateio.cpp, chainstate.cpp, upgrade.cpp).

    // A clone of the output's cached or stored entry, or none; takes the chain lock
    // as reader.
    base::Result<UtxoEntryRef> FetchUtxoEntry(const wire::OutPoint& outpoint);
    // The cache's view of the transaction's inputs and outputs; takes the chain lock
    // as reader. What the cache lacks is read from the database without its mutex.
    base::Result<UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx);
    // FetchUtxoView in two steps: the reads of what the cache lacks, taking no lock
    // the caller could wait on for long, and later the view, which takes those reads
    // where no write of the stored set came between and reads the rest itself.
    UtxoReadsAhead ReadUtxosAhead(const vornutil::Tx& tx);
    // The unspent set's count of changes, which only grows; takes no lock.
    uint64_t UtxoSetChanges();
    base::Result<UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx, UtxoReadsAhead& ahead);
    // One view holding what FetchUtxoView gives for each of the transactions, all
    // read under one hold of the lock; failed[i] tells that transaction i's lookups
    // failed (its keys may be partly there).
    UtxoViewpoint FetchUtxoViewOfTxs(std::span<const vornutil::Tx* const> txs,
                                     std::vector<bool>& failed);
    uint64_t CachedStateSize();
    // Flushes the cache in that mode against the current snapshot; takes the chain
    // lock as writer.
    base::Error FlushCachedState(FlushMode mode);
    bool UtxoCacheFlushInProgress() const;
    // Main-chain blocks, read in a read-only transaction of their own; no chain lock.
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t blockHeight);
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(const chainhash::Hash& hash);
    // The block's spent outputs; takes the chain lock as reader.
    base::Result<std::vector<SpentTxOut>> FetchSpendJournal(const vornutil::Block& block);
    // Loads the chain state, or creates it in a database that holds none. Once, by New.
    base::Error initChainState(bool fastSync);
    base::Error createChainState();
    // Converts a version-1 unspent-output set.
    base::Error maybeUpgradeDbBuckets(const InterruptChan& interrupt);

    // ---- The engine: block processing (process.cpp, accept.cpp), orphans and
    // header import (orphans.cpp), queries (queries.cpp), the contextual and
    // connect-time checks (checks.cpp), connecting and reorganising (connect.cpp),
    // invalidate, reconsider, prune, roll back and re-index (invalidate.cpp).
    // Operations that deliver notifications take a notifyingOperation opened by
    // their exported caller.

    // ABLA state after each side-chain block computed so far; chain lock. A block's
    // state depends only on its ancestors, so an entry never goes stale.
    std::unordered_map<const blockNode*, ABLAState> sideChainABLA;

    // Hands a block to the chain: rejects known blocks, files orphans, checks,
    // stores and connects the rest, then accepts the orphans it unlocked. A
    // consensus failure is a RuleError; any other error is the database's or an
    // AssertError. Takes the process lock and the chain lock as writer.
    base::Result<ProcessBlockResult> ProcessBlock(std::shared_ptr<vornutil::Block> block,
                                                  BehaviorFlags flags);
    // Runs the scripts of a block ahead of its connection, so that the signature
    // cache already holds what connecting it verifies; the block follows a known
    // block or the last of `before` (blocks handed over for processing, oldest
    // first, connected or not). Spent outputs come from those blocks, the block
    // itself and the unspent set as it stands. Only the signature cache changes,
    // with nothing but signatures that verified, and any failure is dropped: the
    // connection checks everything again. A block that passes the checks needing
    // only itself is marked so, under the fork flags of its height, and its
    // processing then checks just its header again. Takes no chain lock, so it
    // overlaps the connection of the blocks before it. What it verifies is filed
    // through `into` when given, a view of the chain's own signature cache (one
    // that holds the block's entries until its connection, say).
    void CheckScriptsAhead(const vornutil::Block& block,
                           std::span<const std::shared_ptr<vornutil::Block>> before,
                           txscript::SigCache* into = nullptr);
    // Returns whether the block is now on the main chain.
    base::Result<bool> maybeAcceptBlock(notifyingOperation& op,
                                        const std::shared_ptr<vornutil::Block>& block,
                                        blockNode* parent, BehaviorFlags flags);
    base::Error processOrphans(notifyingOperation& op, const chainhash::Hash& hash,
                               BehaviorFlags flags);

    // The orphan pool. Changed only under the chain lock as writer, each change under
    // the orphan lock; the two queries take only the orphan lock.
    void addOrphanBlock(std::shared_ptr<vornutil::Block> block);
    void removeOrphanBlock(const orphanBlock& orphan);
    bool IsKnownOrphan(const chainhash::Hash& hash);
    // The last orphan reached by following parents from hash, or hash itself when it
    // is no orphan: the block to ask peers for the parent of.
    chainhash::Hash GetOrphanRoot(const chainhash::Hash& hash);
    // Makes the header the new tip without its block (fast sync). Memory changes
    // only after the database update that also writes the node's row.
    base::Error AddHeader(const wire::BlockHeader& header);

    // Queries. Unless noted they take no chain lock.
    base::Result<bool> HaveBlock(const chainhash::Hash& hash);
    base::Result<bool> blockExists(const chainhash::Hash& hash);
    base::Result<wire::BlockHeader> HeaderByHash(const chainhash::Hash& hash);
    base::Result<wire::BlockHeader> HeaderByHeight(int32_t height);
    bool MainChainHasBlock(const chainhash::Hash& hash);
    base::Result<int32_t> BlockHeightByHash(const chainhash::Hash& hash);
    base::Result<chainhash::Hash> BlockHashByHeight(int32_t height);
    base::Result<std::chrono::sys_seconds> MedianTimeByHash(const chainhash::Hash& hash);
    // Best-chain hashes of heights [start, end).
    base::Result<std::vector<chainhash::Hash>> HeightRange(int32_t startHeight, int32_t endHeight);
    base::Result<std::vector<chainhash::Hash>> HeightToHashRange(int32_t startHeight,
                                                                 const chainhash::Hash& endHash,
                                                                 int maxResults);
    base::Result<std::vector<chainhash::Hash>> IntervalBlockHashes(const chainhash::Hash& endHash,
                                                                   int interval);
    // The first best-chain node to send and how many; the caller holds the chain lock.
    std::pair<blockNode*, uint32_t> locateInventory(const blockchain::BlockLocator& locator,
                                                    const chainhash::Hash& hashStop,
                                                    uint32_t maxEntries, bool headersOnly);
    std::vector<chainhash::Hash> locateBlocks(const blockchain::BlockLocator& locator,
                                              const chainhash::Hash& hashStop, uint32_t maxHashes);
    std::vector<wire::BlockHeader> locateHeaders(const blockchain::BlockLocator& locator,
                                                 const chainhash::Hash& hashStop,
                                                 uint32_t maxHeaders);
    // The chain lock as reader for these four.
    std::vector<chainhash::Hash> LocateBlocks(const blockchain::BlockLocator& locator,
                                              const chainhash::Hash& hashStop, uint32_t maxHashes);
    std::vector<wire::BlockHeader> LocateHeaders(const blockchain::BlockLocator& locator,
                                                 const chainhash::Hash& hashStop);
    blockchain::BlockLocator BlockLocatorFromHash(const chainhash::Hash& hash);
    base::Result<blockchain::BlockLocator> LatestBlockLocator();
    // The relative lock of tx in the block after node; the caller holds the chain
    // lock, as writer for a block (mempool false). CalcSequenceLock takes it, for a
    // block after the tip: as reader for the pool's case.
    base::Result<SequenceLock> calcSequenceLock(blockNode* node, const vornutil::Tx& tx,
                                                const UtxoViewpoint& view, bool mempool);
    base::Result<SequenceLock> CalcSequenceLock(const vornutil::Tx& tx, const UtxoViewpoint& view,
                                                bool mempool);

    // Contextual and connect-time checks; the caller of the lower-case ones holds the
    // chain lock as writer.
    base::Error checkBlockHeaderContext(const wire::BlockHeader& header, blockNode* prevNode,
                                        BehaviorFlags flags);
    base::Error CheckBlockHeaderContext(const wire::BlockHeader& header);
    base::Error checkBlockContext(const vornutil::Block& block, blockNode* prevNode,
                                  BehaviorFlags flags);
    // The block-size limit after the tip; takes the chain lock as reader.
    uint64_t MaxBlockSize(bool uahfActive, bool ablaActive);
    // The adaptive block-size state after node: the chain's own for the tip, the
    // stored row for another main-chain block, else stepped from the fork over the
    // stored side-chain blocks.
    base::Result<ABLAState> ablaStateAfter(const blockNode* node);
    // The state after a block of size bytes on parent, from the state after parent.
    // The step starts at the parent's height: the starting state carries the fork
    // height whatever the tip, the stored rows their own, and both must step alike.
    ABLAState nextABLAStateOn(ABLAState state, const blockNode& parent, uint64_t size) const {
        state.blockHeight = static_cast<uint64_t>(parent.height);
        return state.nextABLAState(ablaConfig, size);
    }
    // checkConnectBlock's checks after BIP30's.
    base::Error checkConnectBlockAfterBIP30(blockNode* node, const vornutil::Block& block,
                                            UtxoViewpoint& view, std::vector<SpentTxOut>* stxos,
                                            const ABLAState* parentABLA,
                                            std::chrono::sys_seconds medianTimePast);
    // Checks the block against a view whose state is its parent's, filling the view
    // (and stxos when given). parentABLA, when given, is the ABLA state after the
    // parent, as a reorganisation's trial run tracks it.
    base::Error checkConnectBlock(blockNode* node, const vornutil::Block& block,
                                  UtxoViewpoint& view, std::vector<SpentTxOut>* stxos,
                                  const ABLAState* parentABLA = nullptr);
    base::Error CheckConnectBlockTemplate(const vornutil::Block& block);

    // Connecting, disconnecting and reorganising; the caller holds the chain lock
    // through op.
    base::Result<bool> connectBestChain(notifyingOperation& op, blockNode* node,
                                        const std::shared_ptr<vornutil::Block>& block,
                                        BehaviorFlags flags);
    // With viewKept false the view is not read again: its records move into the
    // cache and it is left empty.
    base::Error connectBlock(notifyingOperation& op, blockNode* node,
                             const std::shared_ptr<vornutil::Block>& block, UtxoViewpoint& view,
                             const std::vector<SpentTxOut>& stxos, bool viewKept = true);
    base::Error disconnectBlock(notifyingOperation& op, blockNode* node,
                                const std::shared_ptr<vornutil::Block>& block, UtxoViewpoint& view);
    // {nodes to detach, tip first; nodes to attach, lowest first}.
    std::pair<std::vector<blockNode*>, std::vector<blockNode*>> getReorganizeNodes(blockNode* node);
    base::Error reorganizeChain(notifyingOperation& op, const std::vector<blockNode*>& detach,
                                const std::vector<blockNode*>& attach);
    // Deletes block files and undo entries below the prune depth, inside dbTx.
    base::Error prune(database::Tx& dbTx);
    void flushIndexOrWarn();

    // Operator requests and start-up work.
    base::Error InvalidateBlock(const chainhash::Hash& hash);
    base::Error invalidateBlock(notifyingOperation& op, const chainhash::Hash& hash);
    base::Error ReconsiderBlock(const chainhash::Hash& hash);
    base::Error reconsiderBlock(notifyingOperation& op, const chainhash::Hash& hash);
    base::Error Prune();
    // The outputs the blocks above height touched, as they were at that height;
    // changes nothing.
    base::Result<UtxoViewpoint> RollbackUtxoSet(int32_t height);
    base::Error ReIndexChainState();
    // Downloads the checkpoint's unspent-output snapshot (through the SOCKS5 proxy
    // at proxy, "" for none), loads it into the cache, proves it by its multiset
    // hash and records it as the set after the checkpoint's block, then closes
    // fastSyncDone. A failed or rejected load leaves the stored set empty and the
    // channel open. Every failure is logged.
    base::Error fastSyncUtxoSet(const chaincfg::Checkpoint& checkpoint, const std::string& proxy);
};

// Checks the configuration and builds the chain record as construction does before
// it reads the database: checkpoints by height, retarget values, the adaptive
// block-size limit's configuration and starting state, an empty block index and
// best chain. Fails with an AssertError naming the first problem.
base::Result<std::shared_ptr<BlockChain>> newBlockChain(const Config& config);

// Builds the node's one chain: checks the configuration, loads or creates the chain
// state, brings the stored unspent set to the tip, upgrades stored data, settles
// pruning and fast sync (writing the decision back into config.FastSync), brings
// the indexes up and runs the start-up prune or re-index asked for. The chain is
// then ready for ProcessBlock and the queries.
base::Result<std::shared_ptr<BlockChain>> New(Config& config);

// The locks of an operation that delivers notifications: the process lock for its
// whole run, then the chain lock as writer. Two such operations therefore run one
// after the other, and a delivery never waits for a lock another deliverer holds,
// while readers may still take the chain lock during the callbacks.
class notifyingOperation {
  public:
    explicit notifyingOperation(BlockChain& chain);
    notifyingOperation(const notifyingOperation&) = delete;
    notifyingOperation& operator=(const notifyingOperation&) = delete;

    // Releases the chain lock, runs the callbacks with one notification under the
    // notification lock, and takes the chain lock as writer again. The notification
    // lock is never taken while the chain lock is held.
    void deliver(NotificationType type, std::shared_ptr<vornutil::Block> block);

  private:
    BlockChain& chain_;
    std::unique_lock<std::mutex> process_;
    std::unique_lock<std::shared_mutex> chainLock_;
};

// Watched version bits: a bit counts when it is set and the version this node would
// have computed for the parent lacks it.
class bitConditionChecker final : public thresholdConditionChecker {
  public:
    bitConditionChecker(uint32_t bit, BlockChain& chain) : bit_(bit), chain_(chain) {}
    uint64_t BeginTime() const override { return 0; }
    base::Result<bool> Condition(const blockNode* node) const override;
    uint64_t EndTime() const override { return UINT64_MAX; }
    uint32_t MinerConfirmationWindow() const override;
    uint32_t RuleChangeActivationThreshold() const override;

  private:
    uint32_t bit_;
    BlockChain& chain_;
};

// A deployment of the network's parameters.
class deploymentChecker final : public thresholdConditionChecker {
  public:
    deploymentChecker(const chaincfg::ConsensusDeployment& deployment, BlockChain& chain)
        : deployment_(deployment), chain_(chain) {}
    uint64_t BeginTime() const override { return deployment_.StartTime; }
    base::Result<bool> Condition(const blockNode* node) const override;
    uint64_t EndTime() const override { return deployment_.ExpireTime; }
    uint32_t MinerConfirmationWindow() const override;
    uint32_t RuleChangeActivationThreshold() const override;

  private:
    const chaincfg::ConsensusDeployment& deployment_;
    BlockChain& chain_;
};

// True when any output's locking script is of no standard form.
bool isNonstandardTransaction(const vornutil::Tx& tx);

// The hash of a text form, or none when it does not decode.
std::optional<chainhash::Hash> newHashFromStr(std::string_view hexStr);

}  // namespace blockchain
