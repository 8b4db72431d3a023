/*
 * Checks the database functions against scratch directories and the profiling server over a real
 * loopback connection. dbConfig gives each database test a configuration inside its own TempDir,
 * and log messages are checked by capturing stdout around the call under test.
 */
#include "vornd/nodemain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/net.h"
#include "vornd/testing/testutil_test.h"

namespace vornd {

using vornd::config::defaultPaths;
using vornd::config::newConfig;

namespace {

using ::testing::HasSubstr;

// Only names the data directory without making it, so the first loadBlockDB has to create it.
config::config dbConfig(const testing::TempDir& dir) {
    config::config c = newConfig(defaultPaths::Under(dir / "home"));
    c.datadir = dir / "data/regtest";
    c.dbtype = "ffldb";
    c.dbcachesize = 1;
    c.dbflushinterval = 1;
    return c;
}

TEST(BlockDb, Paths) {
    testing::TempDir dir;
    config::config c = dbConfig(dir);
    EXPECT_EQ(blockDbPath(c, "ffldb"), c.datadir + "/blocks_ffldb");
    EXPECT_EQ(blockDbPath(c, "leveldb"), c.datadir + "/blocks_leveldb");
    EXPECT_EQ(blockDbPath(c, "sqlite"), c.datadir + "/blocks_sqlite.db");
}

// Loads the same path three times: the first creates it, the second must find the key 'k' again,
// and the third must not. Each handle is closed before the next load.
TEST(BlockDb, CreatedThenOpenedThenResetOnRegtest) {
    testing::TempDir dir;
    config::config c = dbConfig(dir);
    c.regtestnoreset = true;
    const auto& regtest = chaincfg::RegressionNetParams();
    auto db = loadBlockDB(c, regtest);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update(
        [](database::Tx& tx) { return tx.Metadata()->Put(base::Bytes{'k'}, base::Bytes{'v'}); }));
    ASSERT_FALSE((*db)->Close());

    // Kept with regtestnoreset, and on other networks.
    for (const auto* p : {&regtest, &chaincfg::TestNet3Params()}) {
        // Each pass switches off one condition for the reset: regtest is kept by the flag, testnet
        // by its network even with the flag cleared. The read of 'k' below shows that neither pass
        // deleted anything.
        if (p != &regtest) c.regtestnoreset = false;
        ASSERT_FALSE(removeRegressionDB(c, *p, blockDbPath(c, c.dbtype)));
    }
    // The loop left this false, which would make the next load wipe the database.
    c.regtestnoreset = true;
    db = loadBlockDB(c, regtest);
    ASSERT_TRUE(db) << db.error().Message();
    std::optional<base::Bytes> got;
    ASSERT_FALSE((*db)->View([&](database::Tx& tx) -> base::Error {
        auto r = tx.Metadata()->Get(base::Bytes{'k'});
        // A missing key leaves got empty and is not returned as an error, so the View succeeds
        // either way and got alone tells the outcome.
        if (r) got = *r;
        return {};
    }));
    EXPECT_EQ(got, (base::Bytes{'v'}));
    ASSERT_FALSE((*db)->Close());

    // Without regtestnoreset the regression database starts empty.
    c.regtestnoreset = false;
    ::testing::internal::CaptureStdout();
    db = loadBlockDB(c, regtest);
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_THAT(out, HasSubstr("Removing regression test database from '" +
                               blockDbPath(c, c.dbtype) + "'"));
    // Drops the 'v' from the earlier read, which would otherwise look like a surviving key.
    got.reset();
    ASSERT_FALSE((*db)->View([&](database::Tx& tx) -> base::Error {
        auto r = tx.Metadata()->Get(base::Bytes{'k'});
        if (r) got = *r;
        return {};
    }));
    EXPECT_FALSE(got);
    ASSERT_FALSE((*db)->Close());
}

TEST(BlockDb, MultipleDatabasesWarning) {
    testing::TempDir dir;
    config::config c = dbConfig(dir);
    // An empty directory is enough, because the warning tests only whether the path exists. This
    // one is the configured type, so nothing is logged.
    std::filesystem::create_directories(blockDbPath(c, "ffldb"));
    ::testing::internal::CaptureStdout();
    warnMultipleDBs(c);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::filesystem::create_directories(blockDbPath(c, "leveldb"));
    { std::ofstream(blockDbPath(c, "sqlite")) << "x"; }
    ::testing::internal::CaptureStdout();
    warnMultipleDBs(c);
    auto out = ::testing::internal::GetCapturedStdout();
    // The additional paths follow the order of knownDbTypeNames, joined by a space.
    EXPECT_THAT(out, HasSubstr("Your current database is located at [" + blockDbPath(c, "ffldb") +
                               "].\nThe additional database is located at [" +
                               blockDbPath(c, "leveldb") + " " + blockDbPath(c, "sqlite") + "]"));
}

TEST(ProfileServer, LoopbackOnly) {
    EXPECT_EQ(profileListenAddrs("6060"),
              (std::vector<std::string>{"127.0.0.1:6060", "[::1]:6060"}));

    // Port 0 lets the system pick a free port; the probe is closed so that the server can bind it.
    auto probe = base::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(probe);
    auto port = std::to_string((*probe)->Addr().Port);
    (*probe)->Close();
    ::testing::internal::CaptureStdout();
    startProfileServer(port);
    auto out = ::testing::internal::GetCapturedStdout();
    // This message is logged before the bind, so it is the connection below that proves the server
    // listens.
    EXPECT_THAT(out, HasSubstr("Profile server listening on 127.0.0.1:" + port));

    auto conn = base::Dial("tcp", "127.0.0.1:" + port, std::chrono::seconds(5));
    ASSERT_TRUE(conn) << conn.error().Message();
    // "Connection: close" makes the server hang up after one answer, which ends the read loop
    // below; an HTTP/1.1 connection would otherwise stay open.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_FALSE(
        (*conn)->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    std::string resp;
    uint8_t buf[1024];
    for (;;) {
        auto n = (*conn)->Read(buf);
        if (!n || *n == 0) break;
        resp.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_THAT(resp, HasSubstr("HTTP/1.1 303 See Other"));
    EXPECT_THAT(resp, HasSubstr("Location: /debug/pprof"));
}

}  // namespace
}  // namespace vornd
