/*
 * Builds, encodes and decodes the list of peer addresses, holding it to MaxAddrPerMsg in both
 * directions. The decoder checks the count, then fills the list through AddAddress, so decoded and
 * hand-added entries meet the same limit. The encoder checks the list again because AddrList is
 * public and can be filled directly.
 */
#include "wire/msgaddr.h"

#include "wire/msgio.h"

namespace wire {

std::unique_ptr<MsgAddr> NewMsgAddr() {
    auto msg = std::make_unique<MsgAddr>();
    msg->AddrList.reserve(MaxAddrPerMsg);
    return msg;
}

base::Error MsgAddr::AddAddress(const NetAddress& na) {
    if (AddrList.size() + 1 > MaxAddrPerMsg) {
        return messageError("MsgAddr.AddAddress",
                            fmt::format("too many addresses in message [max {}]", MaxAddrPerMsg));
    }
    AddrList.push_back(na);
    return {};
}

base::Error MsgAddr::AddAddresses(std::span<const NetAddress> addrs) {
    for (const auto& na : addrs) {
        if (auto err = AddAddress(na)) return err;
    }
    return {};
}

// Swapping with an empty temporary frees the storage, where clear() would keep the capacity.
void MsgAddr::ClearAddresses() { std::vector<NetAddress>().swap(AddrList); }

base::Error MsgAddr::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    if (*count > MaxAddrPerMsg) {
        return messageError("MsgAddr.VornDecode",
                            fmt::format("too many addresses for message [count {}, max {}]", *count,
                                        MaxAddrPerMsg));
    }
    std::vector<NetAddress> list;
    // Room is bounded by what the remaining bytes could hold, so a large count with little data
    // behind it allocates little.
    list.reserve(msgio::reserveFor(r, *count, maxNetAddressPayload(pver)));
    // Replaces earlier entries only once the count is accepted; a later failure leaves the
    // addresses read so far.
    AddrList = std::move(list);
    for (uint64_t i = 0; i < *count; ++i) {
        NetAddress na;
        if (auto err = readNetAddress(r, pver, na, true)) return err;
        if (auto err = AddAddress(na)) return err;
    }
    return {};
}

base::Error MsgAddr::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    size_t count = AddrList.size();
    // Before MultipleAddressVersion one address is the most that may be sent. Both limits are
    // checked before the first write, so a refused list puts nothing on the wire.
    if (pver < MultipleAddressVersion && count > 1) {
        return messageError(
            "MsgAddr.VornEncode",
            fmt::format("too many addresses for message of protocol version {} [count {}, max 1]",
                        pver, count));
    }
    if (count > MaxAddrPerMsg) {
        return messageError(
            "MsgAddr.VornEncode",
            fmt::format("too many addresses for message [count {}, max {}]", count, MaxAddrPerMsg));
    }
    if (auto err = WriteVarInt(w, pver, count)) return err;
    for (const auto& na : AddrList) {
        if (auto err = writeNetAddress(w, pver, na, true)) return err;
    }
    return {};
}

uint32_t MsgAddr::MaxPayloadLength(uint32_t pver) const {
    if (pver < MultipleAddressVersion) return MaxVarIntPayload + maxNetAddressPayload(pver);
    return MaxVarIntPayload + MaxAddrPerMsg * maxNetAddressPayload(pver);
}

}  // namespace wire
