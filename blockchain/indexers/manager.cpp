/*
 * Keeps the enabled indexes in step with the block chain, each with a stored tip (hash and height)
 * naming the last block it has indexed. At start-up, initWith finishes interrupted drops, creates
 * missing indexes, rewinds those whose tip has left the main chain and catches up to the best
 * block. From then on the chain passes blocks to ConnectBlock and DisconnectBlock inside its own
 * database transactions. An index's rows and its tip go into the same transaction, and the tip
 * checks refuse a block that does not fit. Catch-up works in batches, with a reader task ahead of
 * the indexing and, where possible, a storing task behind it.
 */
#include "blockchain/indexers/manager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "blockchain/indexers/blocklogger.h"
#include "blockchain/indexers/log.h"
#include "blockchain/indexers/txindex.h"
#include "blockchain/utxoviewpoint.h"
#include "database/error.h"

namespace indexers {

namespace {

// Takes the place of the spent outputs for blocks that were read without them. It has to outlive a
// batch, because staged blocks keep a pointer to it.
const std::vector<blockchain::SpentTxOut> noSpentOutputs;

base::Result<IndexTip> fetchTip(database::DB& db, std::string_view key) {
    IndexTip tip;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto t = dbFetchIndexerTip(dbTx, key);
        if (!t) return t.error();
        tip = *t;
        return {};
    });
    if (err) return base::Fail(err);
    return tip;
}

// An index that names no start block starts at genesis, whatever height it gives.
StartBlockInfo startOf(const Indexer& index) {
    auto start = index.StartBlock();
    // Height -1 lets ConnectBlock's start check pass for block 0 and up, and gives a new index a
    // first tip just below genesis.
    if (!start.Hash) return {std::nullopt, -1};
    return start;
}

}  // namespace

// The order of the list matters: indexes are created, initialised and connected from first to
// last, and rewound from last to first. The database is held by plain pointer and must outlive the
// manager's use of it.
std::shared_ptr<Manager> NewManager(database::DB* db,
                                    std::vector<std::shared_ptr<Indexer>> enabledIndexes) {
    return std::make_shared<Manager>(db, std::move(enabledIndexes));
}

// ---- Tip checks.

base::Error dbIndexConnectBlock(database::Tx& dbTx, Indexer& indexer, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) {
    auto tip = dbFetchIndexerTip(dbTx, indexer.Key());
    if (!tip) return tip.error();
    const auto& prev = block.MsgBlock()->Header.PrevBlock;
    // Blocks must arrive without gaps: with the tip at block 99, only a block whose previous hash
    // is that of block 99 is taken. A sibling or a skipped block is an error before the index has
    // written a row.
    if (tip->Hash != prev) {
        return assertErrorf(
            "dbIndexConnectBlock must be called with a block that extends the current index tip "
            "({}, tip {}, block {})",
            indexer.Name(), tip->Hash, block.Hash());
    }
    if (auto err = indexer.ConnectBlock(dbTx, block, stxos)) return err;
    // The tip moves in the transaction that holds the rows, so both are committed or both are
    // dropped.
    return dbPutIndexerTip(dbTx, indexer.Key(), block.Hash(), block.Height());
}

// The reverse of dbIndexConnectBlock. Only the block at the tip can be undone, so a run of blocks
// has to be disconnected from the highest down. The spent outputs must be those of this very
// block.
base::Error dbIndexDisconnectBlock(database::Tx& dbTx, Indexer& indexer,
                                   const vornutil::Block& block,
                                   const std::vector<blockchain::SpentTxOut>& stxos) {
    auto tip = dbFetchIndexerTip(dbTx, indexer.Key());
    if (!tip) return tip.error();
    if (tip->Hash != block.Hash()) {
        return assertErrorf(
            "dbIndexDisconnectBlock must be called with the block at the current index tip "
            "({}, tip {}, block {})",
            indexer.Name(), tip->Hash, block.Hash());
    }
    if (auto err = indexer.DisconnectBlock(dbTx, block, stxos)) return err;
    // Undoing block 100 leaves the tip at its parent, height 99; undoing block 0 leaves height -1,
    // the state of an index that has indexed nothing.
    return dbPutIndexerTip(dbTx, indexer.Key(), block.MsgBlock()->Header.PrevBlock,
                           block.Height() - 1);
}

// ---- Block by block, inside the chain's updates.

base::Error Manager::ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                  const std::vector<blockchain::SpentTxOut>& stxos) {
    // The first failure ends the loop. Indexes earlier in the list have by then written into dbTx,
    // so the caller must not commit it after an error.
    for (auto& index : enabledIndexes) {
        auto start = startOf(*index);
        // With a start block at height 1000, blocks up to 1000 are skipped and 1001 is the first
        // one indexed. With no start block the height is -1 and nothing is skipped.
        if (block.Height() <= start.Height) {
            log().Debugf("Skipping ConnectBlock for {} until block {}, currently on {}",
                         index->Name(), start.Height + 1, block.Height());
            continue;
        }
        const auto& prev = block.MsgBlock()->Header.PrevBlock;
        // The first block to be indexed must be a child of the start block. Checking it here turns
        // a mismatch into a warning, where the tip check in dbIndexConnectBlock would fail the
        // chain's whole update. Blocks above that height are left to the tip check.
        if (start.Height >= 0 && block.Height() == start.Height + 1 &&
            prev != start.Hash.value_or(chainhash::Hash{})) {
            log().Warnf(
                "Skipping ConnectBlock for {} at height {}, requires prev hash of {}, not {}",
                index->Name(), block.Height(), start.Hash.value_or(chainhash::Hash{}), prev);
            continue;
        }
        if (auto err = dbIndexConnectBlock(dbTx, *index, block, stxos)) return err;
    }
    return {};
}

void Manager::PrepareConnect(const std::shared_ptr<vornutil::Block>& block) {
    for (auto& index : enabledIndexes) {
        // Preparing is optional: an index that does not implement ConnectPreparer gives a null
        // cast and is passed over. No transaction is handed in, unlike ConnectBlock.
        if (auto* p = dynamic_cast<ConnectPreparer*>(index.get())) p->Prepare(block);
    }
}

void Manager::EndPrepared() {
    for (auto& index : enabledIndexes) {
        if (auto* p = dynamic_cast<ConnectPreparer*>(index.get())) p->EndPrepared();
    }
}

base::Error Manager::DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                     const std::vector<blockchain::SpentTxOut>& stxos) {
    for (auto& index : enabledIndexes) {
        // Each index must have this block as its tip; the first mismatch or failure is returned
        // and the remaining indexes are not touched.
        if (auto err = dbIndexDisconnectBlock(dbTx, *index, block, stxos)) return err;
    }
    return {};
}

// ---- Start-up.

base::Error Manager::maybeFinishDrops(const InterruptChan& interrupt) {
    // The markers are gathered in one read transaction and acted on after it has closed, since
    // dropIndex opens read and write transactions of its own.
    std::vector<bool> indexNeedDrop(enabledIndexes.size(), false);
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto tips = metaBucket(dbTx, indexTipsBucketName);
        // Without a tips bucket no index has been stored yet, so there is no drop to resume.
        if (!tips) return {};
        for (size_t i = 0; i < enabledIndexes.size(); i++) {
            auto marker = tips->Get(indexDropKey(enabledIndexes[i]->Key()));
            if (!marker) return marker.error();
            // The marker's presence is what counts; its value is not looked at.
            indexNeedDrop[i] = marker->has_value();
        }
        return {};
    });
    if (err) return err;
    if (interruptRequested(interrupt)) return errInterruptRequested;
    for (size_t i = 0; i < enabledIndexes.size(); i++) {
        if (!indexNeedDrop[i]) continue;
        auto& index = *enabledIndexes[i];
        log().Infof("Resuming {} drop", index.Name());
        if (auto err = dropIndex(*db, index.Key(), index.Name(), interrupt)) return err;
    }
    return {};
}

// A stored tip is the sign that an index exists. Create and the first tip share one update, so a
// failure between them leaves neither. Running after maybeFinishDrops, this also creates afresh an
// enabled index whose drop was just completed.
base::Error Manager::maybeCreateIndexes(database::Tx& dbTx) {
    auto tips = metaBucket(dbTx, indexTipsBucketName);
    if (!tips) return errBucketNil(indexTipsBucketName);
    for (auto& index : enabledIndexes) {
        auto have = tips->Get(base::AsBytes(index->Key()));
        if (!have) return have.error();
        if (*have) continue;
        if (auto err = index->Create(dbTx)) return err;
        auto start = startOf(*index);
        chainhash::Hash hash = start.Hash.value_or(chainhash::Hash{});
        // The first tip is the start block itself: with a start at height 1000, the next block to
        // fit is 1001. Without one it is the default hash at height -1, which the genesis block
        // extends.
        if (auto err = dbPutIndexerTip(dbTx, index->Key(), hash, start.Height)) return err;
    }
    return {};
}

// Walks an index back until its tip is on the main chain. If the tip is block 105 and the chains
// part after 102, blocks 105, 104 and 103 are disconnected and the tip ends at 102. Each block has
// an update of its own, so after an interrupt the next start goes on from the tip reached.
base::Error Manager::rewind(Indexer& index, chainSource& chain, const InterruptChan& interrupt) {
    auto tip = fetchTip(*db, index.Key());
    if (!tip) return tip.error();
    if (tip->Height == -1) return {};
    int32_t initialHeight = tip->Height;
    while (!chain.MainChainHasBlock(tip->Hash)) {
        // At or below the start block there are no indexed blocks to undo, even if the start block
        // is not on the main chain.
        if (startOf(index).Height >= tip->Height) break;
        std::shared_ptr<vornutil::Block> block;
        auto err = db->View([&](database::Tx& dbTx) -> base::Error {
            // The block is looked up by the tip's hash because it is off the main chain; its
            // height would lead to the block that replaced it.
            auto bytes = dbTx.FetchBlock(tip->Hash);
            if (!bytes) return bytes.error();
            auto b = vornutil::NewBlockFromBytes(std::move(*bytes));
            if (!b) return b.error();
            block = std::move(*b);
            return {};
        });
        if (err) return err;
        // The serialized block does not carry its height, and dbIndexDisconnectBlock derives the
        // new tip's height from it.
        block->SetHeight(tip->Height);
        // The chain keeps the undo entries of blocks it disconnected, so the spent
        // outputs of a detached block are still there.
        auto stxos = chain.FetchSpendJournal(*block);
        if (!stxos) return stxos.error();
        err = db->Update([&](database::Tx& dbTx) {
            return dbIndexDisconnectBlock(dbTx, index, *block, *stxos);
        });
        if (err) return err;
        // Repeats in the local copy what the update has just stored, which saves reading the tip
        // again for each block.
        tip->Hash = block->MsgBlock()->Header.PrevBlock;
        tip->Height--;
        if (interruptRequested(interrupt)) return errInterruptRequested;
    }
    if (tip->Height != initialHeight) {
        log().Infof("Removed {} orphaned blocks from {} (heights {} to {})",
                    initialHeight - tip->Height, index.Name(), tip->Height + 1, initialHeight);
    }
    return {};
}

namespace {

struct pendingBlock {
    std::shared_ptr<vornutil::Block> block;
    // Unset means that the outputs were not read, which differs from an empty list for a block
    // that spends none.
    std::optional<std::vector<blockchain::SpentTxOut>> stxos;
};

// Reads the blocks of a catch-up on a task of its own, with their spent outputs where
// needsInputs says so, and hashes their transactions there, while the updates index
// the blocks before them. At most one batch's worth waits, read. It stops at the end,
// at the first failure (handed on after the blocks before it) and when an interrupt
// is seen after a read (that block is dropped).
class blockReader {
  public:
    // Reads heights from through to, both included; a range with from above to ends at once. The
    // chain and the interrupt are held by reference and must outlive the reader. Reading starts
    // during construction.
    blockReader(chainSource& chain, const InterruptChan& interrupt, int32_t from, int32_t to,
                std::function<bool(int32_t)> needsInputs)
        : chain_(chain),
          interrupt_(interrupt),
          from_(from),
          to_(to),
          needsInputs_(std::move(needsInputs)),
          task_([this](std::stop_token stop) { run(stop); }) {}

    // Whether a block is ready (waiting for one); false at the end, the read's failure
    // when it stopped on one.
    base::Result<bool> Wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || done_; });
        // The queue is looked at before err_, so blocks read ahead of a failure are still handed
        // out before the failure is reported.
        if (!queue_.empty()) return true;
        if (err_) return base::Fail(err_);
        return false;
    }
    // The next block, none at the end.
    base::Result<std::optional<pendingBlock>> Next() {
        auto ready = Wait();
        if (!ready) return base::Fail(ready.error());
        if (!*ready) return std::optional<pendingBlock>();
        // The lock is taken anew after Wait has released it. This relies on a single consumer: a
        // second one could empty the queue in between.
        std::lock_guard l(mu_);
        pendingBlock pb = std::move(queue_.front());
        queue_.pop_front();
        // Returns the block's share of the transaction limit; the notification then wakes a reader
        // that is waiting for room.
        queuedTxs_ -= pb.block->MsgBlock()->Transactions.size();
        cv_.notify_all();
        return std::optional<pendingBlock>(std::move(pb));
    }
    // After an interrupt Wait reports a plain end, with no error. Callers must therefore ask here
    // before they treat the end of the queue as the end of the range.
    bool Interrupted() {
        std::lock_guard l(mu_);
        return interrupted_;
    }

  private:
    void run(std::stop_token stop) {
        base::Error err;
        bool interrupted = false;
        for (int32_t height = from_; height <= to_ && !stop.stop_requested(); height++) {
            auto block = chain_.BlockByHeight(height);
            if (!block) {
                err = block.error();
                break;
            }
            if (interruptRequested(interrupt_)) {
                interrupted = true;
                break;
            }
            pendingBlock pb{std::move(*block), std::nullopt};
            if (needsInputs_(height)) {
                auto s = chain_.FetchSpendJournal(*pb.block);
                if (!s) {
                    err = s.error();
                    break;
                }
                pb.stxos = std::move(*s);
            }
            for (const auto& tx : pb.block->Transactions()) (void)tx->Hash();
            std::unique_lock l(mu_);
            // Room is judged without counting the new block, so the queue can pass the transaction
            // limit by one block. This also means a block larger than the whole limit still gets
            // in once the queue has drained enough, and cannot block the reader for good.
            cv_.wait(l, stop, [&] {
                return queue_.size() < catchUpBatchBlocks && queuedTxs_ < catchUpBatchTxs;
            });
            // The wait also returns when a stop is requested, perhaps with the queue still full,
            // so the block is given up rather than added.
            if (stop.stop_requested()) break;
            queuedTxs_ += pb.block->MsgBlock()->Transactions.size();
            queue_.push_back(std::move(pb));
            cv_.notify_all();
        }
        // The ways out of the loop all meet here. The error and the interrupt flag are set under
        // the same lock as done_, so a consumer that sees the end also sees why it came.
        std::lock_guard l(mu_);
        err_ = err;
        interrupted_ = interrupted;
        done_ = true;
        cv_.notify_all();
    }

    chainSource& chain_;
    const InterruptChan& interrupt_;
    const int32_t from_, to_;
    const std::function<bool(int32_t)> needsInputs_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<pendingBlock> queue_;  // under mu_, and so are the four below
    size_t queuedTxs_ = 0;
    bool done_ = false;
    bool interrupted_ = false;
    base::Error err_;
    std::jthread task_;  // last: it starts once everything above is there, stops first
};

}  // namespace

// What catchUp lends to catchUpStaged. The references point at locals of catchUp. indexerHeights
// counts blocks that have been stored, while tips is a copy that runs ahead with the blocks being
// staged.
struct Manager::catchUpState {
    blockReader& reader;
    const InterruptChan& interrupt;
    blockProgressLogger& progress;
    int32_t bestHeight;
    std::vector<int32_t>& indexerHeights;
    std::vector<IndexTip> tips;
};

namespace {

// A batch whose rows are sealed, stored by an update on a task of its own.
struct sealedBatch {
    // Per index, the blocks of the batch it indexes, when any.
    struct span {
        bool any = false;
        // prev is the tip the update must find in the store and last is the tip it writes; first
        // only serves the error message.
        chainhash::Hash prev, first, last;
        int32_t lastHeight = -1;
    };
    // Owns the blocks that the stagers are given pointers to.
    std::vector<pendingBlock> blocks;
    std::vector<span> spans;
    // Written by the committer's task and read after Wait has returned; the committer's mutex
    // orders the two.
    base::Error err;
};

// Runs each batch's update on one task that lives as long as the catch-up: a task
// started per batch often waited a few milliseconds to be scheduled.
class batchCommitter {
  public:
    explicit batchCommitter(std::function<base::Error(sealedBatch&)> commit)
        : commit_(std::move(commit)), task_([this](std::stop_token stop) { run(stop); }) {}
    // One batch at a time: the one before has been waited for.
    void Start(sealedBatch& b) {
        // The batch is borrowed and must stay alive until Wait returns. There is one job slot and
        // no queue, so a second Start before Wait would overwrite the first.
        std::lock_guard l(mu_);
        job_ = &b;
        cv_.notify_all();
    }
    // Waits for the batch started last, if it is still running.
    void Wait() {
        std::unique_lock l(mu_);
        // A null job_ means both finished and never started, so waiting with no batch running
        // returns at once.
        cv_.wait(l, [&] { return job_ == nullptr; });
    }

  private:
    void run(std::stop_token stop) {
        std::unique_lock l(mu_);
        for (;;) {
            // A stop request ends the wait as well, but a job already set is still run: the task
            // leaves only when the slot is empty. Destroying the committer therefore completes a
            // batch that was started.
            cv_.wait(l, stop, [&] { return job_ != nullptr; });
            if (!job_) return;  // stopped with nothing to do
            sealedBatch& b = *job_;
            // The update runs without the lock, and until job_ is cleared the batch belongs to
            // this task.
            l.unlock();
            try {
                b.err = commit_(b);
            } catch (const std::exception& e) {
                // An exception that left the thread's function would end the process, so it
                // becomes the batch's error, which finish returns to the staging thread.
                b.err = base::Errorf("index catch-up update failed: {}", e.what());
            }
            l.lock();
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    const std::function<base::Error(sealedBatch&)> commit_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    sealedBatch* job_ = nullptr;  // under mu_
    std::jthread task_;           // last: it starts once everything above is there
};

}  // namespace

// A pipeline of three stages: the reader fetches blocks, this thread stages their rows, and the
// committer stores them. While batch 1 is being stored, batch 2 is staged; batch 2 is sealed and
// started only after batch 1 is done. A stager may be null for an index that is already at the
// best height.
base::Error Manager::catchUpStaged(catchUpState& st, const std::vector<BatchStager*>& stagers) {
    const size_t n = enabledIndexes.size();
    stagingContext ctx;
    // Heights staged so far, ahead of st.indexerHeights by the batches that are not stored yet.
    std::vector<int32_t> stagedHeights = st.indexerHeights;
    auto commit = [this, &stagers](sealedBatch& b) -> base::Error {
        return db->Update([&](database::Tx& dbTx) -> base::Error {
            dbTx.WriteThrough();
            for (size_t i = 0; i < b.spans.size(); i++) {
                const auto& sp = b.spans[i];
                if (!sp.any) continue;
                auto& index = *enabledIndexes[i];
                auto tip = dbFetchIndexerTip(dbTx, index.Key());
                if (!tip) return tip.error();
                // Staging checked the links against tips held in memory; this compares the batch's
                // first link with the tip actually stored. The returned error fails the update for
                // the indexes handled before this one too.
                if (tip->Hash != sp.prev) {
                    return assertErrorf(
                        "dbIndexConnectBlock must be called with a block that extends the "
                        "current index tip ({}, tip {}, block {})",
                        index.Name(), tip->Hash, sp.first);
                }
                if (auto err = stagers[i]->WriteSealed(dbTx)) return err;
                if (auto err = dbPutIndexerTip(dbTx, index.Key(), sp.last, sp.lastHeight))
                    return err;
            }
            return {};
        });
    };

    // Declared before the committer and so destroyed after it: the committer's task has ended by
    // the time the batch it was working on is freed.
    std::unique_ptr<sealedBatch> inFlight, stored;
    // Frees each stored batch's blocks, which took the staging thread a millisecond
    // or more a batch.
    std::jthread reaper;
    batchCommitter committer(commit);
    // The first batch is small so that the store has work early; each batch after it
    // is twice the one before up to the full size, so that it is staged, its blocks
    // read, by the time the smaller one before it is stored.
    size_t rampTxs = catchUpFirstBatchTxs;
    // Waits for the batch in flight; once it is stored its blocks count as indexed.
    // Its blocks are freed once the next batch is on its way.
    auto finish = [&]() -> base::Error {
        if (!inFlight) return {};
        committer.Wait();
        // Runs whether the update succeeded or not, since stored->err is looked at only
        // afterwards.
        for (auto* s : stagers) {
            if (s) s->EndSealed();
        }
        stored = std::move(inFlight);
        if (stored->err) return stored->err;
        for (const auto& pb : stored->blocks) {
            ctx.blockIDs.erase(pb.block->Hash());
            // An index that was already past this block keeps its greater height.
            for (auto& h : st.indexerHeights) h = std::max(h, pb.block->Height());
            st.progress.LogBlockHeight(*pb.block,
                                       static_cast<uint64_t>(std::max(st.bestHeight, 0)));
        }
        return {};
    };
    // The batch in flight is waited for first, as its update still uses the sealed rows. An error
    // from that wait gives way to the one passed in. When finish itself has failed, inFlight is
    // already empty and the second call does nothing.
    auto fail = [&](base::Error err) {
        (void)finish();
        for (auto* s : stagers) {
            if (s) s->EndStaging();
        }
        return err;
    };
    for (;;) {
        // Waiting comes before the view is opened, so no transaction is held open while idle, and
        // the batch is sure to get at least one block.
        auto ready = st.reader.Wait();
        if (!ready) return fail(ready.error());
        if (!*ready) break;
        auto b = std::make_unique<sealedBatch>();
        b->spans.resize(n);
        // Begun once every batch but the one in flight is stored: what that one holds,
        // the stagers answer from memory.
        auto view = db->Begin(false);
        if (!view) return fail(view.error());
        base::Error err;
        size_t batchTxs = 0;
        const size_t batchLimit = std::min(stagedBatchTxs, rampTxs);
        // The limits are checked before each block is taken, so the last one may carry the batch
        // over batchLimit. A batch also ends early when the reader runs out.
        while (b->blocks.size() < catchUpBatchBlocks && batchTxs < batchLimit) {
            auto next = st.reader.Next();
            if (!next) {
                // A read failure skips staging for this batch, and its blocks are dropped; the
                // batch in flight is still waited for in fail.
                err = next.error();
                break;
            }
            if (!*next) break;
            batchTxs +=
                b->blocks.emplace_back(std::move(**next)).block->MsgBlock()->Transactions.size();
        }
        std::vector<BatchStager::stagedBlock> blocks;
        for (size_t i = 0; i < n && !err; i++) {
            blocks.clear();
            auto& sp = b->spans[i];
            for (const auto& pb : b->blocks) {
                const auto& block = *pb.block;
                // Indexes may stand at different heights: with one at 500 and one at 300, blocks
                // 301 to 500 are staged for the second alone.
                if (stagedHeights[i] >= block.Height()) continue;
                const auto& prev = block.MsgBlock()->Header.PrevBlock;
                if (st.tips[i].Hash != prev) {
                    err = assertErrorf(
                        "dbIndexConnectBlock must be called with a block that extends the "
                        "current index tip ({}, tip {}, block {})",
                        enabledIndexes[i]->Name(), st.tips[i].Hash, block.Hash());
                    break;
                }
                if (!sp.any) {
                    sp.any = true;
                    sp.prev = prev;
                    sp.first = block.Hash();
                }
                sp.last = block.Hash();
                sp.lastHeight = block.Height();
                // Moved on when a block is taken for staging, not when it is stored, so the next
                // batch can be checked while this one is in flight.
                st.tips[i] = {block.Hash(), block.Height()};
                stagedHeights[i] = block.Height();
                // The pointers stay valid because b->blocks no longer grows at this point, and
                // moving the unique_ptr later does not move the batch.
                blocks.push_back({&block, pb.stxos ? &*pb.stxos : &noSpentOutputs});
            }
            // The blocks before a broken link are staged: their own failure comes first.
            if (!blocks.empty()) {
                auto stageErr = stagers[i]->StageBlocks(**view, ctx, blocks);
                if (stageErr) err = stageErr;
            }
        }
        (void)(*view)->Rollback();
        if (err) return fail(err);
        // The earlier batch must be finished before Seal: its sealed rows are released there, and
        // the committer holds one batch at a time.
        if (auto err = finish()) return fail(err);
        for (auto* s : stagers) {
            if (s) s->Seal();
        }
        inFlight = std::move(b);
        committer.Start(*inFlight);
        // With a first limit of 1000 and a full size of 6000, the limits run 1000, 2000, 4000,
        // 6000: 4000 is more than half of the full size, so it goes to the full size and not to
        // 8000.
        rampTxs = rampTxs > stagedBatchTxs / 2 ? stagedBatchTxs : 2 * rampTxs;
        // Joining first keeps a single reaper alive. The new thread's body is empty; the blocks
        // are freed when its captured batch is destroyed there. On the first pass there is none to
        // free.
        if (reaper.joinable()) reaper.join();
        reaper = std::jthread([gone = std::move(stored)] {});
        // The blocks read before an interrupt are still stored.
        if (st.reader.Interrupted() || interruptRequested(st.interrupt)) {
            if (auto err = finish()) return fail(err);
            return fail(errInterruptRequested);
        }
    }
    // The loop ends with the last batch still being stored.
    if (auto err = finish()) return fail(err);
    for (auto* s : stagers) {
        if (s) s->EndStaging();
    }
    return {};
}

base::Error Manager::catchUp(chainSource& chain, const InterruptChan& interrupt) {
    // The target is read once; blocks that join the chain after this are not part of this
    // catch-up.
    int32_t bestHeight = chain.BestHeight();
    int32_t lowestHeight = bestHeight;
    std::vector<int32_t> indexerHeights(enabledIndexes.size());
    std::vector<IndexTip> tips(enabledIndexes.size());
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        for (size_t i = 0; i < enabledIndexes.size(); i++) {
            auto& index = *enabledIndexes[i];
            auto tip = dbFetchIndexerTip(dbTx, index.Key());
            if (!tip) return tip.error();
            log().Debugf("Current {} tip (height {}, hash {})", index.Name(), tip->Height,
                         tip->Hash);
            indexerHeights[i] = tip->Height;
            tips[i] = *tip;
            lowestHeight = std::min(lowestHeight, tip->Height);
        }
        return {};
    });
    if (err) return err;
    // The lowest height began at bestHeight, so being equal means that no index is behind.
    // Otherwise reading starts one above it: with indexes at 90 and 100 and the best block at 100,
    // blocks 91 to 100 are read.
    if (lowestHeight == bestHeight) return {};

    blockProgressLogger progress("Indexed", log());
    log().Infof("Catching up indexes from height {} to {}", lowestHeight, bestHeight);
    std::vector<bool> needsInputs(enabledIndexes.size());
    for (size_t i = 0; i < enabledIndexes.size(); i++)
        needsInputs[i] = indexNeedsInputs(*enabledIndexes[i]);
    // The heights as they stood: an index below a block's height stays below it until
    // that block is indexed, after the reader is done with it.
    blockReader reader(chain, interrupt, lowestHeight + 1, bestHeight,
                       [needsInputs, startHeights = indexerHeights](int32_t height) {
                           // Runs on the reader's task. The captured vectors are copies, because
                           // this thread raises indexerHeights while the reader is still asking.
                           for (size_t i = 0; i < needsInputs.size(); i++) {
                               if (needsInputs[i] && startHeights[i] < height) return true;
                           }
                           return false;
                       });

    // When every index that is behind can stage its rows, each batch is written on a
    // task of its own while the next one is made.
    std::vector<BatchStager*> stagers(enabledIndexes.size());
    bool staged = true;
    for (size_t i = 0; i < enabledIndexes.size(); i++) {
        stagers[i] = dynamic_cast<BatchStager*>(enabledIndexes[i].get());
        // An index already at the best height needs no stager. A single one that is behind and
        // cannot stage sends them all through the plain batches below.
        if (!stagers[i] && indexerHeights[i] < bestHeight) staged = false;
    }
    if (staged) {
        catchUpState st{reader, interrupt, progress, bestHeight, indexerHeights, tips};
        if (auto err = catchUpStaged(st, stagers)) return err;
        // An interrupted reader ends like one that reached bestHeight, so this keeps a partial
        // catch-up from being reported as complete.
        if (reader.Interrupted()) return errInterruptRequested;
        log().Infof("Indexes caught up to height {}", bestHeight);
        return {};
    }

    // Several blocks per update: the per-update costs of the write cache are paid per
    // batch, not per block, and each index's tip still commits with its rows. The
    // reader's views are its own, on its own task, never inside the update.
    std::vector<pendingBlock> batch;
    for (;;) {
        batch.clear();
        // Waiting for the first block is done outside the update, so the write transaction is not
        // opened for an empty batch.
        auto ready = reader.Wait();
        if (!ready) return ready.error();
        if (!*ready) break;
        err = db->Update([&](database::Tx& dbTx) -> base::Error {
            // Rows that later blocks of the batch change again are written once.
            std::vector<DeferredWriter*> deferred;
            for (auto& index : enabledIndexes) {
                if (auto* d = dynamic_cast<DeferredWriter*>(index.get())) {
                    // Deferral is tied to this transaction and is set up again for each batch.
                    d->DeferWrites(dbTx);
                    deferred.push_back(d);
                }
            }
            size_t batchTxs = 0;
            while (batch.size() < catchUpBatchBlocks && batchTxs < catchUpBatchTxs) {
                auto next = reader.Next();
                if (!next) return next.error();
                if (!*next) break;
                const pendingBlock& pb = batch.emplace_back(std::move(**next));
                batchTxs += pb.block->MsgBlock()->Transactions.size();
                for (size_t i = 0; i < enabledIndexes.size(); i++) {
                    // indexerHeights stays unchanged within the batch, which is enough because
                    // blocks come in rising order and each is seen once.
                    if (indexerHeights[i] >= pb.block->Height()) continue;
                    auto err = dbIndexConnectBlock(dbTx, *enabledIndexes[i], *pb.block,
                                                   pb.stxos ? *pb.stxos : noSpentOutputs);
                    if (err) return err;
                }
            }
            // The deferred rows must be written before the update returns, or the tips would be
            // committed without them.
            for (auto* d : deferred) {
                if (auto err = d->WriteDeferred(dbTx)) return err;
            }
            return {};
        });
        if (err) return err;
        // Heights and progress move only after the update has succeeded.
        for (const auto& pb : batch) {
            for (auto& h : indexerHeights) h = std::max(h, pb.block->Height());
            progress.LogBlockHeight(*pb.block, static_cast<uint64_t>(std::max(bestHeight, 0)));
        }
        if (reader.Interrupted() || interruptRequested(interrupt)) return errInterruptRequested;
    }
    if (reader.Interrupted()) return errInterruptRequested;
    log().Infof("Indexes caught up to height {}", bestHeight);
    return {};
}

// The order of the steps matters. Unfinished drops go first, so that a half-deleted index is not
// taken for a whole one; creation gives each index a tip; Init and Migrate come before any block
// is handled; and rewinding must precede catch-up, whose blocks extend tips on the main chain.
base::Error Manager::initWith(chainSource& chain, const InterruptChan& interrupt) {
    if (enabledIndexes.empty()) return {};
    if (interruptRequested(interrupt)) return errInterruptRequested;
    if (auto err = maybeFinishDrops(interrupt)) return err;
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        // maybeCreateIndexes fails without this bucket, so it is made in the same update.
        auto tips = dbTx.Metadata()->CreateBucketIfNotExists(base::AsBytes(indexTipsBucketName));
        if (!tips) return tips.error();
        return maybeCreateIndexes(dbTx);
    });
    if (err) return err;
    for (auto& index : enabledIndexes) {
        if (auto err = index->Init()) return err;
    }
    for (auto& index : enabledIndexes) {
        if (auto err = index->Migrate(*db, interrupt)) return err;
    }
    // Last to first, the reverse of connecting: an index that leans on the rows of an earlier one
    // is undone while those rows are still there.
    for (auto it = enabledIndexes.rbegin(); it != enabledIndexes.rend(); ++it) {
        if (auto err = rewind(**it, chain, interrupt)) return err;
    }
    return catchUp(chain, interrupt);
}

namespace {

// The chain as the start-up work sees it.
class chainAdapter final : public chainSource {
  public:
    explicit chainAdapter(blockchain::BlockChain& c) : chain_(c) {}
    bool MainChainHasBlock(const chainhash::Hash& hash) override {
        return chain_.MainChainHasBlock(hash);
    }
    int32_t BestHeight() override { return chain_.BestSnapshot()->Height; }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t height) override {
        return chain_.BlockByHeight(height);
    }
    base::Result<std::vector<blockchain::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) override {
        return chain_.FetchSpendJournal(block);
    }

  private:
    blockchain::BlockChain& chain_;
};

}  // namespace

base::Error Manager::Init(blockchain::BlockChain& chain,
                          const blockchain::InterruptChan& interrupt) {
    // A local is enough, since the reader task that uses it is joined before initWith returns.
    chainAdapter source(chain);
    return initWith(source, interrupt);
}

// ---- Dropping.

namespace {

using bucketPath = std::vector<base::Bytes>;

// Follows the names down from the metadata bucket and returns null when one is missing. An empty
// path gives null too, so a caller that wants the metadata bucket itself must handle that case.
std::unique_ptr<database::Bucket> bucketAt(database::Tx& dbTx, const bucketPath& path) {
    std::unique_ptr<database::Bucket> b;
    database::Bucket* cur = dbTx.Metadata();
    for (const auto& name : path) {
        b = cur->NestedBucket(name);
        if (!b) return nullptr;
        cur = b.get();
    }
    return b;
}

// The paths of the bucket and of everything nested in it, depth first, each parent
// before its children. The path is a copy: out may hold it and grow.
base::Error listBuckets(database::Bucket& bucket, bucketPath path, std::vector<bucketPath>& out) {
    // The names are copied out first and the recursion follows after the iteration has ended.
    std::vector<base::Bytes> children;
    auto err = bucket.ForEachBucket([&](base::ByteSpan name) -> base::Error {
        children.emplace_back(name.begin(), name.end());
        return {};
    });
    if (err) return err;
    for (const auto& child : children) {
        bucketPath childPath = path;
        childPath.push_back(child);
        out.push_back(childPath);
        auto nested = bucket.NestedBucket(child);
        if (!nested) continue;
        if (auto err = listBuckets(*nested, childPath, out)) return err;
    }
    return {};
}

}  // namespace

base::Error dropIndex(database::DB& db, std::string_view idxKey, std::string_view idxName,
                      const InterruptChan& interrupt) {
    return internal::dropIndex(db, idxKey, idxName, interrupt, maxDeletionsPerUpdate);
}

// Deletes in many bounded updates, so it can be cut short at any point. The marker written first
// and removed last lets maybeFinishDrops run it again, and each step accepts that its bucket may
// already be gone. deletionsPerUpdate must be above zero, or the deletion loop would not end.
base::Error internal::dropIndex(database::DB& db, std::string_view idxKey, std::string_view idxName,
                                const InterruptChan& interrupt, int deletionsPerUpdate) {
    const auto key = base::AsBytes(idxKey);
    bool exists = false;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto tips = metaBucket(dbTx, indexTipsBucketName);
        if (!tips) return {};
        auto tip = tips->Get(key);
        if (!tip) return tip.error();
        exists = tip->has_value();
        return {};
    });
    if (err) return err;
    if (!exists) {
        log().Infof("Not dropping {} because it does not exist", idxName);
        return {};
    }

    log().Infof("Dropping all {} entries.  This might take a while...", idxName);
    const auto dropKey = indexDropKey(idxKey);
    err = db.Update([&](database::Tx& dbTx) -> base::Error {
        auto tips = metaBucket(dbTx, indexTipsBucketName);
        if (!tips) return errBucketNil(indexTipsBucketName);
        // Stored before the first deletion. The tip stays in place until the end, so a rerun still
        // finds that the index exists.
        return tips->Put(dropKey, key);
    });
    if (err) return err;

    std::vector<bucketPath> paths{bucketPath{base::Bytes(key.begin(), key.end())}};
    err = db.View([&](database::Tx& dbTx) -> base::Error {
        // A drop that got past deleting the top bucket finds nothing left to list.
        auto top = bucketAt(dbTx, paths.front());
        if (!top) return {};
        return listBuckets(*top, paths.front(), paths);
    });
    if (err) return err;

    uint64_t totalDeleted = 0;
    // Going backwards empties children before parents: paths k, k/a, k/a/x, k/b are handled as
    // k/b, k/a/x, k/a, k.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        const bucketPath& path = *it;
        for (;;) {
            int deleted = 0;
            err = db.Update([&](database::Tx& dbTx) -> base::Error {
                auto bucket = bucketAt(dbTx, path);
                if (!bucket) return {};
                auto c = bucket->Cursor();
                for (bool ok = c->First(); ok && deleted < deletionsPerUpdate; ok = c->Next()) {
                    auto err = c->Delete();
                    // Keys come first; the rest are nested buckets, deleted on their own.
                    if (database::IsErrorCode(err, database::ErrIncompatibleValue)) break;
                    if (err) return err;
                    deleted++;
                }
                return c->Err();
            });
            if (err) return err;
            if (deleted > 0) {
                totalDeleted += deleted;
                log().Infof("Deleted {} keys ({} total) from {}", deleted, totalDeleted, idxName);
            }
            // A pass that falls short of the limit has run out of keys. With a limit of 1000, 2500
            // keys take passes of 1000, 1000 and 500; exactly 2000 keys take a third pass that
            // deletes none. A missing bucket also ends here, with zero.
            if (deleted < deletionsPerUpdate) break;
        }
        // Looked at once per bucket, after its keys are gone. The marker is still stored, so the
        // next start resumes the drop.
        if (interruptRequested(interrupt)) return errInterruptRequested;
        err = db.Update([&](database::Tx& dbTx) -> base::Error {
            // The last name is the bucket to delete and the rest lead to its parent. For the top
            // bucket the rest is empty, and the parent is the metadata bucket.
            bucketPath parentPath(path.begin(), path.end() - 1);
            std::unique_ptr<database::Bucket> parentOwned;
            database::Bucket* parent = dbTx.Metadata();
            if (!parentPath.empty()) {
                parentOwned = bucketAt(dbTx, parentPath);
                if (!parentOwned) return {};
                parent = parentOwned.get();
            }
            auto err = parent->DeleteBucket(path.back());
            // An earlier run may have deleted this bucket before it was interrupted, so its
            // absence counts as done.
            if (database::IsErrorCode(err, database::ErrBucketNotFound)) return {};
            return err;
        });
        if (err) return err;
    }

    // These indexes keep data in buckets outside their own, which the loop above does not reach.
    // The choice goes by the name text passed in, so a changed index name must be changed here
    // too.
    if (idxName == "transaction index") {
        if (auto err = dropBlockIDIndex(db)) return err;
    } else if (idxName == "slp index") {
        err = db.Update([](database::Tx& dbTx) -> base::Error {
            for (std::string_view name : {"tokenidbyhashidx", "tokenhashbyididx"}) {
                auto err = dbTx.Metadata()->DeleteBucket(base::AsBytes(name));
                if (err && !database::IsErrorCode(err, database::ErrBucketNotFound)) return err;
            }
            return {};
        });
        if (err) return err;
    }

    // Tip and marker go in one update. Losing the marker alone would leave a tip that claims an
    // index whose rows are gone.
    err = db.Update([&](database::Tx& dbTx) -> base::Error {
        auto tips = metaBucket(dbTx, indexTipsBucketName);
        if (!tips) return errBucketNil(indexTipsBucketName);
        if (auto err = tips->Delete(key)) return err;
        return tips->Delete(dropKey);
    });
    if (err) return err;
    log().Infof("Dropped {}", idxName);
    return {};
}

}  // namespace indexers
