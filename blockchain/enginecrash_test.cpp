// A child process mines, connects, reorganises, re-indexes and flushes through the
// whole engine with a small cache, and is killed with SIGKILL at random points,
// some right after a reorganisation. Each time the chain reopens through New and
// the stored unspent set equals the one recomputed from the best chain's blocks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "blockchain/enginetest_test.h"
#include "database/ffldb/db.h"

namespace blockchain {
namespace {

using namespace enginetest;

constexpr const char* envDir = "VORN_ENGINE_CRASH_DIR";
constexpr int rounds = 12;
constexpr uint64_t smallCache = 32 * 1024;

void report(int fd, char c) {
    if (::write(fd, &c, 1) != 1) _exit(5);
}

void useDir(testChain& t, const std::string& dir) {
    t.dbDir = std::filesystem::path(dir) / "db";
    t.cacheSize = smallCache;
    t.dbCacheSize = 1;  // every commit reaches the store at once
}

// The next block spends the coinbase that matures at its height, when there is one.
std::shared_ptr<vornutil::Block> nextBlock(testChain& t, uint32_t tag) {
    int32_t height = t.tip()->height + 1;
    int32_t from = height - t.params.CoinbaseMaturity;
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    int64_t fees = 0;
    if (from >= 1) {
        auto b = t.chain->BlockByHeight(from);
        if (!b) _exit(6);
        const auto& cb = *(*b)->MsgBlock()->Transactions[0];
        coin c{{cb.TxHash(), 0}, cb.TxOut[0].Value, payKind::p2pkh, from, true, {}};
        bool tokens = height > t.params.Upgrade9ForkHeight;
        txs.push_back(t.spend({c}, {c.value / 2, c.value / 2 - 1000}, payKind::p2sh, tokens));
        fees = c.value - (c.value / 2) * 2 + 1000;
    }
    return t.makeBlock(nullptr, txs, {.fees = fees, .tag = tag});
}

[[noreturn]] void runChild(const std::string& dir, int fd, uint32_t seed) {
    testChain t;
    useDir(t, dir);
    if (t.open()) _exit(3);
    std::mt19937 rng(seed);
    for (;;) {
        uint32_t pick = rng() % 16;
        if (pick < 2 && t.tip()->height > 4) {
            // A few blocks off the tip, a longer branch of coinbases on.
            int off = 1 + int(rng() % 3);
            const blockNode* parent = t.tip();
            for (int i = 0; i < off; i++) parent = parent->parent;
            uint32_t tag = rng();
            for (int i = 0; i <= off; i++) {
                auto b = t.makeBlock(parent, {}, {.tag = tag});
                if (!t.process(b)) _exit(4);
                parent = t.node(b->Hash());
            }
            if (t.tip() != parent) _exit(4);
            report(fd, 'R');
        } else if (pick == 2) {
            t.close();
            if (t.open([](Config& cfg) { cfg.ReIndexChainState = true; })) _exit(7);
            report(fd, 'I');
        } else if (pick == 3) {
            if (t.chain->FlushCachedState(FlushRequired)) _exit(8);
        } else {
            auto r = t.process(nextBlock(t, rng()));
            if (!r || !r->IsMainChain) _exit(4);
        }
        report(fd, 'B');
    }
}

TEST(EngineCrash, Child) {
    const char* dir = std::getenv(envDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of KilledAnywhereReopens";
    runChild(dir, std::atoi(std::getenv("VORN_ENGINE_CRASH_FD")),
             uint32_t(std::atoll(std::getenv("VORN_ENGINE_CRASH_SEED"))));
}

pid_t spawnChild(const std::string& dir, int fd, uint32_t seed) {
    return testing::spawnSelf("EngineCrash.Child",
                              {{envDir, dir},
                               {"VORN_ENGINE_CRASH_FD", std::to_string(fd)},
                               {"VORN_ENGINE_CRASH_SEED", std::to_string(seed)}});
}

TEST(EngineCrash, KilledAnywhereReopens) {
    testing::tempDir dir;
    {
        testChain t;
        useDir(t, dir.path.string());
        ASSERT_FALSE(t.open());
        t.extend(12);
        t.close();
    }
    std::mt19937 rng(std::random_device{}());
    int afterReorg = 0, ops = 0;
    for (int round = 0; round < rounds; round++) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = spawnChild(dir.path.string(), fds[1], rng());
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        // Every third round dies right after a reorganisation, the others after a
        // few operations (during the start itself when the count is 0).
        bool waitReorg = round % 3 == 2;
        int want = int(rng() % 10), seen = 0;
        bool alive = true;
        while (waitReorg || seen < want) {
            char c;
            if (::read(fds[0], &c, 1) != 1) {
                alive = false;
                break;
            }
            if (c == 'B') seen++;
            if (c == 'R' && waitReorg) break;
        }
        if (alive && !waitReorg) ::usleep(rng() % 20000);
        testing::killChild(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(alive && WIFSIGNALED(status))
            << "round " << round << ": the child ended by itself with " << WEXITSTATUS(status);
        afterReorg += waitReorg;
        ops += seen;

        testChain t;
        useDir(t, dir.path.string());
        auto err = t.open();
        ASSERT_FALSE(err) << "round " << round << ": " << err.Message();
        ASSERT_EQ(t.stored(), t.recompute()) << "round " << round;
        t.close();
    }
    EXPECT_EQ(afterReorg, rounds / 3);
    RecordProperty("operations", ops);
}

// The store keeps its own write cache (a one-second interval) in front of the chain's
// unspent-output cache. How a round of the idle child ends before it is killed:
enum idleEnd : int {
    idleBlocksOnly = 0,       // blocks, then the store's idle flush
    idleAfterUtxoFlush = 1,   // blocks, a flush of the chain's cache, blocks, idle flush
    killAtUtxoFlush = 2,      // blocks, a flush of the chain's cache, killed at once
};
constexpr const char* envIdle = "VORN_ENGINE_IDLE_DIR";

void useIdleDir(testChain& t, const std::string& dir) {
    t.dbDir = std::filesystem::path(dir) / "db";
    t.dbFlushSecs = 1;
}

[[noreturn]] void runIdleChild(const std::string& dir, int fd, idleEnd end) {
    testChain t;
    useIdleDir(t, dir);
    if (t.open()) _exit(3);
    for (int i = 0; i < 4; i++) {
        auto r = t.process(nextBlock(t, uint32_t(i)));
        if (!r || !r->IsMainChain) _exit(4);
    }
    if (end != idleBlocksOnly && t.chain->FlushCachedState(FlushRequired)) _exit(8);
    if (end == idleAfterUtxoFlush) {
        for (int i = 0; i < 3; i++) {
            auto r = t.process(nextBlock(t, uint32_t(100 + i)));
            if (!r || !r->IsMainChain) _exit(4);
        }
    }
    if (end != killAtUtxoFlush) {
        auto* cache = static_cast<ffldb::db&>(*t.db).cache();
        for (int i = 0; cache->cachedSize() != 0; i++) {
            if (i == 600) _exit(9);  // 60 s without the idle flush
            ::usleep(100'000);
        }
    }
    int32_t height = t.tip()->height;
    if (::write(fd, &height, sizeof height) != sizeof height) _exit(5);
    for (;;) ::pause();
}

TEST(EngineCrash, IdleChild) {
    const char* dir = std::getenv(envIdle);
    if (!dir) GTEST_SKIP() << "runs only as the child of IdleStoreKeepsTheChain";
    runIdleChild(dir, std::atoi(std::getenv("VORN_ENGINE_IDLE_FD")),
                 idleEnd(std::atoi(std::getenv("VORN_ENGINE_IDLE_END"))));
}

// An idle node killed with its chain only in the store's write cache, or with the
// chain's cache flushed past what the store has written, reopens consistent: the
// tip it reported once the store was idle, the unspent set of its blocks.
TEST(EngineCrash, IdleStoreKeepsTheChain) {
    testing::tempDir dir;
    {
        testChain t;
        useIdleDir(t, dir.path.string());
        ASSERT_FALSE(t.open());
        t.extend(12);
        t.close();
    }
    int32_t durable = 12;
    for (idleEnd end : {idleBlocksOnly, idleAfterUtxoFlush, killAtUtxoFlush, idleBlocksOnly}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = testing::spawnSelf("EngineCrash.IdleChild",
                                       {{envIdle, dir.path.string()},
                                        {"VORN_ENGINE_IDLE_FD", std::to_string(fds[1])},
                                        {"VORN_ENGINE_IDLE_END", std::to_string(int(end))}});
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        int32_t reported = -1;
        bool alive = ::read(fds[0], &reported, sizeof reported) == sizeof reported;
        ::close(fds[0]);
        testing::killChild(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(alive && WIFSIGNALED(status))
            << "mode " << end << ": the child ended by itself with " << WEXITSTATUS(status);

        testChain t;
        useIdleDir(t, dir.path.string());
        auto err = t.open();
        ASSERT_FALSE(err) << "mode " << end << ": " << err.Message();
        if (end == killAtUtxoFlush) {
            EXPECT_GE(t.tip()->height, durable) << "mode " << end;
            EXPECT_LE(t.tip()->height, reported) << "mode " << end;
        } else {
            EXPECT_EQ(t.tip()->height, reported) << "mode " << end;
        }
        ASSERT_EQ(t.stored(), t.recompute()) << "mode " << end;
        durable = t.tip()->height;
        t.close();
    }
}

}  // namespace
}  // namespace blockchain
