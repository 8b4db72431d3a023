/*
 * Holds the list codec behind inv, getdata and notfound: each message passes in its own list and a
 * name that only shapes the error texts. Reading replaces the list once the count is accepted,
 * then appends vector by vector, so a short payload leaves the vectors that did arrive.
 */
#include "wire/msginv.h"

#include <algorithm>

#include "wire/msgio.h"

namespace wire {

namespace internal {

base::Error addInvVect(std::vector<InvVect>& list, const InvVect& iv, std::string_view name) {
    if (list.size() + 1 > MaxInvPerMsg) {
        return messageError(fmt::format("{}.AddInvVect", name),
                            fmt::format("too many invvect in message [max {}]", MaxInvPerMsg));
    }
    list.push_back(iv);
    return {};
}

base::Error readInvList(base::Reader& r, uint32_t pver, std::vector<InvVect>& list,
                        std::string_view name) {
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // A count of 50001 fails here, with the caller's old list still untouched.
    if (*count > MaxInvPerMsg) {
        return messageError(fmt::format("{}.VornDecode", name),
                            fmt::format("too many invvect in message [{}]", *count));
    }
    std::vector<InvVect> fresh;
    // Room follows the bytes left in memory, not the announced count: 108 bytes hold three 36-byte
    // vectors, so a count of 50000 still reserves three.
    fresh.reserve(msgio::reserveFor(r, *count, maxInvVectPayload));
    list = std::move(fresh);
    for (uint64_t i = 0; i < *count; ++i) {
        InvVect iv;
        if (auto err = readInvVect(r, pver, iv)) return err;
        if (auto err = addInvVect(list, iv, name)) return err;
    }
    return {};
}

base::Error writeInvList(base::Writer& w, uint32_t pver, const std::vector<InvVect>& list,
                         std::string_view name) {
    // The messages expose their lists, so one may have grown without addInvVect; checking first
    // means a refused list writes nothing.
    if (list.size() > MaxInvPerMsg) {
        return messageError(fmt::format("{}.VornEncode", name),
                            fmt::format("too many invvect in message [{}]", list.size()));
    }
    if (auto err = WriteVarInt(w, pver, list.size())) return err;
    for (const auto& iv : list) {
        if (auto err = writeInvVect(w, pver, iv)) return err;
    }
    return {};
}

}  // namespace internal

std::unique_ptr<MsgInv> NewMsgInv() {
    auto msg = std::make_unique<MsgInv>();
    msg->InvList.reserve(defaultInvListAlloc);
    return msg;
}

std::unique_ptr<MsgInv> NewMsgInvSizeHint(uint32_t sizeHint) {
    auto msg = std::make_unique<MsgInv>();
    msg->InvList.reserve(std::min<size_t>(sizeHint, MaxInvPerMsg));
    return msg;
}

}  // namespace wire
