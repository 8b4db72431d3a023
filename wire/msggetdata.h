// The "getdata" message: asks a peer for the blocks and transactions it names.
#pragma once

#include "wire/msginv.h"

namespace wire {

class MsgGetData final : public Message {
  public:
    std::vector<InvVect> InvList;

    // Appends one vector; fails, leaving the list as it was, when it is full.
    base::Error AddInvVect(const InvVect& iv) {
        return internal::addInvVect(InvList, iv, "MsgGetData");
    }

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) override {
        return internal::readInvList(r, pver, InvList, "MsgGetData");
    }
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const override {
        return internal::writeInvList(w, pver, InvList, "MsgGetData");
    }
    std::string_view Command() const override { return "getdata"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return maxInvListPayload; }
};

// An empty record with room for defaultInvListAlloc vectors.
std::unique_ptr<MsgGetData> NewMsgGetData();
// An empty record with room for sizeHint vectors, capped at MaxInvPerMsg.
std::unique_ptr<MsgGetData> NewMsgGetDataSizeHint(uint32_t sizeHint);

}  // namespace wire
