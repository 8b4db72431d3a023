/*
 * Carries the nonce only above BIP0031Version. At or below it both methods succeed without
 * touching the stream, so decoding leaves Nonce as it was.
 */
#include "wire/msgping.h"

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgPing> NewMsgPing(uint64_t nonce) { return std::make_unique<MsgPing>(nonce); }

base::Error MsgPing::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver > BIP0031Version) return readElement(r, Nonce);
    return {};
}

base::Error MsgPing::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver > BIP0031Version) return writeElement(w, Nonce);
    return {};
}

}  // namespace wire
