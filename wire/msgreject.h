// The "reject" message: tells a peer that one of its messages was refused, with
// a code and a reason, and the hash of the refused block or transaction.
#pragma once

#include <string>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

enum RejectCode : uint8_t {
    RejectMalformed = 0x01,
    RejectInvalid = 0x10,
    RejectObsolete = 0x11,
    RejectDuplicate = 0x12,
    RejectNonstandard = 0x40,
    RejectDust = 0x41,
    RejectInsufficientFee = 0x42,
    RejectCheckpoint = 0x43,
};

// The code's name ("REJECT_INVALID"), or "Unknown RejectCode (n)".
std::string String(RejectCode code);

class MsgReject final : public Message {
  public:
    // The command of the refused message.
    std::string Cmd;
    RejectCode Code{};
    std::string Reason;
    // On the wire only when Cmd is exactly "block" or "tx".
    chainhash::Hash Hash;

    // Both fail below RejectVersion.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "reject"; }
    uint32_t MaxPayloadLength(uint32_t pver) const override;
};

// A reject with an all-zero Hash; set it for "block" and "tx".
std::unique_ptr<MsgReject> NewMsgReject(std::string command, RejectCode code, std::string reason);

}  // namespace wire

template <>
struct fmt::formatter<wire::RejectCode> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(wire::RejectCode c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(wire::String(c), ctx);
    }
};
