// A child process loads a snapshot from a loopback server through a cache that
// flushes after every entry, and is killed with SIGKILL at a random point of the
// load, most often inside a flush. The next start must begin again from an empty
// set, and the load it then runs must leave exactly the snapshot.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "blockchain/fastsynctest_test.h"
#include "plovek/testserver_test.h"

namespace blockchain {
namespace {

using namespace utxotest;
namespace pt = plovek::testing;

constexpr const char* envDir = "VORN_FASTSYNC_CRASH_DIR";
constexpr int rounds = 4;
constexpr int records = 300;

// Reports 'F' before every update inside a flush and 'D' once the load is done.
[[noreturn]] void runChild(const std::string& dir, const std::string& url, int fd) {
    auto recs = snapshotRecords(records);
    fastSyncChain f(1, dir);
    f.db->beforeUpdate = [&] {
        if (!f.cache().FlushInProgress()) return;
        char c = 'F';
        if (::write(fd, &c, 1) != 1) _exit(5);
        ::usleep(500);
    };
    if (f.chain().fastSyncUtxoSet(checkpointFor(recs, {url}), "")) _exit(4);
    char c = 'D';
    (void)::write(fd, &c, 1);
    _exit(0);
}

TEST(FastSyncCrash, Child) {
    const char* dir = std::getenv(envDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of KilledDuringLoadStartsAgain";
    runChild(dir, std::getenv("VORN_FASTSYNC_CRASH_URL"),
             std::atoi(std::getenv("VORN_FASTSYNC_CRASH_FD")));
}

TEST(FastSyncCrash, KilledDuringLoadStartsAgain) {
    auto recs = snapshotRecords(records);
    pt::testServer srv;
    srv.handle("/ipfs/snapshot", pt::serveFile(srv, joined(recs)));
    scratchDir dir;
    { fastSyncChain created(1, dir.path); }

    std::mt19937 rng(std::random_device{}());
    int killed = 0;
    for (int round = 0; round < rounds; round++) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = testing::spawnSelf("FastSyncCrash.Child",
                                       {{envDir, dir.path.string()},
                                        {"VORN_FASTSYNC_CRASH_URL", srv.url("/ipfs/snapshot")},
                                        {"VORN_FASTSYNC_CRASH_FD", std::to_string(fds[1])}});
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        // Workers that add at once share a flush, so a load may flush far fewer
        // times than it has records; a load that ends first still gets checked.
        int wantFlushes = 1 + int(rng() % 12);
        int flushes = 0;
        char c = 0;
        while (flushes < wantFlushes && ::read(fds[0], &c, 1) == 1 && c == 'F') flushes++;
        testing::killChild(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        if (c != 'D') {
            ASSERT_TRUE(WIFSIGNALED(status))
                << "round " << round << ": the child ended by itself with " << WEXITSTATUS(status);
            killed++;
        }

        fastSyncChain f(1, dir.path);
        EXPECT_TRUE(f.stored().empty()) << "round " << round;
        EXPECT_EQ(f.cache().LastFlushHash(), chainhash::Hash{});
        traceLog log;
        auto cp = checkpointFor(recs, {srv.url("/ipfs/snapshot")});
        ASSERT_FALSE(f.chain().fastSyncUtxoSet(cp, "")) << log.out->text;
        ASSERT_EQ(f.stored(), expectedSet(recs)) << "round " << round;
        EXPECT_EQ(f.record().hash, cp.Hash);
    }
    EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace blockchain
