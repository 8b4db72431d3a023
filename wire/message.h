// Messages of the peer-to-peer protocol: the interface every message implements, the
// table from command text to message record, and the framing of one message on a
// byte stream (24-byte header, then the payload).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "wire/protocol.h"

namespace wire {

inline constexpr size_t MessageHeaderSize = 24;
inline constexpr size_t CommandSize = 12;

// Every message record implements this. A record is built or decoded by one task and
// only read by others after it has been handed on.
class Message {
  public:
    virtual ~Message() = default;
    // Fills the record from a payload. Framing always passes a base::BytesReader over
    // the whole payload; implementations may take a faster path for it.
    virtual base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) = 0;
    // Writes the record's payload; the first writer error stops and is returned.
    virtual base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const = 0;
    // The command, at most CommandSize bytes; a static string.
    virtual std::string_view Command() const = 0;
    // The largest payload accepted for this message at protocol version pver.
    virtual uint32_t MaxPayloadLength(uint32_t pver) const = 0;
};

inline constexpr std::string_view CmdVersion = "version";
inline constexpr std::string_view CmdVerAck = "verack";
inline constexpr std::string_view CmdXVersion = "xversion";
inline constexpr std::string_view CmdXVerAck = "xverack";
inline constexpr std::string_view CmdPing = "ping";
inline constexpr std::string_view CmdPong = "pong";
inline constexpr std::string_view CmdReject = "reject";
inline constexpr std::string_view CmdSendHeaders = "sendheaders";
inline constexpr std::string_view CmdFeeFilter = "feefilter";
inline constexpr std::string_view CmdSendAddrV2 = "sendaddrv2";
inline constexpr std::string_view CmdMemPool = "mempool";
inline constexpr std::string_view CmdGetAddr = "getaddr";
inline constexpr std::string_view CmdAddr = "addr";
inline constexpr std::string_view CmdInv = "inv";
inline constexpr std::string_view CmdGetData = "getdata";
inline constexpr std::string_view CmdNotFound = "notfound";
inline constexpr std::string_view CmdGetBlocks = "getblocks";
inline constexpr std::string_view CmdGetHeaders = "getheaders";
inline constexpr std::string_view CmdHeaders = "headers";
inline constexpr std::string_view CmdTx = "tx";
inline constexpr std::string_view CmdBlock = "block";
inline constexpr std::string_view CmdCmpctBlock = "cmpctblock";
inline constexpr std::string_view CmdGetBlockTxns = "getblocktxn";
inline constexpr std::string_view CmdBlockTxns = "blocktxn";
inline constexpr std::string_view CmdSendCmpct = "sendcmpct";
inline constexpr std::string_view CmdFilterLoad = "filterload";
inline constexpr std::string_view CmdFilterAdd = "filteradd";
inline constexpr std::string_view CmdFilterClear = "filterclear";
inline constexpr std::string_view CmdMerkleBlock = "merkleblock";
inline constexpr std::string_view CmdGetCFilters = "getcfilters";
inline constexpr std::string_view CmdCFilter = "cfilter";
inline constexpr std::string_view CmdGetCFHeaders = "getcfheaders";
inline constexpr std::string_view CmdCFHeaders = "cfheaders";
inline constexpr std::string_view CmdGetCFCheckpt = "getcfcheckpt";
inline constexpr std::string_view CmdCFCheckpt = "cfcheckpt";
inline constexpr std::string_view CmdGetCFMempool = "getcfmempool";

// A new, empty record for a command (compared byte for byte). Any command outside
// the protocol's table fails with "unhandled command [%s]"; a command of the table
// whose record this build does not carry fails with "no message record for command
// [%s] in this build".
base::Result<std::unique_ptr<Message>> makeEmptyMessage(std::string_view command);

// True when the command is one of the protocol's 36.
bool isKnownCommand(std::string_view command);

struct ReadMessageResult {
    size_t BytesRead = 0;          // header and payload bytes read, skipped bytes not counted
    std::unique_ptr<Message> Msg;  // null on failure
    base::Bytes Payload;           // the exact payload on success
    base::Error Err;
};

// Reads one framed message for network `net`. Framing failures are MessageErrors
// with Func "ReadMessage"; a wrong magic, a bad or unknown command and a payload over
// the message's limit skip exactly the announced payload, so the stream stays on the
// next header. Reader errors pass through unchanged. The payload buffer grows as its
// bytes arrive; the announced length alone never sizes an allocation.
ReadMessageResult ReadMessageWithEncodingN(base::Reader& r, uint32_t pver, BitcoinNet net,
                                           MessageEncoding enc);

struct WriteMessageResult {
    size_t BytesWritten = 0;
    base::Error Err;
};

// Encodes msg and writes it as at most two writes: the header, then the payload when
// it is not empty. Size failures are MessageErrors with Func "WriteMessage" and
// nothing reaches the writer.
WriteMessageResult WriteMessageWithEncodingN(base::Writer& w, const Message& msg, uint32_t pver,
                                             BitcoinNet net, MessageEncoding enc);

}  // namespace wire
