/*
 * Codes the filter type as one byte, then the start height, then the stop hash, in the same order
 * both ways and at any protocol version.
 */
#include "wire/msggetcfheaders.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgGetCFHeaders::VornDecode(base::Reader& r, uint32_t, MessageEncoding) {
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    FilterType = static_cast<wire::FilterType>(ft);
    // A failure from here on leaves FilterType already replaced.
    if (auto err = readElement(r, StartHeight)) return err;
    return readElement(r, StopHash);
}

base::Error MsgGetCFHeaders::VornEncode(base::Writer& w, uint32_t, MessageEncoding) const {
    if (auto err = writeElement(w, static_cast<uint8_t>(FilterType))) return err;
    if (auto err = writeElement(w, StartHeight)) return err;
    return writeElement(w, StopHash);
}

}  // namespace wire
