// The chain's optional indexes (transactions, addresses, compact filters) and the
// manager that keeps them in step with the main chain inside the chain's own
// database updates. This header holds what every index shares: the Indexer
// interface, the package's errors and the tip records.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "vornutil/block.h"

namespace blockchain {
struct SpentTxOut;
}

namespace indexers {

// The node's shut-down signal: closed once, never reopened.
using InterruptChan = base::ChanPtr<std::monostate>;

// The last block an index does not cover: none and -1 for an index that starts at
// genesis.
struct StartBlockInfo {
    std::optional<chainhash::Hash> Hash;
    int32_t Height = -1;
};

// One optional index. The manager calls ConnectBlock and DisconnectBlock inside the
// chain's write transaction, one block at a time, and everything else at start-up.
class Indexer {
  public:
    virtual ~Indexer() = default;
    // Adds the block's entries inside dbTx; stxos are the block's spent outputs (empty
    // unless NeedsInputs, during a catch-up).
    virtual base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                     const std::vector<blockchain::SpentTxOut>& stxos) = 0;
    // Creates the index's buckets; called when it has no tip record.
    virtual base::Error Create(database::Tx& dbTx) = 0;
    virtual base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                        const std::vector<blockchain::SpentTxOut>& stxos) = 0;
    // Loads in-memory state at start-up.
    virtual base::Error Init() = 0;
    // The name of the index's top bucket, also the key of its tip record.
    virtual std::string Key() const = 0;
    // Brings data stored under an older layout up to date.
    virtual base::Error Migrate(database::DB& db, const InterruptChan& interrupt) = 0;
    // The name used in messages.
    virtual std::string Name() const = 0;
    virtual StartBlockInfo StartBlock() const = 0;
};

// Offered by an index that needs the spent outputs of a block's inputs.
class NeedsInputser {
  public:
    virtual ~NeedsInputser() = default;
    virtual bool NeedsInputs() const = 0;
};

// True only when the index offers NeedsInputser and it answers true.
bool indexNeedsInputs(const Indexer& index);

// Offered by an index that can hold the rows of several blocks of one update in memory
// and write each of them once, before the update commits. After DeferWrites(dbTx),
// ConnectBlock and DisconnectBlock on dbTx keep their rows; WriteDeferred(dbTx) puts
// them into dbTx. A block that fails meanwhile fails WriteDeferred too, so the update
// cannot commit the rows of part of a block.
class DeferredWriter {
  public:
    virtual ~DeferredWriter() = default;
    virtual void DeferWrites(database::Tx& dbTx) = 0;
    virtual base::Error WriteDeferred(database::Tx& dbTx) = 0;
};

// What the indexes of one staged catch-up share: the block IDs the transaction
// index gave to blocks whose rows are not stored yet, for the address index.
struct stagingContext {
    std::unordered_map<chainhash::Hash, uint32_t, chainhash::Hasher> blockIDs;
};

// Offered by an index whose catch-up can make the rows of a batch of blocks in memory
// and put them into an update later, on another task, while it makes the next
// batch's. Its tip record is the manager's.
class BatchStager {
  public:
    virtual ~BatchStager() = default;
    // A block of a batch and its spent outputs.
    struct stagedBlock {
        const vornutil::Block* block;
        const std::vector<blockchain::SpentTxOut>* stxos;
    };
    // Makes the rows of the next blocks the index lacks, in chain order. view is a
    // read-only transaction begun once every batch sealed before the last one was
    // committed; rows of the last sealed batch and of this one the index answers from
    // memory.
    virtual base::Error StageBlocks(database::Tx& view, stagingContext& ctx,
                                    std::span<const stagedBlock> blocks) = 0;
    // Ends the batch being staged; its rows are what WriteSealed puts. The batch
    // sealed before it has been ended with EndSealed.
    virtual void Seal() = 0;
    // Puts the sealed batch's rows into dbTx. Runs on another task than StageBlocks,
    // while the next batch is being staged.
    virtual base::Error WriteSealed(database::Tx& dbTx) = 0;
    // The sealed batch's update has ended: its rows are stored, or lost with the
    // update.
    virtual void EndSealed() = 0;
    // Forgets everything staged and sealed.
    virtual void EndStaging() = 0;
};

// A broken invariant of the stored indexes: "assertion failed: " and the text.
class AssertError final : public base::ErrorObject {
  public:
    explicit AssertError(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return "assertion failed: " + text_; }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

template <class... Args>
base::Error assertErrorf(fmt::format_string<Args...> f, Args&&... args) {
    return base::MakeError<AssertError>(fmt::format(f, std::forward<Args>(args)...));
}

// An index entry too short to decode; prints its text unchanged.
class errDeserialize final : public base::ErrorObject {
  public:
    explicit errDeserialize(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;
};

inline bool isDeserializeErr(const base::Error& err) { return err.As<errDeserialize>() != nullptr; }

// "interrupt requested".
extern const base::Error errInterruptRequested;

// True when the signal has been raised; never waits.
bool interruptRequested(const InterruptChan& interrupt);

// "bucket nil for key: %s".
base::Error errBucketNil(std::string_view name);

// The key in double quotes with non-printable bytes escaped, for messages.
std::string quoteKey(base::ByteSpan key);

// Tip records and drop markers of every index.
inline constexpr std::string_view indexTipsBucketName = "idxtips";
inline constexpr size_t indexTipSize = chainhash::HashSize + 4;

// The drop marker's key: 'd' followed by the index's key.
base::Bytes indexDropKey(std::string_view idxKey);

struct IndexTip {
    chainhash::Hash Hash;
    int32_t Height = -1;
};

std::array<uint8_t, indexTipSize> serializeIndexerTip(const chainhash::Hash& hash, int32_t height);
// The tip in the first 36 bytes of a stored record; ErrCorruption when shorter.
base::Result<IndexTip> deserializeIndexerTip(std::string_view idxKey, base::ByteSpan row);

// Writes the index's tip record; fails when the tips bucket is missing.
base::Error dbPutIndexerTip(database::Tx& dbTx, std::string_view idxKey,
                            const chainhash::Hash& hash, int32_t height);
// The index's tip; ErrCorruption for a record shorter than 36 bytes, a missing one
// included.
base::Result<IndexTip> dbFetchIndexerTip(database::Tx& dbTx, std::string_view idxKey);

// A bucket directly below the metadata bucket, or null.
std::unique_ptr<database::Bucket> metaBucket(database::Tx& dbTx, std::string_view name);

// Where each transaction lies in the block's serialized bytes, as Block::TxLoc gives
// it, found by reading only the lengths: the block was decoded already.
base::Result<std::vector<wire::TxLoc>> blockTxLocs(const vornutil::Block& block);
// The same into out, whose memory is reused from block to block.
base::Error blockTxLocs(const vornutil::Block& block, std::vector<wire::TxLoc>& out);

}  // namespace indexers
