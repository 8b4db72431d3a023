// The "inv" message: announces blocks and transactions by inventory vector.
// getdata and notfound carry the same list and share its codec.
#pragma once

#include <vector>

#include "wire/common.h"
#include "wire/invvect.h"
#include "wire/message.h"

namespace wire {

inline constexpr size_t defaultInvListAlloc = 1000;
inline constexpr uint32_t maxInvListPayload = MaxVarIntPayload + MaxInvPerMsg * maxInvVectPayload;

namespace internal {
// The shared list codec; `name` is the record's name for error texts.
base::Error addInvVect(std::vector<InvVect>& list, const InvVect& iv, std::string_view name);
base::Error readInvList(base::Reader& r, uint32_t pver, std::vector<InvVect>& list,
                        std::string_view name);
base::Error writeInvList(base::Writer& w, uint32_t pver, const std::vector<InvVect>& list,
                         std::string_view name);
}  // namespace internal

class MsgInv final : public Message {
  public:
    std::vector<InvVect> InvList;

    // Appends one vector; fails, leaving the list as it was, when it is full.
    base::Error AddInvVect(const InvVect& iv) {
        return internal::addInvVect(InvList, iv, "MsgInv");
    }

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) override {
        return internal::readInvList(r, pver, InvList, "MsgInv");
    }
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const override {
        return internal::writeInvList(w, pver, InvList, "MsgInv");
    }
    std::string_view Command() const override { return "inv"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return maxInvListPayload; }
};

// An empty inv with room for defaultInvListAlloc vectors.
std::unique_ptr<MsgInv> NewMsgInv();
// An empty inv with room for `sizeHint` vectors, capped at MaxInvPerMsg.
std::unique_ptr<MsgInv> NewMsgInvSizeHint(uint32_t sizeHint);

}  // namespace wire
