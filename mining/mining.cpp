/*
 * Assembles a candidate next block on the chain tip, and refreshes the time or extra nonce of an
 * existing one in place. Building goes in stages over shared local state: filter the source's
 * descriptors, load the outputs they spend into one view, run scripts ahead on the worker pool,
 * then pop a heap one transaction at a time. Each accepted transaction updates that view and
 * releases the children waiting on it, so a child never enters before its parents. Fees are known
 * only after the selection, so the coinbase value, the merkle root and the chain's final check
 * come last, in that order.
 */
#include "mining/mining.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iomanip>
#include <numeric>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/workerpool.h"
#include "blockchain/difficulty.h"
#include "blockchain/merkle.h"
#include "blockchain/scriptval.h"
#include "blockchain/validate.h"
#include "chaincfg/params.h"
#include "mining/log.h"
#include "txscript/opcode.h"
#include "txscript/scriptbuilder.h"
#include "txscript/scriptflags.h"
#include "txscript/standard.h"
#include "wire/common.h"

namespace mining {

namespace {

// One candidate transaction of a template.
struct txPrioItem {
    std::shared_ptr<vornutil::Tx> tx;
    int64_t fee = 0;
    double priority = 0;
    int64_t feePerKB = 0;
    uint32_t size = 0;  // serialized
    // Pool parents not yet in the block.
    std::unordered_set<chainhash::Hash, chainhash::Hasher> dependsOn;
    // For a transaction spending only outputs of the chain: the entries its scripts
    // were run against ahead of the selection, and their result.
    std::vector<blockchain::UtxoEntryRef> checkedAgainst;
    // Empty for an item that waits on pool parents: its scripts run during the selection, once the
    // parents' outputs are in the view.
    std::optional<base::Result<uint32_t>> scriptResult;
};

// Whether the block's view still holds, for every input, the very entry the scripts
// ran against: entries are shared between views and their amount, script, tokens
// and height never change, so the result stands.
bool checkedAgainstSame(const txPrioItem& item, const blockchain::UtxoViewpoint& blockUtxos) {
    const auto& ins = item.tx->MsgTx()->TxIn;
    // An item that was not checked ahead has no result and leaves here, so the caller runs its
    // scripts itself.
    if (!item.scriptResult || item.checkedAgainst.size() != ins.size()) return false;
    for (size_t i = 0; i < ins.size(); ++i) {
        if (blockUtxos.LookupEntry(ins[i].PreviousOutPoint) != item.checkedAgainst[i]) return false;
    }
    return true;
}

class txPriorityQueue;
// Whether item i is taken out before item j.
using txPriorityQueueLessFunc = bool (*)(const txPriorityQueue&, size_t, size_t);

// A binary heap whose top is the item the ordering puts before all others.
class txPriorityQueue {
  public:
    txPriorityQueue(size_t reserve, txPriorityQueueLessFunc lessFunc) : lessFunc_(lessFunc) {
        items.reserve(reserve);
    }
    size_t Len() const { return items.size(); }
    bool Less(size_t i, size_t j) const { return lessFunc_(*this, i, j); }
    void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
    // The heap holds plain pointers; the items belong to the caller and must outlive it.
    void Push(txPrioItem* item) {
        items.push_back(item);
        up(items.size() - 1);
    }
    // Needs a non-empty heap. The last item takes the top's place and sinks to its position, which
    // keeps the array free of gaps.
    txPrioItem* Pop() {
        txPrioItem* top = items.front();
        Swap(0, items.size() - 1);
        items.pop_back();
        if (!items.empty()) down(0);
        return top;
    }
    // Changing the ordering invalidates the heap, so it is rebuilt from the last parent back to
    // the root. With 5 items, i runs 1, 0; the leaves 2 to 4 need no step of their own.
    void SetLessFunc(txPriorityQueueLessFunc lessFunc) {
        lessFunc_ = lessFunc;
        for (size_t i = items.size() / 2; i-- > 0;) down(i);
    }

    std::vector<txPrioItem*> items;

  private:
    void up(size_t i) {
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            // Equal items do not swap, since both orderings are strict; the climb ends at the
            // first parent that is not beaten.
            if (!Less(i, parent)) break;
            Swap(i, parent);
            i = parent;
        }
    }
    void down(size_t i) {
        for (;;) {
            // Children of i sit at 2i + 1 and 2i + 2, so item 1 has 3 and 4. The right child is
            // compared with the better of i and the left one, because the best of the three must
            // move up for the heap to hold.
            size_t best = i, l = 2 * i + 1, r = l + 1;
            if (l < items.size() && Less(l, best)) best = l;
            if (r < items.size() && Less(r, best)) best = r;
            if (best == i) return;
            Swap(i, best);
            i = best;
        }
    }

    txPriorityQueueLessFunc lessFunc_;
};

// Highest priority first; the fee rate decides only between equal priorities.
bool txPQByPriority(const txPriorityQueue& pq, size_t i, size_t j) {
    const txPrioItem& a = *pq.items[i];
    const txPrioItem& b = *pq.items[j];
    if (a.priority == b.priority) return a.feePerKB > b.feePerKB;
    return a.priority > b.priority;
}

// Highest fee rate first; priority decides only between equal rates.
bool txPQByFee(const txPriorityQueue& pq, size_t i, size_t j) {
    const txPrioItem& a = *pq.items[i];
    const txPrioItem& b = *pq.items[j];
    if (a.feePerKB == b.feePerKB) return a.priority > b.priority;
    return a.feePerKB > b.feePerKB;
}

txPriorityQueue newTxPriorityQueue(size_t reserve, bool sortByFee) {
    return txPriorityQueue(reserve, sortByFee ? txPQByFee : txPQByPriority);
}

using itemsByHash = std::unordered_map<chainhash::Hash, txPrioItem*, chainhash::Hasher>;

// Only logs, and only the direct children. They need no removal: their dependsOn keeps this
// transaction's hash, so they are never pushed onto the heap.
void logSkippedDeps(const vornutil::Tx& tx, const itemsByHash* deps) {
    if (!deps) return;
    for (const auto& [hash, item] : *deps) {
        log().Tracef("Skipping tx {} since it depends on {}\n", hash, tx.Hash());
    }
}

// Only a candidate that spends tx's outputs looks them up, and each such candidate
// waits on tx in its dependers, so without dependers they need not be added.
void spendTransaction(blockchain::UtxoViewpoint& view, const vornutil::Tx& tx, int32_t height,
                      bool hasDependers) {
    for (const auto& in : tx.MsgTx()->TxIn) {
        auto entry = view.LookupEntry(in.PreviousOutPoint);
        if (entry && !entry->IsSpent()) entry->Spend();
    }
    // The outputs are added at the height of the block being built, as a child spends them within
    // that same block.
    if (hasDependers) view.AddTxOuts(tx, height);
}

// Pays the bare subsidy; the caller adds the fees to output 0 after the selection. Without an
// address the output is OP_TRUE, which anyone can spend.
base::Result<std::shared_ptr<vornutil::Tx>> createCoinbaseTx(const chaincfg::Params& params,
                                                             base::Bytes coinbaseScript,
                                                             int32_t nextBlockHeight,
                                                             const vornutil::AddressPtr& addr) {
    base::Bytes pkScript;
    if (addr) {
        auto s = txscript::PayToAddrScript(addr);
        if (!s) return base::Fail(s.error());
        pkScript = std::move(*s);
    } else {
        pkScript = {txscript::OP_TRUE};
    }
    auto tx = std::make_shared<wire::MsgTx>(1);
    // The zero hash with the highest index is the null outpoint that marks a coinbase input.
    tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, coinbaseScript));
    tx->AddTxOut(wire::NewTxOut(blockchain::CalcBlockSubsidy(nextBlockHeight, params), pkScript));
    // Padding depends on the full serialized size, so it follows the output, and it precedes the
    // wrapping, so that the id covers the final bytes.
    padCoinbaseScript(*tx, minCoinbaseSize(params, nextBlockHeight));
    return vornutil::NewTx(std::move(tx));
}

chainhash::Hash merkleRoot(const std::vector<std::shared_ptr<vornutil::Tx>>& txs) {
    return blockchain::MerkleRootOnWorkers(txs);
}

// Pads on the left to the 64 digits of a 256-bit number: 0x1d becomes 62 zeros followed by 1d.
std::string hex64(const blockchain::cpp_int& n) {
    std::ostringstream s;
    s << std::hex << std::setw(64) << std::setfill('0') << n;
    return s.str();
}

}  // namespace

base::Result<base::Bytes> standardCoinbaseScript(int32_t nextBlockHeight, uint64_t extraNonce) {
    base::Bytes flags(CoinbaseFlags.begin(), CoinbaseFlags.end());
    // The height goes first, where the block rules look for it in a coinbase script. The cast to
    // signed makes extra nonces from 2^63 up encode as negative numbers.
    auto [script, err] = txscript::NewScriptBuilder()
                             .AddInt64(nextBlockHeight)
                             .AddInt64(static_cast<int64_t>(extraNonce))
                             .AddData(flags)
                             .Script();
    if (err) return base::Fail(err);
    return script;
}

int minCoinbaseSize(const chaincfg::Params& params, int32_t height) {
    // Each fork height is the last block under the old rules. With forks at 100 and 200, blocks
    // 101 to 200 take the larger minimum, and 201 returns to the smaller one.
    if (height > params.MagneticAnonomalyForkHeight && height <= params.Upgrade9ForkHeight) {
        return blockchain::MagneticAnomalyMinTransactionSize;
    }
    return blockchain::MinTransactionSize;
}

void padCoinbaseScript(wire::MsgTx& coinbase, int minSize) {
    int size = coinbase.SerializeSize();
    // A transaction already large enough stays as it is, and one without inputs has no script to
    // extend.
    if (size >= minSize || coinbase.TxIn.empty()) return;
    auto& script = coinbase.TxIn[0].SignatureScript;
    // Each zero adds one serialized byte: 60 bytes with a minimum of 65 gives five zeros. Should
    // the script's length prefix widen as well, the result only ends up above the minimum.
    script.resize(script.size() + size_t(minSize - size), 0);
}

// The policy and the chain parameters are kept as references, so both must outlive the generator;
// the other collaborators are shared.
BlkTmplGenerator::BlkTmplGenerator(const Policy& policy, const chaincfg::Params& params,
                                   std::shared_ptr<mining::TxSource> txSource,
                                   std::shared_ptr<blockchain::BlockChain> chain,
                                   std::shared_ptr<blockchain::MedianTimeSource> timeSource,
                                   std::shared_ptr<txscript::SigCache> sigCache,
                                   std::shared_ptr<txscript::HashCache> hashCache)
    : policy_(policy),
      chainParams_(params),
      txSource_(std::move(txSource)),
      chain_(std::move(chain)),
      timeSource_(std::move(timeSource)),
      sigCache_(std::move(sigCache)),
      hashCache_(std::move(hashCache)) {}

std::shared_ptr<BlkTmplGenerator> NewBlkTmplGenerator(
    const Policy& policy, const chaincfg::Params& params,
    std::shared_ptr<mining::TxSource> txSource, std::shared_ptr<blockchain::BlockChain> chain,
    std::shared_ptr<blockchain::MedianTimeSource> timeSource,
    std::shared_ptr<txscript::SigCache> sigCache, std::shared_ptr<txscript::HashCache> hashCache) {
    return std::make_shared<BlkTmplGenerator>(policy, params, std::move(txSource), std::move(chain),
                                              std::move(timeSource), std::move(sigCache),
                                              std::move(hashCache));
}

std::shared_ptr<const blockchain::BestState> BlkTmplGenerator::BestSnapshot() {
    return chain_->BestSnapshot();
}

std::chrono::sys_seconds BlkTmplGenerator::medianAdjustedTime(
    const blockchain::BestState& best) const {
    // A clock at or behind the tip's median time gives way to the median plus one second: median
    // 1000 and clock 990 yield 1001, while clock 1500 yields 1500.
    return std::max(timeSource_->AdjustedTime(), MinimumMedianTime(best));
}

base::Result<BlockTemplate> BlkTmplGenerator::NewBlockTemplate(const vornutil::AddressPtr& payTo) {
    // Height, previous hash and times all derive from this one snapshot, so they agree with each
    // other even if the tip moves during the build.
    auto best = chain_->BestSnapshot();
    const int32_t nextBlockHeight = best->Height + 1;
    const std::chrono::sys_seconds ts = medianAdjustedTime(*best);

    // Finality as the chain's block check judges it: against the tip's median time
    // once relative lock times are active, else against the block's own time.
    auto csvActive = chain_->IsDeploymentActive(chaincfg::DeploymentCSV);
    if (!csvActive) return base::Fail(csvActive.error());
    const std::chrono::sys_seconds finalityTime = *csvActive ? best->MedianTime : ts;

    const auto maxBlockSize = static_cast<uint32_t>(chain_->MaxBlockSize(true, false));
    // The limit follows the chain's maximum block size, not the policy's smaller or larger
    // BlockMaxSize.
    const uint32_t maxSigChecks =
        maxBlockSize / static_cast<uint32_t>(blockchain::BlockMaxBytesMaxSigChecksRatio);

    // Built before the selection because its size counts towards the block from the start. The
    // extra nonce starts at 0 and UpdateExtraNonce replaces it later.
    auto script = standardCoinbaseScript(nextBlockHeight, 0);
    if (!script) return base::Fail(script.error());
    auto coinbase = createCoinbaseTx(chainParams_, std::move(*script), nextBlockHeight, payTo);
    if (!coinbase) return base::Fail(coinbase.error());

    // The checks ahead and those in the selection must use these same flags, otherwise a result
    // taken from the former would not stand in the latter.
    txscript::ScriptFlags flags = txscript::StandardVerifyFlags;
    if (nextBlockHeight > chainParams_.Upgrade9ForkHeight) flags |= txscript::ScriptAllowCashTokens;

    auto descs = txSource_->MiningDescs();
    // With no high-priority area the heap sorts by fee from the start; otherwise it starts by
    // priority and switches once, in the selection loop.
    bool sortedByFee = policy_.BlockPrioritySize == 0;
    txPriorityQueue pq = newTxPriorityQueue(descs.size(), sortedByFee);
    // A deque, because the heap, dependers and prechecks keep pointers to its items: appending to
    // a deque does not move the existing ones, as a growing vector would.
    std::deque<txPrioItem> items;
    std::vector<std::shared_ptr<vornutil::Tx>> blockTxns;
    blockchain::UtxoViewpoint blockUtxos;
    // Parent hash to the candidates that wait on it, each keyed by its own hash. If B spends an
    // output of pool transaction A, dependers[A][B] points to B's item.
    std::unordered_map<chainhash::Hash, itemsByHash, chainhash::Hasher> dependers;
    // Entry 0 belongs to the coinbase, here and in txSigChecks, so blockTxns[i] matches entry i +
    // 1. The -1 is a placeholder until the total fees are known.
    std::vector<int64_t> txFees{-1};
    std::vector<int64_t> txSigChecks{0};
    log().Debugf("Considering {} transactions for inclusion to new block", descs.size());

    // Every candidate's outputs are read in one go, under one hold of the chain's
    // lock, into the block's view.
    std::vector<const mining::TxDesc*> candidates;
    std::vector<const vornutil::Tx*> candidateTxs;
    candidates.reserve(descs.size());
    candidateTxs.reserve(descs.size());
    for (const auto& desc : descs) {
        const auto& tx = desc->Tx;
        // The block gets its own coinbase, and it can hold only one.
        if (blockchain::IsCoinBase(*tx)) {
            log().Tracef("Skipping coinbase tx {}", tx->Hash());
            continue;
        }
        if (!blockchain::IsFinalizedTransaction(*tx, nextBlockHeight, finalityTime)) {
            log().Tracef("Skipping non-finalized tx {}", tx->Hash());
            continue;
        }
        candidates.push_back(desc.get());
        candidateTxs.push_back(tx.get());
    }
    // Runs parallel to candidates: a set flag at index c drops only that candidate.
    std::vector<bool> fetchFailed;
    blockUtxos = chain_->FetchUtxoViewOfTxs(candidateTxs, fetchFailed);
    std::vector<txPrioItem*> prechecks;

    for (size_t c = 0; c < candidates.size(); ++c) {
        const mining::TxDesc* desc = candidates[c];
        const auto& tx = desc->Tx;
        if (fetchFailed[c]) {
            log().Warnf("Unable to fetch utxo view for tx {}", tx->Hash());
            continue;
        }

        txPrioItem& item = items.emplace_back();
        item.tx = tx;
        bool available = true;
        for (const auto& in : tx->MsgTx()->TxIn) {
            const wire::OutPoint& op = in.PreviousOutPoint;
            auto entry = blockUtxos.LookupEntry(op);
            // An unspent output in the view needs no parent. Otherwise the source must know the
            // creating transaction, or the candidate is dropped.
            if (entry && !entry->IsSpent()) continue;
            if (!txSource_->HaveTransaction(op.Hash)) {
                log().Tracef(
                    "Skipping tx {} because it references unspent output {} which is not "
                    "available",
                    tx->Hash(), op.String());
                available = false;
                break;
            }
            // Both containers are keyed by hash, so two inputs from one parent count as one
            // dependency, and a single erase releases the child.
            dependers[op.Hash][tx->Hash()] = &item;
            item.dependsOn.insert(op.Hash);
        }
        if (!available) continue;

        // Taken once and not renewed when parents enter the block. Outputs of pool parents that
        // the view does not hold yet add nothing to it.
        item.priority = CalcPriority(*tx->MsgTx(), blockUtxos, nextBlockHeight);
        item.feePerKB = desc->FeePerKB;
        item.fee = desc->Fee;
        // Only items free of pool parents start in the heap; the rest join when their last parent
        // is accepted.
        if (item.dependsOn.empty()) {
            pq.Push(&item);
            for (const auto& in : tx->MsgTx()->TxIn)
                item.checkedAgainst.push_back(blockUtxos.LookupEntry(in.PreviousOutPoint));
            prechecks.push_back(&item);
        }
    }

    // The scripts are the dearest check and depend only on the transaction, the flags
    // and the outputs spent: run them on every worker at once for the transactions
    // that spend only the chain's outputs, and let the selection below take their
    // result while it finds those same outputs.
    {
        base::Batch batch;
        // At least one, since both chunk sizes divide by it.
        const size_t workers = std::max<size_t>(1, base::WorkerPool::Shared().Size());
        // Sizes are cheap to compute, so a job takes at least 256 items. With 8 workers, 10,000
        // items make 8 jobs of 1,250, and 1,000 items make 4 jobs.
        const size_t sizeChunk = std::max<size_t>(256, items.size() / workers);
        for (size_t from = 0; from < items.size(); from += sizeChunk) {
            // The loop counter is captured by value, because it moves on while the job waits to
            // run.
            batch.Submit([&, from] {
                for (size_t i = from; i < std::min(items.size(), from + sizeChunk); ++i)
                    items[i].size = uint32_t(items[i].tx->MsgTx()->SerializeSize());
            });
        }
        // Script costs vary widely, so the work is cut about four times finer than the worker
        // count to keep them evenly busy: 1,000 items on 8 workers go in steps of 31, giving 33
        // jobs.
        const size_t chunk = std::max<size_t>(1, prechecks.size() / (4 * workers));
        for (size_t from = 0; from < prechecks.size(); from += chunk) {
            const size_t to = std::min(prechecks.size(), from + chunk);
            batch.Submit([&, from, to] {
                for (size_t i = from; i < to; ++i) {
                    // Each job writes only to its own items, and the view is not changed here
                    // until all jobs are done, so the jobs need no lock between them.
                    txPrioItem* item = prechecks[i];
                    item->scriptResult = blockchain::ValidateTransactionScripts(
                        *item->tx, blockUtxos, flags, sigCache_.get(), hashCache_.get(),
                        chainParams_.Upgrade9ForkHeight);
                }
            });
        }
        // Must finish before the selection: the jobs refer to locals of this function, and the
        // loop below reads sizes and results and spends entries of the view.
        batch.Wait();
        prechecks.clear();
    }

    log().Tracef("Priority queue len {}, dependers len {}", pq.Len(), dependers.size());

    // Starts with the widest transaction count, so the running size never falls short however many
    // transactions enter.
    uint32_t blockSize = blockHeaderOverhead + uint32_t((*coinbase)->MsgTx()->SerializeSize());
    int64_t blockSigChecks = 0;
    int64_t totalFees = 0;
    while (pq.Len() > 0) {
        txPrioItem* item = pq.Pop();
        const vornutil::Tx& tx = *item->tx;
        auto depsIt = dependers.find(tx.Hash());
        const itemsByHash* deps = depsIt == dependers.end() ? nullptr : &depsIt->second;

        const uint32_t txSize = item->size;
        uint32_t blockPlusTxSize;
        // A sum that wraps around 32 bits counts as too large. The loop goes on after a skip,
        // because a smaller transaction further down may still fit.
        if (__builtin_add_overflow(blockSize, txSize, &blockPlusTxSize) ||
            blockPlusTxSize >= policy_.BlockMaxSize) {
            log().Tracef("Skipping tx {} because it would exceed the max block size", tx.Hash());
            logSkippedDeps(tx, deps);
            continue;
        }
        // Low-fee transactions may only fill the block up to its minimum size. With BlockMinSize
        // 50,000 and 49,000 used, one of 500 bytes may enter, while one of 1,000 reaches the limit
        // and is skipped.
        if (sortedByFee && item->feePerKB < int64_t(policy_.TxMinFreeFee) &&
            blockPlusTxSize >= policy_.BlockMinSize) {
            log().Tracef(
                "Skipping tx {} with feePerKB {} < TxMinFreeFee {} and block size {} >= "
                "minBlockSize {}",
                tx.Hash(), item->feePerKB, int64_t(policy_.TxMinFreeFee), blockPlusTxSize,
                policy_.BlockMinSize);
            logSkippedDeps(tx, deps);
            continue;
        }
        // The high-priority area ends at the first item that would fill it or whose priority is
        // not above the threshold. The flag is set here for good, so this branch runs at most once
        // per template.
        if (!sortedByFee &&
            (blockPlusTxSize >= policy_.BlockPrioritySize || item->priority <= MinHighPriority)) {
            log().Tracef(
                "Switching to sort by fees per kilobyte blockSize {} >= BlockPrioritySize {} || "
                "priority {:.2f} <= minHighPriority {:.2f}",
                blockPlusTxSize, policy_.BlockPrioritySize, item->priority, MinHighPriority);
            sortedByFee = true;
            pq.SetLessFunc(txPQByFee);
            // An item beyond either limit goes back to compete by fee. One exactly on a limit, and
            // not beyond the other, is still taken now: with an area of 50,000 a running size of
            // 50,000 passes and 50,001 returns to the heap.
            if (blockPlusTxSize > policy_.BlockPrioritySize || item->priority < MinHighPriority) {
                pq.Push(item);
                continue;
            }
        }

        // Runs against the block's view as it stands after the transactions accepted so far. The
        // result serves only as pass or fail; the totals use the fee from the descriptor.
        auto fee =
            blockchain::CheckTransactionInputs(tx, nextBlockHeight, blockUtxos, chainParams_);
        if (!fee) {
            log().Tracef("Skipping tx {} due to error in CheckTransactionInputs: {}", tx.Hash(),
                         fee.error());
            logSkippedDeps(tx, deps);
            continue;
        }
        // A result from the checks ahead is moved out, which is fine as an item gets this far only
        // once. Children of transactions in this block have none and run their scripts here.
        auto sigChecks = checkedAgainstSame(*item, blockUtxos)
                             ? std::move(*item->scriptResult)
                             : blockchain::ValidateTransactionScripts(
                                   tx, blockUtxos, flags, sigCache_.get(), hashCache_.get(),
                                   chainParams_.Upgrade9ForkHeight);
        if (!sigChecks) {
            log().Tracef("Skipping tx {} due to error in ValidateTransactionScripts: {}", tx.Hash(),
                         sigChecks.error());
            logSkippedDeps(tx, deps);
            continue;
        }
        int64_t newSigChecks;
        // Reaching the limit exactly is allowed here, unlike the block size, which must stay below
        // its own.
        if (__builtin_add_overflow(blockSigChecks, int64_t(*sigChecks), &newSigChecks) ||
            newSigChecks > int64_t(maxSigChecks)) {
            log().Tracef("Skipping tx {} because it would exceed the maximum sigchecks per block",
                         tx.Hash());
            logSkippedDeps(tx, deps);
            continue;
        }

        // All checks have passed. Nothing in the view or the totals changes before this point, so
        // a skipped transaction leaves no trace there. The outputs must be in the view before the
        // children are released below.
        spendTransaction(blockUtxos, tx, nextBlockHeight, deps != nullptr);
        blockTxns.push_back(item->tx);
        txFees.push_back(item->fee);
        txSigChecks.push_back(int64_t(*sigChecks));
        log().Tracef("Adding tx {} (priority {:.2f}, feePerKB {:.2f})", tx.Hash(), item->priority,
                     double(item->feePerKB));

        if (deps) {
            for (const auto& [childHash, child] : *deps) {
                child->dependsOn.erase(tx.Hash());
                // A child of A and B stays out when A enters and is pushed when B does. Parents
                // therefore always precede children in blockTxns.
                if (child->dependsOn.empty()) pq.Push(child);
            }
        }
        blockSize = blockPlusTxSize;
        totalFees += item->fee;
        blockSigChecks = newSigChecks;
    }

    auto& coinbaseMsg = *(*coinbase)->MsgTx();
    // The value has a fixed width, so the coinbase size counted at the start still holds.
    coinbaseMsg.TxOut[0].Value += totalFees;
    // Makes the entries sum to zero: fees of 500 and 300 give -800 here.
    txFees[0] = -totalFees;
    // The output value changed: wrap again so the id is computed afresh.
    auto coinbaseTx = vornutil::NewTx((*coinbase)->MsgTx());

    // Uses the very time written into the header below, since the required difficulty can depend
    // on it.
    auto bits = chain_->CalcNextRequiredDifficulty(ts);
    if (!bits) return base::Fail(bits.error());
    auto version = chain_->CalcNextBlockVersion();
    if (!version) return base::Fail(version.error());

    // Above this height a block lists its transactions by id instead of parents first. The
    // coinbase is not in blockTxns and keeps its place at the front.
    if (nextBlockHeight > chainParams_.MagneticAnonomalyForkHeight) {
        // Each id is read once: the comparisons then touch one array only.
        std::vector<std::pair<chainhash::Hash, size_t>> keyed;
        keyed.reserve(blockTxns.size());
        for (size_t i = 0; i < blockTxns.size(); ++i) keyed.emplace_back(blockTxns[i]->Hash(), i);
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first.Compare(b.first) < 0; });
        std::vector<size_t> order;
        order.reserve(keyed.size());
        for (const auto& k : keyed) order.push_back(k.second);
        std::vector<std::shared_ptr<vornutil::Tx>> sortedTxns;
        std::vector<int64_t> sortedFees{txFees[0]};
        std::vector<int64_t> sortedSigChecks{txSigChecks[0]};
        sortedTxns.reserve(order.size());
        for (size_t i : order) {
            sortedTxns.push_back(blockTxns[i]);
            // The shift by one skips the coinbase entry: order {1, 0} turns fees {-800, 500, 300}
            // into {-800, 300, 500}.
            sortedFees.push_back(txFees[i + 1]);
            sortedSigChecks.push_back(txSigChecks[i + 1]);
        }
        blockTxns = std::move(sortedTxns);
        txFees = std::move(sortedFees);
        txSigChecks = std::move(sortedSigChecks);
    }

    std::vector<std::shared_ptr<vornutil::Tx>> allTxns;
    allTxns.reserve(blockTxns.size() + 1);
    allTxns.push_back(coinbaseTx);
    allTxns.insert(allTxns.end(), blockTxns.begin(), blockTxns.end());

    auto msgBlock = std::make_shared<wire::MsgBlock>();
    msgBlock->Header.Version = *version;
    msgBlock->Header.PrevBlock = best->Hash;
    // Needs the final order and the coinbase with its fees; a later change to either makes this
    // root stale.
    msgBlock->Header.MerkleRoot = merkleRoot(allTxns);
    msgBlock->Header.Timestamp = ts;
    msgBlock->Header.Bits = *bits;
    msgBlock->Header.Nonce = 0;
    for (const auto& tx : allTxns) msgBlock->AddTransaction(tx->MsgTx());

    // The check below takes every id from the wrappers: wrappers of their own (the
    // block numbers them) that keep the ids the pool's wrappers hold already.
    std::vector<std::shared_ptr<vornutil::Tx>> blockWrappers;
    blockWrappers.reserve(allTxns.size());
    blockWrappers.push_back(std::move(coinbaseTx));
    for (size_t i = 1; i < allTxns.size(); ++i) {
        blockWrappers.push_back(
            std::make_shared<vornutil::Tx>(allTxns[i]->MsgTx(), allTxns[i]->Hash()));
    }
    auto block = vornutil::NewBlockFromTxs(msgBlock, std::move(blockWrappers));
    block->SetHeight(nextBlockHeight);
    // The assembled block is handed out only if the chain accepts it; on failure the whole
    // template is dropped.
    if (auto err = chain_->CheckConnectBlockTemplate(*block)) return base::Fail(err);

    // Replaces the 9 bytes reserved for the count by its real width, for the log line alone: 300
    // transactions take 3 bytes, so the size drops by 6.
    const uint32_t finalSize =
        blockSize - 9 + uint32_t(wire::VarIntSerializeSize(uint64_t(allTxns.size())));
    log().Debugf(
        "Created new block template ({} transactions, {} in fees, {} signature checks, {} size, "
        "target difficulty {})",
        allTxns.size(), totalFees, blockSigChecks, finalSize,
        hex64(blockchain::CompactToBig(*bits)));

    BlockTemplate t;
    t.Block = std::move(msgBlock);
    t.Fees = std::move(txFees);
    t.SigChecks = std::move(txSigChecks);
    t.Height = nextBlockHeight;
    t.ValidPayAddress = payTo != nullptr;
    t.MaxBlockSize = maxBlockSize;
    t.MaxSigChecks = maxSigChecks;
    return t;
}

base::Error BlkTmplGenerator::UpdateBlockTime(wire::MsgBlock& block) {
    // Reads the current tip, not the block's own parent. The timestamp is set first because the
    // bits are computed from it; if that fails, the new timestamp stays with the old bits.
    block.Header.Timestamp = medianAdjustedTime(*chain_->BestSnapshot());
    if (chainParams_.ReduceMinDifficulty) {
        auto bits = chain_->CalcNextRequiredDifficulty(block.Header.Timestamp);
        if (!bits) return bits.error();
        block.Header.Bits = *bits;
    }
    return {};
}

base::Error BlkTmplGenerator::UpdateExtraNonce(wire::MsgBlock& block, int32_t blockHeight,
                                               uint64_t extraNonce) {
    auto script = standardCoinbaseScript(blockHeight, extraNonce);
    if (!script) return script.error();
    // Checked before anything is written, so a script that is too long leaves the block as it was.
    if (script->size() > size_t(blockchain::MaxCoinbaseScriptLen)) {
        return base::Errorf(
            "coinbase transaction script length of {} is out of range (min: {}, max: {})",
            script->size(), blockchain::MinCoinbaseScriptLen, blockchain::MaxCoinbaseScriptLen);
    }
    // A block without transactions, or a coinbase without inputs, makes at() throw instead of
    // returning an error.
    auto& coinbase = *block.Transactions.at(0);
    // Assigning the script drops any earlier padding too, so the padding is worked out again from
    // the new size.
    coinbase.TxIn.at(0).SignatureScript = *script;
    padCoinbaseScript(coinbase, minCoinbaseSize(chainParams_, blockHeight));

    std::vector<std::shared_ptr<vornutil::Tx>> txs;
    txs.reserve(block.Transactions.size());
    // Fresh wrappers compute their ids anew, which the coinbase needs after its script has
    // changed.
    for (const auto& tx : block.Transactions) txs.push_back(vornutil::NewTx(tx));
    block.Header.MerkleRoot = merkleRoot(txs);
    return {};
}

}  // namespace mining
