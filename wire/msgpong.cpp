/*
 * Reads and writes a pong's nonce, failing up to and including BIP0031Version, where a ping still
 * succeeds with an empty payload. The version is checked first, so a refusal leaves Nonce and the
 * stream untouched.
 */
#include "wire/msgpong.h"

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgPong> NewMsgPong(uint64_t nonce) { return std::make_unique<MsgPong>(nonce); }

base::Error MsgPong::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver <= BIP0031Version) return msgio::versionError("MsgPong.VornDecode", "pong", pver);
    return readElement(r, Nonce);
}

base::Error MsgPong::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver <= BIP0031Version) return msgio::versionError("MsgPong.VornEncode", "pong", pver);
    return writeElement(w, Nonce);
}

}  // namespace wire
