/*
 * Moves the single 64-bit fee rate between the stream and MinFee; both directions test the
 * protocol version first, so a refused call neither reads nor writes a byte.
 */
#include "wire/msgfeefilter.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgFeeFilter::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < FeeFilterVersion)
        return msgio::versionError("MsgFeeFilter.VornDecode", "feefilter", pver);
    return readElement(r, MinFee);
}

base::Error MsgFeeFilter::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < FeeFilterVersion)
        return msgio::versionError("MsgFeeFilter.VornEncode", "feefilter", pver);
    return writeElement(w, MinFee);
}

}  // namespace wire
