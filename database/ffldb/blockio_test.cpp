/*
 * Stores generated blocks through a database in a temporary directory, then checks the flat files
 * from two sides: their bytes, sizes and existence on disk, and what transactions read back. The
 * usual path is to create, lower maxFileSize so that a few small blocks fill several files, store,
 * close, perhaps damage something, and reopen. The size limit belongs to the store object, so a
 * reopened database starts with the default again. A base::Error tests true when it holds a
 * failure, so ASSERT_FALSE around Update, View or Close asserts success, whereas a Result tests
 * true when it holds a value.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;
using database::IsErrorCode;

// Decodes the last four bytes of a block file, which in a finished file hold its highest block
// height, least significant byte first. The file must be at least four bytes long.
uint32_t trailerOf(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(-4, std::ios::end);
    uint8_t b[4];
    f.read(reinterpret_cast<char*>(b), 4);
    // The casts come before the shifts because a bare uint8_t promotes to int, where a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Stores all blocks in one transaction, so they reach the files in vector order within a single
// commit. A fatal assertion in here leaves only this helper; the calling test goes on.
void storeAll(database::DB& d, std::vector<testBlock>& blocks) {
    ASSERT_FALSE(d.Update([&](database::Tx& tx) -> base::Error {
        for (auto& b : blocks) {
            if (auto err = tx.StoreBlock(b)) return err;
        }
        return {};
    }));
}

TEST(BlockFiles, FirstRecordAndFileRollover) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    auto& s = *impl(*d).store();
    // A record is the block plus 12 bytes, 412 here. Two make 824 and fit under 1000; a third
    // would reach 1236, so it starts file 1.
    s.maxFileSize = 1000;
    std::vector<uint32_t> synced, opened;
    // The init capture copies the old function before the assignment replaces it, so the wrapper
    // forwards to the real flush and not to itself.
    s.syncFileFunc = [&, orig = s.syncFileFunc](int fd, uint32_t n) {
        synced.push_back(n);
        return orig(fd, n);
    };
    s.openWriteFileFunc = [&, orig = s.openWriteFileFunc](uint32_t n) {
        opened.push_back(n);
        return orig(n);
    };
    std::vector<testBlock> blocks{makeBlock(10, 400), makeBlock(11, 400), makeBlock(12, 400)};
    storeAll(*d, blocks);
    // Checks inside the lambda are EXPECT because ASSERT expands to a plain return, which does not
    // compile in a function returning base::Error.
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        auto row = tx.Metadata()->NestedBucket(bs("ffldb-blockidx"))->Get(blocks[0].hash);
        // A row is three little-endian 32-bit numbers: file, offset and record length. The length
        // counts the 12 bytes of overhead, so a 400-byte block gives 412, stored as 0x9c, 0x01.
        EXPECT_EQ(**row, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 412 & 0xff, 412 >> 8, 0, 0}));
        auto row3 = tx.Metadata()->NestedBucket(bs("ffldb-blockidx"))->Get(blocks[2].hash);
        // The third block opens file 1, so its offset starts again at 0.
        EXPECT_EQ(**row3, (base::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 412 & 0xff, 412 >> 8, 0, 0}));
        for (auto& b : blocks) EXPECT_EQ(*tx.FetchBlock(b.hash), b.bytes);
        return {};
    }));
    // Two records and the 4-byte trailer make 828 bytes. The limit of 1000 is a ceiling, and the
    // rest is not padded.
    EXPECT_EQ(std::filesystem::file_size(blockFilePath(dir.path, 0)), 2 * 412u + 4);
    EXPECT_EQ(trailerOf(blockFilePath(dir.path, 0)), 11u);
    EXPECT_EQ(s.lastHeights(), (std::map<uint32_t, uint32_t>{{0, 11}}));
    // The full file reached the disk before the next one was started.
    ASSERT_EQ(opened, (std::vector<uint32_t>{0, 1}));
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced[0], 0u);

    ASSERT_FALSE(d->Close());
    d = mustOpen(dir.path);
    // The old store went away with the database it belonged to, so s must not be used from here
    // on; the store is fetched anew. The position now comes from scanning the directory and the
    // height of file 0 from its trailer.
    EXPECT_EQ(impl(*d).store()->position().fileNum, 1u);
    EXPECT_EQ(impl(*d).store()->position().offset, 412u);
    EXPECT_EQ(impl(*d).store()->lastHeights(), (std::map<uint32_t, uint32_t>{{0, 11}}));
}

// A low side-chain block that finishes a file must not make the file look old.
TEST(BlockFiles, TrailerKeepsHighestHeightOfTheFile) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    impl(*d).store()->maxFileSize = 1000;
    std::vector<testBlock> a{makeBlock(100, 400), makeBlock(101, 400)};
    storeAll(*d, a);
    // Reopen in between so the height must come back from the metadata.
    ASSERT_FALSE(d->Close());
    d = mustOpen(dir.path);
    // Needed again after the reopen: under the default limit the next block would still fit in
    // file 0, and no trailer would be written.
    impl(*d).store()->maxFileSize = 1000;
    std::vector<testBlock> b{makeBlock(5, 400)};
    storeAll(*d, b);
    // File 0 is closed off while the block of height 5 is being written, yet its trailer must say
    // 101. With 5 there, the DeleteBlocks(50) below would count the file as old and remove it.
    EXPECT_EQ(trailerOf(blockFilePath(dir.path, 0)), 101u);
    ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.DeleteBlocks(50); }));
    ASSERT_FALSE(d->Close());
    EXPECT_TRUE(std::filesystem::exists(blockFilePath(dir.path, 0)));
}

// Pruned files go only once the metadata that no longer needs them is stored.
TEST(BlockFiles, PruneWaitsForTheFlush) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    impl(*d).store()->maxFileSize = 1000;
    std::vector<testBlock> blocks;
    // One 712-byte record fits under 1000 and two do not, so each file holds one block and file
    // number equals height.
    for (int h = 0; h < 6; h++) blocks.push_back(makeBlock(h, 700));  // files 0..5, 0..4 finished
    storeAll(*d, blocks);
    ASSERT_FALSE(d->Update([](database::Tx& tx) {
        tx.DeleteBlocks(3);
        tx.DeleteBlocks(1);  // the highest height of the transaction counts
        return base::Error();
    }));
    for (int f = 0; f < 6; f++)
        EXPECT_TRUE(std::filesystem::exists(blockFilePath(dir.path, f))) << f;
    ASSERT_FALSE(d->Close());  // the final flush stores the metadata, then prunes
    for (int f = 0; f < 6; f++) {
        // The limit is exclusive: with 3 as the highest request, files 0 to 2 go and file 3, whose
        // height is exactly 3, stays.
        EXPECT_EQ(std::filesystem::exists(blockFilePath(dir.path, f)), f >= 3) << f;
    }
    // The heights of the files that are left come back, so pruning goes on.
    d = mustOpen(dir.path);
    // File 5 is missing from the map because it is still the write file and has no trailer yet.
    EXPECT_EQ(impl(*d).store()->lastHeights(), (std::map<uint32_t, uint32_t>{{3, 3}, {4, 4}}));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(*tx.FetchBlock(blocks[4].hash), blocks[4].bytes);
        auto gone = tx.FetchBlock(blocks[0].hash);
        // Reading a pruned block gives the driver error that a row naming a missing file also
        // gets, not a corruption error.
        EXPECT_TRUE(IsErrorCode(gone.error(), database::ErrDriverSpecific));
        return {};
    }));
    ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.DeleteBlocks(5); }));
    ASSERT_FALSE(d->Close());
    for (int f = 0; f < 6; f++) {
        // Heights 3 and 4 lie below 5 and their files go; file 5 stays as the current write file.
        EXPECT_EQ(std::filesystem::exists(blockFilePath(dir.path, f)), f == 5) << f;
    }
}

// A finished file whose trailer cannot be told from record bytes has no known
// height: it is kept, while a sound file beside it is pruned.
TEST(BlockFiles, FilesWithoutAValidTrailerAreNeverPruned) {
    tempDir dir;
    {
        auto d = mustCreate(dir.path);
        impl(*d).store()->maxFileSize = 1000;
        std::vector<testBlock> blocks;
        for (int h = 0; h < 4; h++) blocks.push_back(makeBlock(h, 700));  // files 0..2 finished
        storeAll(*d, blocks);
        ASSERT_FALSE(d->Close());
    }
    auto size = [&](int f) { return std::filesystem::file_size(blockFilePath(dir.path, f)); };
    // Each finished file is 716 bytes. Cutting 4 leaves 712, a whole record whose checksum now
    // sits where a trailer would be read.
    std::filesystem::resize_file(blockFilePath(dir.path, 0), size(0) - 4);   // no trailer
    // Cutting 10 leaves 706 bytes, so the record claims to run past the end of the file.
    std::filesystem::resize_file(blockFilePath(dir.path, 1), size(1) - 10);  // cut in a record
    auto d = mustOpen(dir.path);
    // Above any height the misread trailers could give.
    ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.DeleteBlocks(0xffffffff); }));
    ASSERT_FALSE(d->Close());
    EXPECT_TRUE(std::filesystem::exists(blockFilePath(dir.path, 0)));
    EXPECT_TRUE(std::filesystem::exists(blockFilePath(dir.path, 1)));
    // The intact file 2 shows that pruning really ran, so the two survivors were skipped and not
    // merely left waiting.
    EXPECT_FALSE(std::filesystem::exists(blockFilePath(dir.path, 2)));
}

// New metadata over numbered block files would count every file as the leftover of
// a crashed write and roll them all back; creating there is refused instead.
TEST(BlockFiles, CreateRefusesExistingBlockFiles) {
    tempDir dir;
    {
        auto d = mustCreate(dir.path);
        impl(*d).store()->maxFileSize = 1000;
        std::vector<testBlock> blocks;
        for (int h = 0; h < 3; h++) blocks.push_back(makeBlock(h, 700));
        storeAll(*d, blocks);
        ASSERT_FALSE(d->Close());
    }
    std::vector<uintmax_t> sizes;
    for (int f = 0; f < 3; f++)
        sizes.push_back(std::filesystem::file_size(blockFilePath(dir.path, f)));
    // Removes only the metadata and leaves three numbered block files, the state that Create has
    // to recognise.
    std::filesystem::remove_all(dir.path / "metadata");
    auto d = database::Create(dbType, {dir.path.string(), testNet});
    ASSERT_FALSE(d);
    EXPECT_TRUE(IsErrorCode(d.error(), database::ErrCorruption));
    EXPECT_NE(d.error().Message().find(dir.path.string()), std::string::npos)
        << d.error().Message();
    // The refusal must come before any metadata is made; otherwise a later Open would find an
    // empty store beside full block files.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "metadata"));
    for (int f = 0; f < 3; f++)
        EXPECT_EQ(std::filesystem::file_size(blockFilePath(dir.path, f)), sizes[f]);
}

// Covers both ends of the height range with repeated requests. Heights 10 and 11 are not below 5,
// so the first loop finds no candidates; the second removes file 0 once and must then succeed with
// nothing left to prune.
TEST(BlockFiles, DeleteBlocksBelowEveryFileDeletesNothing) {
    tempDir dir;
    auto d = mustCreate(dir.path, 1);  // flushes often
    impl(*d).store()->maxFileSize = 1000;
    std::vector<testBlock> blocks{makeBlock(10, 700), makeBlock(11, 700)};
    storeAll(*d, blocks);
    for (int i = 0; i < 3; i++) {
        ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.DeleteBlocks(5); }));
    }
    // 1000 is above every height, but the current write file is never pruned.
    for (int i = 0; i < 3; i++) {
        ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.DeleteBlocks(1000); }));
    }
    // Checked without closing first, which works because this database flushes often and pruning
    // follows a flush.
    EXPECT_FALSE(std::filesystem::exists(blockFilePath(dir.path, 0)));
    EXPECT_TRUE(std::filesystem::exists(blockFilePath(dir.path, 1)));
}

// Records of 162 bytes under a limit of 200 give 30 files, more than the 25 handles of
// maxOpenFiles, so reading them in order forces evictions. The second round returns to files whose
// handles were closed in the first.
TEST(BlockFiles, ManyFilesThroughTheOpenFileCache) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    impl(*d).store()->maxFileSize = 200;
    std::vector<testBlock> blocks;
    for (int h = 0; h < 30; h++) blocks.push_back(makeBlock(h, 150));
    storeAll(*d, blocks);
    ASSERT_FALSE(d->Close());
    // Reopening starts with an empty handle cache, so the reads below have to open the files
    // themselves.
    d = mustOpen(dir.path);
    for (int round = 0; round < 2; round++) {
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            for (auto& b : blocks) EXPECT_EQ(*tx.FetchBlock(b.hash), b.bytes);
            return {};
        }));
    }
}

// One kind of damage to block file 0, with the error code and a part of the message that fetching
// the block must then give.
struct corruptCase {
    std::string name;
    std::function<void(const std::filesystem::path& file)> damage;
    database::ErrorCode code;
    std::string text;
};

TEST(BlockFiles, DamagedRecordsAreErrorsNotCrashes) {
    corruptCase cases[] = {
        {"checksum",
         [](const std::filesystem::path& f) {
             std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
             // Block 1 has 300 bytes, so its record covers bytes 0 to 311 and this is the last
             // byte of the stored checksum.
             s.seekp(300 + 11);
             s.put('\x55');
         },
         database::ErrCorruption, "checksum does not match"},
        {"block byte",
         [](const std::filesystem::path& f) {
             std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
             // The payload begins after 8 bytes of magic and length, so this changes byte 42 of
             // the block and leaves the framing intact.
             s.seekp(50);
             s.put('\x55');
         },
         database::ErrCorruption, "checksum does not match"},
        {"truncated", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 100); },
         database::ErrDriverSpecific, "failed to read block"},
    };
    for (const auto& c : cases) {
        tempDir dir;
        auto blk = makeBlock(1, 300);
        {
            auto d = mustCreate(dir.path);
            std::vector<testBlock> v{blk, makeBlock(2, 100)};
            storeAll(*d, v);
            ASSERT_FALSE(d->Close());
        }
        auto d = mustOpen(dir.path);
        ASSERT_TRUE(d);
        // The damage is done after opening, so it is the read that has to notice it; a file
        // already cut short would be refused by Open, as the end of this test shows.
        c.damage(blockFilePath(dir.path, 0));
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            auto got = tx.FetchBlock(blk.hash);
            EXPECT_FALSE(got) << c.name;
            if (!got) {
                EXPECT_TRUE(IsErrorCode(got.error(), c.code))
                    << c.name << ": " << got.error().Message();
                EXPECT_NE(got.error().Message().find(c.text), std::string::npos)
                    << got.error().Message();
            }
            // Region reads do not verify the checksum, so only the truncated file has a required
            // result here.
            auto region = tx.FetchBlockRegion({blk.hash, 0, 300});
            if (c.name == "truncated") {
                EXPECT_TRUE(IsErrorCode(region.error(), database::ErrDriverSpecific));
            }
            return {};
        }));
        ASSERT_FALSE(d->Close());
        // The two records take 312 and 112 bytes, hence the stored offset 424. Files that run
        // ahead of the metadata can be cut back, but files that end before it have lost blocks, so
        // Open fails.
        if (c.name == "truncated") {
            // The block files now end before the stored write position.
            auto re = database::Open("ffldb", {dir.path.string(), testNet});
            ASSERT_FALSE(re);
            EXPECT_TRUE(IsErrorCode(re.error(), database::ErrCorruption));
            EXPECT_EQ(
                re.error().Message(),
                "metadata claims file 0, offset 424, but block data is at file 0, offset 100");
        }
    }
}

// Index rows are data too: a damaged one must give an error, not a huge read.
TEST(BlockFiles, DamagedIndexRows) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    auto blk = makeBlock(1, 300);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.StoreBlock(blk); }));
    struct {
        base::Bytes row;
        database::ErrorCode code;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0xff, 0xff, 0xff},
         database::ErrDriverSpecific},  // length past the file
        {{0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 44, 1, 0, 0},
         database::ErrDriverSpecific},  // offset past the file
        {{9, 0, 0, 0, 0, 0, 0, 0, 44, 1, 0, 0}, database::ErrDriverSpecific},  // missing file
        {{0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}, database::ErrCorruption},  // shorter than a record
        {{0, 0, 0, 0, 0, 0}, database::ErrCorruption},                    // short row
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(d->Update([&](database::Tx& tx) {
            // Writes straight into the driver's own index bucket. Every case replaces the row of
            // the same block, so the block file itself stays intact throughout.
            return tx.Metadata()->NestedBucket(bs("ffldb-blockidx"))->Put(blk.hash, c.row);
        }));
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            auto got = tx.FetchBlock(blk.hash);
            EXPECT_FALSE(got);
            if (!got) {
                EXPECT_TRUE(IsErrorCode(got.error(), c.code)) << got.error().Message();
            }
            // Regions are not verified; a whole-block region must still fail cleanly.
            auto region = tx.FetchBlockRegion({blk.hash, 0, 0xfffffff0u - 12});
            EXPECT_FALSE(region);
            auto regions =
                tx.FetchBlockRegions(std::vector<database::BlockRegion>{{blk.hash, 0, 1}});
            (void)regions;  // any outcome but a crash
            return {};
        }));
    }
}

TEST(BlockFiles, WrongNetworkAndMissingLastFile) {
    tempDir dir;
    auto blk = makeBlock(1, 300);
    {
        auto d = mustCreate(dir.path);
        std::vector<testBlock> v{blk};
        storeAll(*d, v);
        ASSERT_FALSE(d->Close());
    }
    {
        // Blocks of one network never mix with another's in the same files.
        auto d = database::Open("ffldb", {dir.path.string(), database::BitcoinNet{0x0709110b}});
        ASSERT_FALSE(d);
        EXPECT_TRUE(IsErrorCode(d.error(), database::ErrInvalid));
        EXPECT_EQ(d.error().Message(),
                  fmt::format("block files in \"{}\" are for network {}, not {}: refusing to open "
                              "them",
                              dir.path.string(), testNet, database::BitcoinNet{0x0709110b}));
    }
    // The metadata still points to offset 312 in file 0, so an empty directory counts as lost data
    // and not as a new database.
    std::filesystem::remove(blockFilePath(dir.path, 0));
    auto d = database::Open("ffldb", {dir.path.string(), testNet});
    ASSERT_FALSE(d);
    EXPECT_TRUE(IsErrorCode(d.error(), database::ErrCorruption));
}

TEST(BlockFiles, BlockFilesAheadAreCutBackOnOpen) {
    tempDir dir;
    auto keep = makeBlock(1, 300);
    {
        auto d = mustCreate(dir.path);
        std::vector<testBlock> v{keep};
        storeAll(*d, v);
        ASSERT_FALSE(d->Close());
    }
    // Bytes past the stored position in the last file, plus a newer file, as a crash
    // between appending and flushing leaves them.
    {
        std::ofstream f(blockFilePath(dir.path, 0), std::ios::app | std::ios::binary);
        f << std::string(500, 'x');
        std::ofstream g(blockFilePath(dir.path, 1), std::ios::binary);
        g << std::string(100, 'y');
    }
    auto d = mustOpen(dir.path);
    EXPECT_FALSE(std::filesystem::exists(blockFilePath(dir.path, 1)));
    // Cut back to the one 312-byte record that the metadata knows; the 500 bytes appended after it
    // are dropped without being read as records.
    EXPECT_EQ(std::filesystem::file_size(blockFilePath(dir.path, 0)), 312u);
    EXPECT_EQ(impl(*d).store()->position().fileNum, 0u);
    EXPECT_EQ(impl(*d).store()->position().offset, 312u);
    auto next = makeBlock(2, 50);
    // The next record must start at offset 312, directly after the kept one. Reading both blocks
    // back shows that neither overwrote the other.
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.StoreBlock(next); }));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(*tx.FetchBlock(keep.hash), keep.bytes);
        EXPECT_EQ(*tx.FetchBlock(next.hash), next.bytes);
        return {};
    }));
}

// A file with the block file extension but no number in its name makes Open fail; the scan does
// not skip it.
TEST(BlockFiles, ScanRejectsForeignNames) {
    tempDir dir;
    mustCreate(dir.path)->Close();
    std::ofstream(dir.path / "abc.fdb") << "x";
    auto d = database::Open("ffldb", {dir.path.string(), testNet});
    ASSERT_FALSE(d);
}

}  // namespace
}  // namespace ffldb
