/*
 * Runs the upgrade on real files in temporary homes and checks where the bytes end up. The tests
 * call the overloads in internal with explicit paths, so they need no loaded configuration; only
 * the last one touches the environment.
 */
#include "vornd/config/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vornd/testing/testutil_test.h"

namespace vornd::config {
namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A file that cannot be opened reads as "", so comparing with non-empty text also proves that the
// file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Upgrade, MovesOldDatabasesAndRemovesAnEmptyDb) {
    testing::TempDir home;
    const std::string old = home / ".vornd";
    // Writing a file below it makes "vornd.db" a directory, which the upgrade takes for leveldb;
    // the plain testnet file becomes sqlite.
    write(old + "/db/vornd.db/000001.ldb", "leveldb data");
    write(old + "/db/vornd_testnet.db", "sqlite data");
    const std::string root = old + "/data";
    ASSERT_FALSE(internal::upgradeDBPaths(old, root));
    EXPECT_EQ(slurp(root + "/mainnet/blocks_leveldb/000001.ldb"), "leveldb data");
    EXPECT_EQ(slurp(root + "/testnet/blocks_sqlite.db"), "sqlite data");
    EXPECT_FALSE(fs::exists(old + "/db"));
    // No old regtest database was there, so no directory may be made for it.
    EXPECT_FALSE(fs::exists(root + "/regtest"));

    // Nothing to do: nothing changes.
    ASSERT_FALSE(internal::upgradeDBPaths(old, root));
    EXPECT_EQ(slurp(root + "/testnet/blocks_sqlite.db"), "sqlite data");
}

// The old regtest database must still move while everything else in "db" keeps its place. In the
// second case the data root itself lies inside "db", so the move ends next to the kept file's
// directory and "db" cannot be removed.
TEST(Upgrade, NonEmptyDbStaysWhole) {
    struct Case {
        const char* name;
        std::string keep;  // relative to db
        bool dataInside;
    } cases[] = {
        {"other files", "notes.txt", false},
        {"holds the data directory", "data/regtest/blocks_ffldb/000000000.fdb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const std::string old = home / ".vornd";
        write(old + "/db/vornd_regtest.db", "old regtest");
        write(old + "/db/" + c.keep, "precious bytes");
        const std::string root = c.dataInside ? old + "/db/data" : old + "/data";
        ASSERT_FALSE(internal::upgradeDBPaths(old, root));
        EXPECT_EQ(slurp(old + "/db/" + c.keep), "precious bytes");
        EXPECT_EQ(slurp(root + "/regtest/blocks_sqlite.db"), "old regtest");
    }
}

TEST(Upgrade, FailedMoveKeepsTheRest) {
    testing::TempDir home;
    const std::string old = home / ".vornd";
    write(old + "/db/vornd.db", "main");
    write(old + "/db/vornd_testnet.db", "test");
    // The data root cannot be made: a file is in its way.
    write(home / "blocked", "x");
    // Mainnet comes first and fails when its directory is to be made below a plain file. The error
    // ends the loop before testnet, so both sources must still be in place.
    auto err = internal::upgradeDBPaths(old, home / "blocked");
    ASSERT_TRUE(err);
    EXPECT_EQ(slurp(old + "/db/vornd.db"), "main");
    EXPECT_EQ(slurp(old + "/db/vornd_testnet.db"), "test");
}

TEST(Upgrade, OldHomeDirectory) {
    struct Case {
        // In both variables nullptr means unset, while "" means set but empty; the second case
        // checks that an empty APPDATA falls through to HOME.
        const char* appdata;
        const char* home;
        const char* want;
    } cases[] = {
        {"/appdata", "/home/u", "/appdata/vornd"},
        {"", "/home/u", "/home/u/.vornd"},
        {nullptr, nullptr, "."},
    };
    const char* savedHome = std::getenv("HOME");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv; afterwards
    // savedHome only tells whether HOME was set.
    std::string saved = savedHome ? savedHome : "";
    for (const auto& c : cases) {
        c.appdata ? ::setenv("APPDATA", c.appdata, 1) : ::unsetenv("APPDATA");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(oldVorndHomeDir(), c.want);
    }
    ::unsetenv("APPDATA");
    if (savedHome) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vornd::config
