// The token index's stored records: per token transaction its token number, type
// and token message; per token ID its number; per number the token's metadata. Every
// write runs in the caller's database transaction.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "blockchain/indexers/slpcache.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "wire/msgtx.h"

namespace vornutil {
class Block;
class Tx;
}  // namespace vornutil

namespace indexers {

inline constexpr std::string_view slpIndexKey = "slptxbyhashidx";
inline constexpr std::string_view tokenIDByHashIndexBucketName = "tokenidbyhashidx";
inline constexpr std::string_view tokenMetadataByIDIndexBucketName = "tokenhashbyididx";
inline constexpr std::string_view slpIndexName = "slp index";

// Hash equality as four word compares, each word loaded on its own: the index compares
// ids on every lookup, the defaulted comparison compiles to a call of memcmp, and both
// hashes copied whole into arrays would first go through the stack.
inline bool sameHash(const chainhash::Hash& a, const chainhash::Hash& b) {
    auto differ = [&](size_t at) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        return x ^ y;
    };
    return (differ(0) | differ(8) | differ(16) | differ(24)) == 0;
}

// A token transaction record: number (4), type (2) and a token message of at least
// 37 bytes; anything shorter is corrupt.
inline constexpr size_t minSlpTxRecordSize = 43;

// "no entry in the token id by hash db".
extern const base::Error errNoTokenIDHashEntry;
// "no entry in the token metadata db".
extern const base::Error errNoTokenMetadataEntry;

// The metadata record: 34 bytes, 66 with an NFT1 child's group, 70 with a baton. A
// group leaves no room for a baton.
base::Bytes serializeTokenMetadata(const TokenMetadata& md);
// Refuses the lengths that do not fit the record's type, with texts that tell the
// operator to rebuild the index; ErrCorruption for fewer than 32 bytes.
base::Result<TokenMetadata> deserializeTokenMetadata(base::ByteSpan record);

base::Bytes serializeSlpTxRecord(uint32_t tokenNumber, uint16_t tokenType, base::ByteSpan script);
// The record's number, type and script; TokenIDHash is left for the caller to
// resolve. ErrCorruption below minSlpTxRecordSize.
base::Result<SlpTxEntry> deserializeSlpTxRecord(const chainhash::Hash& txHash,
                                                base::ByteSpan record);

std::array<uint8_t, 4> serializeTokenNumber(uint32_t id);

// Writes the token's number under its ID and its metadata under the number. An NFT1
// child without a group is refused with "missing nft group id for NFT child %v";
// the first write is then already made and the caller's failure rolls it back.
base::Error dbPutTokenIDIndexEntry(database::Tx& dbTx, uint32_t id, const TokenMetadata& md);
// The same without the group check, for records that cannot name a group.
base::Error dbPutTokenIDIndexEntryUnchecked(database::Tx& dbTx, uint32_t id,
                                            const TokenMetadata& md);
base::Result<uint32_t> dbFetchTokenIDByHash(database::Tx& dbTx, const chainhash::Hash& tokenID);
base::Result<TokenMetadata> dbFetchTokenMetadataBySerializedID(database::Tx& dbTx,
                                                               base::ByteSpan serializedID);
base::Result<TokenMetadata> dbFetchTokenMetadataByID(database::Tx& dbTx, uint32_t id);

base::Error dbPutSlpTxRecord(database::Tx& dbTx, const chainhash::Hash& txHash,
                             const SlpTxEntry& entry);
// The same into the open "slptxbyhashidx" bucket.
base::Error dbPutSlpTxRecord(database::Bucket& records, const chainhash::Hash& txHash,
                             const SlpTxEntry& entry);
// The entry with its token ID resolved through its number's metadata.
base::Result<SlpTxEntry> dbFetchSlpIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash);
// The same, with tokenIDOf resolving a number to its token ID.
base::Result<SlpTxEntry> dbFetchSlpIndexEntry(
    database::Tx& dbTx, const chainhash::Hash& txHash,
    const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf);
// The same from the open "slptxbyhashidx" bucket.
base::Result<SlpTxEntry> dbFetchSlpIndexEntry(
    database::Bucket& records, const chainhash::Hash& txHash,
    const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf);

// The block's transactions with parents before children: passes in block order, each
// taking every transaction none of whose inputs spends an output of a transaction not
// yet taken. Computed without the passes' quadratic cost; a cycle, which no valid
// block has, is appended in block order.
std::vector<std::shared_ptr<wire::MsgTx>> TopologicallySortTxs(
    std::span<const std::shared_ptr<vornutil::Tx>> txs);
// The same order of the wrappers themselves, whose hashes are computed once.
std::vector<std::shared_ptr<vornutil::Tx>> topologicallySortedTxs(
    std::span<const std::shared_ptr<vornutil::Tx>> txs);
// The same order as positions in txs. namesListed, when given, is set to whether any
// input names a transaction of the list by its hash, whatever output it names.
std::vector<uint32_t> topologicalOrder(std::span<const std::shared_ptr<vornutil::Tx>> txs,
                                       bool* namesListed = nullptr);

// Deletes the records of the block's transactions, children first; tokens keep their
// numbers and metadata. removed receives the hashes whose records were deleted.
base::Error dbRemoveSlpIndexEntries(database::Tx& dbTx, const vornutil::Block& block,
                                    std::vector<chainhash::Hash>* removed = nullptr);

}  // namespace indexers
