/*
 * Exercises the checksum routines and then the driver through the public database interface:
 * registration, argument checks, creating, opening and closing, and how opening reacts to damaged
 * metadata. Tests that touch the disk work in their own temporary directory. To inspect or damage
 * what the driver stored, they first close the database, then open its "metadata" directory with
 * LevelDB directly. That order matters because LevelDB locks a store while it is open.
 */
#include <leveldb/db.h>

#include <random>

#include "database/ffldb/crc32c.h"
#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;
using database::IsErrorCode;

TEST(Crc32c, KnownVectorAndBothPaths) {
    // This is the standard CRC-32C check value, so it catches a mistake shared by both
    // implementations, which comparing them with each other could not.
    EXPECT_EQ(Crc32c(bs("123456789")), 0xE3069283u);
    EXPECT_EQ(internal::crc32cTable(0, bs("123456789")), 0xE3069283u);
    EXPECT_EQ(Crc32c({}), 0u);
    // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(1);
    // The sizes fall just below, at and just above 8 bytes, and at and 5 bytes past 3 * 4096, so
    // both even lengths and leftover tails are covered.
    for (size_t n : {1u, 7u, 8u, 9u, 63u, 1000u, 4099u, 3u * 4096, 3u * 4096 + 5, 100'001u}) {
        base::Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        EXPECT_EQ(Crc32c(b), internal::crc32cTable(0, b)) << n;
        // Continuing over a split gives the checksum of the whole.
        auto part =
            Crc32cUpdate(Crc32c(base::ByteSpan(b).first(n / 2)), base::ByteSpan(b).subspan(n / 2));
        // With n = 1 the first part is empty, so this also checks that continuing from the
        // checksum of nothing equals starting afresh.
        EXPECT_EQ(part, Crc32c(b)) << n;
    }
}

TEST(Crc32c, CombinedPiecesGiveTheChecksumOfTheWhole) {
    std::mt19937 rng(2);
    base::Bytes b(70'000);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const base::ByteSpan all(b);
    // Pairs with a zero check that an empty piece on either side changes nothing. A pair may add
    // up to at most 70,000, the size of the buffer; {1, 69'999} uses all of it.
    for (auto [n1, n2] : {std::pair<size_t, size_t>{0, 0}, {5, 0}, {0, 5}, {1, 1}, {3, 8},
                          {4096, 4096}, {17, 65'535}, {65'536, 1}, {1, 69'999}}) {
        const uint32_t a = Crc32c(all.first(n1)), c = Crc32c(all.subspan(n1, n2));
        // Combining sees only the two checksums and the length of the second piece, never the
        // bytes themselves.
        EXPECT_EQ(internal::crc32cCombine(a, c, n2), Crc32c(all.first(n1 + n2))) << n1 << "+" << n2;
    }
}

TEST(Driver, RegisteredOnceUnderItsName) {
    auto names = database::SupportedDrivers();
    EXPECT_NE(std::find(names.begin(), names.end(), "ffldb"), names.end());
    // The other fields are null, yet the error expected is the one for a name already taken.
    auto err = database::RegisterDriver(database::Driver{"ffldb", nullptr, nullptr, nullptr});
    EXPECT_TRUE(IsErrorCode(err, database::ErrDbTypeRegistered));
}

TEST(Driver, ArgumentChecks) {
    tempDir dir;
    std::string p = dir.path.string();
    // The cases cover too few and too many arguments, then a wrong type in each position. Types
    // must match exactly: int64_t(5) is refused as a cache size although the value itself would
    // fit in a uint64_t.
    struct {
        database::Args args;
        std::string want;
    } cases[] = {
        {{p},
         "invalid arguments to ffldb.Open -- expected database path and block network with "
         "optional cache "
         "size and flush seconds"},
        {{p, testNet, uint64_t(1), uint32_t(1), 5},
         "invalid arguments to ffldb.Open -- expected database path "
         "and block network with optional cache size and flush seconds"},
        {{5, testNet}, "first argument to ffldb.Open is invalid -- expected database path string"},
        {{p, uint32_t(5)}, "second argument to ffldb.Open is invalid -- expected block network"},
        {{p, testNet, int64_t(5)},
         "third argument to ffldb.Open is invalid -- expected cache size"},
        {{p, testNet, uint64_t(5), 5},
         "fourth argument to ffldb.Open is invalid -- expected flush seconds"},
    };
    for (const auto& c : cases) {
        auto r = database::Open("ffldb", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.want);
        EXPECT_EQ(r.error().As<database::Error>(), nullptr);  // a plain error
    }
    // Create must put its own name in the message, not that of Open.
    auto r = database::Create("ffldb", {p});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("ffldb.Create"), std::string::npos);
}

TEST(Driver, OpenMissingCreateExistingCloseTwice) {
    tempDir dir;
    auto missing = database::Open("ffldb", {dir.path.string(), testNet});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsErrorCode(missing.error(), database::ErrDbDoesNotExist));
    EXPECT_EQ(missing.error().Message(),
              fmt::format("database \"{}\" does not exist", (dir.path / "metadata").string()));

    auto path = dir.path / "blocks_ffldb";  // made with its parents
    {
        // The inner scope destroys this handle before the same path is created again and then
        // opened with LevelDB below.
        auto d = database::Create("ffldb", {path.string(), testNet});
        ASSERT_TRUE(d) << d.error().Message();
        EXPECT_EQ((*d)->Type(), "ffldb");
        auto& s = *impl(**d).store();
        EXPECT_EQ(s.position().fileNum, 0u);
        EXPECT_EQ(s.position().offset, 0u);
        // An error converts to true when it holds a failure, so ASSERT_FALSE here means that
        // closing succeeded.
        ASSERT_FALSE((*d)->Close());
        auto again = (*d)->Close();
        EXPECT_TRUE(IsErrorCode(again, database::ErrDbNotOpen));
        EXPECT_EQ(again.Message(), "database is not open");
        auto tx = (*d)->Begin(false);
        ASSERT_FALSE(tx);
        EXPECT_TRUE(IsErrorCode(tx.error(), database::ErrDbNotOpen));
    }
    // Create refuses a path that already holds a database instead of reopening or replacing it.
    auto dup = database::Create("ffldb", {path.string(), testNet});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsErrorCode(dup.error(), database::ErrDriverSpecific)) << dup.error().Message();

    // A new store holds exactly the three fixed entries.
    leveldb::DB* raw = nullptr;
    // Default options leave create_if_missing off, so this open succeeds only if the driver really
    // made a store here.
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), (path / "metadata").string(), &raw).ok());
    std::unique_ptr<leveldb::DB> ldb(raw);
    // Declared after ldb so that it is destroyed first; LevelDB requires iterators to be gone
    // before their database is deleted.
    std::unique_ptr<leveldb::Iterator> it(ldb->NewIterator(leveldb::ReadOptions()));
    std::vector<std::string> keys;
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    ASSERT_EQ(keys.size(), 3u);
    // The explicit length is needed because the key starts with zero bytes, at which a plain C
    // string would end: 4 zeros and 14 characters make 18.
    EXPECT_EQ(keys[0], std::string("\0\0\0\0ffldb-writeloc", 18));
    // Sorts before "bidx-cbid" because the zero byte after "bidx" is lower than '-'.
    EXPECT_EQ(keys[1], std::string("bidx\0\0\0\0ffldb-blockidx", 22));
    EXPECT_EQ(keys[2], "bidx-cbid");
}

TEST(Driver, DefaultsForAbsentOptionalArguments) {
    tempDir dir;
    auto d = database::Create("ffldb", {dir.path.string(), testNet});
    ASSERT_TRUE(d);
    // 500 MiB: a commit with a small cache content never flushes by size.
    ASSERT_FALSE(
        (*d)->Update([](database::Tx& tx) { return tx.Metadata()->Put(bs("k"), bs("v")); }));
    ASSERT_FALSE(
        (*d)->Update([](database::Tx& tx) { return tx.Metadata()->Put(bs("k2"), bs("v")); }));
    // A size above zero after the second commit shows that rows are still waiting in the write
    // cache.
    EXPECT_GT(impl(**d).cache()->cachedSize(), 0u);
}

TEST(Reconcile, BadWriteLocationRows) {
    // Each damage function edits the closed store directly, and want is the part of the message
    // that tells which check caught it.
    struct {
        std::string name;
        std::function<void(leveldb::DB*)> damage;
        std::string want;
    } cases[] = {
        {"missing",
         [](leveldb::DB* l) { l->Delete({}, std::string("\0\0\0\0ffldb-writeloc", 18)); },
         "write cursor does not exist"},
        {"checksum",
         [](leveldb::DB* l) {
             // Starts from a well-formed row for position 0, 0 and flips one bit. The length stays
             // right, so the checksum comparison is what has to fail, not the length check.
             auto row = serializeWriteRow(0, 0);
             row[0] ^= 1;
             l->Put({}, std::string("\0\0\0\0ffldb-writeloc", 18),
                    leveldb::Slice(reinterpret_cast<const char*>(row.data()), row.size()));
         },
         "metadata for write cursor does not match the expected checksum"},
        {"short",
         [](leveldb::DB* l) { l->Put({}, std::string("\0\0\0\0ffldb-writeloc", 18), "abc"); },
         "write cursor row of 3 bytes is too short"},
    };
    for (const auto& c : cases) {
        tempDir dir;
        mustCreate(dir.path)->Close();
        {
            leveldb::DB* raw = nullptr;
            ASSERT_TRUE(
                leveldb::DB::Open(leveldb::Options(), (dir.path / "metadata").string(), &raw).ok());
            c.damage(raw);
            // Deleting the handle releases LevelDB's lock; otherwise the driver's open below would
            // fail for that reason instead of the damage.
            delete raw;
        }
        auto d = database::Open("ffldb", {dir.path.string(), testNet});
        ASSERT_FALSE(d) << c.name;
        EXPECT_TRUE(IsErrorCode(d.error(), database::ErrCorruption)) << c.name;
        EXPECT_NE(d.error().Message().find(c.want), std::string::npos) << d.error().Message();
    }
}

TEST(Reconcile, GarbageMetadataStoreIsAnError) {
    tempDir dir;
    mustCreate(dir.path)->Close();
    for (auto& e : std::filesystem::directory_iterator(dir.path / "metadata")) {
        if (e.path().extension() == ".ldb" ||
            e.path().filename().string().starts_with("MANIFEST")) {
            // Mode "r+b" overwrites the first 31 bytes in place and keeps the rest of the file. A
            // store this small may have no .ldb table yet, but it does have a MANIFEST to damage.
            std::FILE* f = std::fopen(e.path().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fputs("garbage garbage garbage garbage", f);
            std::fclose(f);
        }
    }
    auto d = database::Open("ffldb", {dir.path.string(), testNet});
    ASSERT_FALSE(d);
    // Unlike the plain errors for bad arguments, a failure inside LevelDB must arrive as a
    // database::Error.
    EXPECT_NE(d.error().As<database::Error>(), nullptr) << d.error().Message();
}

}  // namespace
}  // namespace ffldb
