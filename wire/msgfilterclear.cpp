/*
 * Codes a message without payload, so the version check is all that either method does; decoding
 * never looks at the reader and leaves any bytes in it unread.
 */
#include "wire/msgfilterclear.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgFilterClear::VornDecode(base::Reader&, uint32_t pver, MessageEncoding) {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterClear.VornDecode", "filterclear", pver);
    return {};
}

base::Error MsgFilterClear::VornEncode(base::Writer&, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterClear.VornEncode", "filterclear", pver);
    return {};
}

}  // namespace wire
