// Arbitrary bytes as block-index keys and rows: decoding never crashes, and what
// decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "blockchain/chainio.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace blockchain;
    base::ByteSpan in(data, size);

    if (size >= blockIndexKeySize) {
        chainhash::Hash hash;
        std::memcpy(hash.bytes.data(), data + 4, chainhash::HashSize);
        auto key = blockIndexKey(hash, base::GetBE32(data));
        check(std::memcmp(key.data(), data, blockIndexKeySize) == 0);
    }

    auto row = deserializeBlockRow(in);
    check(static_cast<bool>(row) == (size > blockHdrSize));
    if (!row) return 0;

    // A node made from the row gives back the stored header and status.
    blockNode node;
    initBlockNode(node, row->first, nullptr);
    node.status = row->second;
    auto again = serializeBlockRow(node);
    // Without a parent the node knows no previous hash; compare around it.
    check(std::memcmp(again.data(), data, 4) == 0);
    check(std::memcmp(again.data() + 36, data + 36, blockHdrSize + 1 - 36) == 0);
    check(node.hash == row->first.BlockHash());
    return 0;
}
