// Transactions: the record, its byte encoding (the "tx" payload and the form inside
// blocks) and the transaction id, the double SHA-256 of exactly that encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/message.h"
#include "wire/script.h"
#include "wire/tokendata.h"

namespace wire {

inline constexpr int32_t TxVersion = 1;
inline constexpr uint32_t MaxTxInSequenceNum = 0xffffffff;
inline constexpr uint32_t MaxPrevOutIndex = 0xffffffff;
// Bit 31 of an input's sequence number turns its relative lock off.
inline constexpr uint32_t SequenceLockTimeDisabled = 1u << 31;
inline constexpr uint32_t SequenceLockTimeIsSeconds = 1 << 22;
inline constexpr uint32_t SequenceLockTimeMask = 0x0000ffff;
inline constexpr uint32_t SequenceLockTimeGranularity = 9;
inline constexpr size_t defaultTxInOutAlloc = 15;
inline constexpr size_t minTxInPayload = 32 + 4 + 1 + 4;
inline constexpr size_t MinTxOutPayload = 8 + 1;
inline constexpr size_t minTxPayload = 4 + 1 + 1 + 4;

// Decoder limits, derived from MaxMessagePayload() on every use.
uint32_t maxTxInPerMessage();
uint32_t maxTxOutPerMessage();

// One output of an earlier transaction; the key of every unspent output.
struct OutPoint {
    chainhash::Hash Hash;
    uint32_t Index = 0;

    // "<hash text>:<index>"
    std::string String() const;
    // 32 hash bytes, then the index as 4 bytes.
    base::Error Serialize(base::Writer& w) const;
    base::Error Deserialize(base::Reader& r);

    friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

OutPoint NewOutPoint(const chainhash::Hash& hash, uint32_t index);

struct TxIn {
    OutPoint PreviousOutPoint;
    Script SignatureScript;
    uint32_t Sequence = MaxTxInSequenceNum;

    int SerializeSize() const;
    friend bool operator==(const TxIn&, const TxIn&) = default;
};

// Sequence set to MaxTxInSequenceNum.
TxIn NewTxIn(const OutPoint& prevOut, Script signatureScript);

struct TxOut {
    int64_t Value = 0;
    Script PkScript;  // the locking script, without any token prefix
    wire::TokenData TokenData;

    // 8 + CompactSize of the script field + the field (prefix and locking script).
    int SerializeSize() const;
    friend bool operator==(const TxOut&, const TxOut&) = default;
};

TxOut NewTxOut(int64_t value, Script pkScript);

class MsgTx final : public Message {
  public:
    MsgTx() = default;
    explicit MsgTx(int32_t version) : Version(version) {}

    int32_t Version = TxVersion;
    std::vector<wire::TxIn> TxIn;
    std::vector<wire::TxOut> TxOut;
    uint32_t LockTime = 0;

    void AddTxIn(wire::TxIn in) { TxIn.push_back(std::move(in)); }
    void AddTxOut(wire::TxOut out) { TxOut.push_back(std::move(out)); }

    // Fills the record; on failure it is partly filled and must be discarded. Counts
    // are checked against their limits and, in memory, against the bytes left, so no
    // count sizes an allocation by itself.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding enc);
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    base::Error VornEncode(base::BytesWriter& w, uint32_t pver, MessageEncoding enc) const;
    // Version 0 and BaseEncoding.
    base::Error Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }
    base::Error Deserialize(base::BytesReader& r) { return VornDecode(r, 0, BaseEncoding); }
    base::Error Serialize(base::Writer& w) const { return VornEncode(w, 0, BaseEncoding); }
    base::Error Serialize(base::BytesWriter& w) const { return VornEncode(w, 0, BaseEncoding); }

    std::string_view Command() const override { return CmdTx; }
    // Ebs() for every protocol version.
    uint32_t MaxPayloadLength(uint32_t pver) const override;

    // The transaction id; covers every token prefix.
    chainhash::Hash TxHash() const;
    int SerializeSize() const;
    // A deep copy.
    MsgTx Copy() const { return *this; }
    // Offset of each output's locking script inside the encoding. Token prefixes are
    // counted, so the offsets are true positions for every output.
    std::vector<int> PkScriptLocs() const;

    friend bool operator==(const MsgTx& a, const MsgTx& b) {
        return a.Version == b.Version && a.TxIn == b.TxIn && a.TxOut == b.TxOut &&
               a.LockTime == b.LockTime;
    }
};

MsgTx NewMsgTx(int32_t version);

// Writes one output, joining the token prefix and the locking script into the
// script field.
base::Error WriteTxOut(base::Writer& w, uint32_t pver, int32_t version, const TxOut& out);

}  // namespace wire
