/*
 * Turns transactions into bytes and back, and derives sizes, script offsets and ids from the same
 * layout: version, inputs, outputs, lock time. One set of templates serves memory buffers and
 * streams, and the public methods pick the instantiation from the concrete reader or writer. An
 * output's script field is split into token data and locking script on reading and joined again on
 * writing. The size, offset and encoding code must agree byte for byte, since TxHash sizes its
 * buffer with SerializeSize before encodeTx fills it.
 */
#include "wire/msgtx.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "wire/common.h"
#include "wire/error.h"

namespace wire {

// The most entries of minimum size that fit a payload, plus one for the division's lost remainder.
// A payload limit of 1000 would give 1000 / 41 + 1 = 25 inputs and 1000 / 9 + 1 = 112 outputs.
uint32_t maxTxInPerMessage() { return MaxMessagePayload() / minTxInPayload + 1; }
uint32_t maxTxOutPerMessage() { return MaxMessagePayload() / MinTxOutPayload + 1; }

namespace {

constexpr const char* kSigScriptField = "transaction input signature script";
constexpr const char* kPkScriptField =
    "transaction output public key script and possible token data";

// Room reserved up front for entries a stream announces but has not yet delivered.
constexpr size_t kMaxStreamReserve = 1024;

// A count whose smallest encoding cannot fit in the bytes left is refused before any
// entry is made; for a stream the reservation is capped and the list grows.
size_t fitCount(base::BytesReader& r, size_t minSize) { return r.Remaining() / minSize; }
// A stream cannot tell how much is left, so no count is refused here; reserveFor's cap limits the
// reservation instead.
size_t fitCount(base::Reader&, size_t) { return SIZE_MAX; }
// Reserving the full count is fine in memory because decodeTx has already compared it with
// fitCount.
size_t reserveFor(base::BytesReader&, uint64_t count) { return count; }
size_t reserveFor(base::Reader&, uint64_t count) {
    return std::min<uint64_t>(count, kMaxStreamReserve);
}

// Copies straight out of the reader's buffer. When too little is left it consumes the rest and
// reports ErrEOF if nothing was there, ErrUnexpectedEOF if the script was cut short: 5 bytes
// wanted with 3 left gives the latter.
base::Error readScriptBytes(base::BytesReader& r, size_t n, Script& out) {
    size_t left = r.Remaining();
    if (n > left) {
        // What reading would have reported, without the allocation.
        r.Skip(left);
        return left == 0 && n > 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    const uint8_t* p = r.Rest().data();
    out.assign(p, p + n);
    r.Skip(n);
    return {};
}

base::Error readScriptBytes(base::Reader& r, size_t n, Script& out) {
    base::Bytes b;
    if (auto err = detail::readBytes(r, n, b)) return err;
    // Reached only after a complete read, so a failed one leaves out as it was.
    out = b;
    return {};
}

template <class R>
base::Error readScript(R& r, uint32_t pver, uint32_t maxAllowed, const char* fieldName,
                       Script& out) {
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // Tested on the 64-bit count before any script byte is read or stored.
    if (*count > maxAllowed) {
        return messageError("readScript",
                            fmt::format("{} is larger than the max allowed size [count {}, max {}]",
                                        fieldName, *count, maxAllowed));
    }
    return readScriptBytes(r, *count, out);
}

template <class R>
base::Error readOutPoint(R& r, OutPoint& op) {
    return readElements(r, op.Hash, op.Index);
}

template <class R>
base::Error readTxIn(R& r, uint32_t pver, TxIn& in) {
    if (auto err = readOutPoint(r, in.PreviousOutPoint)) return err;
    if (auto err = readScript(r, pver, maxTxInPerMessage(), kSigScriptField, in.SignatureScript)) {
        return err;
    }
    return readElement(r, in.Sequence);
}

// Expects a fresh TxOut: when the field has no token prefix, the early return leaves TokenData
// untouched.
template <class R>
base::Error readTxOut(R& r, uint32_t pver, TxOut& out) {
    if (auto err = readElement(r, out.Value)) return err;
    if (auto err = readScript(r, pver, MaxMessagePayload(), kPkScriptField, out.PkScript)) {
        return err;
    }
    // The empty test must come first, as it guards the access to the first byte.
    if (out.PkScript.empty() || out.PkScript[0] != PREFIX_BYTE) return {};
    auto script = detail::separateTokenData(out.TokenData, out.PkScript);
    if (!script || out.TokenData.IsEmpty()) {
        // A prefix that does not parse, or names the all-zero category (which would not
        // be written back), is not an error: the whole field stays the locking script,
        // so the encoding and the id are those of the bytes received.
        out.TokenData = {};
        return {};
    }
    // What separateTokenData did not return as script is the prefix. A 60-byte field with a
    // 25-byte script has a 35-byte prefix, which is erased from the front.
    size_t prefix = out.PkScript.size() - script->size();
    out.PkScript.erase(out.PkScript.begin(), out.PkScript.begin() + static_cast<ptrdiff_t>(prefix));
    return {};
}

// A count the bytes left cannot hold: the entries are read into one scratch record
// until the input runs out, so the error is the reader's own, as a stream would give,
// and nothing is sized by the count.
template <class T, class R, class F>
base::Error readPastEnd(R& r, uint32_t pver, F readOne) {
    T scratch;
    // Ends only through an error. Each successful read uses up at least the minimum entry size, so
    // a finite buffer must run out.
    for (;;) {
        if (auto err = readOne(r, pver, scratch)) return err;
    }
}

template <class R>
base::Error decodeTx(MsgTx& tx, R& r, uint32_t pver) {
    if (auto err = readElement(r, tx.Version)) return err;

    auto inCount = ReadVarInt(r, pver);
    if (!inCount) return inCount.error();
    uint64_t maxIn = maxTxInPerMessage();
    // Comes before the fitCount test, so a count over the limit gets this message even if the
    // input is also too short.
    if (*inCount > maxIn) {
        return messageError(
            "MsgTx.VornDecode",
            fmt::format(
                "too many input transactions to fit into max message size [count {}, max {}]",
                *inCount, maxIn));
    }
    // With 100 bytes left, 100 / 41 allows 2 inputs; a count of 3 would need at least 123 bytes
    // and goes to readPastEnd.
    if (*inCount > fitCount(r, minTxInPayload))
        return readPastEnd<wire::TxIn>(r, pver, readTxIn<R>);
    // Drops entries from an earlier use of the record, so decoding replaces the list and does not
    // append to it.
    tx.TxIn.clear();
    tx.TxIn.reserve(reserveFor(r, *inCount));
    for (uint64_t i = 0; i < *inCount; ++i) {
        if (auto err = readTxIn(r, pver, tx.TxIn.emplace_back())) return err;
    }

    auto outCount = ReadVarInt(r, pver);
    if (!outCount) return outCount.error();
    uint64_t maxOut = maxTxOutPerMessage();
    if (*outCount > maxOut) {
        return messageError(
            "MsgTx.VornDecode",
            fmt::format(
                "too many output transactions to fit into max message size [count {}, max {}]",
                *outCount, maxOut));
    }
    if (*outCount > fitCount(r, MinTxOutPayload)) {
        return readPastEnd<wire::TxOut>(r, pver, readTxOut<R>);
    }
    tx.TxOut.clear();
    tx.TxOut.reserve(reserveFor(r, *outCount));
    for (uint64_t i = 0; i < *outCount; ++i) {
        if (auto err = readTxOut(r, pver, tx.TxOut.emplace_back())) return err;
    }
    return readElement(r, tx.LockTime);
}

// Mirror of readTxOut: prefix and locking script share one length. A 35-byte prefix and a 25-byte
// script are written as length 60 and 60 bytes.
template <class W>
base::Error writeTxOut(W& w, uint32_t pver, const TxOut& out) {
    if (auto err = writeElement(w, out.Value)) return err;
    if (out.TokenData.IsEmpty()) return WriteVarBytes(w, pver, out.PkScript);
    base::Bytes field = out.TokenData.TokenDataBuffer();
    field.insert(field.end(), out.PkScript.begin(), out.PkScript.end());
    return WriteVarBytes(w, pver, field);
}

template <class W>
base::Error encodeTx(const MsgTx& tx, W& w, uint32_t pver) {
    if (auto err = writeElement(w, tx.Version)) return err;
    if (auto err = WriteVarInt(w, pver, tx.TxIn.size())) return err;
    for (const auto& in : tx.TxIn) {
        if (auto err = writeElements(w, in.PreviousOutPoint.Hash, in.PreviousOutPoint.Index)) {
            return err;
        }
        if (auto err = WriteVarBytes(w, pver, in.SignatureScript)) return err;
        if (auto err = writeElement(w, in.Sequence)) return err;
    }
    if (auto err = WriteVarInt(w, pver, tx.TxOut.size())) return err;
    for (const auto& out : tx.TxOut) {
        if (auto err = writeTxOut(w, pver, out)) return err;
    }
    return writeElement(w, tx.LockTime);
}

// Appends into a caller's fixed buffer; the size is known beforehand.
struct SpanWriter {
    // The next byte to fill. Write does not check for the end, so the buffer must hold everything
    // encodeTx writes.
    uint8_t* p;
    base::Error Write(base::ByteSpan b) {
        if (b.empty()) return {};  // an empty script's data pointer may be null
        std::memcpy(p, b.data(), b.size());
        p += b.size();
        return {};
    }
};

}  // namespace

std::string OutPoint::String() const { return fmt::format("{}:{}", Hash.String(), Index); }

base::Error OutPoint::Serialize(base::Writer& w) const { return writeElements(w, Hash, Index); }

base::Error OutPoint::Deserialize(base::Reader& r) { return readOutPoint(r, *this); }

OutPoint NewOutPoint(const chainhash::Hash& hash, uint32_t index) { return OutPoint{hash, index}; }

// 40 is hash 32, index 4 and sequence 4. A 107-byte script gives 40 + 1 + 107 = 148.
int TxIn::SerializeSize() const {
    return 40 + VarIntSerializeSize(SignatureScript.size()) +
           static_cast<int>(SignatureScript.size());
}

TxIn NewTxIn(const OutPoint& prevOut, Script signatureScript) {
    return TxIn{prevOut, std::move(signatureScript), MaxTxInSequenceNum};
}

int TxOut::SerializeSize() const {
    size_t l = PkScript.size();
    // The prefix belongs to the script field, so it must be added before the length's own size is
    // computed.
    if (!TokenData.IsEmpty()) l += TokenData.PrefixSize();
    return 8 + VarIntSerializeSize(l) + static_cast<int>(l);
}

TxOut NewTxOut(int64_t value, Script pkScript) {
    TxOut out;
    out.Value = value;
    out.PkScript = std::move(pkScript);
    return out;
}

MsgTx NewMsgTx(int32_t version) {
    MsgTx tx(version);
    // Sets capacity only; both lists start empty.
    tx.TxIn.reserve(defaultTxInOutAlloc);
    tx.TxOut.reserve(defaultTxInOutAlloc);
    return tx;
}

base::Error MsgTx::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    // The concrete type selects the overloads that know the bytes left; any other reader is
    // decoded as a stream.
    if (auto* br = dynamic_cast<base::BytesReader*>(&r)) return decodeTx(*this, *br, pver);
    return decodeTx(*this, r, pver);
}

base::Error MsgTx::VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding) {
    return decodeTx(*this, r, pver);
}

base::Error MsgTx::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (auto* bw = dynamic_cast<base::BytesWriter*>(&w)) return encodeTx(*this, *bw, pver);
    return encodeTx(*this, w, pver);
}

base::Error MsgTx::VornEncode(base::BytesWriter& w, uint32_t pver, MessageEncoding) const {
    return encodeTx(*this, w, pver);
}

uint32_t MsgTx::MaxPayloadLength(uint32_t) const { return Ebs(); }

int MsgTx::SerializeSize() const {
    // 8 is version 4 plus lock time 4. One 148-byte input and two 34-byte outputs make 8 + 1 + 1 +
    // 148 + 68 = 226.
    int n = 8 + VarIntSerializeSize(TxIn.size()) + VarIntSerializeSize(TxOut.size());
    for (const auto& in : TxIn) n += in.SerializeSize();
    for (const auto& out : TxOut) n += out.SerializeSize();
    return n;
}

chainhash::Hash MsgTx::TxHash() const {
    size_t size = static_cast<size_t>(SerializeSize());
    // Ordinary transactions serialise on the stack; larger ones take one allocation.
    std::array<uint8_t, 2048> stack;
    base::Bytes heap;
    uint8_t* buf = stack.data();
    if (size > stack.size()) {
        heap.resize(size);
        buf = heap.data();
    }
    // The writer advances its own pointer, so buf still marks the start for hashing.
    SpanWriter w{buf};
    (void)encodeTx(*this, w, 0);
    return chainhash::DoubleHashH(base::ByteSpan(buf, size));
}

std::vector<int> MsgTx::PkScriptLocs() const {
    std::vector<int> locs;
    if (TxOut.empty()) return locs;
    locs.reserve(TxOut.size());
    // Starts at the first output: version, both counts and all inputs. The output count is
    // included because it precedes the outputs.
    int n = 4 + VarIntSerializeSize(TxIn.size()) + VarIntSerializeSize(TxOut.size());
    for (const auto& in : TxIn) n += in.SerializeSize();
    for (const auto& out : TxOut) {
        size_t prefix = out.TokenData.IsEmpty() ? 0 : out.TokenData.PrefixSize();
        size_t field = prefix + out.PkScript.size();
        // Moves past value, length and prefix to the locking script. After one 148-byte input, two
        // plain 25-byte scripts lie at 154 + 9 = 163 and 163 + 25 + 9 = 197.
        n += 8 + VarIntSerializeSize(field) + static_cast<int>(prefix);
        locs.push_back(n);
        n += static_cast<int>(out.PkScript.size());
    }
    return locs;
}

// The unnamed version argument has no effect on the bytes.
base::Error WriteTxOut(base::Writer& w, uint32_t pver, int32_t, const TxOut& out) {
    if (auto* bw = dynamic_cast<base::BytesWriter*>(&w)) return writeTxOut(*bw, pver, out);
    return writeTxOut(w, pver, out);
}

}  // namespace wire
