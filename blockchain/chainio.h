// Stored rows of the block index: one per node in the bucket "blockheaderidx",
// keyed by the height (big-endian, so a cursor meets rows in height order) and the
// block hash, holding the 80-byte header and the status byte.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "blockchain/blockindex.h"
#include "database/interface.h"
#include "wire/blockheader.h"

namespace blockchain {

inline constexpr std::string_view blockIndexBucketName = "blockheaderidx";

inline constexpr size_t blockHdrSize = wire::MaxBlockHeaderPayload;
inline constexpr size_t blockIndexKeySize = 4 + chainhash::HashSize;

using blockIndexKeyBytes = std::array<uint8_t, blockIndexKeySize>;

// The height as u32 big-endian, then the hash.
blockIndexKeyBytes blockIndexKey(const chainhash::Hash& blockHash, uint32_t blockHeight);

// The row value: the node's header rebuilt from it, then its status byte.
std::array<uint8_t, blockHdrSize + 1> serializeBlockRow(const blockNode& node);

// Writes the node's row into "blockheaderidx" of the transaction's metadata.
base::Error dbStoreBlockNode(database::Tx& dbTx, const blockNode& node);
// The same for a row already taken from its node.
base::Error dbPutBlockRow(database::Tx& dbTx, const blockIndexKeyBytes& key, base::ByteSpan row);

// The header and status byte of a row; bytes after the 81st are ignored. A short
// header fails with the header decoder's error, a missing status byte with ErrEOF.
base::Result<std::pair<wire::BlockHeader, blockStatus>> deserializeBlockRow(base::ByteSpan row);

}  // namespace blockchain
