// The "sendcmpct" message: announces compact-block relay, and whether the sender
// wants new blocks pushed to it directly as compact blocks.
#pragma once

#include "wire/common.h"
#include "wire/message.h"

namespace wire {

class MsgSendCmpct final : public Message {
  public:
    bool Announce = false;
    uint64_t Version = 0;

    MsgSendCmpct() = default;
    MsgSendCmpct(bool announce, uint64_t version) : Announce(announce), Version(version) {}

    // Both fail below BIP0152Version.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "sendcmpct"; }
    uint32_t MaxPayloadLength(uint32_t) const override { return 9; }
};

std::unique_ptr<MsgSendCmpct> NewMsgSendCmpct(bool announce, uint64_t version);

}  // namespace wire
