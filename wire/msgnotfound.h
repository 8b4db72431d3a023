// The "notfound" message: answers a getdata whose items cannot be served.
#pragma once

#include "wire/msginv.h"

namespace wire {

class MsgNotFound final : public Message {
  public:
    std::vector<InvVect> InvList;

    // Appends one vector; fails, leaving the list as it was, when it is full.
    base::Error AddInvVect(const InvVect& iv) {
        return internal::addInvVect(InvList, iv, "MsgNotFound");
    }

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) override {
        return internal::readInvList(r, pver, InvList, "MsgNotFound");
    }
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const override {
        return internal::writeInvList(w, pver, InvList, "MsgNotFound");
    }
    std::string_view Command() const override { return "notfound"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return maxInvListPayload; }
};

// An empty record with room for defaultInvListAlloc vectors.
std::unique_ptr<MsgNotFound> NewMsgNotFound();

}  // namespace wire
