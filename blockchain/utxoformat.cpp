/*
 * Converts outputs between their in-memory types and their stored bytes. Rows of the
 * unspent-output set and journal entries both open with a header code that packs height and
 * coinbase flag, followed by a compressed output. Encoders work out the exact length first and
 * then write through raw pointers, so a size computation must take the same branches as its
 * writer. Rows and snapshot records are turned into entries by one shared helper that separates
 * token data from the locking script, while journal entries keep the two joined.
 */
#include "blockchain/utxoformat.h"

#include <cstring>

#include "base/endian.h"
#include "blockchain/compress.h"
#include "blockchain/dberrors.h"
#include "blockchain/error.h"

namespace blockchain {

namespace {

// Going through uint32_t before widening keeps the code within 33 bits. Height 1 with the coinbase
// flag gives 1 << 1 | 1 = 3; height 500,000 without it gives 1,000,000.
uint64_t headerCode(int32_t height, bool isCoinBase) {
    return uint64_t(uint32_t(height)) << 1 | (isCoinBase ? 1 : 0);
}

// Shifts the flag out, so code 3 gives height 1. The narrowing cast drops bits above the height's
// 32 without an error.
int32_t heightOf(uint64_t code) { return static_cast<int32_t>(uint32_t(code >> 1)); }

uint64_t getLE64(const uint8_t* p) {
    return uint64_t(base::GetLE32(p)) | uint64_t(base::GetLE32(p + 4)) << 32;
}

UtxoEntryRef entryFromField(int64_t amount, base::ByteSpan field, int32_t height, bool isCoinBase) {
    auto [script, td] = splitTokenScript(field, {});
    return std::make_shared<UtxoEntry>(amount, std::move(script), height, std::move(td),
                                       isCoinBase ? tfCoinBase : 0);
}

}  // namespace

uint64_t utxoEntryHeaderCode(const UtxoEntry& entry) {
    return headerCode(entry.BlockHeight(), entry.IsCoinBase());
}

uint64_t spentTxOutHeaderCode(const SpentTxOut& stxo) {
    return headerCode(stxo.Height, stxo.IsCoinBase);
}

bool serializeUtxoEntryInto(const UtxoEntry& entry, base::Bytes& buf) {
    if (entry.IsSpent()) return false;
    const wire::Script& script = entry.PkScript();
    base::Bytes withPrefix;
    // A view, not a copy: withPrefix is declared outside the branch so that the bytes field may
    // point at stay alive until the script has been written.
    base::ByteSpan field = script;
    if (entry.tokens) {
        withPrefix = entry.tokens->TokenDataBuffer();
        withPrefix.insert(withPrefix.end(), script.begin(), script.end());
        field = withPrefix;
    }
    uint64_t code = utxoEntryHeaderCode(entry);
    uint64_t amount = compressTxOutAmount(static_cast<uint64_t>(entry.Amount()));
    // Classifies the joined field, prefix included, because the decoder gets the field back whole
    // and splits it afterwards.
    scriptClass cls = classifyScript(field);
    buf.resize(static_cast<size_t>(serializeSizeVLQ(code) + serializeSizeVLQ(amount) + cls.size));
    int n = putVLQ(buf.data(), code);
    n += putVLQ(buf.data() + n, amount);
    putCompressedScript(buf.data() + n, field, cls);
    return true;
}

std::optional<base::Bytes> serializeUtxoEntry(const UtxoEntry& entry) {
    base::Bytes out;
    if (!serializeUtxoEntryInto(entry, out)) return std::nullopt;
    return out;
}

base::Result<UtxoEntryRef> DeserializeUtxoEntry(base::ByteSpan serialized) {
    auto [code, n] = deserializeVLQ(serialized);
    // Catches empty input as well as a header with nothing behind it, so the subspan below always
    // has at least one byte.
    if (static_cast<size_t>(n) >= serialized.size()) {
        return base::Fail(deserializef("unexpected end of data after header"));
    }
    auto out = decodeCompressedTxOut(serialized.subspan(n));
    if (!out) return base::Fail(deserializef("unable to decode utxo: {}", out.error()));
    return entryFromField(out->amount, out->script, heightOf(code), code & 1);
}

outpointKeyBytes outpointKey(const wire::OutPoint& outpoint) {
    outpointKeyBytes key;
    std::memcpy(key.buf_.data(), outpoint.Hash.bytes.data(), chainhash::HashSize);
    // The buffer has room for the longest VLQ of a 32-bit index, and len_ marks the part in use:
    // index 127 gives 33 bytes, index 128 gives 34. Bytes past len_ are not initialised.
    key.len_ = chainhash::HashSize + putVLQ(key.buf_.data() + chainhash::HashSize, outpoint.Index);
    return key;
}

int spentTxOutSerializeSize(const SpentTxOut& stxo) {
    int size = serializeSizeVLQ(spentTxOutHeaderCode(stxo));
    // Must test the same condition as putSpentTxOut; a difference would shift every later entry in
    // the journal buffer.
    if (stxo.Height > 0) size += serializeSizeVLQ(0);
    return size + compressedTxOutSize(static_cast<uint64_t>(stxo.Amount), stxo.PkScript);
}

int putSpentTxOut(uint8_t* target, const SpentTxOut& stxo) {
    int n = putVLQ(target, spentTxOutHeaderCode(stxo));
    // Reserved; older layouts kept a version here. Written as 0, ignored when read.
    if (stxo.Height > 0) n += putVLQ(target + n, 0);
    return n + putCompressedTxOut(target + n, static_cast<uint64_t>(stxo.Amount), stxo.PkScript);
}

base::Result<int> decodeSpentTxOut(base::ByteSpan serialized, SpentTxOut& stxo) {
    if (serialized.empty()) return base::Fail(deserializef("no serialized bytes"));
    auto [code, n] = deserializeVLQ(serialized);
    size_t offset = static_cast<size_t>(n);
    if (offset >= serialized.size()) {
        return base::Fail(deserializef("unexpected end of data after header code"));
    }
    // Height and flag are stored before the rest is decoded, so a failure further down leaves stxo
    // partly filled.
    stxo.Height = heightOf(code);
    stxo.IsCoinBase = code & 1;
    if (stxo.Height > 0) {
        // Only the length of the reserved VLQ is used. For the bytes 04 00 the height is 2, the
        // reserved byte moves offset to 2, and the check below reports the missing output.
        offset += static_cast<size_t>(deserializeVLQ(serialized.subspan(offset)).second);
        if (offset >= serialized.size()) {
            return base::Fail(deserializef("unexpected end of data after reserved"));
        }
    }
    auto out = decodeCompressedTxOut(serialized.subspan(offset));
    if (!out) return base::Fail(deserializef("unable to decode txout: {}", out.error()));
    stxo.Amount = out->amount;
    stxo.PkScript = std::move(out->script);
    return static_cast<int>(offset) + out->bytesRead;
}

base::Bytes serializeSpendJournalEntry(const std::vector<SpentTxOut>& stxos) {
    if (stxos.empty()) return {};
    size_t size = 0;
    for (const auto& stxo : stxos) size += static_cast<size_t>(spentTxOutSerializeSize(stxo));
    base::Bytes out(size);
    size_t offset = 0;
    // Counts down with an unsigned index: the test happens before the decrement takes effect in
    // the body, so index 0 is still written and the loop then ends.
    for (size_t i = stxos.size(); i-- > 0;) {
        offset += static_cast<size_t>(putSpentTxOut(out.data() + offset, stxos[i]));
    }
    return out;
}

base::Result<std::vector<SpentTxOut>> deserializeSpendJournalEntry(
    base::ByteSpan serialized, std::span<const std::shared_ptr<vornutil::Tx>> txns) {
    size_t numStxos = 0;
    for (const auto& tx : txns) numStxos += tx->MsgTx()->TxIn.size();
    if (serialized.empty()) {
        if (numStxos == 0) return std::vector<SpentTxOut>{};
        // Inputs without any journal bytes mean block and journal disagree, which is reported as
        // an assertion error; truncated bytes give a deserialisation error instead.
        return base::Fail(assertErrorf(
            "mismatched spend journal serialization - no serialization for expected {} stxos",
            numStxos));
    }

    std::vector<SpentTxOut> stxos(numStxos);
    size_t stxoIdx = numStxos;
    size_t offset = 0;
    // Mirrors the encoder by walking transactions and inputs backwards while filling stxos from
    // its end, so the result comes out in input order. With transactions of 1 and 2 inputs, the
    // first stored entry lands in slot 2 and the last in slot 0.
    for (size_t txIdx = txns.size(); txIdx-- > 0;) {
        const auto& ins = txns[txIdx]->MsgTx()->TxIn;
        for (size_t i = ins.size(); i-- > 0;) {
            SpentTxOut& stxo = stxos[--stxoIdx];
            auto n = decodeSpentTxOut(serialized.subspan(offset), stxo);
            if (!n) {
                return base::Fail(deserializef("unable to decode stxo for {}: {}",
                                               ins[i].PreviousOutPoint.String(), n.error()));
            }
            offset += static_cast<size_t>(*n);
        }
    }
    return stxos;
}

base::Result<utxoCommitment> deserializeUtxoCommitmentFormat(base::ByteSpan record) {
    if (record.size() < utxoCommitmentHeadSize) {
        return base::Fail(
            deserializef("utxo snapshot record of {} bytes is shorter than its {}-byte head",
                         record.size(), utxoCommitmentHeadSize));
    }
    utxoCommitment c;
    std::memcpy(c.outpoint.Hash.bytes.data(), record.data(), chainhash::HashSize);
    c.outpoint.Index = base::GetLE32(record.data() + 32);
    uint32_t heightAndFlag = base::GetLE32(record.data() + 36);
    constexpr uint32_t coinbaseBit = uint32_t(1) << 24;
    bool isCoinBase = heightAndFlag & coinbaseBit;
    // Clearing the flag bit leaves the height: 17,477,216 is 16,777,216 + 700,000, a coinbase
    // output of height 700,000.
    auto height = static_cast<int32_t>(heightAndFlag & ~coinbaseBit);
    auto amount = static_cast<int64_t>(getLE64(record.data() + 40));
    // A record of exactly the head size leaves an empty field here, which gives an entry with an
    // empty script.
    c.entry = entryFromField(amount, record.subspan(utxoCommitmentHeadSize), height, isCoinBase);
    return c;
}

}  // namespace blockchain
