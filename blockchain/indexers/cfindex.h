// The committed filter index: per main-chain block its basic compact filter, the
// filter's hash and its filter header, the headers chaining from the genesis block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/workerpool.h"
#include "blockchain/indexers/common.h"
#include "blockchain/indexers/manager.h"
#include "chaincfg/params.h"
#include "vornutil/gcs/gcs.h"
#include "wire/msgcfilter.h"

namespace indexers {

inline constexpr std::string_view cfIndexParentBucketKey = "cfindexparentbucket";
inline constexpr std::string_view cfIndexName = "committed filter index";
inline constexpr std::string_view cfIndexMigrationVersionKey = "cfindexmigrationversion";
// The stored layout's version, big-endian under cfIndexMigrationVersionKey.
inline constexpr uint32_t cfIndexVersion = 2;

// Sub-bucket names by filter type.
inline constexpr std::array<std::string_view, 1> cfIndexKeys = {"cf0byhashidx"};
inline constexpr std::array<std::string_view, 1> cfHeaderKeys = {"cf0headerbyhashidx"};
inline constexpr std::array<std::string_view, 1> cfHashKeys = {"cf0hashbyhashidx"};
inline constexpr uint8_t maxFilterType = static_cast<uint8_t>(cfHeaderKeys.size() - 1);

using cfKeyList = std::array<std::string_view, 1>;

// "unsupported filter type".
extern const base::Error errUnsupportedFilterType;

class CfIndex final : public Indexer, public NeedsInputser, public ConnectPreparer {
  public:
    CfIndex(database::DB* db, const chaincfg::Params& params) : db_(db), chainParams_(params) {}
    ~CfIndex() override { EndPrepared(); }

    base::Error ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Create(database::Tx& dbTx) override;
    // A block without entries is no error.
    base::Error DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>& stxos) override;
    base::Error Init() override { return {}; }
    std::string Key() const override { return std::string(cfIndexParentBucketKey); }
    // An older layout is dropped and created afresh; the catch-up then rebuilds it.
    base::Error Migrate(database::DB& db, const InterruptChan& interrupt) override;
    std::string Name() const override { return std::string(cfIndexName); }
    StartBlockInfo StartBlock() const override { return {}; }
    bool NeedsInputs() const override { return false; }
    // The block's filter, built on a worker; ConnectBlock of that block waits for it
    // instead of building it itself.
    void Prepare(const std::shared_ptr<vornutil::Block>& block) override;
    void EndPrepared() override;

    // Queries in read-only views of their own. A block without entry gives no bytes
    // (an empty element in a list) and no error.
    base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& hash,
                                                wire::FilterType filterType);
    base::Result<std::vector<base::Bytes>> FiltersByBlockHashes(
        std::span<const chainhash::Hash> hashes, wire::FilterType filterType);
    base::Result<base::Bytes> FilterHeaderByBlockHash(const chainhash::Hash& hash,
                                                      wire::FilterType filterType);
    base::Result<std::vector<base::Bytes>> FilterHeadersByBlockHashes(
        std::span<const chainhash::Hash> hashes, wire::FilterType filterType);
    base::Result<base::Bytes> FilterHashByBlockHash(const chainhash::Hash& hash,
                                                    wire::FilterType filterType);
    base::Result<std::vector<base::Bytes>> FilterHashesByBlockHashes(
        std::span<const chainhash::Hash> hashes, wire::FilterType filterType);

  private:
    base::Result<base::Bytes> entryByBlockHash(const cfKeyList& keys, wire::FilterType filterType,
                                               const chainhash::Hash& hash);
    base::Result<std::vector<base::Bytes>> entriesByBlockHashes(
        const cfKeyList& keys, wire::FilterType filterType,
        std::span<const chainhash::Hash> hashes);

    struct preparedFilter {
        std::shared_ptr<vornutil::Block> block;
        std::optional<base::Result<gcs::Filter>> filter;  // set by the task
        base::Batch task;
    };
    // The prepared filter of block, waited for and taken, or none.
    std::unique_ptr<preparedFilter> takePrepared(const vornutil::Block& block);

    database::DB* db_;
    const chaincfg::Params& chainParams_;
    std::mutex preparedMtx;
    std::unique_ptr<preparedFilter> prepared;  // guarded by preparedMtx
};

std::shared_ptr<CfIndex> NewCfIndex(database::DB* db, const chaincfg::Params& params);

base::Error DropCfIndex(database::DB& db, const InterruptChan& interrupt);

// Stores the filter, its hash and its header (from the parent's stored header, or
// from 32 zero bytes for the genesis block).
base::Error storeFilter(database::Tx& dbTx, const vornutil::Block& block, const gcs::Filter& filter,
                        wire::FilterType filterType);

base::Error dbStoreFilterIdxEntry(database::Tx& dbTx, std::string_view key,
                                  const chainhash::Hash& hash, base::ByteSpan value);
base::Result<std::optional<base::Bytes>> dbFetchFilterIdxEntry(database::Tx& dbTx,
                                                               std::string_view key,
                                                               const chainhash::Hash& hash);
base::Error dbDeleteFilterIdxEntry(database::Tx& dbTx, std::string_view key,
                                   const chainhash::Hash& hash);
// A value that is not exactly 4 bytes long, or none, is version 0.
base::Result<uint32_t> dbFetchMigrationVersion(database::Tx& dbTx);
base::Error dbStoreMigrationVersion(database::Tx& dbTx, uint32_t version);

}  // namespace indexers
