/*
 * Stores and reads the tip record of each index, and finds where every transaction lies in a
 * serialized block. The tip functions reach one shared bucket through metaBucket, using the
 * index's key, and the serialize and deserialize pair must agree on a fixed row: the hash, then
 * the height in little-endian order. blockTxLocs walks the block's bytes with one reader that the
 * skip helpers advance, so each field must be passed in wire order. Failures come back as error
 * values, with undecodable stored data reported as ErrCorruption.
 */
#include "blockchain/indexers/common.h"

#include <cstring>

#include "base/endian.h"
#include "base/textfmt.h"
#include "database/error.h"
#include "wire/blockheader.h"
#include "wire/common.h"

namespace indexers {

const base::Error errInterruptRequested = base::New("interrupt requested");

bool indexNeedsInputs(const Indexer& index) {
    // Indexer does not derive from NeedsInputser, so this is a cross-cast on the object's real
    // type; it gives null for an index that doesn't implement both.
    auto* n = dynamic_cast<const NeedsInputser*>(&index);
    return n != nullptr && n->NeedsInputs();
}

bool interruptRequested(const InterruptChan& interrupt) {
    // A null channel reads as never interrupted. Otherwise a close or a waiting value counts.
    if (!interrupt) return false;
    return interrupt->Closed() || interrupt->TryRecv().has_value();
}

base::Error errBucketNil(std::string_view name) {
    return base::Errorf("bucket nil for key: {}", name);
}

std::string quoteKey(base::ByteSpan key) {
    return base::QuoteText({reinterpret_cast<const char*>(key.data()), key.size()}, true);
}

base::Bytes indexDropKey(std::string_view idxKey) {
    base::Bytes k;
    k.reserve(idxKey.size() + 1);
    // The prefix keeps the marker apart from the tip record in the same bucket: key "abc" has its
    // tip under "abc" and its marker under "dabc".
    k.push_back('d');
    k.insert(k.end(), idxKey.begin(), idxKey.end());
    return k;
}

std::unique_ptr<database::Bucket> metaBucket(database::Tx& dbTx, std::string_view name) {
    return dbTx.Metadata()->NestedBucket(base::AsBytes(name));
}

std::array<uint8_t, indexTipSize> serializeIndexerTip(const chainhash::Hash& hash, int32_t height) {
    std::array<uint8_t, indexTipSize> row;
    std::memcpy(row.data(), hash.data(), chainhash::HashSize);
    // The cast keeps the bit pattern, so height -1 is stored as ff ff ff ff and reads back as -1.
    base::PutLE32(row.data() + chainhash::HashSize, static_cast<uint32_t>(height));
    return row;
}

base::Result<IndexTip> deserializeIndexerTip(std::string_view idxKey, base::ByteSpan row) {
    // Must come before the fixed-size reads below. A longer row passes, and its extra bytes are
    // ignored.
    if (row.size() < indexTipSize) {
        return base::Fail(database::MakeError(database::ErrCorruption,
                                              fmt::format("unexpected end of data for index {} tip",
                                                          quoteKey(base::AsBytes(idxKey)))));
    }
    IndexTip tip;
    std::memcpy(tip.Hash.data(), row.data(), chainhash::HashSize);
    tip.Height = static_cast<int32_t>(base::GetLE32(row.data() + chainhash::HashSize));
    return tip;
}

base::Error dbPutIndexerTip(database::Tx& dbTx, std::string_view idxKey,
                            const chainhash::Hash& hash, int32_t height) {
    auto tips = metaBucket(dbTx, indexTipsBucketName);
    if (!tips) return errBucketNil(indexTipsBucketName);
    return tips->Put(base::AsBytes(idxKey), serializeIndexerTip(hash, height));
}

base::Result<IndexTip> dbFetchIndexerTip(database::Tx& dbTx, std::string_view idxKey) {
    auto tips = metaBucket(dbTx, indexTipsBucketName);
    if (!tips) return base::Fail(errBucketNil(indexTipsBucketName));
    auto row = tips->Get(base::AsBytes(idxKey));
    if (!row) return base::Fail(row.error());
    // A missing record becomes an empty span, which fails the length check and so yields
    // ErrCorruption rather than a default tip.
    return deserializeIndexerTip(idxKey, *row ? base::ByteSpan(**row) : base::ByteSpan());
}

namespace {

// Skips a length-prefixed field.
base::Error skipVarBytes(base::BytesReader& r) {
    auto n = wire::ReadVarInt(r, 0);
    if (!n) return n.error();
    // Compared before the cast to size_t, so an oversized length is refused instead of being
    // narrowed: 300 with 200 bytes left fails.
    if (*n > r.Remaining()) return base::MakeError<errDeserialize>("unexpected end of data");
    r.Skip(static_cast<size_t>(*n));
    return {};
}

base::Error skip(base::BytesReader& r, size_t n) {
    if (n > r.Remaining()) return base::MakeError<errDeserialize>("unexpected end of data");
    r.Skip(n);
    return {};
}

// Version, inputs (outpoint, script, sequence), outputs (value, script with any token
// prefix), lock time.
base::Error skipTx(base::BytesReader& r) {
    if (auto err = skip(r, 4)) return err;
    auto ins = wire::ReadVarInt(r, 0);
    if (!ins) return ins.error();
    // The count is not checked up front; an inflated one ends at the first skip that runs out of
    // data, and nothing is allocated from it.
    for (uint64_t i = 0; i < *ins; i++) {
        if (auto err = skip(r, 36)) return err;
        if (auto err = skipVarBytes(r)) return err;
        if (auto err = skip(r, 4)) return err;
    }
    auto outs = wire::ReadVarInt(r, 0);
    if (!outs) return outs.error();
    for (uint64_t i = 0; i < *outs; i++) {
        if (auto err = skip(r, 8)) return err;
        if (auto err = skipVarBytes(r)) return err;
    }
    return skip(r, 4);
}

}  // namespace

base::Error blockTxLocs(const vornutil::Block& block, std::vector<wire::TxLoc>& out) {
    out.clear();
    auto bytes = block.Bytes();
    if (!bytes) return bytes.error();
    base::BytesReader r(*bytes);
    auto fail = [&](const base::Error& err) {
        return database::MakeError(database::ErrCorruption,
                                   fmt::format("failed to locate the transactions of block {}: {}",
                                               block.Hash(), err.Message()));
    };
    if (auto err = skip(r, wire::blockHeaderLen)) return fail(err);
    auto count = wire::ReadVarInt(r, 0);
    if (!count) return fail(count.error());
    // The bytes are those the block was decoded from, so they hold as many.
    const size_t n = block.MsgBlock()->Transactions.size();
    // Checked before the resize, so out is sized by the decoded block and not by a count read from
    // the bytes.
    if (*count != n) return fail(base::Errorf("{} transactions, decoded {}", *count, n));
    out.resize(n);
    for (size_t i = 0; i < n; i++) {
        // Offsets run from the start of the block, header included; with a one-byte count the
        // first transaction starts at blockHeaderLen + 1.
        out[i].TxStart = static_cast<ptrdiff_t>(r.Offset());
        if (auto err = skipTx(r)) {
            // Drops the entries already filled, so a failed call always leaves out empty.
            out.clear();
            return fail(err);
        }
        out[i].TxLen = static_cast<ptrdiff_t>(r.Offset()) - out[i].TxStart;
    }
    return {};
}

base::Result<std::vector<wire::TxLoc>> blockTxLocs(const vornutil::Block& block) {
    std::vector<wire::TxLoc> locs;
    if (auto err = blockTxLocs(block, locs)) return base::Fail(err);
    return locs;
}

}  // namespace indexers
