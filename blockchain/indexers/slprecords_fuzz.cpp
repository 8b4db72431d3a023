// Feeds arbitrary bytes to the decoders of the token index's stored records. A
// decoded metadata record must encode back to the bytes it came from (lengths other
// than 34, 66 and 70 aside), and a decoded transaction record keeps its script.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blockchain/indexers/slpstorage.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    base::ByteSpan in(data, size);
    auto md = indexers::deserializeTokenMetadata(in);
    if (md) {
        check(size >= 34);
        check(!(md->NftGroupID && md->MintBatonHash));
        if (size == 34 || size == 66 || size == 70) {
            auto back = indexers::serializeTokenMetadata(*md);
            check(back.size() == size && std::memcmp(back.data(), data, size) == 0);
        }
    } else {
        check(!md.error().Message().empty());
    }

    chainhash::Hash txHash;
    auto entry = indexers::deserializeSlpTxRecord(txHash, in);
    if (entry) {
        check(size >= indexers::minSlpTxRecordSize);
        auto back = indexers::serializeSlpTxRecord(entry->TokenID, entry->SlpVersionType,
                                                   entry->SlpOpReturn);
        check(back.size() == size && std::memcmp(back.data(), data, size) == 0);
    } else {
        check(size < indexers::minSlpTxRecordSize);
    }
    return 0;
}
