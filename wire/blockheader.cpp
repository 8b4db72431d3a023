/*
 * Hashes, decodes and encodes block headers through the templates in the header file, so all three
 * share one field order.
 */
#include "wire/blockheader.h"

#include <array>

namespace wire {

namespace {
// Collects a header on the stack, without heap allocation. Write does not check bounds; the fields
// fill buf exactly: 4 + 32 + 32 + 4 + 4 + 4 = 80.
struct FixedWriter {
    std::array<uint8_t, blockHeaderLen> buf;
    size_t n = 0;
    base::Error Write(base::ByteSpan b) {
        std::copy(b.begin(), b.end(), buf.begin() + n);
        n += b.size();
        return {};
    }
};
}  // namespace

chainhash::Hash BlockHeader::BlockHash() const {
    FixedWriter w;
    (void)writeBlockHeader(w, 0, *this);
    return chainhash::DoubleHashH(w.buf);
}

base::Error BlockHeader::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (auto* br = dynamic_cast<base::BytesReader*>(&r)) return readBlockHeader(*br, pver, *this);
    return readBlockHeader(r, pver, *this);
}

base::Error BlockHeader::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    return writeBlockHeader(w, pver, *this);
}

}  // namespace wire
