/*
 * Puts messages on a byte stream and takes them off again, using a fixed table from command text
 * to record factory. Reading takes the 24-byte header, tests length, network, command and the
 * type's own limit in that order, then collects the payload, verifies its checksum and decodes it.
 * Writing encodes into memory first, so both size limits are tested before the writer sees a byte.
 * After a failed read the stream stands on the next header, unless the reader itself failed or the
 * length exceeded the overall limit.
 */
#include "wire/message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/error.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"
#include "wire/msgaddr.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcfcheckpt.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcfilter.h"
#include "wire/msgcmpctblock.h"
#include "wire/msgfeefilter.h"
#include "wire/msgfilteradd.h"
#include "wire/msgfilterclear.h"
#include "wire/msgfilterload.h"
#include "wire/msggetaddr.h"
#include "wire/msggetblocktxn.h"
#include "wire/msggetblocks.h"
#include "wire/msggetcfcheckpt.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetcfmempool.h"
#include "wire/msggetcfilters.h"
#include "wire/msggetheaders.h"
#include "wire/msgmempool.h"
#include "wire/msgmerkleblock.h"
#include "wire/msgping.h"
#include "wire/msgpong.h"
#include "wire/msgreject.h"
#include "wire/msgsendaddrv2.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgsendheaders.h"
#include "wire/msgverack.h"
#include "wire/msgversion.h"
#include "wire/msgxverack.h"
#include "wire/msgxversion.h"
#include "wire/msggetdata.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgnotfound.h"

namespace wire {

namespace {

using Factory = std::unique_ptr<Message> (*)();

// Gives each record type a plain function of one common signature, which lets the table store all
// factories as simple pointers.
template <class T>
std::unique_ptr<Message> make() {
    return std::make_unique<T>();
}

struct CommandEntry {
    std::string_view command;
    Factory factory;  // null: the record is not part of this build yet
};

// Every command of the protocol. A message record joins the build by putting its
// factory (make<MsgX>) in place of the null beside its command.
const std::array<CommandEntry, 36>& commandTable() {
    // The array size must match the number of rows. An extra row does not compile, but a missing
    // one leaves a blank entry whose empty command would match an empty lookup.
    static const std::array<CommandEntry, 36> table{{
        {CmdVersion, make<MsgVersion>},      {CmdVerAck, make<MsgVerAck>},       {CmdXVersion, make<MsgXVersion>},
        {CmdXVerAck, make<MsgXVerAck>},      {CmdPing, make<MsgPing>},         {CmdPong, make<MsgPong>},
        {CmdReject, make<MsgReject>},       {CmdSendHeaders, make<MsgSendHeaders>},  {CmdFeeFilter, make<MsgFeeFilter>},
        {CmdSendAddrV2, make<MsgSendAddrV2>},   {CmdMemPool, make<MsgMemPool>},      {CmdGetAddr, make<MsgGetAddr>},
        {CmdAddr, make<MsgAddr>},         {CmdInv, make<MsgInv>},          {CmdGetData, make<MsgGetData>},
        {CmdNotFound, make<MsgNotFound>},     {CmdGetBlocks, make<MsgGetBlocks>},    {CmdGetHeaders, make<MsgGetHeaders>},
        {CmdHeaders, make<MsgHeaders>},      {CmdTx, make<MsgTx>},       {CmdBlock, make<MsgBlock>},
        {CmdCmpctBlock, make<MsgCmpctBlock>},   {CmdGetBlockTxns, make<MsgGetBlockTxns>}, {CmdBlockTxns, make<MsgBlockTxns>},
        {CmdSendCmpct, make<MsgSendCmpct>},    {CmdFilterLoad, make<MsgFilterLoad>},   {CmdFilterAdd, make<MsgFilterAdd>},
        {CmdFilterClear, make<MsgFilterClear>},  {CmdMerkleBlock, make<MsgMerkleBlock>},  {CmdGetCFilters, make<MsgGetCFilters>},
        {CmdCFilter, make<MsgCFilter>},      {CmdGetCFHeaders, make<MsgGetCFHeaders>}, {CmdCFHeaders, make<MsgCFHeaders>},
        {CmdGetCFCheckpt, make<MsgGetCFCheckpt>}, {CmdCFCheckpt, make<MsgCFCheckpt>},    {CmdGetCFMempool, make<MsgGetCFMempool>},
    }};
    return table;
}

// Like base::ReadFull, and reports how many bytes arrived.
base::Error readFullCounted(base::Reader& r, std::span<uint8_t> p, size_t& got) {
    got = 0;
    while (got < p.size()) {
        auto n = r.Read(p.subspan(got));
        // EOF before the first byte is passed on as EOF, so a caller can tell a clean end from a
        // cut. If 10 of 24 bytes came first, it becomes ErrUnexpectedEOF and got is 10.
        if (!n) return n.error() == base::ErrEOF && got > 0 ? base::ErrUnexpectedEOF : n.error();
        got += *n;
    }
    return {};
}

// Compares byte for byte, so case matters. The pointer leads into the static table and stays valid
// for the life of the program; null means the command is not in the table.
const CommandEntry* findCommand(std::string_view command) {
    for (const auto& e : commandTable()) {
        if (e.command == command) return &e;
    }
    return nullptr;
}

// The decoded header; command holds the text after its zero padding has been cut off.
struct messageHeader {
    BitcoinNet magic{};
    std::string command;
    uint32_t length = 0;
    std::array<uint8_t, 4> checksum{};
};

// Bounds both the stack buffer and each single read while skipping.
constexpr size_t kDiscardPiece = 10 * 1024;

// Reads and drops n bytes in pieces; read errors are ignored.
void discardInput(base::Reader& r, uint64_t n) {
    std::array<uint8_t, kDiscardPiece> scratch;
    while (n > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kDiscardPiece));
        (void)base::ReadFull(r, std::span<uint8_t>(scratch.data(), piece));
        // Subtracts the size asked for, not the size received, so the loop ends after a fixed
        // number of rounds even when the stream has already run dry.
        n -= piece;
    }
}

// Decodes strictly: the lead byte sets the sequence length and the top bits of the code point, and
// each following byte adds six bits. Empty text is valid.
bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // Reached by a stray continuation byte (80 to bf) and by lead bytes from f8 up.
            return false;
        }
        // Must come before the inner loop, which would otherwise index past the end when the text
        // stops in mid-sequence, as with a lone c3.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            uint8_t cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by sequence length: c0 80 decodes to 0, below the two-byte minimum
        // 0x80, and is refused as overlong. The bytes ed a0 80 decode to 0xd800, a surrogate.
        if (cp < minFor[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

// "[a b c]" of the bytes in decimal.
template <class Range>
std::string decimalList(const Range& bytes) {
    std::vector<unsigned> v;
    // Going through uint8_t first keeps a char of ff at 255 where char is signed; widening to
    // unsigned makes the formatter print a number instead of a character.
    for (auto b : bytes) v.push_back(static_cast<uint8_t>(b));
    return fmt::format("[{}]", fmt::join(v, " "));
}

base::Error readErr(std::string description) {
    return messageError("ReadMessage", std::move(description));
}

base::Error writeErr(std::string description) {
    return messageError("WriteMessage", std::move(description));
}

}  // namespace

// Also true for an entry whose factory is null, so it does not promise that makeEmptyMessage
// succeeds.
bool isKnownCommand(std::string_view command) { return findCommand(command) != nullptr; }

base::Result<std::unique_ptr<Message>> makeEmptyMessage(std::string_view command) {
    const CommandEntry* e = findCommand(command);
    if (!e) return base::Fail(base::Errorf("unhandled command [{}]", command));
    if (!e->factory) {
        return base::Fail(
            base::Errorf("no message record for command [{}] in this build", command));
    }
    return e->factory();
}

ReadMessageResult ReadMessageWithEncodingN(base::Reader& r, uint32_t pver, BitcoinNet net,
                                           MessageEncoding enc) {
    ReadMessageResult res;

    std::array<uint8_t, MessageHeaderSize> hb;
    // BytesRead is filled in directly, so a header cut after 10 bytes still reports 10.
    if (auto err = readFullCounted(r, hb, res.BytesRead)) {
        res.Err = err;
        return res;
    }
    messageHeader hdr;
    {
        // The fields take 4 + 12 + 4 + 4 = 24 bytes, exactly the buffer, so this read cannot run
        // short and its result is dropped.
        base::BytesReader hr(hb);
        std::array<uint8_t, CommandSize> cmd;
        (void)readElements(hr, hdr.magic, cmd, hdr.length, hdr.checksum);
        // Cuts zeros from the end only. An inner zero stays in the command and makes the table
        // lookup fail.
        size_t n = CommandSize;
        while (n > 0 && cmd[n - 1] == 0) --n;
        hdr.command.assign(reinterpret_cast<const char*>(cmd.data()), n);
    }

    // This test comes before every skip, so discardInput never has to drain more than the overall
    // limit. An oversized payload is left unread, and the stream is then not on a header.
    uint32_t maxPayload = MaxMessagePayload();
    if (hdr.length > maxPayload) {
        res.Err = readErr(
            fmt::format("message payload is too large - header indicates {} bytes, but max message "
                        "payload is {} bytes.",
                        hdr.length, maxPayload));
        return res;
    }
    if (hdr.magic != net) {
        discardInput(r, hdr.length);
        res.Err = readErr(fmt::format("message from other network [{}]", hdr.magic));
        return res;
    }
    // Tested before the lookup, so bytes that are not text are reported as decimal numbers and not
    // copied into the error: ff gives "invalid command [255]".
    if (!validUTF8(hdr.command)) {
        discardInput(r, hdr.length);
        res.Err = readErr(fmt::format("invalid command {}", decimalList(hdr.command)));
        return res;
    }
    // The record has to exist before the payload is read, because the type's limit is a virtual
    // call on it.
    auto msg = makeEmptyMessage(hdr.command);
    if (!msg) {
        discardInput(r, hdr.length);
        res.Err = readErr(msg.error().Message());
        return res;
    }
    uint32_t maxLen = (*msg)->MaxPayloadLength(pver);
    if (hdr.length > maxLen) {
        discardInput(r, hdr.length);
        res.Err = readErr(fmt::format(
            "payload exceeds max length - header indicates {} bytes, but max payload size for "
            "messages of type [{}] is {}.",
            hdr.length, hdr.command, maxLen));
        return res;
    }

    // The buffer grows with the bytes that actually arrive, so a peer cannot make us
    // hold the announced length before sending it.
    base::Bytes payload;
    size_t got = 0;
    while (got < hdr.length) {
        if (payload.size() == got) {
            // The first step is kMaxTrustedReserve bytes and later steps double what has arrived,
            // capped at the announced length. A round therefore asks for no more than the larger
            // of that first step and the bytes already received.
            size_t next = std::max(got * 2, detail::kMaxTrustedReserve);
            payload.resize(std::min<size_t>(hdr.length, next));
        }
        size_t n = 0;
        auto err =
            readFullCounted(r, std::span<uint8_t>(payload.data() + got, payload.size() - got), n);
        if (err) {
            got += n;
            res.BytesRead += got;
            // EOF at the start of a later piece comes back as plain ErrEOF, yet earlier pieces did
            // arrive, so the payload was cut short and the error is changed to say so.
            res.Err = err == base::ErrEOF && got > 0 ? base::ErrUnexpectedEOF : err;
            return res;
        }
        got += n;
    }
    res.BytesRead += got;

    // The hash covers all announced bytes, including those after the message's own encoding, so it
    // has to be taken before the payload is trimmed.
    auto sum = chainhash::DoubleHashB(payload);
    if (!std::equal(hdr.checksum.begin(), hdr.checksum.end(), sum.begin())) {
        res.Err = readErr(fmt::format(
            "payload checksum failed - header indicates {}, but actual checksum is {}.",
            decimalList(hdr.checksum), decimalList(std::span<const uint8_t>(sum.data(), 4))));
        return res;
    }

    base::BytesReader pr(payload);
    if (auto err = (*msg)->VornDecode(pr, pver, enc)) {
        res.Err = err;
        return res;
    }
    // Bytes after the message's own encoding are not part of it: a block's payload
    // is kept as the block, stored, served and counted in its size. Its memory goes
    // too, since queues count what they hold by the payload's size.
    if (pr.Offset() < payload.size()) {
        payload.resize(pr.Offset());
        payload.shrink_to_fit();
    }
    // Msg and Payload are set only at this point, so each earlier return leaves Msg null and
    // Payload empty.
    res.Msg = std::move(*msg);
    res.Payload = std::move(payload);
    return res;
}

WriteMessageResult WriteMessageWithEncodingN(base::Writer& w, const Message& msg, uint32_t pver,
                                             BitcoinNet net, MessageEncoding enc) {
    WriteMessageResult res;
    std::string_view cmd = msg.Command();
    // Guards the copy into the 12-byte field below. Exactly 12 characters is allowed, as in
    // "getcfcheckpt", and leaves no padding.
    if (cmd.size() > CommandSize) {
        res.Err = writeErr(fmt::format("command [{}] is too long [max {}]", cmd, CommandSize));
        return res;
    }
    // The header goes out first but holds the payload's length and checksum, so the payload must
    // be complete in memory before anything is written.
    base::BytesWriter pw;
    if (auto err = msg.VornEncode(pw, pver, enc)) {
        res.Err = err;
        return res;
    }
    const base::Bytes& payload = pw.Data();
    // Staying within this 32-bit limit also makes the later cast of the size to uint32_t lossless.
    uint32_t maxPayload = MaxMessagePayload();
    if (payload.size() > maxPayload) {
        res.Err = writeErr(fmt::format(
            "message payload is too large - encoded {} bytes, but maximum message payload is {} "
            "bytes",
            payload.size(), maxPayload));
        return res;
    }
    uint32_t maxLen = msg.MaxPayloadLength(pver);
    if (payload.size() > maxLen) {
        res.Err = writeErr(fmt::format(
            "message payload is too large - encoded {} bytes, but maximum message payload size "
            "for messages of type [{}] is {}.",
            payload.size(), cmd, maxLen));
        return res;
    }

    // Zero-filled so that shorter commands are padded, which the reading side trims: "tx" becomes
    // 74 78 and ten zeros.
    std::array<uint8_t, CommandSize> command{};
    std::memcpy(command.data(), cmd.data(), cmd.size());
    auto sum = chainhash::DoubleHashB(payload);
    std::array<uint8_t, 4> checksum;
    std::copy_n(sum.begin(), 4, checksum.begin());
    // The field order must match the one the reading side unpacks.
    base::BytesWriter hw(MessageHeaderSize);
    (void)writeElements(hw, net, command, static_cast<uint32_t>(payload.size()), checksum);

    if (auto err = w.Write(hw.Data())) {
        res.Err = err;
        return res;
    }
    // Counts whole writes only. If the header write fails the count stays 0; if the payload write
    // fails it is 24, whatever part of the payload the writer took.
    res.BytesWritten = MessageHeaderSize;
    if (!payload.empty()) {
        if (auto err = w.Write(payload)) {
            res.Err = err;
            return res;
        }
        res.BytesWritten += payload.size();
    }
    return res;
}

}  // namespace wire
