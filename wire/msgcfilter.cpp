/*
 * Builds, encodes and decodes a cfilter message: a type byte, a block hash and length-prefixed
 * filter data. Both directions hold the data to MaxCFilterDataSize, the decoder by handing that
 * limit to ReadVarBytes. Deserialize is the decoder with fixed settings.
 */
#include "wire/msgcfilter.h"

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgCFilter> NewMsgCFilter(wire::FilterType filterType,
                                          const chainhash::Hash& blockHash, base::Bytes data) {
    auto msg = std::make_unique<MsgCFilter>();
    msg->FilterType = filterType;
    msg->BlockHash = blockHash;
    msg->Data = std::move(data);
    return msg;
}

base::Error MsgCFilter::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    FilterType = static_cast<wire::FilterType>(ft);
    if (auto err = readElement(r, BlockHash)) return err;
    auto data = ReadVarBytes(r, pver, MaxCFilterDataSize, "cfilter data");
    if (!data) return data.error();
    // Replaced only once the whole field has been read, so a failed read keeps the earlier Data.
    Data = std::move(*data);
    return {};
}

base::Error MsgCFilter::Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }

base::Error MsgCFilter::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    // Checked first, so an oversized filter fails with nothing written to w.
    if (Data.size() > MaxCFilterDataSize) {
        return messageError("MsgCFilter.VornEncode",
                            fmt::format("cfilter size too large for message [size {}, max {}]",
                                        Data.size(), MaxCFilterDataSize));
    }
    if (auto err = writeElement(w, static_cast<uint8_t>(FilterType))) return err;
    if (auto err = writeElement(w, BlockHash)) return err;
    return WriteVarBytes(w, pver, Data);
}

}  // namespace wire
