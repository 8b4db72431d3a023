/*
 * Encodes the chain's records as fixed little-endian layouts, stores them in the metadata bucket,
 * and turns stored bytes back into typed values. The db functions work inside a transaction
 * supplied by the caller, reach nested buckets through bucketOf, and keep a missing row apart from
 * a malformed one, which is reported as ErrCorruption. Rows that describe one block, such as the
 * two index rows, are separate writes, so they agree only if the caller commits them in one
 * transaction. The BlockChain methods at the end open their own read-only transaction, and the two
 * block lookups consult the in-memory chain before touching the database.
 */
#include "blockchain/chainstateio.h"

#include <boost/multiprecision/cpp_int/import_export.hpp>
#include <cstring>
#include <iterator>

#include "base/endian.h"
#include "blockchain/chain.h"
#include "blockchain/dberrors.h"
#include "blockchain/error.h"
#include "blockchain/utxoformat.h"
#include "database/error.h"

namespace blockchain {

namespace {

// The span views the characters of s, so the string must outlive the database call it is passed
// to.
base::ByteSpan name(std::string_view s) { return base::AsBytes(s); }

// Turns a null bucket into ErrBucketNotFound, so a caller that has checked the result can
// dereference the pointer without a second test.
base::Result<std::unique_ptr<database::Bucket>> bucketOf(database::Tx& dbTx,
                                                         std::string_view bucketName) {
    auto b = dbTx.Metadata()->NestedBucket(name(bucketName));
    if (!b) {
        return base::Fail(database::MakeError(database::ErrBucketNotFound,
                                              fmt::format("bucket {} does not exist", bucketName)));
    }
    return b;
}

// Returned by value: a temporary passed straight to Put, Get or Delete lives until that whole call
// expression ends, so the span made from it stays valid for the call.
std::array<uint8_t, 4> le32(uint32_t v) {
    std::array<uint8_t, 4> b;
    base::PutLE32(b.data(), v);
    return b;
}

// Low half first, then high half, which gives plain 64-bit little-endian. For example
// 0x0000000100000002 is written as 02 00 00 00 01 00 00 00. The caller provides 8 writable bytes.
void putLE64(uint8_t* p, uint64_t v) {
    base::PutLE32(p, uint32_t(v));
    base::PutLE32(p + 4, uint32_t(v >> 32));
}

uint64_t getLE64(const uint8_t* p) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. No length is checked here; callers make sure that 8 bytes are readable.
    return uint64_t(base::GetLE32(p)) | uint64_t(base::GetLE32(p + 4)) << 32;
}

// Such values are never written; reading past them would hand back garbage.
base::Error shortValue(std::string_view what, size_t got, size_t want) {
    return database::MakeError(
        database::ErrCorruption,
        fmt::format("corrupt {}: {} bytes stored where {} are expected", what, got, want));
}

// Has three outcomes: an error, an empty optional when the key is absent, or the number. Callers
// choose what absence means: version and prune height read as 0, while a block height becomes a
// not-in-main-chain error.
base::Result<std::optional<uint32_t>> fetchLE32(database::Bucket& bucket, base::ByteSpan key,
                                                std::string_view what) {
    auto v = bucket.Get(key);
    if (!v) return base::Fail(v.error());
    if (!*v) return std::optional<uint32_t>();
    // Only a shorter value is refused. Bytes beyond the fourth are ignored.
    if ((*v)->size() < 4) return base::Fail(shortValue(what, (*v)->size(), 4));
    return std::optional<uint32_t>(base::GetLE32((*v)->data()));
}

}  // namespace

base::Result<uint32_t> dbFetchVersion(database::Tx& dbTx, std::string_view key) {
    auto v = fetchLE32(*dbTx.Metadata(), name(key), key);
    if (!v) return base::Fail(v.error());
    return v->value_or(0);
}

base::Error dbPutVersion(database::Tx& dbTx, std::string_view key, uint32_t version) {
    return dbTx.Metadata()->Put(name(key), le32(version));
}

// Needs a writable transaction whenever the stored version may be absent or 0, since it then
// writes. A read error is returned before that, so a corrupt version is never replaced by the
// default.
base::Result<uint32_t> dbFetchOrCreateVersion(database::Tx& dbTx, std::string_view key,
                                              uint32_t defaultVersion) {
    auto version = dbFetchVersion(dbTx, key);
    if (!version) return version;
    if (*version == 0) {
        if (auto err = dbPutVersion(dbTx, key, defaultVersion)) return base::Fail(err);
        return defaultVersion;
    }
    return version;
}

// The fixed part takes 48 bytes: hash at 0, height at 32, transaction count at 36, work length at
// 44. The work bytes follow, so a work sum of 0x1234 gives length 2, bytes 12 34 and a 50-byte
// record.
base::Bytes serializeBestChainState(const bestChainState& state) {
    base::Bytes work;
    // A zero sum is stored as length 0 with no work bytes, making the record exactly 48 bytes
    // long.
    if (state.workSum > 0) {
        boost::multiprecision::export_bits(state.workSum, std::back_inserter(work), 8);
    }
    base::Bytes out(48 + work.size());
    std::memcpy(out.data(), state.hash.bytes.data(), chainhash::HashSize);
    base::PutLE32(out.data() + 32, state.height);
    putLE64(out.data() + 36, state.totalTxns);
    base::PutLE32(out.data() + 44, static_cast<uint32_t>(work.size()));
    if (!work.empty()) std::memcpy(out.data() + 48, work.data(), work.size());
    return out;
}

base::Result<bestChainState> deserializeBestChainState(base::ByteSpan b) {
    auto corrupt = [] {
        return base::Fail(database::MakeError(database::ErrCorruption, "corrupt best chain state"));
    };
    // This must come before any fixed-offset read, and it also keeps the subtraction of 48 below
    // from wrapping around.
    if (b.size() < 48) return corrupt();
    uint32_t workLen = base::GetLE32(b.data() + 44);
    // The stored length must fit in what follows the header: a 50-byte value claiming 3 work bytes
    // fails because 3 > 2. Extra bytes after the work are accepted and ignored.
    if (workLen > b.size() - 48) return corrupt();
    bestChainState state;
    std::memcpy(state.hash.bytes.data(), b.data(), chainhash::HashSize);
    state.height = base::GetLE32(b.data() + 32);
    state.totalTxns = getLE64(b.data() + 36);
    // With length 0 the work sum keeps its default value of zero, matching how the serializer
    // writes zero.
    if (workLen > 0) {
        auto work = b.subspan(48, workLen);
        boost::multiprecision::import_bits(state.workSum, work.begin(), work.end(), 8);
    }
    return state;
}

base::Error dbPutBestState(database::Tx& dbTx, const BestState& snapshot, const cpp_int& workSum) {
    // Positional initialisation: the order here must follow the field order of bestChainState.
    bestChainState state{snapshot.Hash, static_cast<uint32_t>(snapshot.Height), snapshot.TotalTxns,
                         workSum};
    return dbTx.Metadata()->Put(name(chainStateKeyName), serializeBestChainState(state));
}

// The same four height bytes serve as the value in one bucket and the key in the other. If the
// second step fails, the hash row is already in the transaction, so the caller must not commit
// after an error.
base::Error dbPutBlockIndex(database::Tx& dbTx, const chainhash::Hash& hash, int32_t height) {
    // Little-endian keys do not sort by height: 256 is 00 01 00 00 and comes before 1, which is 01
    // 00 00 00, in byte order. Look heights up by exact key rather than relying on key order.
    auto serializedHeight = le32(static_cast<uint32_t>(height));
    auto hashIndex = bucketOf(dbTx, hashIndexBucketName);
    if (!hashIndex) return hashIndex.error();
    if (auto err = (*hashIndex)->Put(hash, serializedHeight)) return err;
    auto heightIndex = bucketOf(dbTx, heightIndexBucketName);
    if (!heightIndex) return heightIndex.error();
    return (*heightIndex)->Put(serializedHeight, hash);
}

// The height is not checked against the stored row, so the caller must pass the one the hash was
// stored under; another value would delete a different block's height row.
base::Error dbRemoveBlockIndex(database::Tx& dbTx, const chainhash::Hash& hash, int32_t height) {
    auto hashIndex = bucketOf(dbTx, hashIndexBucketName);
    if (!hashIndex) return hashIndex.error();
    if (auto err = (*hashIndex)->Delete(hash)) return err;
    auto heightIndex = bucketOf(dbTx, heightIndexBucketName);
    if (!heightIndex) return heightIndex.error();
    return (*heightIndex)->Delete(le32(static_cast<uint32_t>(height)));
}

base::Result<int32_t> dbFetchHeightByHash(database::Tx& dbTx, const chainhash::Hash& hash) {
    auto hashIndex = bucketOf(dbTx, hashIndexBucketName);
    if (!hashIndex) return base::Fail(hashIndex.error());
    auto height = fetchLE32(**hashIndex, hash, fmt::format("height of block {}", hash));
    if (!height) return base::Fail(height.error());
    // Absence is a normal answer here and gets its own error, so callers can tell it from a short
    // row or a failed read.
    if (!*height) return base::Fail(notInMainChainf("block {} is not in the main chain", hash));
    return static_cast<int32_t>(**height);
}

base::Error dbPutABLAStateIndex(database::Tx& dbTx, const ABLAState& state, int32_t height) {
    auto bucket = bucketOf(dbTx, ablaStateIndexBucketName);
    if (!bucket) return bucket.error();
    // The height is only in the key, not in these 16 bytes: control block size at 0, elastic
    // buffer size at 8.
    std::array<uint8_t, 16> row;
    putLE64(row.data(), state.controlBlockSize);
    putLE64(row.data() + 8, state.elasticBufferSize);
    return (*bucket)->Put(le32(static_cast<uint32_t>(height)), row);
}

base::Error dbRemoveABLAStateIndex(database::Tx& dbTx, int32_t height) {
    auto bucket = bucketOf(dbTx, ablaStateIndexBucketName);
    if (!bucket) return bucket.error();
    return (*bucket)->Delete(le32(static_cast<uint32_t>(height)));
}

base::Result<ABLAState> dbFetchAblaStateByHeight(database::Tx& dbTx, int32_t height) {
    auto bucket = bucketOf(dbTx, ablaStateIndexBucketName);
    if (!bucket) return base::Fail(bucket.error());
    auto row = (*bucket)->Get(le32(static_cast<uint32_t>(height)));
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(notInMainChainf("no ABLA state at height {} exists", height));
    // The exact length is required, unlike in fetchLE32, and it is what makes the two 8-byte reads
    // below stay within the row.
    if ((*row)->size() != 16) {
        return base::Fail(database::MakeError(database::ErrCorruption, "corrupt ABLA state"));
    }
    ABLAState state;
    // Taken from the argument, since the row does not hold it.
    state.blockHeight = static_cast<uint64_t>(static_cast<int64_t>(height));
    state.controlBlockSize = getLE64((*row)->data());
    state.elasticBufferSize = getLE64((*row)->data() + 8);
    return state;
}

// The code must be below ucsNbCodes: it is written as given, and the reader refuses anything
// higher as corruption. Status and hash share one value, so a single Put replaces both together.
base::Error dbPutUtxoStateConsistency(database::Tx& dbTx, uint8_t code,
                                      const chainhash::Hash& hash) {
    std::array<uint8_t, utxoStateConsistencySize> record;
    record[0] = code;
    std::memcpy(record.data() + 1, hash.bytes.data(), chainhash::HashSize);
    return dbTx.Metadata()->Put(name(utxoStateConsistencyKeyName), record);
}

base::Result<utxoStateConsistency> deserializeUtxoStateConsistency(base::ByteSpan b) {
    if (b.size() != utxoStateConsistencySize) {
        return base::Fail(
            database::MakeError(database::ErrCorruption, "corrupt utxo state consistency status"));
    }
    // Codes 0 to 2 are accepted; 3 and above are refused. The length test above guarantees that
    // byte 0 exists.
    if (b[0] >= ucsNbCodes) {
        return base::Fail(database::MakeError(
            database::ErrCorruption, "corrupt utxo state consistency status: unknown code"));
    }
    utxoStateConsistency c;
    c.code = b[0];
    // The optional must hold a hash before the copy writes through it.
    c.hash.emplace();
    std::memcpy(c.hash->bytes.data(), b.data() + 1, chainhash::HashSize);
    return c;
}

base::Result<utxoStateConsistency> dbFetchUtxoStateConsistency(database::Tx& dbTx) {
    auto v = dbTx.Metadata()->Get(name(utxoStateConsistencyKeyName));
    if (!v) return base::Fail(v.error());
    // No record yields the default struct, code ucsEmpty without a hash, rather than an error.
    if (!*v) return utxoStateConsistency{};
    return deserializeUtxoStateConsistency(**v);
}

base::Error dbPutBlockchainType(database::Tx& dbTx, base::ByteSpan value) {
    return dbTx.Metadata()->Put(name(blockchainTypeKeyName), value);
}

// Returns the raw bytes without interpreting them; an empty optional means no chain type was
// found.
base::Result<std::optional<base::Bytes>> dbFetchBlockchainType(database::Tx& dbTx) {
    return dbTx.Metadata()->Get(name(blockchainTypeKeyName));
}

base::Error dbPutPruneHeight(database::Tx& dbTx, uint32_t height) {
    return dbTx.Metadata()->Put(name(pruneHeightKeyName), le32(height));
}

base::Result<uint32_t> dbFetchPruneHeight(database::Tx& dbTx) {
    auto v = fetchLE32(*dbTx.Metadata(), name(pruneHeightKeyName), pruneHeightKeyName);
    if (!v) return base::Fail(v.error());
    // A stored 0 and a missing key give the same answer.
    return v->value_or(0);
}

base::Result<UtxoEntryRef> dbFetchUtxoEntry(database::Tx& dbTx, const wire::OutPoint& outpoint) {
    auto bucket = bucketOf(dbTx, utxoSetBucketName);
    if (!bucket) return base::Fail(bucket.error());
    return dbFetchUtxoEntry(**bucket, outpoint);
}

base::Result<std::unique_ptr<database::Bucket>> dbUtxoSetBucket(database::Tx& dbTx) {
    return bucketOf(dbTx, utxoSetBucketName);
}

namespace {

// Shared by the single and the batched fetch, so both treat failed reads, absent rows and bad
// values alike. It takes the read's result as it came, and a failed read passes straight through.
base::Result<UtxoEntryRef> decodeUtxoEntry(
    const wire::OutPoint& outpoint, const base::Result<std::optional<base::Bytes>>& serialized) {
    if (!serialized) return base::Fail(serialized.error());
    if (!*serialized) return UtxoEntryRef();
    // An empty stored value reads as absent through the bucket, which is what a
    // spent output is; nothing here can tell the two apart.
    auto entry = DeserializeUtxoEntry(**serialized);
    if (!entry) {
        // Only decoding failures are relabelled as corruption, with the outpoint in the message
        // and the original error attached as the cause. Other errors keep their own identity.
        if (isDeserializeErr(entry.error())) {
            return base::Fail(database::MakeError(
                database::ErrCorruption,
                fmt::format("corrupt utxo entry for {}: {}", outpoint.String(), entry.error()),
                entry.error()));
        }
        return base::Fail(entry.error());
    }
    return entry;
}

}  // namespace

base::Result<UtxoEntryRef> dbFetchUtxoEntry(database::Bucket& utxoSet,
                                            const wire::OutPoint& outpoint) {
    return decodeUtxoEntry(outpoint, utxoSet.Get(outpointKey(outpoint)));
}

std::vector<base::Result<UtxoEntryRef>> dbFetchUtxoEntries(
    database::Bucket& utxoSet, std::span<const wire::OutPoint> outpoints) {
    std::vector<outpointKeyBytes> keys;
    keys.reserve(outpoints.size());
    for (const auto& op : outpoints) keys.push_back(outpointKey(op));
    // Built only after the last push_back, because the spans refer to the elements of keys: a
    // reallocation would leave them dangling. keys must also stay alive until GetMany returns.
    std::vector<base::ByteSpan> spans(keys.begin(), keys.end());
    auto serialized = utxoSet.GetMany(spans);
    std::vector<base::Result<UtxoEntryRef>> out;
    out.reserve(outpoints.size());
    for (size_t i = 0; i < outpoints.size(); i++) {
        // Results are matched to outpoints by position. A failure is stored in its own slot and
        // does not stop the loop, so the output has one element per outpoint.
        out.push_back(decodeUtxoEntry(outpoints[i], serialized[i]));
    }
    return out;
}

base::Error dbPutUtxoEntries(database::Tx& dbTx,
                             std::span<const utxoEntryMap::value_type* const> entries) {
    auto bucket = bucketOf(dbTx, utxoSetBucketName);
    if (!bucket) return bucket.error();
    // One buffer is reused for the encoding of each entry in the loop.
    base::Bytes value;
    for (const auto* kv : entries) {
        // The null test comes first so that a missing entry is never dereferenced. Entries before
        // the bad one have already been put, which is why the caller must abandon the transaction.
        // Spent outputs are removed through dbDeleteUtxoEntries instead.
        if (!kv->second || !serializeUtxoEntryInto(*kv->second, value)) {
            return assertError("trying to store nil or spent entry");
        }
        if (auto err = (*bucket)->Put(outpointKey(kv->first), value)) return err;
    }
    return {};
}

base::Error dbPutUtxoEntries(database::Tx& dbTx, const utxoEntryMap& entries) {
    std::vector<const utxoEntryMap::value_type*> list;
    list.reserve(entries.size());
    // The loop variable has to be a reference: the address taken is that of the map's own element,
    // which stays valid because the map is not changed during the call.
    for (const auto& kv : entries) list.push_back(&kv);
    return dbPutUtxoEntries(dbTx, list);
}

base::Error dbDeleteUtxoEntries(database::Tx& dbTx, const std::vector<wire::OutPoint>& outpoints) {
    auto bucket = bucketOf(dbTx, utxoSetBucketName);
    if (!bucket) return bucket.error();
    for (const auto& outpoint : outpoints) {
        if (auto err = (*bucket)->Delete(outpointKey(outpoint))) return err;
    }
    return {};
}

base::Result<std::vector<SpentTxOut>> dbFetchSpendJournalEntry(database::Tx& dbTx,
                                                               const vornutil::Block& block) {
    auto bucket = bucketOf(dbTx, spendJournalBucketName);
    if (!bucket) return base::Fail(bucket.error());
    auto serialized = (*bucket)->Get(block.Hash());
    if (!serialized) return base::Fail(serialized.error());
    base::ByteSpan value;
    // A missing row leaves the span empty and goes on to the decoder, because only the block's
    // transactions tell whether that is legitimate: a block with just a coinbase has nothing to
    // undo.
    if (*serialized) value = **serialized;

    std::span<const std::shared_ptr<vornutil::Tx>> txns = block.Transactions();
    // The coinbase spends no earlier output, so it has no journal records and is dropped before
    // decoding. The test is needed because subspan(1) on an empty span is undefined.
    if (!txns.empty()) txns = txns.subspan(1);
    auto stxos = deserializeSpendJournalEntry(value, txns);
    // Decoding errors become ErrCorruption; others, such as the assertion for a missing row, are
    // returned unchanged.
    if (!stxos && isDeserializeErr(stxos.error())) {
        return base::Fail(database::MakeError(
            database::ErrCorruption,
            fmt::format("corrupt spend information for {}: {}", block.Hash(), stxos.error()),
            stxos.error()));
    }
    return stxos;
}

// The row is written even when stxos is empty.
base::Error dbPutSpendJournalEntry(database::Tx& dbTx, const chainhash::Hash& blockHash,
                                   const std::vector<SpentTxOut>& stxos) {
    auto bucket = bucketOf(dbTx, spendJournalBucketName);
    if (!bucket) return bucket.error();
    return (*bucket)->Put(blockHash, serializeSpendJournalEntry(stxos));
}

base::Error dbRemoveSpendJournalEntry(database::Tx& dbTx, const chainhash::Hash& blockHash) {
    auto bucket = bucketOf(dbTx, spendJournalBucketName);
    if (!bucket) return bucket.error();
    return (*bucket)->Delete(blockHash);
}

base::Result<std::shared_ptr<vornutil::Block>> dbFetchBlockByNode(database::Tx& dbTx,
                                                                  const blockNode& node) {
    auto bytes = dbTx.FetchBlock(node.hash);
    if (!bytes) return base::Fail(bytes.error());
    auto block = vornutil::NewBlockFromBytes(std::move(*bytes));
    // A parse failure is returned before the block pointer is used to set the height.
    if (!block) return block;
    (*block)->SetHeight(node.height);
    return block;
}

base::Error dbStoreBlock(database::Tx& dbTx, const vornutil::Block& block) {
    auto has = dbTx.HasBlock(block.Hash());
    if (!has) return has.error();
    // An already stored block counts as success, so storing the same block twice is harmless.
    if (*has) return {};
    return dbTx.StoreBlock(block);
}

// The best chain decides which block has this height, so a stored block on a side branch is not
// returned. The node's hash then locates the bytes in the database.
base::Result<std::shared_ptr<vornutil::Block>> BlockChain::BlockByHeight(int32_t blockHeight) {
    blockNode* node = bestChain.NodeByHeight(blockHeight);
    if (!node) return base::Fail(notInMainChainf("no block at height {} exists", blockHeight));
    // The View callback can only return an error, so the block leaves it through this captured
    // variable, which is read only after View has succeeded.
    std::shared_ptr<vornutil::Block> block;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto b = dbFetchBlockByNode(dbTx, *node);
        if (!b) return b.error();
        block = std::move(*b);
        return {};
    });
    if (err) return base::Fail(err);
    return block;
}

base::Result<std::shared_ptr<vornutil::Block>> BlockChain::BlockByHash(
    const chainhash::Hash& hash) {
    blockNode* node = index.LookupNode(hash);
    // A block may be known to the index yet lie on a side branch; both cases give the same error.
    // The null test must come before Contains.
    if (!node || !bestChain.Contains(node)) {
        return base::Fail(notInMainChainf("block {} is not in the main chain", hash));
    }
    std::shared_ptr<vornutil::Block> block;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto b = dbFetchBlockByNode(dbTx, *node);
        if (!b) return b.error();
        block = std::move(*b);
        return {};
    });
    if (err) return base::Fail(err);
    return block;
}

base::Result<std::vector<SpentTxOut>> BlockChain::FetchSpendJournal(const vornutil::Block& block) {
    // Held in shared mode until the method returns, so the whole database read happens under the
    // lock, and code taking chainLock exclusively waits for it.
    std::shared_lock lk(chainLock);
    std::vector<SpentTxOut> stxos;
    auto err = db->View([&](database::Tx& dbTx) -> base::Error {
        auto s = dbFetchSpendJournalEntry(dbTx, block);
        if (!s) return s.error();
        stxos = std::move(*s);
        return {};
    });
    if (err) return base::Fail(err);
    return stxos;
}

}  // namespace blockchain
