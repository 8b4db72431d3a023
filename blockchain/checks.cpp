// The checks that judge a header or block by its place in the chain, and the
// connect-time checks against the outputs it spends.
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/workerpool.h"
#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/dberrors.h"
#include "blockchain/merkle.h"
#include "blockchain/scriptval.h"
#include "blockchain/validate.h"

namespace blockchain {

namespace {

uint64_t blockSizeOf(const vornutil::Block& block) {
    auto bytes = block.Bytes();
    return bytes ? bytes->size() : static_cast<uint64_t>(block.MsgBlock()->SerializeSize());
}

// Runs ok(i) for i in [from, n) on the workers and the caller; false when any is
// false.
template <class Ok>
bool allOnWorkers(size_t from, size_t n, const Ok& ok) {
    std::atomic<bool> failed{false};
    base::WorkerPool& pool = base::WorkerPool::Shared();
    // About two chunks per worker, so that a block of a thousand spreads too.
    const size_t chunk = std::clamp<size_t>((n - from) / (2 * pool.Size()), 64, 512);
    const size_t chunks = (n - from + chunk - 1) / chunk;
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            const size_t lo = from + c * chunk;
            for (size_t i = lo; i < std::min(n, lo + chunk); ++i) {
                if (failed.load(std::memory_order_relaxed)) return;
                if (!ok(i)) failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    base::Batch batch(pool);
    // Handed off, so that this thread starts on the chunks at once.
    const size_t helpers = std::min(chunks, pool.Size());
    if (helpers > 1) batch.HandOffCopies(helpers - 1, run);
    run();
    batch.Wait();
    return !failed.load();
}

}  // namespace

base::Error checkTemplateSanity(const vornutil::Block& block, const cpp_int& powLimit,
                                const MedianTimeSource& timeSource, BehaviorFlags flags) {
    auto serial = [&] { return checkBlockSanityInOrder(block, powLimit, timeSource, flags); };
    const wire::MsgBlock& msgBlock = *block.MsgBlock();
    if (checkBlockHeaderSanity(msgBlock.Header, powLimit, timeSource, flags) ||
        msgBlock.Transactions.empty()) {
        return serial();
    }
    const auto& txs = block.Transactions();
    const bool magneticAnomaly = HasFlag(flags, BFMagneticAnomaly);
    const bool upgrade9 = HasFlag(flags, BFUpgrade9);
    // The tree is hashed beside the transactions' checks rather than after them:
    // either failing falls back to the checks in order, which name the first error.
    base::WorkerPool& pool = base::WorkerPool::Shared();
    const size_t leaves = std::bit_ceil(std::clamp<size_t>(txs.size() / pool.Size(), 64, 1024));
    chainhash::Hash root;
    base::Batch tree(pool);
    tree.Submit([&] { root = MerkleRootOnWorkers(txs, pool, leaves); });
    const bool sane = allOnWorkers(0, txs.size(), [&](size_t i) {
        const vornutil::Tx& tx = *txs[i];
        if (IsCoinBase(tx) != (i == 0)) return false;
        if (magneticAnomaly && i >= 2 && txs[i - 1]->Hash().Compare(tx.Hash()) >= 0) return false;
        return !CheckTransactionSanity(tx, magneticAnomaly, upgrade9);
    });
    tree.Wait();
    if (!sane || root != msgBlock.Header.MerkleRoot) return serial();

    bool duplicate = false;
    if (magneticAnomaly) {
        // Strictly ascending after the coinbase: only the coinbase can repeat an id.
        const chainhash::Hash& cb = txs[0]->Hash();
        auto it = std::lower_bound(
            txs.begin() + 1, txs.end(), cb,
            [](const auto& tx, const chainhash::Hash& h) { return tx->Hash().Compare(h) < 0; });
        duplicate = it != txs.end() && (*it)->Hash() == cb;
    } else {
        std::unordered_set<chainhash::Hash, chainhash::Hasher> seen;
        seen.reserve(txs.size());
        for (const auto& tx : txs) duplicate = duplicate || !seen.insert(tx->Hash()).second;
    }
    return duplicate ? serial() : base::Error{};
}

base::Error BlockChain::checkBlockHeaderContext(const wire::BlockHeader& header,
                                                blockNode* prevNode, BehaviorFlags flags) {
    int32_t blockHeight = prevNode ? prevNode->height + 1 : 0;
    if (!HasFlag(flags, BFFastAdd)) {
        auto bits = calcNextRequiredDifficulty(prevNode, header.Timestamp,
                                               SelectDifficultyAdjustmentAlgorithm(prevNode));
        if (!bits) return bits.error();
        if (header.Bits != *bits) {
            return ruleErrorf(ErrUnexpectedDifficulty,
                              "block difficulty of {} is not the expected value of {}", header.Bits,
                              *bits);
        }
        if (prevNode) {
            auto medianTime = prevNode->CalcPastMedianTime();
            if (header.Timestamp <= medianTime) {
                return ruleErrorf(ErrTimeTooOld, "block timestamp of {} is not after expected {}",
                                  formatTime(header.Timestamp), formatTime(medianTime));
            }
        }
    }

    if (!verifyCheckpoint(blockHeight, header.BlockHash())) {
        return ruleErrorf(ErrBadCheckpoint, "block at height {} does not match checkpoint hash",
                          blockHeight);
    }
    auto checkpointNode = findPreviousCheckpoint();
    if (!checkpointNode) return checkpointNode.error();
    if (*checkpointNode && blockHeight < (*checkpointNode)->height) {
        return ruleErrorf(ErrForkTooOld,
                          "block at height {} forks the main chain before the previous "
                          "checkpoint at height {}",
                          blockHeight, (*checkpointNode)->height);
    }

    const chaincfg::Params& p = *chainParams;
    if ((header.Version < 2 && blockHeight >= p.BIP0034Height) ||
        (header.Version < 3 && blockHeight >= p.BIP0066Height) ||
        (header.Version < 4 && blockHeight >= p.BIP0065Height)) {
        return ruleErrorf(ErrBlockVersionTooOld, "new blocks with version {} are no longer valid",
                          header.Version);
    }
    return {};
}

base::Error BlockChain::CheckBlockHeaderContext(const wire::BlockHeader& header) {
    std::unique_lock lk(chainLock);
    if (auto err = checkBlockHeaderSanity(header, chainParams->PowLimit, *timeSource, BFNone)) {
        return err;
    }
    return checkBlockHeaderContext(header, bestChain.Tip(), BFNone);
}

base::Result<ABLAState> BlockChain::ablaStateAfter(const blockNode* node) {
    if (node == bestChain.tip()) return ablaState;
    const ABLAState initial{
        static_cast<uint64_t>(static_cast<int64_t>(chainParams->ABLAForkHeight)),
        ablaConfig.epsilon0, ablaConfig.beta0};

    auto mainChainState = [&](const blockNode* n) -> base::Result<ABLAState> {
        if (n == bestChain.tip()) return ablaState;
        std::optional<ABLAState> row;
        auto err = db->View([&](database::Tx& dbTx) -> base::Error {
            auto state = dbFetchAblaStateByHeight(dbTx, n->height);
            if (state) {
                row = *state;
                return {};
            }
            return isNotInMainChainErr(state.error()) ? base::Error() : state.error();
        });
        if (err) return base::Fail(err);
        if (row) return *row;
        // Blocks up to the fork height may lack a row (the genesis block, imported
        // headers); the limit does not read the state there.
        if (n->height <= chainParams->ABLAForkHeight) return initial;
        return base::Fail(
            assertErrorf("cannot find ABLA state index for block at height: {}", n->height));
    };
    if (bestChain.contains(node)) return mainChainState(node);

    // Down to the fork, or to a side-chain block whose state is known.
    std::vector<const blockNode*> path;
    const blockNode* n = node;
    std::optional<ABLAState> state;
    while (n && !bestChain.contains(n)) {
        if (auto it = sideChainABLA.find(n); it != sideChainABLA.end()) {
            state = it->second;
            break;
        }
        path.push_back(n);
        n = n->parent;
    }
    if (!state) {
        if (!n)
            return base::Fail(
                assertError("ablaStateAfter: block shares no block with the main chain"));
        auto forkState = mainChainState(n);
        if (!forkState) return forkState;
        state = *forkState;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const blockNode* step = *it;
        uint64_t size = 0;
        auto err = db->View([&](database::Tx& dbTx) -> base::Error {
            auto bytes = dbTx.FetchBlock(step->hash);
            if (!bytes) return bytes.error();
            size = bytes->size();
            return {};
        });
        if (err) return base::Fail(err);
        state = nextABLAStateOn(*state, *step->parent, size);
        sideChainABLA[step] = *state;
    }
    return *state;
}

base::Error BlockChain::checkBlockContext(const vornutil::Block& block, blockNode* prevNode,
                                          BehaviorFlags flags) {
    const wire::MsgBlock& msgBlock = *block.MsgBlock();
    const wire::BlockHeader& header = msgBlock.Header;
    if (auto err = checkBlockHeaderContext(header, prevNode, flags)) return err;

    const chaincfg::Params& p = *chainParams;
    int32_t height = block.Height();
    uint64_t limit;
    if (height <= p.UahfForkHeight) {
        limit = LegacyMaxBlockSize;
    } else if (height <= p.ABLAForkHeight) {
        limit = excessiveBlockSize;
    } else {
        // The state after the block's own parent, which for a side-chain block or a
        // reorganisation is not the tip's.
        auto state = ablaStateAfter(prevNode);
        if (!state) return state.error();
        limit = std::min(state->getBlockSizeLimit(), TEMP_32_BIT_MAX_SAFE_BLOCKSIZE_LIMIT);
    }

    uint64_t numTx = msgBlock.Transactions.size();
    if (numTx > limit) {
        return ruleErrorf(ErrBlockTooBig, "block contains too many transactions - got {}, max {}",
                          numTx, limit);
    }
    uint64_t size = blockSizeOf(block);
    if ((chainParams == &chaincfg::MainNetParams() || chainParams == &chaincfg::TestNet3Params()) &&
        height == p.UahfForkHeight + 1 && size <= LegacyMaxBlockSize) {
        return ruleError(ErrBlockTooSmall,
                         "the first block after uahf fork block is not greater than 1MB");
    }
    if (size > limit) {
        return ruleErrorf(ErrBlockTooBig, "serialized block is too big - got {}, max {}", size,
                          limit);
    }
    if (HasFlag(flags, BFFastAdd)) return {};

    auto [csvState, err] = deploymentState(prevNode, chaincfg::DeploymentCSV);
    if (err) return err;
    std::chrono::sys_seconds blockTime = header.Timestamp;
    if (csvState == ThresholdActive) blockTime = prevNode->CalcPastMedianTime();

    int32_t blockHeight = prevNode->height + 1;
    for (const auto& tx : block.Transactions()) {
        if (!IsFinalizedTransaction(*tx, blockHeight, blockTime)) {
            return ruleErrorf(ErrUnfinalizedTx, "block contains unfinalized transaction {}",
                              tx->Hash());
        }
    }

    if (header.Version >= serializedHeightVersion && blockHeight >= p.BIP0034Height) {
        if (auto err = checkSerializedHeight(*block.Transactions()[0], blockHeight)) return err;
    }
    return {};
}

uint64_t BlockChain::MaxBlockSize(bool uahfActive, bool ablaActive) {
    if (!uahfActive) return LegacyMaxBlockSize;
    if (!ablaActive) return excessiveBlockSize;
    std::shared_lock lk(chainLock);
    return std::min(ablaState.getBlockSizeLimit(), TEMP_32_BIT_MAX_SAFE_BLOCKSIZE_LIMIT);
}

namespace {

// Below this many spent outputs to look up, reading them ahead costs more than it
// gains.
constexpr size_t readAheadFrom = 64;

base::Error overwriteError(const wire::OutPoint& op, const UtxoEntry& entry) {
    return ruleErrorf(ErrOverwriteTx,
                      "tried to overwrite transaction {} at block height {} that is not fully "
                      "spent",
                      op.Hash, entry.BlockHeight());
}

// Most of a block's outputs are in no store, and the stored set's answers are most of
// the rule's cost: they are read on a worker while the caller goes on with the block's
// other in-order work. The view and the cache are asked at once, where the rule stands
// in the block's order of checks, and Finish gives the error the rule gave there.
class bip30Check {
  public:
    bip30Check(utxoCache& cache, const vornutil::Block& block, const UtxoViewpoint& view)
        : cache(cache) {
        std::vector<wire::OutPoint> outpoints;
        for (const auto& tx : block.Transactions()) {
            const auto& outs = tx->MsgTx()->TxOut;
            for (uint32_t i = 0; i < outs.size() && knownAt == npos; i++) {
                wire::OutPoint op{tx->Hash(), i};
                auto it = view.Entries().find(op);
                if (it == view.Entries().end()) {
                    outpoints.push_back(op);
                } else if (it->second && !it->second->IsSpent()) {
                    // Before the outpoint at knownAt.
                    knownAt = outpoints.size();
                    known = overwriteError(op, *it->second);
                }
            }
        }
        std::vector<size_t> misses;
        writes = cache.VisitCached(
            outpoints,
            [&](size_t i, const UtxoEntry* entry) {
                if (!entry || entry->IsSpent()) return false;
                knownAt = std::min(knownAt, i);
                known = overwriteError(outpoints[i], *entry);
                return true;
            },
            misses);
        // Only the outputs before the first known failure can change the outcome.
        for (size_t i : misses) {
            if (i >= knownAt) break;
            stored.push_back(outpoints[i]);
        }
        if (!stored.empty()) batch.Submit([this] { reads = this->cache.ReadStored(stored); });
    }

    // Waits for the reads; a failed read ends the rule where it failed.
    base::Error Finish() {
        batch.Wait();
        if (!stored.empty() && cache.StoredSetWrittenSince(writes))
            reads = cache.ReadStored(stored);
        for (size_t k = 0; k < reads.size(); k++) {
            if (k == stored.size()) return known ? known : reads[k].error();
            if (!reads[k]) return reads[k].error();
            const UtxoEntry* entry = reads[k]->get();
            if (entry && !entry->IsSpent()) return overwriteError(stored[k], *entry);
        }
        return known;
    }

  private:
    static constexpr size_t npos = SIZE_MAX;
    utxoCache& cache;
    // The rule's error for the first output in order that the view or the cache holds
    // unspent, at knownAt among the outputs the view lacks.
    size_t knownAt = npos;
    base::Error known;
    // The outpoints before it that neither holds, and what the stored set has.
    std::vector<wire::OutPoint> stored;
    uint64_t writes = 0;
    std::vector<base::Result<UtxoEntryRef>> reads;
    base::Batch batch;
};

}  // namespace

txscript::ScriptFlags blockScriptFlags(const chaincfg::Params& p, int32_t height, int32_t version,
                                       int64_t timestamp, std::chrono::sys_seconds medianTimePast) {
    txscript::ScriptFlags flags = 0;
    if (timestamp >= txscript::Bip16Activation) flags |= txscript::ScriptBip16;
    if (version >= 3 && height >= p.BIP0066Height) {
        flags |= txscript::ScriptVerifyDERSignatures;
    }
    if (version >= 4 && height >= p.BIP0065Height) {
        flags |= txscript::ScriptVerifyCheckLockTimeVerify;
    }
    if (height > p.UahfForkHeight) {
        flags |= txscript::ScriptVerifyStrictEncoding | txscript::ScriptVerifyBip143SigHash;
    }
    if (height > p.DaaForkHeight) {
        flags |= txscript::ScriptVerifyLowS | txscript::ScriptVerifyNullFail;
    }
    if (height > p.MagneticAnonomalyForkHeight) {
        flags |= txscript::ScriptVerifyCleanStack | txscript::ScriptVerifySigPushOnly |
                 txscript::ScriptVerifyCheckDataSig;
    }
    if (height > p.GreatWallForkHeight) {
        flags |= txscript::ScriptVerifySchnorr | txscript::ScriptVerifyAllowSegwitRecovery;
    }
    if (height > p.GravitonForkHeight) {
        flags |= txscript::ScriptVerifyMinimalData | txscript::ScriptVerifySchnorrMultisig;
    }
    if (height > p.PhononForkHeight) {
        flags |= txscript::ScriptReportSigChecks | txscript::ScriptVerifyReverseBytes;
    }
    if (static_cast<uint64_t>(medianTimePast.time_since_epoch().count()) >=
        p.CosmicInflationActivationTime) {
        flags |= txscript::ScriptVerify64BitIntegers | txscript::ScriptVerifyNativeIntrospection;
    }
    if (height > p.Upgrade9ForkHeight) flags |= txscript::ScriptAllowCashTokens;
    return flags;
}

base::Error BlockChain::checkConnectBlock(blockNode* node, const vornutil::Block& block,
                                          UtxoViewpoint& view, std::vector<SpentTxOut>* stxos,
                                          const ABLAState* parentABLA) {
    const chaincfg::Params& p = *chainParams;
    if (node->hash == p.GenesisHash) {
        return ruleError(ErrMissingTxOut, "the coinbase for the genesis block is not spendable");
    }
    std::chrono::sys_seconds medianTimePast = node->parent->CalcPastMedianTime();

    // BIP30's error comes before any the rest finds.
    std::optional<bip30Check> bip30;
    if (!isBIP0030Node(*node) && node->height < p.BIP0034Height) {
        bip30.emplace(*utxoCache, block, view);
    }
    base::Error err =
        checkConnectBlockAfterBIP30(node, block, view, stxos, parentABLA, medianTimePast);
    if (bip30) {
        if (auto bip30Err = bip30->Finish()) return bip30Err;
    }
    return err;
}

base::Error BlockChain::checkConnectBlockAfterBIP30(blockNode* node, const vornutil::Block& block,
                                                    UtxoViewpoint& view,
                                                    std::vector<SpentTxOut>* stxos,
                                                    const ABLAState* parentABLA,
                                                    std::chrono::sys_seconds medianTimePast) {
    const chaincfg::Params& p = *chainParams;
    bool magneticAnomaly = node->height > p.MagneticAnonomalyForkHeight;
    // What the cache lacks of the spent outputs is read on the workers, and each
    // transaction's scripts start once its own are read, not once all are. The
    // reads outlive the scripts, which may wait on them.
    const std::vector<wire::OutPoint> fromSource =
        view.addBlockSpentOutputs(block, magneticAnomaly);
    auto intoView = [&view](const wire::OutPoint& op, const UtxoEntry* entry) {
        view.addSourceEntry(op, entry);
    };
    std::optional<utxoCache::ReadsAhead> ahead;
    if (fromSource.size() >= readAheadFrom) {
        ahead.emplace(*utxoCache, fromSource, intoView);
    } else if (auto err = utxoCache->visitEntries(
                   fromSource, [&](size_t i, const UtxoEntry* entry) -> base::Error {
                       intoView(fromSource[i], entry);
                       return {};
                   })) {
        return err;
    }

    txscript::ScriptFlags flags =
        blockScriptFlags(p, node->height, node->version, node->timestamp, medianTimePast);

    const chaincfg::Checkpoint* checkpoint = LatestCheckpoint();
    bool runScripts = !(checkpoint && node->height <= checkpoint->Height);

    // Worked out ahead so that the scripts can start now; each error is returned
    // where it was found before, after the checks that come first.
    auto [csvState, csvErr] = deploymentState(node->parent, chaincfg::DeploymentCSV);
    if (!csvErr && csvState == ThresholdActive) flags |= txscript::ScriptVerifyCheckSequenceVerify;
    uint32_t maxSigChecks = 0;
    base::Error ablaErr;
    if (runScripts) {
        ABLAState state;
        if (parentABLA) {
            state = *parentABLA;
        } else if (auto s = ablaStateAfter(node->parent)) {
            // The state after the block's own parent, not necessarily the tip's.
            state = *s;
        } else {
            ablaErr = s.error();
        }
        uint64_t limit = std::min(state.getBlockSizeLimit(), TEMP_32_BIT_MAX_SAFE_BLOCKSIZE_LIMIT);
        maxSigChecks = static_cast<uint32_t>(limit / BlockMaxBytesMaxSigChecksRatio);
    }

    // The view's entries for the block's inputs are final now (those still being
    // read ahead are the reads'), wherever the checks below pass: the scripts run on
    // the workers while this thread checks amounts, spends and sequence locks, and a
    // failure of those still comes first. (Before canonical order an input may name
    // an output of a later transaction of the block; it is missing here, and its
    // spend fails below before that one is added.)
    std::optional<blockScriptCheck> scripts;
    auto startScripts = [&](bool awaitReads) {
        scripts.emplace(block, flags, sigCache.get(), hashCache.get(), maxSigChecks,
                        p.Upgrade9ForkHeight);
        if (awaitReads) {
            scripts->AwaitEntries([&ahead](const wire::OutPoint& op, UtxoEntryRef& entry) {
                return ahead->Await(op, entry);
            });
        }
        scripts->Start(view);
    };
    if (runScripts && !csvErr && !ablaErr) startScripts(ahead.has_value());
    if (ahead) {
        bool reread = false;
        if (auto err = ahead->Take(intoView, reread)) return err;
        // Scripts begun on reads the stored set no longer holds begin again.
        if (reread && scripts) startScripts(false);
    }

    const auto& txs = block.Transactions();
    int64_t totalFees = 0;
    for (const auto& tx : txs) {
        auto fee = CheckTransactionInputs(*tx, node->height, view, p);
        if (!fee) return fee.error();
        if (__builtin_add_overflow(totalFees, *fee, &totalFees)) {
            return ruleError(ErrBadFees, "total fees for block overflows accumulator");
        }
        if (!magneticAnomaly) {
            if (auto err = connectTransaction(view, *tx, node->height, stxos, false)) return err;
        }
    }
    if (magneticAnomaly) {
        if (auto err = connectTransactions(view, block, stxos, false)) return err;
    }

    uint64_t paid = 0;
    for (const auto& out : txs[0]->MsgTx()->TxOut) paid += static_cast<uint64_t>(out.Value);
    __int128 expected = __int128(CalcBlockSubsidy(node->height, p)) + totalFees;
    if (__int128(static_cast<int64_t>(paid)) > expected) {
        return ruleErrorf(ErrBadCoinbaseValue,
                          "coinbase transaction for block pays {} which is more than expected "
                          "value of {}",
                          static_cast<int64_t>(paid), static_cast<int64_t>(expected));
    }

    if (csvErr) return csvErr;
    if (csvState == ThresholdActive) {
        for (const auto& tx : txs) {
            auto lock = calcSequenceLock(node, *tx, view, false);
            if (!lock) return lock.error();
            if (!SequenceLockActive(*lock, node->height, medianTimePast)) {
                return ruleError(ErrUnfinalizedTx,
                                 "block contains transaction whose input sequence locks are not "
                                 "met");
            }
        }
    }

    if (runScripts) {
        if (ablaErr) return ablaErr;
        if (!scripts) startScripts(false);
        // A view whose spends are kept is committed once the scripts pass: the
        // cache makes room for the block's outputs while they run.
        if (stxos) {
            size_t outputs = 0;
            for (const auto& tx : txs) outputs += tx->MsgTx()->TxOut.size();
            utxoCache->reserveForCommit(outputs);
        }
        if (auto err = scripts->Finish()) return err;
    }
    return {};
}

base::Error BlockChain::CheckConnectBlockTemplate(const vornutil::Block& block) {
    std::unique_lock lk(chainLock);
    blockNode* tip = bestChain.Tip();
    const wire::BlockHeader& header = block.MsgBlock()->Header;
    if (header.PrevBlock != tip->hash) {
        return ruleErrorf(ErrPrevBlockNotBest,
                          "previous block must be the current chain tip {}, instead got {}",
                          tip->hash, header.PrevBlock);
    }
    BehaviorFlags flags = BFNoPoWCheck;
    if (block.Height() > chainParams->MagneticAnonomalyForkHeight) flags |= BFMagneticAnomaly;
    if (block.Height() > chainParams->Upgrade9ForkHeight) flags |= BFUpgrade9;
    if (auto err = checkTemplateSanity(block, chainParams->PowLimit, *timeSource, flags))
        return err;
    if (auto err = checkBlockContext(block, tip, flags)) return err;

    blockNode newNode;
    initBlockNode(newNode, header, tip);
    // Connect holds every input and output of the block at once: sized up front, the
    // view never rehashes as it fills.
    UtxoViewpoint view;
    size_t keys = 0;
    for (const auto& tx : block.MsgBlock()->Transactions)
        keys += tx->TxIn.size() + tx->TxOut.size();
    view.Entries().reserve(keys);
    return checkConnectBlock(&newNode, block, view, nullptr);
}

}  // namespace blockchain
