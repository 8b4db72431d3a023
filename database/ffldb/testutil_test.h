// Shared fixtures of the ffldb tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "database/ffldb/db.h"
#include "database/ffldb/ffldb.h"

namespace ffldb::testing {

inline constexpr database::BitcoinNet testNet{0xe8f3e1e3};

// A block as StoreBlock sees it: arbitrary bytes whose hash names it.
struct testBlock final : database::Block {
    testBlock(base::Bytes b, int32_t h)
        : bytes(std::move(b)), height(h), hash(chainhash::DoubleHashH(bytes)) {}
    chainhash::Hash Hash() const override { return hash; }
    base::Result<base::Bytes> Bytes() const override { return bytes; }
    int32_t Height() const override { return height; }
    // Must stay declared before hash: members are initialised in declaration order, and hash is
    // computed from bytes once b has been moved into it.
    base::Bytes bytes;
    int32_t height;
    chainhash::Hash hash;
};

inline testBlock makeBlock(int32_t height, size_t size) {
    base::Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 31 + height * 7 + (i >> 8));
    // Equal-sized blocks whose heights differ by 256 share one pattern, since 256 * 7 is 0 in a
    // byte; the height in the first four bytes keeps their hashes apart.
    if (size >= 4) std::memcpy(b.data(), &height, 4);
    return testBlock(std::move(b), height);
}

// A fresh directory removed at the end of the test.
struct tempDir {
    tempDir() {
        // mkdtemp fills in the X's in place, so it needs a writable string of its own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "ffldbtest-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~tempDir() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

inline base::ByteSpan bs(std::string_view s) { return base::AsBytes(s); }
// An absent value gives "<nil>", which keeps it apart from a present but empty one.
inline std::string str(const std::optional<base::Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : "<nil>";
}
inline std::string str(const base::Result<std::optional<base::Bytes>>& r) {
    return r ? str(*r) : "<error: " + r.error().Message() + ">";
}

// A failure is recorded with EXPECT, because ASSERT cannot return from a non-void function; the
// caller then gets null.
inline std::unique_ptr<database::DB> mustCreate(const std::filesystem::path& p, uint64_t cache = 0,
                                                uint32_t flush = 0) {
    auto d = database::Create(dbType, {p.string(), testNet, cache, flush});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
}

inline std::unique_ptr<database::DB> mustOpen(const std::filesystem::path& p, uint64_t cache = 0,
                                              uint32_t flush = 0) {
    auto d = database::Open(dbType, {p.string(), testNet, cache, flush});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
}

// The cast is unchecked, so d must be a database made by this driver.
inline db& impl(database::DB& d) { return static_cast<db&>(d); }

}  // namespace ffldb::testing
