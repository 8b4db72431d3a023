// Arbitrary bytes as index tip records and transaction-index entries: decoding never
// crashes, fails exactly for short input, and what decodes encodes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/endian.h"
#include "blockchain/indexers/common.h"
#include "blockchain/indexers/txindex.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace indexers;
    base::ByteSpan in(data, size);

    auto tip = deserializeIndexerTip("txbyhashidx", in);
    check(static_cast<bool>(tip) == (size >= indexTipSize));
    if (tip) {
        auto again = serializeIndexerTip(tip->Hash, tip->Height);
        check(std::memcmp(again.data(), data, indexTipSize) == 0);
    }

    // Block IDs with the low bit set have no hash.
    chainhash::Hash txHash;
    auto entry = deserializeTxIndexEntry(txHash, in, [](base::ByteSpan id) {
        if (id.size() != 4) std::abort();
        if (id[0] & 1) return base::Result<chainhash::Hash>(base::Fail(errNoBlockIDEntry));
        chainhash::Hash h;
        std::memcpy(h.data(), id.data(), 4);
        return base::Result<chainhash::Hash>(h);
    });
    check(static_cast<bool>(entry) == (size >= txEntrySize && !(data[0] & 1)));
    if (entry) {
        uint8_t again[txEntrySize];
        putTxIndexEntry(again, base::GetLE32(entry->Hash.data()),
                        wire::TxLoc{entry->Offset, entry->Len});
        check(std::memcmp(again, data, txEntrySize) == 0);
    }
    return 0;
}
