/*
 * Codes a payload of one byte, the filter type, whatever the protocol version.
 */
#include "wire/msggetcfmempool.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgGetCFMempool::VornDecode(base::Reader& r, uint32_t, MessageEncoding) {
    // Read into a local first, so FilterType keeps its value when the read fails.
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    FilterType = static_cast<wire::FilterType>(ft);
    return {};
}

base::Error MsgGetCFMempool::VornEncode(base::Writer& w, uint32_t, MessageEncoding) const {
    return writeElement(w, static_cast<uint8_t>(FilterType));
}

}  // namespace wire
