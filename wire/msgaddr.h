// The "addr" message: a list of peer addresses with their services and the time
// each was last seen; the answer to getaddr and the way addresses are gossiped.
#pragma once

#include <vector>

#include "wire/common.h"
#include "wire/message.h"
#include "wire/netaddress.h"

namespace wire {

inline constexpr size_t MaxAddrPerMsg = 1000;

class MsgAddr final : public Message {
  public:
    std::vector<NetAddress> AddrList;

    // Appends one address; fails, leaving the list as it was, when it is full.
    base::Error AddAddress(const NetAddress& na);
    // Appends in order and stops at the first failure, keeping what was added.
    base::Error AddAddresses(std::span<const NetAddress> addrs);
    // Empties the list and drops its storage.
    void ClearAddresses();

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "addr"; }
    uint32_t MaxPayloadLength(uint32_t pver) const override;
};

// An empty record with room for MaxAddrPerMsg addresses.
std::unique_ptr<MsgAddr> NewMsgAddr();

}  // namespace wire
