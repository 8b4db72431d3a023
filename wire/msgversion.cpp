/*
 * Builds, validates, encodes and decodes the version payload. Decoding takes a required head and
 * then a tail whose fields are read in a fixed order, each only while bytes remain; encoding
 * writes the same order in full. The user agent limit is applied when the agent is set through
 * AddUserAgent, when it is read and when it is written.
 */
#include "wire/msgversion.h"

#include "wire/msgio.h"

namespace wire {

base::Error validateUserAgent(std::string_view userAgent) {
    // The limit is inclusive and counts bytes: 256 passes and 257 fails.
    if (userAgent.size() > MaxUserAgentLen) {
        return messageError("MsgVersion", fmt::format("user agent too long [len {}, max {}]",
                                                      userAgent.size(), MaxUserAgentLen));
    }
    return {};
}

std::unique_ptr<MsgVersion> NewMsgVersion(const NetAddress& me, const NetAddress& you,
                                          uint64_t nonce, int32_t lastBlock) {
    // Services is not set here and stays empty, so a caller that offers any must add them before
    // sending.
    auto msg = std::make_unique<MsgVersion>();
    msg->ProtocolVersion = static_cast<int32_t>(wire::ProtocolVersion);
    // The payload carries whole seconds, so the fraction is dropped now and the message equals its
    // decoded copy.
    msg->Timestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    msg->AddrYou = you;
    msg->AddrMe = me;
    msg->Nonce = nonce;
    msg->UserAgent = DefaultUserAgent;
    msg->LastBlock = lastBlock;
    return msg;
}

base::Error MsgVersion::AddUserAgent(std::string_view name, std::string_view version,
                                     const std::vector<std::string>& comments) {
    std::string agent = fmt::format("{}:{}", name, version);
    if (!comments.empty()) agent += fmt::format("({})", fmt::join(comments, "; "));
    agent += "/";
    // The text is built aside and checked before the move, so a refusal cannot leave a half-built
    // agent behind.
    if (auto err = validateUserAgent(agent)) return err;
    UserAgent = std::move(agent);
    return {};
}

base::Error MsgVersion::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    auto* buf = dynamic_cast<base::BytesReader*>(&r);
    if (!buf) return base::New("MsgVersion.VornDecode reader is not a byte buffer");

    // Inside the class this name is the int32_t member, which hides the namespace constant.
    if (auto err = readElement(*buf, ProtocolVersion)) return err;
    uint64_t services = 0;
    if (auto err = readElement(*buf, services)) return err;
    Services = static_cast<ServiceFlag>(services);
    if (auto err = readInt64Time(*buf, Timestamp)) return err;
    if (auto err = readNetAddress(*buf, pver, AddrYou, false)) return err;

    // Older peers stop after any of the following fields.
    if (buf->Remaining() > 0) {
        if (auto err = readNetAddress(*buf, pver, AddrMe, false)) return err;
    }
    if (buf->Remaining() > 0) {
        if (auto err = readElement(*buf, Nonce)) return err;
    }
    if (buf->Remaining() > 0) {
        auto ua = ReadVarString(*buf, pver);
        if (!ua) return ua.error();
        // Checked on the local string, so an agent that is too long never reaches the member.
        if (auto err = validateUserAgent(*ua)) return err;
        UserAgent = std::move(*ua);
    }
    if (buf->Remaining() > 0) {
        if (auto err = readElement(*buf, LastBlock)) return err;
    }
    if (buf->Remaining() > 0) {
        uint8_t relay = 0;
        if (auto err = readElement(*buf, relay)) return err;
        // Any non-zero byte asks for relay: 0x7f clears the flag just as 0x01 does.
        DisableRelayTx = relay == 0;
    }
    return {};
}

base::Error MsgVersion::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    // Runs before the first write, so a refused message puts nothing on the writer.
    if (auto err = validateUserAgent(UserAgent)) return err;
    if (auto err = writeElement(w, ProtocolVersion)) return err;
    if (auto err = writeElement(w, static_cast<uint64_t>(Services))) return err;
    if (auto err = writeElement(w, static_cast<int64_t>(Timestamp.time_since_epoch().count())))
        return err;
    if (auto err = writeNetAddress(w, pver, AddrYou, false)) return err;
    if (auto err = writeNetAddress(w, pver, AddrMe, false)) return err;
    if (auto err = writeElement(w, Nonce)) return err;
    if (auto err = WriteVarString(w, pver, UserAgent)) return err;
    if (auto err = writeElement(w, LastBlock)) return err;
    // The pver argument decides this, not the ProtocolVersion member being sent.
    if (pver >= BIP0037Version) {
        if (auto err = writeElement(w, !DisableRelayTx)) return err;
    }
    return {};
}

uint32_t MsgVersion::MaxPayloadLength(uint32_t pver) const {
    // 33 is 4 + 8 + 8 for version, services and time, plus 8 + 4 + 1 for nonce, last block and
    // relay. The addresses go out without a time, so the bound is 8 bytes generous once
    // maxNetAddressPayload counts one.
    return 33 + 2 * maxNetAddressPayload(pver) + MaxVarIntPayload + MaxUserAgentLen;
}

}  // namespace wire
