// A store whose table file is damaged on disk: reads report the damage, never a
// missing key, so the chain cannot take a damaged read for a spent output.
#include <gtest/gtest.h>

#include <fstream>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;
using database::IsErrorCode;

std::string key(int i) { return fmt::format("key{:04d}", i); }

TEST(DamagedStore, ReadsReportCorruption) {
    tempDir dir;
    constexpr int n = 400;
    {
        auto d = mustCreate(dir.path);
        ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
            for (int i = 0; i < n; i++) {
                if (auto err = tx.Metadata()->Put(bs(key(i)), bs(std::string(100, 'v'))))
                    return err;
            }
            return {};
        }));
        ASSERT_FALSE(d->Close());
    }
    // Reopening turns the store's log into a table file; damage the middle of it.
    ASSERT_FALSE(mustOpen(dir.path)->Close());
    std::filesystem::path table;
    for (const auto& e : std::filesystem::directory_iterator(dir.path / "metadata")) {
        if (e.path().extension() == ".ldb" &&
            (table.empty() || e.file_size() > std::filesystem::file_size(table))) {
            table = e.path();
        }
    }
    ASSERT_FALSE(table.empty());
    {
        std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(table) / 3));
        f << std::string(64, '\xff');
    }

    auto d = mustOpen(dir.path);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        int damaged = 0;
        for (int i = 0; i < n; i++) {
            auto v = tx.Metadata()->Get(bs(key(i)));
            if (v) {
                EXPECT_EQ(str(*v), std::string(100, 'v')) << key(i);  // never "absent"
                continue;
            }
            EXPECT_TRUE(IsErrorCode(v.error(), database::ErrCorruption)) << v.error().Message();
            EXPECT_NE(v.error().Message().find("Corruption"), std::string::npos);
            damaged++;
        }
        EXPECT_GT(damaged, 0);

        // Read together, each key still gets what its own Get gets, in whatever order
        // the keys come: the damage is no reason to fail a key Get would read.
        std::vector<std::string> keys;
        for (int i = n - 1; i >= 0; i--) keys.push_back(key(i));
        std::vector<base::ByteSpan> spans;
        for (const auto& k : keys) spans.push_back(bs(k));
        auto got = tx.Metadata()->GetMany(spans);
        EXPECT_EQ(got.size(), keys.size());
        for (size_t i = 0; i < keys.size() && i < got.size(); i++) {
            auto one = tx.Metadata()->Get(spans[i]);
            EXPECT_EQ(str(got[i]), str(one)) << keys[i];
        }

        auto c = tx.Metadata()->Cursor();
        int walked = 0;
        for (bool ok = c->First(); ok; ok = c->Next()) walked++;
        EXPECT_LT(walked, n);
        EXPECT_TRUE(IsErrorCode(c->Err(), database::ErrCorruption)) << c->Err().Message();
        auto err =
            tx.Metadata()->ForEach([](base::ByteSpan, base::ByteSpan) { return base::Error(); });
        EXPECT_TRUE(IsErrorCode(err, database::ErrCorruption));
        return {};
    }));
}

}  // namespace
}  // namespace ffldb
