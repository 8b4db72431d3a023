// A write that fails (a full disk) and a flush that is asked for: the failing commit
// reports its failure, the database tells its owner once and refuses every later
// change with the cause while reads go on, and the log hears of it once, not once
// per refused change.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io.h"
#include "database/ffldb/log.h"
#include "database/ffldb/testutil_test.h"
#include "vornlog/log.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;
using namespace std::chrono_literals;

struct captureWriter final : base::Writer {
    base::Error Write(base::ByteSpan p) override {
        std::lock_guard l(mu);
        text.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {};
    }
    std::string get() {
        std::lock_guard l(mu);
        return text;
    }
    std::mutex mu;
    std::string text;
};

struct capturedLog {
    capturedLog() {
        auto l = vornlog::NewBackend(out)->Logger("BCDB");
        l->SetLevel(vornlog::LevelInfo);
        useLogger(l);
    }
    ~capturedLog() { useLogger(vornlog::Disabled()); }
    size_t count(const std::string& s) {
        auto t = out->get();
        size_t n = 0;
        for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }
    std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
};

base::Error putKey(database::DB& d, std::string_view k) {
    return d.Update([&](database::Tx& tx) { return tx.Metadata()->Put(bs(k), bs("v")); });
}

// What the owner is told, and how often.
struct failureSeen {
    void attach(database::DB& d) {
        // The flusher's thread reports; the test reads once the count moves.
        d.OnWriteFailure([this](const base::Error& err) {
            std::lock_guard lk(mu);
            if (calls == 0) first = err.Message();
            calls++;
        });
    }
    std::string First() {
        std::lock_guard lk(mu);
        return first;
    }
    std::atomic<int> calls{0};

  private:
    std::mutex mu;
    std::string first;
};

void expectRefusesChanges(database::DB& d, const std::string& cause) {
    auto err = putKey(d, "later");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "the database accepts no more changes since a write failed: " + cause);
    auto blk = makeBlock(9, 300);
    EXPECT_TRUE(d.Update([&](database::Tx& tx) { return tx.StoreBlock(blk); }));
    // Reads go on.
    EXPECT_FALSE(d.View([](database::Tx& tx) -> base::Error {
        auto v = tx.Metadata()->Get(bs("before"));
        if (!v) return v.error();
        EXPECT_EQ(str(*v), "v");
        return {};
    }));
}

// Waits until the write cache is empty.
void flushed(database::DB& d) {
    d.FlushWithin(0ms);
    for (int i = 0; i < 500 && impl(d).cache()->cachedSize() != 0; i++) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(impl(d).cache()->cachedSize(), 0u);
}

TEST(WriteFailure, BlockFileOnAFullDiskStopsChanges) {
    tempDir dir;
    auto d = mustCreate(dir.path / "db");
    ASSERT_TRUE(d);
    ASSERT_FALSE(putKey(*d, "before"));
    flushed(*d);
    capturedLog log;
    failureSeen seen;
    seen.attach(*d);
    // Every new block file is the full device.
    impl(*d).store()->openWriteFileFunc = [](uint32_t) -> base::Result<int> {
        return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    };
    impl(*d).store()->maxFileSize = 1024;
    auto big = makeBlock(1, 2000);
    auto err = d->Update([&](database::Tx& tx) { return tx.StoreBlock(big); });
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.First(), err.Message());
    for (int i = 0; i < 50; i++) expectRefusesChanges(*d, err.Message());
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(log.count("Writing to the database failed, so it accepts no more changes: "), 1u);
    // Repeated at most once a minute.
    EXPECT_EQ(log.count("accepts no more changes since a write failed"), 0u);
    // The failed block is not there; what was committed before it is kept.
    (void)d->Close();
    auto again = mustOpen(dir.path / "db");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->View([&](database::Tx& tx) -> base::Error {
        EXPECT_FALSE(*tx.HasBlock(big.hash));
        EXPECT_EQ(str(tx.Metadata()->Get(bs("before"))), "v");
        return {};
    }));
    EXPECT_FALSE(again->Close());
}

TEST(WriteFailure, FailedFlushStopsChangesAndCloseSaysSo) {
    tempDir dir;
    auto d = mustCreate(dir.path / "db");
    ASSERT_TRUE(d);
    ASSERT_FALSE(putKey(*d, "before"));
    // A stored block keeps the current block file open, which every flush syncs.
    auto blk = makeBlock(1, 300);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.StoreBlock(blk); }));
    flushed(*d);
    capturedLog log;
    failureSeen seen;
    seen.attach(*d);
    std::atomic<bool> full{true};
    impl(*d).store()->syncFileFunc = [&, orig = impl(*d).store()->syncFileFunc](int fd,
                                                                                uint32_t n) {
        if (full) return base::Errorf("sync block file {}: no space left on device", n);
        return orig(fd, n);
    };
    // The idle flusher is asked for a flush; it fails while nothing commits.
    ASSERT_FALSE(putKey(*d, "cached"));
    d->FlushWithin(0ms);
    for (int i = 0; i < 400 && seen.calls == 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.First(), "sync block file 0: no space left on device");
    expectRefusesChanges(*d, seen.First());
    EXPECT_EQ(log.count("Writing to the database failed, so it accepts no more changes: "), 1u);
    // The final flush fails too: Close says so rather than reporting success.
    auto closed = d->Close();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed.Message().ends_with(": sync block file 0: no space left on device"))
        << closed.Message();
}

TEST(WriteFailure, FlushWithinWritesTheCacheInTime) {
    tempDir dir;
    // The interval alone would keep commits cached for an hour.
    auto d = mustCreate(dir.path / "db", 0, 3600);
    ASSERT_TRUE(d);
    ASSERT_FALSE(putKey(*d, "a"));
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(impl(*d).cache()->cachedSize(), 0u);
    auto asked = std::chrono::steady_clock::now();
    d->FlushWithin(200ms);
    while (impl(*d).cache()->cachedSize() != 0 && std::chrono::steady_clock::now() - asked < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(impl(*d).cache()->cachedSize(), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    // Commits that keep the writer busy do not hold the flush off: the cache, which
    // only grows while they go on, is emptied once the delay is over.
    // Timed from before the call, which sets the deadline.
    auto busyFrom = std::chrono::steady_clock::now();
    d->FlushWithin(100ms);
    std::optional<std::chrono::steady_clock::duration> flushedAfter;
    uint64_t last = 0;
    for (int i = 0; !flushedAfter && std::chrono::steady_clock::now() - busyFrom < 3s; i++) {
        ASSERT_FALSE(putKey(*d, "k" + std::to_string(i)));
        uint64_t size = impl(*d).cache()->cachedSize();
        if (size < last) flushedAfter = std::chrono::steady_clock::now() - busyFrom;
        last = size;
    }
    ASSERT_TRUE(flushedAfter);
    EXPECT_GE(*flushedAfter, 100ms);
    EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace ffldb
