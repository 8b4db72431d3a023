/*
 * Encodes and decodes a rejection: the refused command, a code, a reason and, for some commands, a
 * hash. The command alone decides whether the hash is on the wire, so both directions must ask the
 * same carriesHash. Decoding fills the fields as they arrive, and a failure leaves the earlier
 * ones changed.
 */
#include "wire/msgreject.h"

#include <array>
#include <utility>

#include "wire/msgio.h"

namespace wire {

namespace {

// The array size is part of the type, so adding a pair means raising the 8 as well.
constexpr std::array<std::pair<RejectCode, std::string_view>, 8> rejectCodeStrings{{
    {RejectMalformed, "REJECT_MALFORMED"},
    {RejectInvalid, "REJECT_INVALID"},
    {RejectObsolete, "REJECT_OBSOLETE"},
    {RejectDuplicate, "REJECT_DUPLICATE"},
    {RejectNonstandard, "REJECT_NONSTANDARD"},
    {RejectDust, "REJECT_DUST"},
    {RejectInsufficientFee, "REJECT_INSUFFICIENTFEE"},
    {RejectCheckpoint, "REJECT_CHECKPOINT"},
}};

bool carriesHash(std::string_view cmd) { return cmd == "block" || cmd == "tx"; }

}  // namespace

std::string String(RejectCode code) {
    for (const auto& [c, name] : rejectCodeStrings) {
        if (c == code) return std::string(name);
    }
    return fmt::format("Unknown RejectCode ({})", static_cast<unsigned>(code));
}

// Hash is left at its default; for "block" or "tx" the caller sets it before encoding, since it is
// then sent whatever it holds.
std::unique_ptr<MsgReject> NewMsgReject(std::string command, RejectCode code, std::string reason) {
    auto msg = std::make_unique<MsgReject>();
    msg->Cmd = std::move(command);
    msg->Code = code;
    msg->Reason = std::move(reason);
    return msg;
}

uint32_t MsgReject::MaxPayloadLength(uint32_t pver) const {
    // Zero below RejectVersion matches the codec, which refuses the message there.
    return pver >= RejectVersion ? MaxMessagePayload() : 0;
}

base::Error MsgReject::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < RejectVersion) return msgio::versionError("MsgReject.VornDecode", "reject", pver);
    auto cmd = ReadVarString(r, pver);
    if (!cmd) return cmd.error();
    Cmd = std::move(*cmd);
    uint8_t code = 0;
    if (auto err = readElement(r, code)) return err;
    // Any byte is accepted, even one without a name in the table; String then prints its number.
    Code = static_cast<RejectCode>(code);
    auto reason = ReadVarString(r, pver);
    if (!reason) return reason.error();
    Reason = std::move(*reason);
    // Depends on Cmd having been read first. For other commands Hash keeps its earlier value,
    // which shows when a record is reused.
    if (carriesHash(Cmd)) return readElement(r, Hash);
    return {};
}

base::Error MsgReject::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < RejectVersion) return msgio::versionError("MsgReject.VornEncode", "reject", pver);
    if (auto err = WriteVarString(w, pver, Cmd)) return err;
    if (auto err = writeElement(w, static_cast<uint8_t>(Code))) return err;
    if (auto err = WriteVarString(w, pver, Reason)) return err;
    if (carriesHash(Cmd)) return writeElement(w, Hash);
    return {};
}

}  // namespace wire
