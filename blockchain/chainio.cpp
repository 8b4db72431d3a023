/*
 * Converts block nodes to rows of the block index and back. dbStoreBlockNode derives key and value
 * from a node and passes them to dbPutBlockRow, which also serves callers that serialized the row
 * earlier and no longer need the node. deserializeBlockRow returns only header and status; linking
 * the node to its parent is left to the caller.
 */
#include "blockchain/chainio.h"

#include <algorithm>

#include "base/endian.h"
#include "base/io.h"
#include "database/error.h"

namespace blockchain {

namespace {

// Writes into a fixed buffer that the header is known to fit.
struct spanWriter {
    uint8_t* p;
    base::Error Write(base::ByteSpan b) {
        std::copy(b.begin(), b.end(), p);
        p += b.size();
        return {};
    }
};

}  // namespace

blockIndexKeyBytes blockIndexKey(const chainhash::Hash& blockHash, uint32_t blockHeight) {
    blockIndexKeyBytes key;
    // Height 256 becomes 00 00 01 00 and sorts after height 1, 00 00 00 01; little-endian bytes
    // would reverse the two.
    base::PutBE32(key.data(), blockHeight);
    std::copy(blockHash.bytes.begin(), blockHash.bytes.end(), key.begin() + 4);
    return key;
}

std::array<uint8_t, blockHdrSize + 1> serializeBlockRow(const blockNode& node) {
    std::array<uint8_t, blockHdrSize + 1> row;
    spanWriter w{row.data()};
    (void)wire::writeBlockHeader(w, 0, node.Header());
    // The header fills bytes 0 to 79, so the status lands at index 80.
    row[blockHdrSize] = node.status;
    return row;
}

base::Error dbStoreBlockNode(database::Tx& dbTx, const blockNode& node) {
    return dbPutBlockRow(dbTx, blockIndexKey(node.hash, static_cast<uint32_t>(node.height)),
                         serializeBlockRow(node));
}

base::Error dbPutBlockRow(database::Tx& dbTx, const blockIndexKeyBytes& key, base::ByteSpan row) {
    auto bucket = dbTx.Metadata()->NestedBucket(base::AsBytes(blockIndexBucketName));
    if (!bucket) {
        return database::MakeError(database::ErrBucketNotFound,
                                   fmt::format("bucket {} does not exist", blockIndexBucketName));
    }
    return bucket->Put(key, row);
}

base::Result<std::pair<wire::BlockHeader, blockStatus>> deserializeBlockRow(base::ByteSpan row) {
    base::BytesReader r(row);
    wire::BlockHeader header;
    if (auto err = wire::readBlockHeader(r, 0, header)) return base::Fail(err);
    // A row of exactly 80 bytes decodes as a header but leaves nothing for the status, and
    // Rest()[0] would read past the end.
    if (r.Remaining() == 0) return base::Fail(base::ErrEOF);
    blockStatus status = r.Rest()[0];
    return std::pair{header, status};
}

}  // namespace blockchain
