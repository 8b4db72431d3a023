/*
 * Encodes and decodes a list of block headers, each followed by a transaction count of zero. One
 * limit guards appending, decoding and encoding. Decoding fills the record as it reads, so a
 * failure part way leaves the headers accepted so far.
 */
#include "wire/msgheaders.h"

#include "wire/msgio.h"

namespace wire {

namespace {

base::Error tooManyHeaders(std::string func, uint64_t count) {
    return messageError(std::move(func),
                        fmt::format("too many block headers for message [count {}, max {}]", count,
                                    MaxBlockHeadersPerMsg));
}

}  // namespace

std::unique_ptr<MsgHeaders> NewMsgHeaders() {
    auto msg = std::make_unique<MsgHeaders>();
    msg->Headers.reserve(MaxBlockHeadersPerMsg);
    return msg;
}

base::Error MsgHeaders::AddBlockHeader(const BlockHeader& bh) {
    if (Headers.size() + 1 > MaxBlockHeadersPerMsg) {
        return messageError(
            "MsgHeaders.AddBlockHeader",
            fmt::format("too many block headers in message [max {}]", MaxBlockHeadersPerMsg));
    }
    Headers.push_back(bh);
    return {};
}

base::Error MsgHeaders::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // Checked before the list is replaced, so a count over the limit leaves the old Headers in
    // place.
    if (*count > MaxBlockHeadersPerMsg) return tooManyHeaders("MsgHeaders.VornDecode", *count);
    std::vector<BlockHeader> fresh;
    // The extra 1 is the byte of the zero transaction count. An entry takes 81 bytes, so 162 bytes
    // left in memory make room for two headers at most, whatever count was announced.
    fresh.reserve(msgio::reserveFor(r, *count, MaxBlockHeaderPayload + 1));
    Headers = std::move(fresh);
    for (uint64_t i = 0; i < *count; ++i) {
        BlockHeader bh;
        if (auto err = readBlockHeader(r, pver, bh)) return err;
        auto txCount = ReadVarInt(r, pver);
        if (!txCount) return txCount.error();
        if (*txCount > 0) {
            return messageError(
                "MsgHeaders.VornDecode",
                fmt::format("block headers may not contain transactions [count {}]", *txCount));
        }
        // Appended only once its transaction count has proved zero, so a refused entry is not
        // kept.
        if (auto err = AddBlockHeader(bh)) return err;
    }
    return {};
}

base::Error MsgHeaders::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    // Headers is public and can be filled without AddBlockHeader, so the limit is checked again
    // before the first write.
    if (Headers.size() > MaxBlockHeadersPerMsg)
        return tooManyHeaders("MsgHeaders.VornEncode", Headers.size());
    if (auto err = WriteVarInt(w, pver, Headers.size())) return err;
    for (const auto& bh : Headers) {
        if (auto err = writeBlockHeader(w, pver, bh)) return err;
        if (auto err = WriteVarInt(w, pver, 0)) return err;
    }
    return {};
}

}  // namespace wire
