/*
 * Validates a configuration and turns it into a chain record held in memory, then offers small
 * locked accessors on that record. newBlockChain runs its checks before it constructs anything, so
 * a refused configuration leaves no partial chain behind. The best-state snapshot and the callback
 * list each have their own lock, while the warning flags share the chain lock.
 */
#include "blockchain/chain.h"

namespace blockchain {

// Does no checking, which is left to newBlockChain. The database and chain parameters stay
// borrowed pointers, so both must outlive the chain.
BlockChain::BlockChain(const Config& config)
    : checkpoints(config.Checkpoints),
      db(config.DB),
      chainParams(config.ChainParams),
      timeSource(config.TimeSource),
      sigCache(config.SigCache),
      indexManager(config.IndexManager),
      hashCache(config.HashCache),
      excessiveBlockSize(config.ExcessiveBlockSize),
      index(config.DB, config.ChainParams),
      bestChain(nullptr),
      pruneMode(config.Prune),
      pruneDepth(config.PruneDepth),
      fastSyncDataDir(config.FastSyncDataDir),
      fastSyncDone(base::MakeChan<std::monostate>(0)) {}

std::shared_ptr<const BestState> newBestState(const blockNode& node, uint64_t blockSize,
                                              uint64_t numTxns, uint64_t totalTxns,
                                              std::chrono::sys_seconds medianTime) {
    return std::make_shared<const BestState>(
        BestState{node.hash, node.height, node.bits, blockSize, numTxns, totalTxns, medianTime});
}

base::Result<std::shared_ptr<BlockChain>> newBlockChain(const Config& config) {
    if (!config.DB) return base::Fail(assertError("blockchain.New database is nil"));
    if (!config.ChainParams) return base::Fail(assertError("blockchain.New chain parameters nil"));
    if (!config.TimeSource) return base::Fail(assertError("blockchain.New timesource is nil"));
    if (config.ExcessiveBlockSize < LegacyMaxBlockSize) {
        return base::Fail(
            assertError("blockchain.New excessive block size set lower than LegacyBlockSize"));
    }

    // Strictly ascending from above 0, so a checkpoint at height 0 is refused too.
    int32_t prevHeight = 0;
    for (const auto& cp : config.Checkpoints) {
        // Equal heights fail as well, so each checkpoint gets its own key in the height map built
        // below.
        if (cp.Height <= prevHeight) {
            return base::Fail(assertError("blockchain.New checkpoints are not sorted by height"));
        }
        prevHeight = cp.Height;
    }

    const chaincfg::Params& params = *config.ChainParams;
    const chaincfg::ABLAConstants& consts = params.ABLAConfig;
    ABLAConfig abla{consts.Epsilon0,
                    consts.Beta0,
                    consts.N0,
                    consts.GammaReciprocal,
                    consts.ZetaXB7,
                    consts.ThetaReciprocal,
                    consts.Delta,
                    0,
                    0,
                    consts.FixedSize};
    // The initial limit follows the configured size.
    if (abla.beta0 != 0 && abla.beta0 < config.ExcessiveBlockSize) {
        abla.epsilon0 = config.ExcessiveBlockSize - abla.beta0;
    }
    abla.SetMax();
    if (auto text = abla.IsValid()) return base::Fail(assertError(*text));
    ABLAState state{static_cast<uint64_t>(static_cast<int64_t>(params.ABLAForkHeight)),
                    abla.epsilon0, abla.beta0};
    if (auto text = state.IsValid(abla)) return base::Fail(assertError(*text));

    auto chain = std::make_shared<BlockChain>(config);
    if (!chain->checkpoints.empty()) {
        auto& byHeight = chain->checkpointsByHeight.emplace();
        // The pointers must refer to the chain's own copy, since config may be gone later;
        // changing that vector would leave them dangling.
        for (const auto& cp : chain->checkpoints) byHeight[cp.Height] = &cp;
    }

    int64_t targetTimespan = params.TargetTimespan.count();
    int64_t targetTimePerBlock = params.TargetTimePerBlock.count();
    int64_t adjustmentFactor = params.RetargetAdjustmentFactor;
    // For example, a timespan of 1209600, 600 per block and a factor of 4 give limits of 302400
    // and 4838400, and 2016 blocks per retarget.
    chain->minRetargetTimespan = targetTimespan / adjustmentFactor;
    chain->maxRetargetTimespan = targetTimespan * adjustmentFactor;
    chain->blocksPerRetarget = static_cast<int32_t>(targetTimespan / targetTimePerBlock);

    chain->ablaConfig = abla;
    chain->ablaState = state;
    return chain;
}

void BlockChain::Subscribe(NotificationCallback callback) {
    std::unique_lock lk(notificationsLock);
    notifications.push_back(std::move(callback));
}

// Null until the first setBestSnapshot. The returned pointer keeps its snapshot alive after a
// newer one replaces it.
std::shared_ptr<const BestState> BlockChain::BestSnapshot() {
    std::shared_lock lk(snapshotLock);
    return stateSnapshot;
}

void BlockChain::setBestSnapshot(std::shared_ptr<const BestState> state) {
    std::unique_lock lk(snapshotLock);
    stateSnapshot = std::move(state);
}

std::pair<bool, bool> BlockChain::GetWarnings() {
    // The lock is exclusive and not recursive, so a caller already holding the chain lock would
    // deadlock here.
    std::unique_lock lk(chainLock);
    return {unknownRulesWarned, unknownVersionsWarned};
}

}  // namespace blockchain
