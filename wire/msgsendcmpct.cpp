/*
 * Reads and writes the announce flag and version behind one check: below BIP0152Version both
 * directions return an error before touching the reader or writer.
 */
#include "wire/msgsendcmpct.h"

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgSendCmpct> NewMsgSendCmpct(bool announce, uint64_t version) {
    return std::make_unique<MsgSendCmpct>(announce, version);
}

base::Error MsgSendCmpct::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgSendCmpct.VornDecode", "sendcmpct", pver);
    // Same field order as VornEncode; one flag byte and eight version bytes make
    // MaxPayloadLength's 9.
    return readElements(r, Announce, Version);
}

base::Error MsgSendCmpct::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0152Version)
        return msgio::versionError("MsgSendCmpct.VornEncode", "sendcmpct", pver);
    return writeElements(w, Announce, Version);
}

}  // namespace wire
