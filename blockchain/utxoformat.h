// The stored forms of outputs: an unspent output as a row of the unspent-output set
// and its key, a block's spent outputs as its undo-journal value, and one record of
// a downloaded unspent-output snapshot. Encoders size their output exactly first;
// decoders never read past their input and fail with deserialisation errors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "blockchain/compress.h"
#include "blockchain/utxoviewpoint.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace blockchain {

// Height << 1, with the coinbase flag in bit 0.
uint64_t utxoEntryHeaderCode(const UtxoEntry& entry);
uint64_t spentTxOutHeaderCode(const SpentTxOut& stxo);

// Header code, then the compressed output whose script field is the token prefix
// (when the entry has token data) followed by the locking script. None for a spent
// entry.
std::optional<base::Bytes> serializeUtxoEntry(const UtxoEntry& entry);
// The same into buf, which is resized to the value's length (its capacity is kept
// for the next call); false for a spent entry.
bool serializeUtxoEntryInto(const UtxoEntry& entry, base::Bytes& buf);
// A new entry whose only flag is the coinbase flag; a token prefix in the stored
// field is split off as the transaction decoder would.
base::Result<UtxoEntryRef> DeserializeUtxoEntry(base::ByteSpan serialized);

// The key of an output in the unspent-output set: the transaction hash, then the
// VLQ of the index; 33 to 37 bytes, held in the value itself (no allocation).
class outpointKeyBytes {
  public:
    base::ByteSpan span() const { return {buf_.data(), len_}; }
    operator base::ByteSpan() const { return span(); }

  private:
    friend outpointKeyBytes outpointKey(const wire::OutPoint& outpoint);
    std::array<uint8_t, chainhash::HashSize + maxUint32VLQSerializeSize> buf_;
    size_t len_ = 0;
};
outpointKeyBytes outpointKey(const wire::OutPoint& outpoint);

// One journalled spent output: header code, a reserved zero VLQ when the height is
// above 0, then the compressed output with the whole script field.
int spentTxOutSerializeSize(const SpentTxOut& stxo);
int putSpentTxOut(uint8_t* target, const SpentTxOut& stxo);
// Fills stxo; the bytes read.
base::Result<int> decodeSpentTxOut(base::ByteSpan serialized, SpentTxOut& stxo);

// The spent outputs concatenated from the last to the first; empty for none.
base::Bytes serializeSpendJournalEntry(const std::vector<SpentTxOut>& stxos);
// One spent output per input of txns (the block's transactions after the
// coinbase), in input order. An empty value with inputs expected is an AssertError;
// bytes after the last input are ignored.
base::Result<std::vector<SpentTxOut>> deserializeSpendJournalEntry(
    base::ByteSpan serialized, std::span<const std::shared_ptr<vornutil::Tx>> txns);

// A snapshot record: transaction hash (32), index (u32 LE), height with the coinbase
// flag in bit 24 (u32 LE), amount (u64 LE), script length (u32 LE, not read), then
// the script field to the end of the record.
inline constexpr size_t utxoCommitmentHeadSize = 52;
struct utxoCommitment {
    wire::OutPoint outpoint;
    UtxoEntryRef entry;
};
base::Result<utxoCommitment> deserializeUtxoCommitmentFormat(base::ByteSpan record);

}  // namespace blockchain
