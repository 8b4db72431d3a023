/*
 * Checks the protocol version and nothing else: below SendHeadersVersion both directions fail, and
 * from there on they succeed without using the reader or writer.
 */
#include "wire/msgsendheaders.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgSendHeaders::VornDecode(base::Reader&, uint32_t pver, MessageEncoding) {
    if (pver < SendHeadersVersion)
        return msgio::versionError("MsgSendHeaders.VornDecode", "sendheaders", pver);
    return {};
}

base::Error MsgSendHeaders::VornEncode(base::Writer&, uint32_t pver, MessageEncoding) const {
    if (pver < SendHeadersVersion)
        return msgio::versionError("MsgSendHeaders.VornEncode", "sendheaders", pver);
    return {};
}

}  // namespace wire
