// A child process connects (and now and then reorganises) synthetic blocks through
// views and a small cache that flushes often, and is killed with SIGKILL at random
// points, some of them inside a flush. Every restart recovers, and the stored set
// must then equal the one recomputed from the blocks of the best chain.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "blockchain/utxochain_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

constexpr const char* envDir = "VORN_UTXO_CRASH_DIR";
constexpr uint64_t smallCache = 16 * 1024;
constexpr int rounds = 14;

const chaincfg::Params& params() { return chaincfg::RegressionNetParams(); }

// Every commit reaches the store at once, so a kill finds what was committed.
std::unique_ptr<database::DB> openStore(const std::string& dir) {
    auto d = database::Open(ffldb::dbType, {dir + "/db", testNet, uint64_t(1)});
    return d ? std::move(*d) : nullptr;
}

// Tells the parent when a flush is about to write, and gives it time to kill there.
struct flushSignallingDB final : database::DB {
    flushSignallingDB(database::DB& d, int fd) : inner(d), fd(fd) {}
    base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override { return inner.Begin(w); }
    base::Error Close() override { return inner.Close(); }
    std::string Type() const override { return inner.Type(); }
    base::Error Update(const database::TxFunc& fn) override {
        if (cache && cache->FlushInProgress()) {
            char c = 'F';
            if (::write(fd, &c, 1) != 1) _exit(5);
            ::usleep(15000);
        }
        return inner.Update(fn);
    }
    base::Error View(const database::TxFunc& fn) override { return inner.View(fn); }
    database::DB& inner;
    int fd;
    utxoCache* cache = nullptr;
};

// The child: recovers, then connects blocks until it is killed. Reports 'B' for
// every block it connected.
[[noreturn]] void runChild(const std::string& dir, int fd, uint32_t seed) {
    auto store = openStore(dir);
    if (!store) _exit(2);
    flushSignallingDB db(*store, fd);
    chainHarness h(db, params(), smallCache);
    db.cache = &h.cache();
    if (h.open()) _exit(3);
    h.loadWallet();
    std::mt19937 rng(seed);
    for (;;) {
        if (rng() % 8 == 0 && h.tip()->height > 3) {
            // A reorganisation: a few blocks off the tip, a longer branch on.
            int off = 1 + int(rng() % 3);
            for (int i = 0; i < off; i++) {
                if (h.disconnect()) _exit(4);
            }
            for (int i = 0; i < off + 1; i++) {
                if (h.connect(h.nextBlock(h.tip(), rng))) _exit(4);
            }
        } else if (h.connect(h.nextBlock(h.tip(), rng))) {
            _exit(4);
        }
        char c = 'B';
        if (::write(fd, &c, 1) != 1) _exit(5);
    }
}

TEST(UtxoCrash, Child) {
    const char* dir = std::getenv(envDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of KilledAnywhereRecovers";
    runChild(dir, std::atoi(std::getenv("VORN_UTXO_CRASH_FD")),
             uint32_t(std::atoll(std::getenv("VORN_UTXO_CRASH_SEED"))));
}

pid_t spawnChild(const std::string& dir, int fd, uint32_t seed) {
    return testing::spawnSelf("UtxoCrash.Child", {{envDir, dir},
                                                  {"VORN_UTXO_CRASH_FD", std::to_string(fd)},
                                                  {"VORN_UTXO_CRASH_SEED", std::to_string(seed)}});
}

// Reads what the child reported until it has connected `blocks` blocks or, when
// inFlush, until it is about to write inside a flush; false when it ended first.
bool waitFor(int fd, int blocks, bool inFlush, int& connected, bool& sawFlush) {
    for (;;) {
        if (!inFlush && connected >= blocks) return true;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n != 1) return false;
        if (c == 'B') connected++;
        if (c == 'F') sawFlush = true;
        if (inFlush && c == 'F' && connected >= blocks) return true;
    }
}

TEST(UtxoCrash, KilledAnywhereRecovers) {
    scratchDir dir;
    {
        auto db = createDB(dir.path);
        chainHarness h(*db, params(), smallCache);
        ASSERT_FALSE(h.open());
        ASSERT_FALSE(db->Close());
    }
    std::mt19937 rng(std::random_device{}());
    int killedInFlush = 0, total = 0;
    for (int round = 0; round < rounds; round++) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = spawnChild(dir.path.string(), fds[1], rng());
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        // Some rounds die inside a flush, the others anywhere after a few blocks
        // (in recovery itself when the count is 0).
        bool inFlush = round % 2 == 1;
        int connected = 0;
        bool sawFlush = false;
        bool alive = waitFor(fds[0], int(rng() % 12), inFlush, connected, sawFlush);
        if (alive && !inFlush) ::usleep(rng() % 20000);
        testing::killChild(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(alive && WIFSIGNALED(status))
            << "round " << round << ": the child ended by itself with " << WEXITSTATUS(status);
        killedInFlush += inFlush;
        total += connected;

        auto db = openStore(dir.path.string());
        ASSERT_TRUE(db) << "round " << round;
        {
            chainHarness h(*db, params(), smallCache);
            auto err = h.open();
            ASSERT_FALSE(err) << "round " << round << ": " << err.Message();
            EXPECT_EQ(h.record().code, ucsConsistent) << "round " << round;
            EXPECT_EQ(h.record().hash, h.tip()->hash) << "round " << round;
            ASSERT_EQ(chainHarness::stored(*db), h.recompute()) << "round " << round;
        }
        ASSERT_FALSE(db->Close());
    }
    EXPECT_EQ(killedInFlush, rounds / 2);
    EXPECT_GT(total, rounds);
    RecordProperty("blocks", total);
}

}  // namespace
}  // namespace blockchain
