/*
 * Feeds data in the old layouts to the converters and checks what they store. Row decoding is
 * tested directly on hand-built bytes. For the full conversions, two fixtures let a chainHarness
 * create a current database and then turn part of it back into the old layout, so the code under
 * test starts from a realistic state. The failure tests also check that a refused block index
 * migration leaves the database as it was.
 */
#include "blockchain/upgrade.h"

#include <gtest/gtest.h>

#include "blockchain/chainio.h"
#include "blockchain/dberrors.h"
#include "blockchain/interrupt.h"
#include "blockchain/utxochain_test.h"
#include "database/error.h"

namespace blockchain {
namespace {

using namespace utxotest;

// Ten bytes hold any 64-bit value at 7 bits per byte; putVLQ returns the length used, and the rest
// is cut off.
base::Bytes vlq(uint64_t v) {
    base::Bytes b(10);
    b.resize(putVLQ(b.data(), v));
    return b;
}

// The buffer is sized beforehand because putCompressedTxOut writes through a bare pointer.
base::Bytes compressedOut(uint64_t amount, base::ByteSpan script) {
    base::Bytes b(compressedTxOutSize(amount, script));
    putCompressedTxOut(b.data(), amount, script);
    return b;
}

// A version-1 row: version, height, header code, bitmap, outputs.
base::Bytes v0Row(uint32_t height, uint64_t code, base::Bytes bitmap,
                  std::vector<base::Bytes> outputs) {
    // The version is fixed at 1, since the decoder skips it. The code is written as given, so the
    // caller must make it agree with the bitmap and the number of outputs.
    base::Bytes row = cat({vlq(1), vlq(height), vlq(code), bitmap});
    for (const auto& o : outputs) row.insert(row.end(), o.begin(), o.end());
    return row;
}

TEST(UtxoSetV0, Rows) {
    base::Bytes out0 = compressedOut(1000, p2pkh(1));
    // Token data stands in front of the locking script, the way a stored output carries it; the
    // decoder has to separate the two.
    base::Bytes tok = compressedOut(7, cat({fungible(0xaa, 3).TokenDataBuffer(), p2pkh(2)}));
    // Code 2 marks output 0 and needs no bitmap. Code 0 marks neither of the first two outputs, so
    // one bitmap byte is implied, and 0x01 means output 2. Code 5 | 16 = 21 means coinbase, output
    // 1 and 21 >> 3 = 2 bitmap bytes; 0x02 in the second byte is output 2 + 8 + 1 = 11.
    struct {
        std::string name;
        base::Bytes row;
        std::map<uint32_t, std::string> want;
    } cases[] = {
        {"output 0 only",
         v0Row(12, 2, {}, {out0}),
         {{0, "1000 " + base::HexEncode(p2pkh(1)) + " h=12 cb=false spent=false tok="}}},
        {"bitmap 01: output 2",
         v0Row(12, 0, {0x01}, {out0}),
         {{2, "1000 " + base::HexEncode(p2pkh(1)) + " h=12 cb=false spent=false tok="}}},
        {"coinbase, outputs 1 and 11, tokens split off",
         v0Row(5, 5 | 16, {0x00, 0x02}, {out0, tok}),
         {{1, "1000 " + base::HexEncode(p2pkh(1)) + " h=5 cb=true spent=false tok="},
          {11, "7 " + base::HexEncode(p2pkh(2)) + " h=5 cb=true spent=false tok=" +
                   base::HexEncode(fungible(0xaa, 3).TokenDataBuffer())}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = deserializeUtxoEntryV0(c.row);
        ASSERT_TRUE(r) << r.error().Message();
        std::map<uint32_t, std::string> got;
        for (const auto& [i, e] : *r) got[i] = describe(e);
        EXPECT_EQ(got, c.want);
    }

    // Begins with the token prefix byte and a 32-byte id, followed by the bitfield 0xff, which the
    // token parser refuses.
    base::Bytes badPrefix = compressedOut(7, cat({{0xef}, repeat(1, 32), {0xff}, {0x51}}));
    // The first four rows end one field later each time. Code 0x10 asks for 16 >> 3, plus 1, so 3
    // bitmap bytes, and just one follows. In the fifth, code 6 announces outputs 0 and 1, but the
    // second stops after its amount.
    struct {
        base::Bytes row;
        std::string err;
    } failures[] = {
        {{0x01}, "unexpected end of data after version"},
        {{0x01, 0x0c}, "unexpected end of data after height"},
        {{0x01, 0x0c, 0x02}, "unexpected end of data after header"},
        {{0x01, 0x0c, 0x10, 0x01}, "unexpected end of data for unspentness bitmap"},
        {v0Row(12, 6, {}, {out0, {0x32}}),
         "unable to decode utxo at index 1: unexpected end of data after compressed amount"},
        {v0Row(12, 2, {}, {badPrefix}),
         "unable to decode utxo at index 0: invalid bitfield, Could not parse token data"},
    };
    for (const auto& f : failures) {
        auto r = deserializeUtxoEntryV0(f.row);
        ASSERT_FALSE(r) << base::HexEncode(f.row);
        EXPECT_EQ(r.error().Message(), f.err);
        // Every decoding failure must be recognisable as a deserialisation error, whatever its
        // text.
        EXPECT_TRUE(isDeserializeErr(r.error()));
    }
}

// An opened chain on a new database. The harness goes away at the end of the constructor; the
// chain is kept because the upgrade is a method of it, and the database must outlive it.
struct upgradeFixture {
    upgradeFixture() {
        db = createDB(dir.path);
        chainHarness h(*db, chaincfg::RegressionNetParams(), 1 << 20);
        EXPECT_FALSE(h.open());
        chain = h.chain;
    }
    ~upgradeFixture() { (void)db->Close(); }

    // Puts the old layout back: rows of "utxoset", no version.
    void oldSet(const std::vector<std::pair<chainhash::Hash, base::Bytes>>& rows) {
        // ASSERT_FALSE returns from the enclosing function when it fails, which works only in a
        // function returning void.
        ASSERT_FALSE(db->Update([&](database::Tx& tx) -> base::Error {
            auto* meta = tx.Metadata();
            if (auto err = meta->Delete(base::AsBytes(utxoSetVersionKeyName))) return err;
            // With no rows the old bucket isn't created either, so a test can choose between an
            // empty bucket and none.
            if (rows.empty()) return {};
            auto b = meta->CreateBucket(base::AsBytes(v1UtxoSetBucketName));
            if (!b) return b.error();
            for (const auto& [hash, row] : rows) {
                if (auto err = (*b)->Put(hash, row)) return err;
            }
            return {};
        }));
    }
    uint32_t version() {
        uint32_t v = 0;
        (void)db->View([&](database::Tx& tx) -> base::Error {
            v = *dbFetchVersion(tx, utxoSetVersionKeyName);
            return {};
        });
        return v;
    }
    bool hasOldBucket() {
        bool has = false;
        (void)db->View([&](database::Tx& tx) -> base::Error {
            has = tx.Metadata()->NestedBucket(base::AsBytes(v1UtxoSetBucketName)) != nullptr;
            return {};
        });
        return has;
    }

    // Members are destroyed in reverse order, so the chain goes first, then the database, and the
    // directory that holds its files last.
    scratchDir dir;
    std::unique_ptr<database::DB> db;
    std::shared_ptr<BlockChain> chain;
};

// Makes n transactions with two outputs each. Code 6 | 1 = 7 means coinbase with outputs 0 and 1,
// and 7 >> 3 = 0 bitmap bytes.
std::vector<std::pair<chainhash::Hash, base::Bytes>> oldRows(int n) {
    std::vector<std::pair<chainhash::Hash, base::Bytes>> rows;
    for (int i = 0; i < n; i++) {
        chainhash::Hash h = hashOf(uint8_t(i));
        // Holds the high part of i, so that hashes stay distinct when there are more than 256
        // rows.
        h.bytes[31] = uint8_t(i >> 8);
        rows.emplace_back(h, v0Row(100 + i, 6 | 1, {},
                                   {compressedOut(1000 + i, p2pkh(uint8_t(i))),
                                    compressedOut(5, p2sh(uint8_t(i)))}));
    }
    return rows;
}

// Both databases start with the same 30 rows. The first is converted in one go, and its result is
// the reference for the second, which is interrupted and then resumed.
TEST(UtxoSetUpgrade, ConvertsResumesAndEnds) {
    upgradeFixture whole, resumed;
    whole.oldSet(oldRows(30));
    resumed.oldSet(oldRows(30));
    {
        traceLog log;
        ASSERT_FALSE(whole.chain->maybeUpgradeDbBuckets(nullptr));
        EXPECT_TRUE(log.has("Upgrading utxo set to v2.  This will take a while...\n"));
        // 30 rows of 2 outputs fit in one batch; the pass after it finds nothing and ends the loop
        // without logging.
        EXPECT_TRUE(log.has("Migrated 60 utxos (60 total)\n"));
        EXPECT_TRUE(log.has("Done upgrading utxo set.  Total utxos: 60 in "));
    }
    EXPECT_EQ(whole.version(), 2u);
    EXPECT_FALSE(whole.hasOldBucket());
    auto want = chainHarness::stored(*whole.db);
    EXPECT_EQ(want.size(), 60u);
    // Rebuilds the hash oldRows gave to row 3, whose height is 100 + 3 and whose output 1 is worth
    // 5.
    chainhash::Hash third = hashOf(3);
    third.bytes[31] = 0;
    EXPECT_EQ(want.at((wire::OutPoint{third, 1}).String()),
              "5 " + base::HexEncode(p2sh(3)) + " h=103 cb=true spent=false tok=");

    // Interrupted after its first row; the next start goes on from there.
    auto interrupt = base::MakeChan<std::monostate>(0);
    // A channel closed beforehand counts as an interrupt from the very first check.
    interrupt->Close();
    EXPECT_EQ(resumed.chain->maybeUpgradeDbBuckets(interrupt), errInterruptRequested);
    // Reading the version stored the default of 1 before the conversion began; 2 is written only
    // at its end.
    EXPECT_EQ(resumed.version(), 1u);
    // The two outputs of the first row were committed although the call returned an error.
    EXPECT_EQ(chainHarness::stored(*resumed.db).size(), 2u);
    // Converts the remaining 29 rows. Equal contents show that nothing was lost or converted
    // differently by the break.
    ASSERT_FALSE(resumed.chain->maybeUpgradeDbBuckets(nullptr));
    EXPECT_EQ(chainHarness::stored(*resumed.db), want);
    EXPECT_EQ(resumed.version(), 2u);
    EXPECT_FALSE(resumed.hasOldBucket());
}

TEST(UtxoSetUpgrade, EmptyOrMissingOldSet) {
    for (bool bucket : {true, false}) {
        SCOPED_TRACE(bucket ? "empty utxoset" : "no utxoset bucket");
        upgradeFixture f;
        // Removes the stored version; otherwise it would already be 2 and the upgrade would be
        // skipped.
        f.oldSet({});
        if (bucket) {
            ASSERT_FALSE(f.db->Update([](database::Tx& tx) -> base::Error {
                auto b = tx.Metadata()->CreateBucket(base::AsBytes(v1UtxoSetBucketName));
                return b ? base::Error() : b.error();
            }));
        }
        traceLog log;
        ASSERT_FALSE(f.chain->maybeUpgradeDbBuckets(nullptr));
        EXPECT_FALSE(log.has("Migrated"));
        // With nothing to convert, the run still goes to its end, because the version has to be
        // raised and an empty old bucket removed.
        EXPECT_TRUE(log.has("Done upgrading utxo set.  Total utxos: 0 in "));
        EXPECT_EQ(f.version(), 2u);
        EXPECT_FALSE(f.hasOldBucket());
        EXPECT_TRUE(chainHarness::stored(*f.db).empty());
    }
    // At version 2 nothing happens.
    upgradeFixture f;
    traceLog log;
    ASSERT_FALSE(f.chain->maybeUpgradeDbBuckets(nullptr));
    EXPECT_FALSE(log.has("Upgrading"));
}

// A chain whose block index is in the old layout: headers after the locations of
// the block database's own rows, and no "blockheaderidx".
struct oldIndexFixture {
    oldIndexFixture() {
        db = createDB(dir.path);
        chainHarness h(*db, chaincfg::RegressionNetParams(), 1 << 20);
        EXPECT_FALSE(h.open());
        // A fixed seed, so the same blocks are built on every run.
        std::mt19937 rng(3);
        for (int i = 0; i < 3; i++) EXPECT_FALSE(h.connect(h.nextBlock(h.tip(), rng)));
        // A stored block off the main chain, on height 1.
        side = h.nextBlock(h.chain->bestChain.NodeByHeight(1), rng);
        // Stored without being connected, so the block database has a row for it while the main
        // chain doesn't include it. Its parent is on height 1, so its own height is 2.
        EXPECT_FALSE(db->Update([&](database::Tx& tx) { return dbStoreBlock(tx, *side); }));
        for (int32_t i = 0; i <= 3; i++)
            mainHashes.push_back(h.chain->bestChain.NodeByHeight(i)->hash);
        // Current rows hold only locations, so the headers to put back are gathered here by block
        // hash.
        headers[side->Hash()] = side->MsgBlock()->Header;
        for (int32_t i = 0; i <= 3; i++) {
            headers[mainHashes[i]] = h.chain->bestChain.NodeByHeight(i)->Header();
        }
        EXPECT_FALSE(db->Update([&](database::Tx& tx) -> base::Error {
            auto* meta = tx.Metadata();
            if (auto err = meta->DeleteBucket(base::AsBytes(blockIndexBucketName))) return err;
            auto old = meta->NestedBucket(base::AsBytes(v1BlockIndexBucketName));
            // Collected before any is written, so the bucket isn't changed while ForEach walks
            // over it.
            std::vector<std::pair<base::Bytes, base::Bytes>> rows;
            auto err = old->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
                rows.emplace_back(base::Bytes(k.begin(), k.end()), base::Bytes(v.begin(), v.end()));
                return base::Error();
            });
            if (err) return err;
            for (auto& [k, v] : rows) {
                // Checks the starting point: 12 bytes now, and 12 + 80 = 92 once the header is
                // appended.
                EXPECT_EQ(v.size(), blockHdrOffset);
                base::BytesWriter w;
                (void)wire::writeBlockHeader(w, 0, headers.at(*chainhash::NewHash(k)));
                v.insert(v.end(), w.Data().begin(), w.Data().end());
                if (auto err = old->Put(k, v)) return err;
            }
            return {};
        }));
    }
    ~oldIndexFixture() { (void)db->Close(); }

    // Row lengths by hexadecimal key. A missing bucket gives an empty map, which the failure test
    // uses to see that no new bucket was left behind.
    std::map<std::string, size_t> rowSizes(std::string_view bucket) {
        std::map<std::string, size_t> sizes;
        (void)db->View([&](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->NestedBucket(base::AsBytes(bucket));
            if (!b) return {};
            return b->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
                sizes[base::HexEncode(k)] = v.size();
                return base::Error();
            });
        });
        return sizes;
    }

    scratchDir dir;
    std::unique_ptr<database::DB> db;
    std::shared_ptr<vornutil::Block> side;
    std::vector<chainhash::Hash> mainHashes;
    std::unordered_map<chainhash::Hash, wire::BlockHeader, chainhash::Hasher> headers;
};

TEST(BlockIndexMigration, OldRowsBecomeBlockIndexRows) {
    oldIndexFixture f;
    traceLog log;
    chainHarness h(*f.db, chaincfg::RegressionNetParams(), 1 << 20);
    // The migration isn't called directly: starting the chain has to notice the old layout and
    // convert it before loading the index.
    auto err = h.chain->initChainState(false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(
        log.has("Re-indexing block information in the database. This might take a while...\n"));
    EXPECT_TRUE(log.has("Block database migration complete\n"));

    for (const auto& [key, size] : f.rowSizes(v1BlockIndexBucketName)) EXPECT_EQ(size, 12u) << key;
    auto rows = f.rowSizes(blockIndexBucketName);
    // Four main-chain blocks, heights 0 to 3, and the side block.
    EXPECT_EQ(rows.size(), 5u);
    std::map<std::string, uint8_t> status;
    (void)f.db->View([&](database::Tx& tx) -> base::Error {
        return tx.Metadata()
            ->NestedBucket(base::AsBytes(blockIndexBucketName))
            ->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
                EXPECT_EQ(v.size(), 81u);
                // The status is the last of the 81 bytes, after the header.
                status[base::HexEncode(k)] = v.back();
                return base::Error();
            });
    });
    // The expected key contains the height, so finding the status under it also proves the
    // computed height. 3 is stored and valid; the side block below has 1, stored only.
    for (int32_t i = 0; i <= 3; i++) {
        EXPECT_EQ(status[base::HexEncode(blockIndexKey(f.mainHashes[i], i))], 3) << i;
    }
    EXPECT_EQ(status[base::HexEncode(blockIndexKey(f.side->Hash(), 2))], 1);
    // The chain in memory must have been loaded from the converted rows, with the old tip and the
    // side block's status intact.
    EXPECT_EQ(h.tip()->hash, f.mainHashes[3]);
    EXPECT_EQ(h.chain->index.NodeStatus(h.chain->index.LookupNode(f.side->Hash())), 1);
}

TEST(BlockIndexMigration, Failures) {
    struct {
        std::string name;
        std::function<base::Error(oldIndexFixture&, database::Tx&)> damage;
        std::string err;  // empty: the text names the damaged block, checked below
    } cases[] = {
        {"no genesis row",
         [](oldIndexFixture& f, database::Tx& tx) {
             // Block 1 still names the genesis block as its parent, but no remaining row names the
             // zero hash, so there is nowhere to start.
             return tx.Metadata()
                 ->NestedBucket(base::AsBytes(v1BlockIndexBucketName))
                 ->Delete(f.mainHashes[0]);
         },
         "Unable to find genesis block"},
        {"a short row",
         [](oldIndexFixture& f, database::Tx& tx) {
             // One byte less than the 92 a row needs.
             return tx.Metadata()
                 ->NestedBucket(base::AsBytes(v1BlockIndexBucketName))
                 ->Put(f.mainHashes[2], repeat(0, 91));
         },
         ""},
        {"the tip missing",
         [](oldIndexFixture& f, database::Tx& tx) {
             // No other block names the tip as its parent, so the tree has no context for it at
             // all.
             return tx.Metadata()
                 ->NestedBucket(base::AsBytes(v1BlockIndexBucketName))
                 ->Delete(f.mainHashes[3]);
         },
         ""},
        {"a block cut off from the genesis block",
         [](oldIndexFixture& f, database::Tx& tx) {
             // Block 2 and the side block still name this one as parent, so it has a context but
             // no link to the genesis block, and everything above it stays without a height.
             return tx.Metadata()
                 ->NestedBucket(base::AsBytes(v1BlockIndexBucketName))
                 ->Delete(f.mainHashes[1]);
         },
         ""},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        oldIndexFixture f;
        ASSERT_FALSE(f.db->Update([&](database::Tx& tx) { return c.damage(f, tx); }));
        // Taken after the damage, so the comparison at the end shows only what the migration
        // itself changed.
        auto before = f.rowSizes(v1BlockIndexBucketName);
        auto err = migrateBlockIndex(*f.db);
        ASSERT_TRUE(err);
        std::string want = c.err;
        // The checks go by position, so the order of the cases above matters.
        if (i == 1) {
            want = "corrupt block index row " + base::HexEncode(f.mainHashes[2]) +
                   ": 91 bytes stored where at least 92 are expected";
            EXPECT_TRUE(database::IsErrorCode(err, database::ErrCorruption));
        } else if (i == 2) {
            want = "chain tip " + f.mainHashes[3].String() + " is not in the old block index";
            EXPECT_TRUE(database::IsErrorCode(err, database::ErrCorruption));
        } else if (i == 3) {
            // The side block and the main chain above the cut have no height.
            EXPECT_TRUE(
                err.Message().starts_with("Unable to calculate chain height for stored block "))
                << err.Message();
            // Which of the cut-off blocks is met first depends on the order of the keys, so only
            // the beginning of the text is checked and the comparison below is satisfied with the
            // message itself.
            want = err.Message();
        }
        EXPECT_EQ(err.Message(), want);
        // Nothing changed.
        EXPECT_EQ(f.rowSizes(v1BlockIndexBucketName), before);
        // The new bucket is created before the rows are examined, so its absence here shows that
        // the failed update was undone.
        EXPECT_TRUE(f.rowSizes(blockIndexBucketName).empty());
    }
}

}  // namespace
}  // namespace blockchain
