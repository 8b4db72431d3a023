/*
 * Codes one length-prefixed byte string and holds it to MaxFilterAddDataSize in both directions.
 */
#include "wire/msgfilteradd.h"

#include "wire/msgio.h"

namespace wire {

base::Error MsgFilterAdd::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterAdd.VornDecode", "filteradd", pver);
    auto data = ReadVarBytes(r, pver, MaxFilterAddDataSize, "filteradd data");
    if (!data) return data.error();
    // Assigned only after the read succeeded, so a failed decode leaves the earlier Data in place.
    Data = std::move(*data);
    return {};
}

base::Error MsgFilterAdd::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterAdd.VornEncode", "filteradd", pver);
    // Tested before the write, so a refused element puts nothing into the writer: 520 bytes pass,
    // 521 fail.
    if (Data.size() > MaxFilterAddDataSize) {
        return messageError("MsgFilterAdd.VornEncode",
                            fmt::format("filteradd size too large for message [size {}, max {}]",
                                        Data.size(), MaxFilterAddDataSize));
    }
    return WriteVarBytes(w, pver, Data);
}

}  // namespace wire
