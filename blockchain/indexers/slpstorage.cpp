/*
 * Encodes the token index's records as little-endian byte strings and moves them through three
 * buckets of the caller's database transaction. A token's hash leads to its number and that number
 * leads to its metadata, so a transaction record stores just the short number, and fetching one
 * goes through the metadata to restore the full token ID. No function here undoes a write, so
 * after an error the caller has to roll back. The sorting half orders a block's transactions with
 * parents ahead of the children that spend them, and removal walks that order backwards.
 */
#include "blockchain/indexers/slpstorage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "base/endian.h"
#include "blockchain/indexers/common.h"
#include "database/error.h"
#include "slp/slp.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"

namespace indexers {

// The fetch functions return these two unchanged when a key has no value, while a failing read
// passes on the database's own error, so a caller can tell absence from failure.
const base::Error errNoTokenIDHashEntry = base::Errorf("no entry in the token id by hash db");
const base::Error errNoTokenMetadataEntry = base::Errorf("no entry in the token metadata db");

namespace {

// Copies without a bounds check, so the caller must already know that b holds off + 32 bytes.
chainhash::Hash hashAt(base::ByteSpan b, size_t off) {
    chainhash::Hash h;
    std::memcpy(h.data(), b.data() + off, chainhash::HashSize);
    return h;
}

uint16_t getLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Low byte first whatever the machine's byte order: 258 (0x0102) is stored as 02 01, and getLE16
// reads it back as 2 | (1 << 8).
void putLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// These four bytes are both the value stored under a token's hash and the key of its metadata.
// Changing the encoding would cut existing hash entries off from their metadata.
std::array<uint8_t, 4> serializeTokenNumber(uint32_t id) {
    std::array<uint8_t, 4> b;
    base::PutLE32(b.data(), id);
    return b;
}

base::Bytes serializeTokenMetadata(const TokenMetadata& md) {
    // The length alone tells the decoder which optional part follows: 32 bytes of ID and 2 of
    // version make 34, a group hash makes 66, and a baton hash with its 4-byte output index makes
    // 70. When both are set the group wins and the baton is not stored.
    size_t size = md.NftGroupID ? 66 : md.MintBatonHash ? 70 : 34;
    base::Bytes b(size);
    std::memcpy(b.data(), md.TokenID.data(), chainhash::HashSize);
    putLE16(b.data() + 32, md.SlpVersion);
    if (md.NftGroupID) {
        std::memcpy(b.data() + 34, md.NftGroupID->data(), chainhash::HashSize);
    } else if (md.MintBatonHash) {
        std::memcpy(b.data() + 34, md.MintBatonHash->data(), chainhash::HashSize);
        base::PutLE32(b.data() + 66, md.MintBatonVout);
    }
    return b;
}

base::Result<TokenMetadata> deserializeTokenMetadata(base::ByteSpan record) {
    if (record.size() < chainhash::HashSize) {
        return base::Fail(database::MakeError(
            database::ErrCorruption,
            fmt::format("corrupt token metadata entry of {} bytes", record.size())));
    }
    TokenMetadata md;
    md.TokenID = hashAt(record, 0);
    // The ID is read before this check so that the error for a record of 32 or 33 bytes can name
    // the token.
    if (record.size() < 34) {
        return base::Fail(base::Errorf(
            "missing token version type for token metadata of token ID {}", md.TokenID));
    }
    md.SlpVersion = getLE16(record.data() + 32);
    // Offset 34 holds a group hash in one layout and a baton hash in the other, so length and
    // version must agree before it is interpreted. A 34-byte record leaves both optional fields
    // unset.
    if (record.size() == 70) {
        if (md.SlpVersion == slp::TokenTypeNft1Child) {
            return base::Fail(base::Errorf(
                "cannot have this stored data length with nft1 child, drop and add slpindex"));
        }
        md.MintBatonHash = hashAt(record, 34);
        md.MintBatonVout = base::GetLE32(record.data() + 66);
    } else if (record.size() == 66) {
        if (md.SlpVersion != slp::TokenTypeNft1Child) {
            return base::Fail(base::Errorf(
                "cannot have this stored data length if not nft1 child, drop and add slpindex"));
        }
        md.NftGroupID = hashAt(record, 34);
    }
    return md;
}

// The script needs at least 37 bytes for the record to be readable again, since 6 + 37 is the
// 43-byte minimum that deserializeSlpTxRecord demands. That length is not checked here.
base::Bytes serializeSlpTxRecord(uint32_t tokenNumber, uint16_t tokenType, base::ByteSpan script) {
    base::Bytes b(6 + script.size());
    base::PutLE32(b.data(), tokenNumber);
    putLE16(b.data() + 4, tokenType);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!script.empty()) std::memcpy(b.data() + 6, script.data(), script.size());
    return b;
}

// txHash serves just the error text. The minimum length checked first also covers the fixed reads
// of bytes 0 to 5, and the script is copied, so the entry does not depend on the record's buffer
// afterwards.
base::Result<SlpTxEntry> deserializeSlpTxRecord(const chainhash::Hash& txHash,
                                                base::ByteSpan record) {
    if (record.size() < minSlpTxRecordSize) {
        return base::Fail(database::MakeError(
            database::ErrCorruption, fmt::format("corrupt slp index entry for {}", txHash)));
    }
    SlpTxEntry e;
    e.TokenID = base::GetLE32(record.data());
    e.SlpVersionType = getLE16(record.data() + 4);
    e.SlpOpReturn.assign(record.begin() + 6, record.end());
    return e;
}

// Both writes must stand or fall together: if the second bucket is missing or its Put fails, the
// hash already points to a number without new metadata, and the caller has to roll back.
base::Error dbPutTokenIDIndexEntryUnchecked(database::Tx& dbTx, uint32_t id,
                                            const TokenMetadata& md) {
    auto byHash = metaBucket(dbTx, tokenIDByHashIndexBucketName);
    if (!byHash) return errBucketNil(tokenIDByHashIndexBucketName);
    auto number = serializeTokenNumber(id);
    if (auto err = byHash->Put(md.TokenID, number)) return err;
    auto byID = metaBucket(dbTx, tokenMetadataByIDIndexBucketName);
    if (!byID) return errBucketNil(tokenMetadataByIDIndexBucketName);
    return byID->Put(number, serializeTokenMetadata(md));
}

base::Error dbPutTokenIDIndexEntry(database::Tx& dbTx, uint32_t id, const TokenMetadata& md) {
    if (md.SlpVersion == slp::TokenTypeNft1Child && !md.NftGroupID) {
        // The number is written first, as the caller's rollback undoes it.
        auto byHash = metaBucket(dbTx, tokenIDByHashIndexBucketName);
        if (!byHash) return errBucketNil(tokenIDByHashIndexBucketName);
        if (auto err = byHash->Put(md.TokenID, serializeTokenNumber(id))) return err;
        return base::Errorf("missing nft group id for NFT child {}", id);
    }
    return dbPutTokenIDIndexEntryUnchecked(dbTx, id, md);
}

base::Result<uint32_t> dbFetchTokenIDByHash(database::Tx& dbTx, const chainhash::Hash& tokenID) {
    auto byHash = metaBucket(dbTx, tokenIDByHashIndexBucketName);
    if (!byHash) return base::Fail(errBucketNil(tokenIDByHashIndexBucketName));
    auto v = byHash->Get(tokenID);
    if (!v) return base::Fail(v.error());
    if (!*v) return base::Fail(errNoTokenIDHashEntry);
    // Guards the 4-byte read below. A longer value passes, and its first four bytes are used.
    if ((*v)->size() < 4) {
        return base::Fail(database::MakeError(
            database::ErrCorruption,
            fmt::format("corrupt token number entry for token ID {}", tokenID)));
    }
    return base::GetLE32((*v)->data());
}

base::Result<TokenMetadata> dbFetchTokenMetadataBySerializedID(database::Tx& dbTx,
                                                               base::ByteSpan serializedID) {
    auto byID = metaBucket(dbTx, tokenMetadataByIDIndexBucketName);
    if (!byID) return base::Fail(errBucketNil(tokenMetadataByIDIndexBucketName));
    auto v = byID->Get(serializedID);
    if (!v) return base::Fail(v.error());
    if (!*v) return base::Fail(errNoTokenMetadataEntry);
    return deserializeTokenMetadata(**v);
}

base::Result<TokenMetadata> dbFetchTokenMetadataByID(database::Tx& dbTx, uint32_t id) {
    return dbFetchTokenMetadataBySerializedID(dbTx, serializeTokenNumber(id));
}

base::Error dbPutSlpTxRecord(database::Tx& dbTx, const chainhash::Hash& txHash,
                             const SlpTxEntry& entry) {
    auto b = metaBucket(dbTx, slpIndexKey);
    if (!b) return errBucketNil(slpIndexKey);
    return dbPutSlpTxRecord(*b, txHash, entry);
}

base::Error dbPutSlpTxRecord(database::Bucket& records, const chainhash::Hash& txHash,
                             const SlpTxEntry& entry) {
    return records.Put(
        txHash, serializeSlpTxRecord(entry.TokenID, entry.SlpVersionType, entry.SlpOpReturn));
}

// Resolves the number through the metadata bucket of the same transaction, so it also sees a token
// written earlier in it. The lambda holds dbTx by reference, which is enough because it is called
// before this function returns.
base::Result<SlpTxEntry> dbFetchSlpIndexEntry(database::Tx& dbTx, const chainhash::Hash& txHash) {
    return dbFetchSlpIndexEntry(dbTx, txHash,
                                [&](uint32_t number) -> base::Result<chainhash::Hash> {
                                    auto md = dbFetchTokenMetadataByID(dbTx, number);
                                    if (!md) return base::Fail(md.error());
                                    return md->TokenID;
                                });
}

base::Result<SlpTxEntry> dbFetchSlpIndexEntry(
    database::Tx& dbTx, const chainhash::Hash& txHash,
    const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf) {
    auto b = metaBucket(dbTx, slpIndexKey);
    if (!b) return base::Fail(errBucketNil(slpIndexKey));
    return dbFetchSlpIndexEntry(*b, txHash, tokenIDOf);
}

base::Result<SlpTxEntry> dbFetchSlpIndexEntry(
    database::Bucket& records, const chainhash::Hash& txHash,
    const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf) {
    auto v = records.Get(txHash);
    if (!v) return base::Fail(v.error());
    // An empty value counts as absent, not as corrupt, and dbRemoveSlpIndexEntries skips it in the
    // same way.
    if (!*v || (*v)->empty())
        return base::Fail(base::Errorf("slp entry does not exist {}", txHash));
    auto entry = deserializeSlpTxRecord(txHash, **v);
    if (!entry) return entry;
    // A number that cannot be resolved fails the whole fetch, so a returned entry always has its
    // TokenIDHash filled in.
    auto id = tokenIDOf(entry->TokenID);
    if (!id) return base::Fail(id.error());
    entry->TokenIDHash = *id;
    return entry;
}

std::vector<std::shared_ptr<wire::MsgTx>> TopologicallySortTxs(
    std::span<const std::shared_ptr<vornutil::Tx>> txs) {
    std::vector<std::shared_ptr<wire::MsgTx>> out;
    out.reserve(txs.size());
    for (const auto& tx : topologicallySortedTxs(txs)) out.push_back(tx->MsgTx());
    return out;
}

std::vector<std::shared_ptr<vornutil::Tx>> topologicallySortedTxs(
    std::span<const std::shared_ptr<vornutil::Tx>> txs) {
    std::vector<std::shared_ptr<vornutil::Tx>> out;
    out.reserve(txs.size());
    // Copies the shared pointers, so the result refers to the same transaction objects as the
    // input.
    for (uint32_t i : topologicalOrder(txs)) out.push_back(txs[i]);
    return out;
}

std::vector<uint32_t> topologicalOrder(std::span<const std::shared_ptr<vornutil::Tx>> txs,
                                       bool* namesListed) {
    const size_t n = txs.size();
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (namesListed) *namesListed = false;
    if (n == 0) return order;
    // A lone transaction needs no sorting, but when namesListed is asked for its inputs must still
    // be scanned, as one could name the transaction itself.
    if (n == 1 && !namesListed) return order;
    // Pointers to the hashes held by the transactions, valid while txs keeps those alive.
    std::vector<const chainhash::Hash*> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = &txs[i]->Hash();
    // Open addressing over the ids (at most half full); a slot keeps the id's first 8
    // bytes beside its position + 1, so an input spending outside the list, the usual
    // case, is told apart without reading the id. A repeated id keeps its first position.
    struct slot {
        uint64_t prefix;
        uint32_t at;
    };
    // A power of two lets the mask replace a modulo: for n = 3, bit_ceil(6) is 8 and the mask 7.
    // At most 3 of the 8 slots fill, so every probe ends at an empty one.
    const size_t mask = std::bit_ceil(2 * n) - 1;
    std::vector<slot> slots(mask + 1, slot{0, 0});
    const chainhash::Hasher hasher;
    for (size_t i = 0; i < n; ++i) {
        const auto& h = *ids[i];
        const uint64_t prefix = hasher(h);
        size_t s = prefix & mask;
        while (slots[s].at != 0 &&
               !(slots[s].prefix == prefix && sameHash(*ids[slots[s].at - 1], h)))
            s = (s + 1) & mask;
        // Position + 1 is stored because 0 marks a free slot. A repeated id stops the probe at its
        // own slot, which is already taken and left alone.
        if (slots[s].at == 0) slots[s] = {prefix, static_cast<uint32_t>(i + 1)};
    }
    auto find = [&](const chainhash::Hash& h) -> std::optional<size_t> {
        const uint64_t prefix = hasher(h);
        for (size_t s = prefix & mask; slots[s].at != 0; s = (s + 1) & mask) {
            if (slots[s].prefix == prefix && sameHash(*ids[slots[s].at - 1], h))
                return slots[s].at - 1;
        }
        return std::nullopt;
    };
    // The parent an input spends within the list, if any.
    auto parentOf = [&](const wire::TxIn& in) -> std::optional<size_t> {
        auto found = find(in.PreviousOutPoint.Hash);
        // An input naming an output its listed transaction doesn't have makes no parent link,
        // though it still counts for namesListed.
        if (found && in.PreviousOutPoint.Index >= txs[*found]->MsgTx()->TxOut.size())
            return std::nullopt;
        return found;
    };
    // No transaction spends another of the list, as in most blocks: list order.
    bool anyParent = false;
    // Stopping at the first real parent is enough for both results, since namesListed has been set
    // by then.
    for (size_t i = 0; i < n && !anyParent; ++i) {
        for (const auto& in : txs[i]->MsgTx()->TxIn) {
            auto found = find(in.PreviousOutPoint.Hash);
            if (!found) continue;
            if (namesListed) *namesListed = true;
            if (in.PreviousOutPoint.Index < txs[*found]->MsgTx()->TxOut.size()) {
                anyParent = true;
                break;
            }
        }
    }
    if (!anyParent) return order;

    // The pass that places a transaction: that of a parent earlier in the list, one
    // more than that of a parent later in it (placed only by a later pass), at least 1.
    std::vector<std::vector<size_t>> children(n);
    std::vector<size_t> waiting(n, 0);
    for (size_t i = 0; i < n; ++i) {
        for (const auto& in : txs[i]->MsgTx()->TxIn) {
            auto p = parentOf(in);
            if (!p) continue;
            // Recorded once per input: a child spending two outputs of one parent is listed twice
            // and waits for 2, and the loop below counts it down twice.
            children[*p].push_back(i);
            ++waiting[i];
        }
    }
    std::vector<size_t> pass(n, 1);
    std::vector<size_t> ready;
    for (size_t i = 0; i < n; ++i) {
        if (waiting[i] == 0) ready.push_back(i);
    }
    std::vector<bool> done(n, false);
    // A transaction becomes ready once all its parents have been handled, so its pass is final
    // when it is popped, and the order of popping doesn't affect the result.
    while (!ready.empty()) {
        size_t p = ready.back();
        ready.pop_back();
        done[p] = true;
        for (size_t c : children[p]) {
            // With C at 0 spending P at 1, and D at 2 spending C: P gets pass 1, C gets 2 because
            // its parent comes later in the list, and D stays at 2 because C comes before it. The
            // order is 1, 0, 2.
            pass[c] = std::max(pass[c], pass[p] + (p > c ? 1 : 0));
            if (--waiting[c] == 0) ready.push_back(c);
        }
    }
    size_t maxPass = 1;
    for (size_t i = 0; i < n; ++i) {
        if (done[i]) maxPass = std::max(maxPass, pass[i]);
    }
    // What is left waits on a cycle, either as part of it or as a descendant. Its pass may be half
    // computed, so it was kept out of maxPass and is now put after everything else.
    for (size_t i = 0; i < n; ++i) {
        if (!done[i]) pass[i] = maxPass + 1;
    }
    // The sort must be stable: transactions of equal pass keep their list order, which also puts a
    // parent ahead of a later child in the same pass.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return pass[a] < pass[b]; });
    return order;
}

base::Error dbRemoveSlpIndexEntries(database::Tx& dbTx, const vornutil::Block& block,
                                    std::vector<chainhash::Hash>* removed) {
    const auto& txs = block.Transactions();
    auto order = topologicalOrder(txs);
    auto b = metaBucket(dbTx, slpIndexKey);
    if (!b) return errBucketNil(slpIndexKey);
    // For an order of 1, 0, 2 this visits 2, 0, 1, so a record goes before those of the
    // transactions it spends. On an error the earlier deletions are already made and listed in
    // removed, so the caller must discard both.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const auto& hash = txs[*it]->Hash();
        auto v = b->Get(hash);
        if (!v) return v.error();
        if (!*v || (*v)->empty()) continue;
        if (auto err = b->Delete(hash)) return err;
        if (removed) removed->push_back(hash);
    }
    return {};
}

}  // namespace indexers
