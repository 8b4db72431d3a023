/*
 * Codes a one-byte filter type followed by the stop hash; the protocol version is ignored.
 */
#include "wire/msggetcfcheckpt.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgGetCFCheckpt::VornDecode(base::Reader& r, uint32_t, MessageEncoding) {
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    // The member FilterType hides the enum of the same name here, hence the wire:: qualifier.
    FilterType = static_cast<wire::FilterType>(ft);
    return readElement(r, StopHash);
}

base::Error MsgGetCFCheckpt::VornEncode(base::Writer& w, uint32_t, MessageEncoding) const {
    if (auto err = writeElement(w, static_cast<uint8_t>(FilterType))) return err;
    return writeElement(w, StopHash);
}

}  // namespace wire
