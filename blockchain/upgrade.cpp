/*
 * Converts two old database layouts in place. migrateBlockIndex reads the old block rows into a
 * tree, takes heights from the genesis block outwards and main-chain membership from the tip
 * backwards, then writes new rows and trims the old ones in a single update. upgradeUtxoSetToV2
 * decodes per-transaction rows into single outputs and moves them over in many updates, recording
 * the new version last. maybeUpgradeDbBuckets reads that version to decide whether the second
 * conversion has to run or go on.
 */
#include "blockchain/upgrade.h"

#include <chrono>
#include <deque>

#include "blockchain/chain.h"
#include "blockchain/chainio.h"
#include "blockchain/chainstateio.h"
#include "blockchain/compress.h"
#include "blockchain/dberrors.h"
#include "blockchain/interrupt.h"
#include "blockchain/log.h"
#include "blockchain/utxoformat.h"
#include "database/error.h"
#include "wire/blockheader.h"

namespace blockchain {

namespace {

// Counts outputs, not rows, and is tested between rows, so a batch can overshoot: at 199,999
// outputs a row with 3 more is still taken whole, giving 200,002.
inline constexpr size_t v1UtxoBatchSize = 200000;

base::ByteSpan name(std::string_view s) { return base::AsBytes(s); }

// Carries the ErrCorruption code so that callers can tell damaged data from other failures.
base::Error corrupt(std::string text) {
    return database::MakeError(database::ErrCorruption, std::move(text));
}

// Decodes the 80 header bytes that follow the 12-byte location. The key serves only to name the
// row in the error.
base::Result<wire::BlockHeader> headerOfV1Row(base::ByteSpan key, base::ByteSpan row) {
    // Such rows are never written; a short one must not be read past its end.
    if (row.size() < v1BlockIndexRowSize) {
        return base::Fail(corrupt(fmt::format(
            "corrupt block index row {}: {} bytes stored where at least {} are expected",
            base::HexEncode(key), row.size(), v1BlockIndexRowSize)));
    }
    base::BytesReader r(row.subspan(blockHdrOffset, 80));
    wire::BlockHeader header;
    if (auto err = wire::readBlockHeader(r, 0, header)) return base::Fail(err);
    return header;
}

}  // namespace

// Rows arrive in the bucket's order, not in chain order, so a block may be named as a parent
// before its own row is met. Indexing the map creates the context in either case, and the row
// fills in the parent later. A hash that has no row of its own keeps an empty parent, which
// determineMainChainBlocks uses as a stop.
base::Result<blockTree> readBlockTree(database::Bucket& v1BlockIdxBucket) {
    blockTree blocks;
    auto err = v1BlockIdxBucket.ForEach([&](base::ByteSpan key, base::ByteSpan row) -> base::Error {
        auto header = headerOfV1Row(key, row);
        if (!header) return header.error();
        chainhash::Hash hash = header->BlockHash();
        blocks[hash].parent = header->PrevBlock;
        blocks[header->PrevBlock].children.push_back(hash);
        return {};
    });
    if (err) return base::Fail(err);
    return blocks;
}

// Goes through the tree breadth first from the children of the zero hash, so a parent has its
// height before its children need it. Blocks that can't be reached from there keep height -1,
// which migrateBlockIndex turns into an error.
base::Error determineBlockHeights(blockTree& blocks) {
    auto genesisParent = blocks.find(chainhash::Hash{});
    if (genesisParent == blocks.end() || genesisParent->second.children.empty()) {
        return base::New("Unable to find genesis block");
    }
    std::deque<chainhash::Hash> queue;
    for (const auto& child : genesisParent->second.children) {
        blocks[child].height = 0;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        // The reference is to the context in the map, not to the queue's element, so it stays
        // valid after pop_front. The children already have contexts from readBlockTree, so the
        // indexing below adds none.
        const blockChainContext& front = blocks[queue.front()];
        queue.pop_front();
        for (const auto& child : front.children) {
            blocks[child].height = front.height + 1;
            queue.push_back(child);
        }
    }
    return {};
}

// Follows parent links down from the tip. The genesis block's parent is the zero hash, which ends
// the loop before that placeholder context gets marked.
base::Error determineMainChainBlocks(blockTree& blocks, const chainhash::Hash& tip) {
    if (!blocks.contains(tip)) {
        return corrupt(fmt::format("chain tip {} is not in the old block index", tip));
    }
    for (chainhash::Hash cur = tip; cur != chainhash::Hash{};) {
        auto it = blocks.find(cur);
        if (it == blocks.end()) break;
        it->second.mainChain = true;
        // Without a parent the hash was merely named by another row. The walk ends quietly here;
        // the blocks above such a gap have no height, and that is what gets reported.
        if (!it->second.parent) break;
        cur = *it->second.parent;
    }
    return {};
}

// Everything runs inside one update, so an error at any point, even after some rows were
// rewritten, undoes the new bucket and the cut rows together.
base::Error migrateBlockIndex(database::DB& db) {
    auto err = db.Update([](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        auto v1 = meta->NestedBucket(name(v1BlockIndexBucketName));
        if (!v1) return base::Errorf("Bucket {} does not exist", v1BlockIndexBucketName);

        log().Infof("Re-indexing block information in the database. This might take a while...");

        auto v2 = meta->CreateBucketIfNotExists(name(blockIndexBucketName));
        if (!v2) return v2.error();

        auto serialized = meta->Get(name(chainStateKeyName));
        if (!serialized) return serialized.error();
        // A missing chain state is passed on as empty bytes and so takes the same decoding and
        // error path as a damaged one.
        auto state = deserializeBestChainState(serialized->value_or(base::Bytes{}));
        if (!state) return state.error();

        auto blocks = readBlockTree(*v1);
        if (!blocks) return blocks.error();
        if (auto err = determineBlockHeights(*blocks)) return err;
        if (auto err = determineMainChainBlocks(*blocks, state->hash)) return err;

        // Rows are collected first: the bucket is rewritten below.
        std::vector<std::pair<base::Bytes, base::Bytes>> rows;
        auto err = v1->ForEach([&](base::ByteSpan key, base::ByteSpan row) -> base::Error {
            // Copied because the rows are used after the callback has returned.
            rows.emplace_back(base::Bytes(key.begin(), key.end()),
                              base::Bytes(row.begin(), row.end()));
            return {};
        });
        if (err) return err;

        for (const auto& [key, row] : rows) {
            // The copy below reads 92 bytes of the row. headerOfV1Row fails on this same length
            // test, so calling error() on its result is valid.
            if (row.size() < v1BlockIndexRowSize) return headerOfV1Row(key, row).error();
            auto hash = chainhash::NewHash(key);
            const blockChainContext* ctx = nullptr;
            if (hash) {
                if (auto it = blocks->find(*hash); it != blocks->end()) ctx = &it->second;
            }
            // The tree is keyed by the hash computed from each header, while this lookup uses the
            // stored key. A key that is no hash, or that matches no known block, ends here along
            // with blocks cut off from the genesis block.
            if (!ctx || ctx->height == -1) {
                return base::Errorf("Unable to calculate chain height for stored block {}",
                                    hash ? hash->String() : base::HexEncode(key));
            }
            // 80 bytes of header followed by one status byte.
            std::array<uint8_t, 81> value;
            std::copy(row.begin() + blockHdrOffset, row.begin() + v1BlockIndexRowSize,
                      value.begin());
            value[80] = ctx->mainChain ? (statusDataStored | statusValid) : statusDataStored;
            auto newKey = blockIndexKey(*hash, static_cast<uint32_t>(ctx->height));
            if (auto err = (*v2)->Put(newKey, value)) return err;
            // Keeps the location, which the block database still needs to find the block, and
            // drops the header that now lives in the new row.
            if (auto err = v1->Put(key, base::ByteSpan(row).first(blockHdrOffset))) return err;
        }
        return {};
    });
    if (err) return err;
    log().Infof("Block database migration complete");
    return {};
}

// Reads three variable-length numbers (version, height, header code), then a bitmap of unspent
// outputs, then those outputs in ascending order. Each length check requires at least one more
// byte, because a row can't end before its outputs.
base::Result<std::map<uint32_t, UtxoEntryRef>> deserializeUtxoEntryV0(base::ByteSpan b) {
    // The version is no longer used.
    size_t offset = static_cast<size_t>(deserializeVLQ(b).second);
    if (offset >= b.size()) return base::Fail(deserializef("unexpected end of data after version"));

    auto [height, n] = deserializeVLQ(b.subspan(offset));
    offset += static_cast<size_t>(n);
    if (offset >= b.size()) return base::Fail(deserializef("unexpected end of data after height"));

    auto [code, m] = deserializeVLQ(b.subspan(offset));
    offset += static_cast<size_t>(m);
    if (offset >= b.size()) return base::Fail(deserializef("unexpected end of data after header"));

    // Bit 0 of the code marks a coinbase, bits 1 and 2 say whether outputs 0 and 1 are unspent,
    // and the rest counts bitmap bytes. If both outputs are spent the bitmap can't be empty, so
    // the stored count is one less: code 16 gives 16 >> 3 = 2, plus 1, so 3 bytes.
    bool isCoinBase = code & 0x01;
    bool output0Unspent = code & 0x02;
    bool output1Unspent = code & 0x04;
    uint64_t numBitmapBytes = code >> 3;
    if (!output0Unspent && !output1Unspent) numBitmapBytes++;
    // offset is below b.size() here, so the subtraction can't wrap, and a huge count from the row
    // can't overflow the comparison.
    if (b.size() - offset < numBitmapBytes) {
        return base::Fail(deserializef("unexpected end of data for unspentness bitmap"));
    }

    std::vector<uint32_t> outputIndexes;
    if (output0Unspent) outputIndexes.push_back(0);
    if (output1Unspent) outputIndexes.push_back(1);
    for (uint64_t i = 0; i < numBitmapBytes; i++) {
        uint8_t bits = b[offset + i];
        for (uint32_t j = 0; j < 8; j++) {
            // Outputs 0 and 1 are in the header code, so the bitmap begins at output 2: bit 1 of
            // byte 1 is output 2 + 8 + 1 = 11.
            if (bits & (1u << j)) outputIndexes.push_back(2 + 8 * static_cast<uint32_t>(i) + j);
        }
    }
    offset += static_cast<size_t>(numBitmapBytes);

    std::map<uint32_t, UtxoEntryRef> entries;
    for (size_t k = 0; k < outputIndexes.size(); k++) {
        // Clamped because subspan needs a start within the row; once the data has run out, the
        // decoder gets an empty span.
        auto out = decodeCompressedTxOut(b.subspan(std::min(offset, b.size())));
        // k is the position among the unspent outputs: in a row with outputs 1 and 11, a bad
        // second one is reported as index 1.
        if (!out) {
            return base::Fail(
                deserializef("unable to decode utxo at index {}: {}", k, out.error()));
        }
        offset += static_cast<size_t>(out->bytesRead);

        wire::Script script;
        wire::TokenData td;
        // Run just for its error, so that malformed token data fails the row. The remainder is
        // dropped, and td is assigned again by the split below.
        if (!out->script.empty() && out->script[0] == wire::PREFIX_BYTE) {
            auto rest = wire::detail::separateTokenData(td, out->script);
            if (!rest) {
                return base::Fail(deserializef(
                    "unable to decode utxo at index {}: {}, Could not parse token data", k,
                    rest.error()));
            }
        }
        std::tie(script, td) = splitTokenScript(out->script, {});
        entries[outputIndexes[k]] = std::make_shared<UtxoEntry>(
            out->amount, std::move(script), static_cast<int32_t>(uint32_t(height)), std::move(td),
            isCoinBase ? tfCoinBase : 0);
    }
    return entries;
}

base::Error upgradeUtxoSetToV2(database::DB& db, const base::ChanPtr<std::monostate>& interrupt) {
    log().Infof("Upgrading utxo set to v2.  This will take a while...");
    auto start = std::chrono::steady_clock::now();

    // The batches look this bucket up and fail without it, so it has to be committed first. A
    // resumed run finds it already there.
    auto err = db.Update([](database::Tx& dbTx) -> base::Error {
        auto b = dbTx.Metadata()->CreateBucketIfNotExists(name(utxoSetBucketName));
        return b ? base::Error() : b.error();
    });
    if (err) return err;

    uint64_t total = 0;
    for (;;) {
        uint64_t count = 0;
        // Kept outside the update because returning an error from it would roll the batch back.
        // The update ends normally, commits the rows converted so far, and the interruption is
        // returned afterwards.
        bool interrupted = false;
        err = db.Update([&](database::Tx& dbTx) -> base::Error {
            auto* meta = dbTx.Metadata();
            // Without the old bucket there is nothing left to convert.
            auto v1 = meta->NestedBucket(name(v1UtxoSetBucketName));
            if (!v1) return {};
            auto v2 = meta->NestedBucket(name(utxoSetBucketName));
            if (!v2) {
                return database::MakeError(
                    database::ErrBucketNotFound,
                    fmt::format("bucket {} does not exist", utxoSetBucketName));
            }
            auto cursor = v1->Cursor();
            base::Bytes value;
            for (bool ok = cursor->First(); ok && count < v1UtxoBatchSize; ok = cursor->Next()) {
                auto key = cursor->Key();
                auto row = cursor->Value();
                if (!key || !row) break;  // nested buckets follow the keys
                auto entries = deserializeUtxoEntryV0(*row);
                if (!entries) return entries.error();

                wire::OutPoint outpoint;
                // The row's key is the transaction hash, shared by all its outputs; only Index
                // changes in the loop below.
                std::copy_n(key->begin(), std::min(key->size(), chainhash::HashSize),
                            outpoint.Hash.bytes.begin());
                for (const auto& [index, entry] : *entries) {
                    outpoint.Index = index;
                    serializeUtxoEntryInto(*entry, value);
                    if (auto err = (*v2).Put(outpointKey(outpoint), value)) return err;
                }
                if (auto err = cursor->Delete()) return err;
                count += entries->size();
                // Asked after a row is completely moved, so even a run that is interrupted from
                // the start converts one row and makes progress.
                if (interruptRequested(interrupt)) {
                    interrupted = true;
                    break;
                }
            }
            return cursor->Err();
        });
        if (err) return err;
        if (interrupted) return errInterruptRequested;
        if (count == 0) break;
        total += count;
        log().Infof("Migrated {} utxos ({} total)", count, total);
    }

    // The version is set in the same update that removes the old bucket. Until this commits, the
    // next start still sees the lower version and carries on.
    err = db.Update([](database::Tx& dbTx) -> base::Error {
        auto* meta = dbTx.Metadata();
        if (meta->NestedBucket(name(v1UtxoSetBucketName))) {
            if (auto err = meta->DeleteBucket(name(v1UtxoSetBucketName))) return err;
        }
        return dbPutVersion(dbTx, utxoSetVersionKeyName, latestUtxoSetBucketVersion);
    });
    if (err) return err;
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    log().Infof("Done upgrading utxo set.  Total utxos: {} in {} seconds", total, seconds);
    return {};
}

base::Error BlockChain::maybeUpgradeDbBuckets(const InterruptChan& interrupt) {
    uint32_t version = 0;
    // An update rather than a read, because a database without a stored version gets 1 written
    // here.
    auto err = db->Update([&](database::Tx& dbTx) -> base::Error {
        auto v = dbFetchOrCreateVersion(dbTx, utxoSetVersionKeyName, 1);
        if (!v) return v.error();
        version = *v;
        return {};
    });
    if (err) return err;
    if (version >= latestUtxoSetBucketVersion) return {};
    return upgradeUtxoSetToV2(*db, interrupt);
}

}  // namespace blockchain
