/*
 * Builds, fills, encodes and decodes the list of filter headers in a cfcheckpt message.
 * headerCapacity_ ties the paths together: NewMsgCFCheckpt and VornDecode set it, and AddCFHeader
 * refuses to grow the list past it. It is separate from the vector's own capacity and is not sent.
 */
#include "wire/msgcfcheckpt.h"

#include "wire/msgio.h"

namespace wire {

const base::Error ErrInsaneCFHeaderCount =
    base::New("refusing to decode unreasonable number of filter headers");

std::unique_ptr<MsgCFCheckpt> NewMsgCFCheckpt(wire::FilterType filterType,
                                              const chainhash::Hash& stopHash, size_t headerCount) {
    auto msg = std::make_unique<MsgCFCheckpt>();
    msg->FilterType = filterType;
    msg->StopHash = stopHash;
    msg->headerCapacity_ = headerCount;
    // Only the reservation is capped; headerCapacity_ keeps the full headerCount, so a larger list
    // still fills by growing.
    msg->FilterHeaders.reserve(std::min(headerCount, maxCFHeadersLen));
    return msg;
}

base::Error MsgCFCheckpt::AddCFHeader(const chainhash::Hash& h) {
    if (FilterHeaders.size() >= headerCapacity_) {
        return messageError(
            "MsgCFCheckpt.AddCFHeader",
            fmt::format("FilterHeaders has insufficient capacity for additional header: len = {}",
                        FilterHeaders.size()));
    }
    FilterHeaders.push_back(h);
    return {};
}

base::Error MsgCFCheckpt::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    // A type without a name is kept as it came, since the enum's underlying type holds every byte
    // value.
    FilterType = static_cast<wire::FilterType>(ft);
    if (auto err = readElement(r, StopHash)) return err;
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // Checked before the old list is touched; FilterType and StopHash have already been replaced.
    if (*count > maxCFHeadersLen) return ErrInsaneCFHeaderCount;
    std::vector<chainhash::Hash> fresh;
    fresh.reserve(msgio::reserveFor(r, *count, chainhash::HashSize));
    FilterHeaders = std::move(fresh);
    // After a full decode the list is at its limit, so AddCFHeader then fails.
    headerCapacity_ = static_cast<size_t>(*count);
    for (uint64_t i = 0; i < *count; ++i) {
        chainhash::Hash h;
        if (auto err = readElement(r, h)) return err;
        FilterHeaders.push_back(h);
    }
    return {};
}

base::Error MsgCFCheckpt::Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }

base::Error MsgCFCheckpt::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (auto err = writeElement(w, static_cast<uint8_t>(FilterType))) return err;
    if (auto err = writeElement(w, StopHash)) return err;
    if (auto err = WriteVarInt(w, pver, FilterHeaders.size())) return err;
    for (const auto& h : FilterHeaders) {
        if (auto err = writeElement(w, h)) return err;
    }
    return {};
}

}  // namespace wire
