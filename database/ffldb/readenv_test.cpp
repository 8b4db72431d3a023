// The environment's files hand their bytes over in the caller's buffer, which is what
// lets LevelDB cache the blocks it reads from memory-mapped tables.
#include "database/ffldb/readenv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

TEST(CachedReadsEnv, ReadsLandInTheCallersBuffer) {
    testing::tempDir dir;
    const auto path = (dir.path / "000005.ldb").string();
    std::string bytes(10'000, '\0');
    // i * 7 alone repeats every 256 bytes in a char; the i >> 8 term shifts each stretch, so data
    // from an offset wrong by 256 does not match.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + (i >> 8));
    std::ofstream(path, std::ios::binary) << bytes;

    leveldb::RandomAccessFile* raw = nullptr;
    ASSERT_TRUE(CachedReadsEnv()->NewRandomAccessFile(path, &raw).ok());
    std::unique_ptr<leveldb::RandomAccessFile> f(raw);
    // Covers the start, a single byte, a read ending exactly at the file's end (5904 + 4096 =
    // 10,000) and an empty read there.
    struct {
        uint64_t offset;
        size_t n;
    } cases[] = {{0, 4096}, {5000, 1}, {5904, 4096}, {10'000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string scratch(c.n, '\0');
        leveldb::Slice got;
        auto st = f->Read(c.offset, c.n, &got, scratch.data());
        ASSERT_TRUE(st.ok()) << st.ToString();
        ASSERT_EQ(got.size(), c.n);
        if (c.n) EXPECT_EQ(got.data(), scratch.data());
        EXPECT_EQ(got.ToString(), bytes.substr(c.offset, c.n));
    }

    // A non-null start value, never dereferenced, shows that the failed open itself writes null to
    // the output.
    raw = reinterpret_cast<leveldb::RandomAccessFile*>(1);
    EXPECT_FALSE(
        CachedReadsEnv()->NewRandomAccessFile((dir.path / "absent.ldb").string(), &raw).ok());
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace ffldb
