/*
 * Gates the mempool message by protocol version: it has no payload, so both methods leave the
 * stream alone and only fail below BIP0035Version.
 */
#include "wire/msgmempool.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgMemPool::VornDecode(base::Reader&, uint32_t pver, MessageEncoding) {
    if (pver < BIP0035Version) return msgio::versionError("MsgMemPool.VornDecode", "mempool", pver);
    return {};
}

base::Error MsgMemPool::VornEncode(base::Writer&, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0035Version) return msgio::versionError("MsgMemPool.VornEncode", "mempool", pver);
    return {};
}

}  // namespace wire
