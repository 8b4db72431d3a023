/*
 * Checks that committed data survives when a process is killed and when background flushes run
 * between commits. The two kill tests fork a child that writes to the database and reports over a
 * pipe; the parent kills it, reopens the same directory and compares the contents with blocks and
 * values rebuilt from their numbers. The third test stays in one process and lets a writer and a
 * reader run alongside the idle flusher. Children leave by _exit with a code for the step that
 * failed, so a writer that stopped by itself is not mistaken for a killed one.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;

// The size depends only on the number, so the checking side can rebuild the same block without
// being told. Sizes run from 500 to 9499 bytes; n = 1 gives 500 + 7919 = 8419, and n = 2 gives 500
// + 6838 = 7338.
size_t blockSizeFor(int n) { return 500 + static_cast<size_t>(n * 7919 % 9000); }

// Gives -1 for a database without commits, so that adding one yields 0 as the first number to
// write.
int readLast(database::Tx& tx) {
    auto v = tx.Metadata()->Get(bs("last"));
    return v && *v ? std::stoi(str(v)) : -1;
}

// Commits forever, one block and two keys per transaction, acknowledging each
// commit on the pipe once Commit has returned.
[[noreturn]] void writer(const std::filesystem::path& path, int ack) {
    auto d = database::Open("ffldb", {path.string(), testNet, uint64_t(1)});
    // _exit skips the exit handlers and stream buffers copied from the parent by fork, which would
    // otherwise run or be written a second time.
    if (!d) _exit(2);
    impl(**d).store()->maxFileSize = 64 * 1024;  // many finished files
    int n = -1;
    (*d)->View([&](database::Tx& tx) {
        // Carries on after the last commit that survived, so numbers stay without gaps over all
        // rounds.
        n = readLast(tx) + 1;
        return base::Error();
    });
    for (;; n++) {
        auto blk = makeBlock(n, blockSizeFor(n));
        auto err = (*d)->Update([&](database::Tx& tx) -> base::Error {
            // Both keys and the block share one transaction, so after a kill either all three are
            // there or none.
            tx.Metadata()->Put(bs(fmt::format("k{}", n)), bs(fmt::format("value-{}", n)));
            tx.Metadata()->Put(bs("last"), bs(std::to_string(n)));
            return tx.StoreBlock(blk);
        });
        if (err) _exit(3);
        if (::write(ack, &n, sizeof n) != sizeof n) _exit(4);
    }
}

// Adds up the block files only, so a smaller total after opening means that the open cut off or
// removed unfinished block data.
uintmax_t blockBytes(const std::filesystem::path& dir) {
    uintmax_t total = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".fdb") total += e.file_size();
    }
    return total;
}

TEST(CrashSafety, KilledWritersLoseNothingCommitted) {
    tempDir dir;
    // The database is created and closed before the first fork, so no child inherits an open one.
    mustCreate(dir.path)->Close();
    std::mt19937 rng(std::random_device{}());
    int durable = -1;  // every commit up to here was found again
    int repairs = 0;
    // The rounds share one directory, and each child is killed between 5 and 65 ms after the fork,
    // at a random point of its work. A child killed before its first commit is fine too: acked
    // then stays at durable.
    for (int round = 0; round < 20; round++) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(dir.path, fds[1]);
        }
        ::close(fds[1]);
        ::usleep(5000 + rng() % 60000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
        // Drains what the pipe still holds. The loop ends because the child is dead and the parent
        // has closed its own writing end; with that end open, read would wait forever.
        int acked = durable, n;
        while (::read(fds[0], &n, sizeof n) == sizeof n) acked = std::max(acked, n);
        ::close(fds[0]);

        // Measured before the open, since opening is what repairs the files.
        uintmax_t before = blockBytes(dir.path);
        auto d = database::Open("ffldb", {dir.path.string(), testNet});
        ASSERT_TRUE(d) << "round " << round << ": " << d.error().Message();
        if (blockBytes(dir.path) < before) repairs++;
        int last = -2;
        ASSERT_FALSE((*d)->View([&](database::Tx& tx) -> base::Error {
            last = readLast(tx);
            // With a one-byte cache every commit but a cached last one is flushed.
            EXPECT_GE(last, acked - 1) << "round " << round;
            // The child may die after a commit and before its acknowledgement, which allows one
            // more than was reported. With 7 acknowledged, 6, 7 and 8 are accepted.
            EXPECT_LE(last, acked + 1) << "round " << round;
            for (int i = 0; i <= last; i++) {
                EXPECT_EQ(str(tx.Metadata()->Get(bs(fmt::format("k{}", i)))),
                          fmt::format("value-{}", i));
                auto blk = makeBlock(i, blockSizeFor(i));
                auto got = tx.FetchBlock(blk.hash);
                EXPECT_TRUE(got && *got == blk.bytes) << "block " << i << " round " << round;
            }
            // The commit after the last one must be absent as a whole, with neither its key nor
            // its block visible.
            EXPECT_EQ(str(tx.Metadata()->Get(bs(fmt::format("k{}", last + 1)))), "<nil>");
            EXPECT_FALSE(*tx.HasBlock(makeBlock(last + 1, blockSizeFor(last + 1)).hash));
            return {};
        }));
        // Nothing lies beyond the write position.
        auto pos = impl(**d).store()->position();
        auto cur = blockFilePath(dir.path, pos.fileNum);
        // At offset 0 the current file may not have been created yet, which counts as size 0.
        EXPECT_EQ(std::filesystem::exists(cur) ? std::filesystem::file_size(cur) : 0, pos.offset);
        EXPECT_FALSE(std::filesystem::exists(blockFilePath(dir.path, pos.fileNum + 1)));
        ASSERT_FALSE((*d)->Close());
        durable = last;
    }
    // Without these two checks the test could pass with no commit made or no half-written block
    // ever met.
    EXPECT_GT(durable, 0);
    EXPECT_GT(repairs, 0);
}

// Commits blocks and keys with a one-second flush interval and a large cache, then
// idles: the commits stay cached until the idle flush writes them. Acknowledges
// once the cache is empty and waits to be killed.
[[noreturn]] void idleWriter(const std::filesystem::path& path, int ack, int blocks) {
    auto d = database::Open("ffldb", {path.string(), testNet, uint64_t(0), uint32_t(1)});
    if (!d) _exit(2);
    for (int n = 0; n < blocks; n++) {
        auto blk = makeBlock(n, blockSizeFor(n));
        auto err = (*d)->Update([&](database::Tx& tx) -> base::Error {
            tx.Metadata()->Put(bs(fmt::format("k{}", n)), bs(fmt::format("value-{}", n)));
            return tx.StoreBlock(blk);
        });
        if (err) _exit(3);
    }
    auto* cache = impl(**d).cache();
    // Looks every 100 ms, at most 600 times, so a flush that never comes ends the child with its
    // own code.
    for (int i = 0; cache->cachedSize() != 0; i++) {
        if (i == 600) _exit(5);  // 60 s: no idle flush came
        ::usleep(100'000);
    }
    char c = 'F';
    if (::write(ack, &c, 1) != 1) _exit(4);
    // The child never closes the database, so what the parent finds was written by the idle flush
    // and not by a close.
    for (;;) ::pause();
}

TEST(CrashSafety, IdleCacheIsFlushedBeforeAKill) {
    tempDir dir;
    mustCreate(dir.path)->Close();
    constexpr int blocks = 20;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        idleWriter(dir.path, fds[1], blocks);
    }
    ::close(fds[1]);
    char c = 0;
    // Waits for the child's byte. If the child exits early, the pipe ends and read returns 0, so
    // the test fails instead of hanging.
    bool flushed = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(flushed) << "writer ended with " << WEXITSTATUS(status);

    auto d = mustOpen(dir.path);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        for (int i = 0; i < blocks; i++) {
            EXPECT_EQ(str(tx.Metadata()->Get(bs(fmt::format("k{}", i)))),
                      fmt::format("value-{}", i));
            auto blk = makeBlock(i, blockSizeFor(i));
            auto got = tx.FetchBlock(blk.hash);
            EXPECT_TRUE(got && *got == blk.bytes) << "block " << i;
        }
        return {};
    }));
    EXPECT_FALSE(d->Close());
}

// Commits and reads race the idle flusher (a one-second interval), then Close stops
// it: every commit is found after reopening.
TEST(CrashSafety, IdleFlushesBetweenCommits) {
    tempDir dir;
    constexpr int writers = 400;
    {
        auto d = mustCreate(dir.path, 0, 1);
        ASSERT_TRUE(d);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                (void)d->View([&](database::Tx& tx) -> base::Error {
                    (void)tx.Metadata()->Get(bs("k0"));
                    return {};
                });
            }
        });
        // Running for at least 1.3 s takes the commits past the one-second flush interval even on
        // a fast machine, and the short sleeps below leave gaps between them.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
        int n = 0;
        while (n < writers || std::chrono::steady_clock::now() < until) {
            auto blk = makeBlock(n, 300);
            ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
                tx.Metadata()->Put(bs(fmt::format("k{}", n)), bs(fmt::format("value-{}", n)));
                return tx.StoreBlock(blk);
            }));
            n++;
            if (n % 50 == 0) ::usleep(20'000);
        }
        done = true;
        reader.join();
        ASSERT_FALSE(d->Close());
        EXPECT_TRUE(d->Close());  // closed once; the flusher is gone
        auto d2 = mustOpen(dir.path);
        ASSERT_TRUE(d2);
        ASSERT_FALSE(d2->View([&](database::Tx& tx) -> base::Error {
            // Counts to n and not to the minimum of 400, since the time limit may have allowed
            // more commits.
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(str(tx.Metadata()->Get(bs(fmt::format("k{}", i)))),
                          fmt::format("value-{}", i));
                EXPECT_TRUE(*tx.HasBlock(makeBlock(i, 300).hash)) << i;
            }
            return {};
        }));
        EXPECT_FALSE(d2->Close());
    }
}

}  // namespace
}  // namespace ffldb
