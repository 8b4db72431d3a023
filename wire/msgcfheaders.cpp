/*
 * Builds, encodes and decodes a cfheaders message under one limit, MaxCFHeadersPerMsg. AddCFHash
 * guards the list as it grows, while the decoder checks the announced count and the encoder the
 * list size, both reporting through tooManyHashes. FilterHashes is public and can be filled
 * without AddCFHash, so the encoder has to check for itself.
 */
#include "wire/msgcfheaders.h"

#include "wire/msgio.h"

namespace wire {

namespace {

// The count is 64 bits wide so that a decoded value is reported in full.
base::Error tooManyHashes(std::string func, uint64_t count) {
    return messageError(
        std::move(func),
        fmt::format("too many committed filter headers for message [count {}, max {}]", count,
                    MaxCFHeadersPerMsg));
}

}  // namespace

std::unique_ptr<MsgCFHeaders> NewMsgCFHeaders() {
    auto msg = std::make_unique<MsgCFHeaders>();
    msg->FilterHashes.reserve(MaxCFHeadersPerMsg);
    return msg;
}

base::Error MsgCFHeaders::AddCFHash(const chainhash::Hash& h) {
    // With the limit at 2000, the call that finds 1999 hashes succeeds and the next one fails.
    if (FilterHashes.size() + 1 > MaxCFHeadersPerMsg) {
        return messageError(
            "MsgCFHeaders.AddCFHash",
            fmt::format("too many block headers in message [max {}]", MaxCFHeadersPerMsg));
    }
    FilterHashes.push_back(h);
    return {};
}

base::Error MsgCFHeaders::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    uint8_t ft = 0;
    if (auto err = readElement(r, ft)) return err;
    FilterType = static_cast<wire::FilterType>(ft);
    if (auto err = readElement(r, StopHash)) return err;
    if (auto err = readElement(r, PrevFilterHeader)) return err;
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // Refused before the reservation and before the old list is replaced.
    if (*count > MaxCFHeadersPerMsg) return tooManyHashes("MsgCFHeaders.VornDecode", *count);
    std::vector<chainhash::Hash> fresh;
    fresh.reserve(msgio::reserveFor(r, *count, chainhash::HashSize));
    FilterHashes = std::move(fresh);
    for (uint64_t i = 0; i < *count; ++i) {
        chainhash::Hash h;
        if (auto err = readElement(r, h)) return err;
        // Returns no error here: the list started empty and the count is within the limit.
        if (auto err = AddCFHash(h)) return err;
    }
    return {};
}

base::Error MsgCFHeaders::Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }

base::Error MsgCFHeaders::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (auto err = writeElement(w, static_cast<uint8_t>(FilterType))) return err;
    if (auto err = writeElement(w, StopHash)) return err;
    if (auto err = writeElement(w, PrevFilterHeader)) return err;
    if (FilterHashes.size() > MaxCFHeadersPerMsg)
        return tooManyHashes("MsgCFHeaders.VornEncode", FilterHashes.size());
    if (auto err = WriteVarInt(w, pver, FilterHashes.size())) return err;
    for (const auto& h : FilterHashes) {
        if (auto err = writeElement(w, h)) return err;
    }
    return {};
}

}  // namespace wire
