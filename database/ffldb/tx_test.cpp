/*
 * Runs block storage and transactions end to end: changes made through Update or Begin are read
 * back inside the same transaction, after its commit or after its rollback. The fixture gives its
 * tests a fresh directory and database each, and impl reaches the block store and write cache
 * beneath, so a test can shrink the files, make an open fail or look at the write position. An
 * error object is true when something failed, hence the ASSERT_FALSE around calls that should
 * succeed. The concurrency tests run three readers beside one writer and compare two values within
 * a single snapshot.
 */
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "database/ffldb/testutil_test.h"

// LevelDB's memtable is lock-free with its own atomics, compiled into a library
// ThreadSanitizer did not instrument, so its reads and writes look unordered.
extern "C" const char* __tsan_default_suppressions() { return "race:libleveldb.so\n"; }

namespace ffldb {
namespace {

using namespace ffldb::testing;
using database::IsErrorCode;

struct txFixture : ::testing::Test {
    void SetUp() override { d = mustCreate(dir.path); }
    // Declared before d and so destroyed after it: the database is gone before its directory is
    // removed.
    tempDir dir;
    std::unique_ptr<database::DB> d;
};

using Blocks = txFixture;
using Transactions = txFixture;

TEST_F(Blocks, PendingBlockRoundTripAndDuplicates) {
    auto blk = makeBlock(1, 500);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
        EXPECT_FALSE(tx.StoreBlock(blk));
        EXPECT_TRUE(*tx.HasBlock(blk.hash));
        // The block is served from the transaction's pending data, since the write position
        // checked below is still 0.
        EXPECT_EQ(*tx.FetchBlock(blk.hash), blk.bytes);
        auto dup = tx.StoreBlock(blk);
        EXPECT_TRUE(IsErrorCode(dup, database::ErrBlockExists));
        EXPECT_EQ(dup.Message(), fmt::format("block {} already exists", blk.hash));
        EXPECT_EQ(impl(*d).store()->position().offset, 0u);  // nothing written before commit
        return {};
    }));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(*tx.FetchBlock(blk.hash), blk.bytes);
        auto hdr = tx.FetchBlockHeader(blk.hash);
        // The header is simply the block's first 80 bytes, so the arbitrary bytes of a testBlock
        // will do.
        EXPECT_EQ(*hdr, base::Bytes(blk.bytes.begin(), blk.bytes.begin() + 80));
        chainhash::Hash missing{};
        auto nf = tx.FetchBlock(missing);
        EXPECT_TRUE(IsErrorCode(nf.error(), database::ErrBlockNotFound));
        EXPECT_EQ(nf.error().Message(), fmt::format("block {} does not exist", missing));
        EXPECT_EQ(*tx.HasBlocks(std::vector{blk.hash, missing}), (std::vector<bool>{true, false}));
        return {};
    }));
    // The 500 block bytes plus 12 that the store adds around them.
    EXPECT_EQ(impl(*d).store()->position().offset, 512u);
    // The same duplicate check again, now against a block that was committed earlier rather than
    // one pending in the same transaction.
    ASSERT_FALSE(d->Update([&](database::Tx& tx) {
        auto err = tx.StoreBlock(blk);
        EXPECT_TRUE(IsErrorCode(err, database::ErrBlockExists));
        return base::Error();
    }));
}

TEST_F(Blocks, NodeBlockWrapperStoresItsEncoding) {
    auto msg = std::make_shared<wire::MsgBlock>();
    msg->Header.Version = 2;
    msg->Header.Nonce = 77;
    auto coinbase = std::make_shared<wire::MsgTx>(1);
    // A minimal transaction, one default input and one output, is enough: the test compares
    // encodings and does not ask for a valid block.
    coinbase->TxIn.push_back(wire::TxIn{});
    coinbase->TxOut.push_back(wire::TxOut{50, {0x51}, {}});
    msg->Transactions.push_back(coinbase);
    auto blk = vornutil::NewBlock(msg);
    blk->SetHeight(3);
    auto want = blk->Bytes();
    ASSERT_TRUE(want);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.StoreBlock(*blk); }));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        auto got = tx.FetchBlock(blk->Hash());
        EXPECT_TRUE(got) << got.error().Message();
        // ASSERT cannot be used in a lambda that returns an error, so this test keeps a failed
        // fetch from being dereferenced.
        if (got) {
            EXPECT_EQ(*got, base::Bytes(want->begin(), want->end()));
        }
        return {};
    }));
}

TEST_F(Blocks, RegionBounds) {
    auto blk = makeBlock(1, 300);
    // The order matters: the first pass checks the block while it is pending and then commits it,
    // and the second pass reads that committed block.
    for (bool pending : {true, false}) {
        auto check = [&](database::Tx& tx) -> base::Error {
            // An empty region at the very end is allowed (300 + 0), while 290 + 11 = 301 is one
            // byte too long. In the last case offset plus length wraps round to 1 in 32 bits, so a
            // plain 32-bit sum would wrongly pass the bounds check.
            struct {
                uint32_t off, len;
                bool ok;
            } cases[] = {{300, 0, true},
                         {0, 300, true},
                         {10, 20, true},
                         {290, 11, false},
                         {0xFFFFFFFF, 2, false}};
            for (const auto& c : cases) {
                auto r = tx.FetchBlockRegion({blk.hash, c.off, c.len});
                EXPECT_EQ(bool(r), c.ok) << pending << " " << c.off << "+" << c.len;
                if (r) {
                    EXPECT_EQ(*r, base::Bytes(blk.bytes.begin() + c.off,
                                              blk.bytes.begin() + c.off + c.len));
                } else {
                    EXPECT_TRUE(IsErrorCode(r.error(), database::ErrBlockRegionInvalid));
                    EXPECT_EQ(
                        r.error().Message(),
                        fmt::format(
                            "block {} region offset {}, length {} exceeds block length of 300",
                            blk.hash, c.off, c.len));
                }
            }
            return {};
        };
        if (pending) {
            ASSERT_FALSE(d->Update([&](database::Tx& tx) {
                tx.StoreBlock(blk);
                return check(tx);
            }));
        } else {
            ASSERT_FALSE(d->View(check));
        }
    }
}

TEST_F(Blocks, RegionsAcrossFilesComeBackInRequestOrder) {
    // A block takes 700 + 12 = 712 bytes in a file, so a second one would reach 1424 and has to go
    // to the next file. The limit must be set before the blocks are stored.
    impl(*d).store()->maxFileSize = 1000;
    std::vector<testBlock> blocks;
    for (int h = 0; h < 4; h++) blocks.push_back(makeBlock(h, 700));  // one block per file
    ASSERT_FALSE(d->Update([&](database::Tx& tx) {
        for (auto& b : blocks) tx.StoreBlock(b);
        return base::Error();
    }));
    // Files count from 0, so the fourth block lies in file 3.
    EXPECT_EQ(impl(*d).store()->position().fileNum, 3u);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        // The files are asked for in the order 3, 1, 2, so results returned in file order would
        // not match. The last region ends exactly at its block's end, 600 + 100 = 700.
        std::vector<database::BlockRegion> regions{
            {blocks[3].hash, 5, 10}, {blocks[1].hash, 0, 80}, {blocks[2].hash, 600, 100}};
        auto got = tx.FetchBlockRegions(regions);
        EXPECT_TRUE(got);
        for (size_t i = 0; i < regions.size(); i++) {
            // The expected bytes are looked up by hash, independently of the order in which the
            // blocks were stored.
            const auto& src = std::find_if(blocks.begin(), blocks.end(), [&](auto& b) {
                                  return b.hash == regions[i].Hash;
                              })->bytes;
            EXPECT_EQ((*got)[i], base::Bytes(src.begin() + regions[i].Offset,
                                             src.begin() + regions[i].Offset + regions[i].Len));
        }
        auto all = tx.FetchBlocks(std::vector{blocks[2].hash, blocks[0].hash});
        EXPECT_EQ((*all)[0], blocks[2].bytes);
        EXPECT_EQ((*all)[1], blocks[0].bytes);
        auto hdrs = tx.FetchBlockHeaders(std::vector{blocks[3].hash, blocks[0].hash});
        EXPECT_EQ((*hdrs)[1], base::Bytes(blocks[0].bytes.begin(), blocks[0].bytes.begin() + 80));
        return {};
    }));
}

TEST_F(Blocks, FailedWriteLeavesFilesAndIndexAsBefore) {
    auto& s = *impl(*d).store();
    s.maxFileSize = 1000;
    // Leaves file 0 at 600 + 12 = 612 bytes, the state that the failed commit has to return to.
    auto first = makeBlock(0, 600);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.StoreBlock(first); }));
    auto before = s.position();
    auto sizeBefore = std::filesystem::file_size(blockFilePath(dir.path, 0));
    // The second block of the commit needs a new file, which cannot be opened.
    s.openWriteFileFunc = [orig = s.openWriteFileFunc](uint32_t n) -> base::Result<int> {
        if (n == 1) return base::Fail(database::MakeError(database::ErrDriverSpecific, "no room"));
        // The capture copied the old function before the assignment replaced it, so this calls the
        // original and does not recurse.
        return orig(n);
    };
    // Block a still fits in file 0, 612 + 112 = 724, but b's 612 more would pass 1000 and needs
    // file 1. The commit therefore fails with a already placed, and has something to undo.
    auto a = makeBlock(1, 100), b = makeBlock(2, 600);
    auto err = d->Update([&](database::Tx& tx) {
        tx.StoreBlock(a);
        tx.StoreBlock(b);
        // Metadata put in the same transaction must disappear together with the blocks, which the
        // View below checks.
        return tx.Metadata()->Put(bs("side"), bs("effect"));
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no room");
    EXPECT_EQ(s.position().fileNum, before.fileNum);
    EXPECT_EQ(s.position().offset, before.offset);
    EXPECT_EQ(std::filesystem::file_size(blockFilePath(dir.path, 0)), sizeBefore);
    EXPECT_TRUE(s.lastHeights().empty());  // the trailer was cut off again
    EXPECT_FALSE(std::filesystem::exists(blockFilePath(dir.path, 1)));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        EXPECT_FALSE(*tx.HasBlock(a.hash));
        EXPECT_FALSE(*tx.HasBlock(b.hash));
        EXPECT_EQ(str(tx.Metadata()->Get(bs("side"))), "<nil>");
        EXPECT_EQ(*tx.FetchBlock(first.hash), first.bytes);
        return {};
    }));
}

TEST_F(Transactions, ErrorRollsBackEverything) {
    auto blk = makeBlock(5, 200);
    // A key, a bucket and a block are all pending when the callback fails, and Update hands the
    // callback's own error back to the caller.
    auto err = d->Update([&](database::Tx& tx) -> base::Error {
        tx.Metadata()->Put(bs("k"), bs("v"));
        (void)*tx.Metadata()->CreateBucket(bs("b"));
        tx.StoreBlock(blk);
        return base::New("changed my mind");
    });
    EXPECT_EQ(err.Message(), "changed my mind");
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(str(tx.Metadata()->Get(bs("k"))), "<nil>");
        EXPECT_FALSE(tx.Metadata()->NestedBucket(bs("b")));
        EXPECT_FALSE(*tx.HasBlock(blk.hash));
        return {};
    }));
    EXPECT_EQ(impl(*d).store()->position().offset, 0u);
}

// A small transaction asked to write through goes to the store at its commit, after
// what the write cache held, as a large one would: the cache is empty after it.
TEST_F(Transactions, AWriteThroughCommitReachesTheStoreAfterTheCache) {
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.Metadata()->Put(bs("a"), bs("1")); }));
    // An ordinary small commit stays in the write cache, which gives the write-through commit
    // below something older to carry to the store first.
    EXPECT_GT(impl(*d).cache()->cachedSize(), 0u);
    ASSERT_FALSE(d->Update([&](database::Tx& tx) {
        tx.WriteThrough();
        return tx.Metadata()->Put(bs("b"), bs("2"));
    }));
    EXPECT_EQ(impl(*d).cache()->cachedSize(), 0u);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        // With the cache empty, both values must come from the store.
        EXPECT_EQ(str(tx.Metadata()->Get(bs("a"))), "1");
        EXPECT_EQ(str(tx.Metadata()->Get(bs("b"))), "2");
        return {};
    }));
    // The next transaction is cached as before.
    ASSERT_FALSE(d->Update([&](database::Tx& tx) { return tx.Metadata()->Put(bs("c"), bs("3")); }));
    EXPECT_GT(impl(*d).cache()->cachedSize(), 0u);
}

TEST_F(Transactions, EndHooksReportWhetherTheChangesWereCommitted) {
    // Each way a transaction can end, with whether its changes were committed.
    struct endCase {
        const char* name;
        // Begins and ends one transaction, calling the given function once while it is open.
        std::function<base::Error(database::DB&, const std::function<void(database::Tx&)>&)> run;
        bool committed;
    };
    const std::vector<endCase> cases = {
        {"update",
         [](auto& db, auto& f) {
             return db.Update([&](database::Tx& tx) {
                 f(tx);
                 return base::Error();
             });
         },
         true},
        {"failed update",
         [](auto& db, auto& f) {
             return db.Update([&](database::Tx& tx) {
                 f(tx);
                 return base::New("no");
             });
         },
         false},
        {"view",
         [](auto& db, auto& f) {
             return db.View([&](database::Tx& tx) {
                 f(tx);
                 return base::Error();
             });
         },
         false},
        {"commit",
         [](auto& db, auto& f) {
             auto tx = std::move(*db.Begin(true));
             f(*tx);
             return tx->Commit();
         },
         true},
        {"rollback",
         [](auto& db, auto& f) {
             auto tx = std::move(*db.Begin(true));
             f(*tx);
             return tx->Rollback();
         },
         false},
        {"destroyed",
         [](auto& db, auto& f) {
             // The transaction is neither committed nor rolled back; it ends when tx is destroyed
             // on leaving the lambda, and its hooks must run then too.
             auto tx = std::move(*db.Begin(true));
             f(*tx);
             return base::Error();
         },
         false},
    };
    for (const auto& c : cases) {
        std::vector<bool> ends;
        (void)c.run(*d, [&](database::Tx& tx) {
            // The result is ignored because the view case cannot write. The names are all
            // different, so finding this case's name under k later means that this very case was
            // committed, not an earlier one.
            tx.Metadata()->Put(bs("k"), bs(c.name));
            for (int i = 0; i < 2; i++)
                tx.OnEnd([&](bool committed) { ends.push_back(committed); });
        });
        // Two hooks were registered, so exactly two equal entries show that each ran once, with
        // the right outcome.
        EXPECT_EQ(ends, std::vector<bool>(2, c.committed)) << c.name;
        ASSERT_FALSE(d->View([&](database::Tx& tx) {
            // The hook's word matches what later transactions see.
            EXPECT_EQ(str(tx.Metadata()->Get(bs("k"))) == c.name, c.committed) << c.name;
            return base::Error();
        }));
    }
    // A hook runs while the write lock is still held, so the next writer sees its effect.
    std::atomic<int> counter = 0;
    // Declared outside the callback because the thread has to outlive the transaction that starts
    // it.
    std::thread other;
    ASSERT_FALSE(d->Update([&](database::Tx& tx) {
        tx.OnEnd([&](bool) {
            // The pause gives the waiting writer time to get in before counter is set, should the
            // lock be released ahead of the hooks.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            counter = 1;
        });
        // Started while this transaction holds the write lock, so the Update inside has to wait
        // for it to end.
        other = std::thread([&] {
            EXPECT_FALSE(d->Update([&](database::Tx&) {
                EXPECT_EQ(counter.load(), 1);
                return base::Error();
            }));
        });
        return base::Error();
    }));
    other.join();
}

TEST_F(Transactions, ManagedCommitOrRollbackThrowsAfterClosing) {
    for (bool commit : {true, false}) {
        database::Tx* seen = nullptr;
        try {
            // Commit and Rollback throw inside the callback when Update manages the transaction,
            // and the exception passes through Update to the catch below.
            d->Update([&](database::Tx& tx) -> base::Error {
                seen = &tx;
                tx.Metadata()->Put(bs("k"), bs("v"));
                return commit ? tx.Commit() : tx.Rollback();
            });
            FAIL() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), commit ? "managed transaction commit not allowed"
                                                    : "managed transaction rollback not allowed");
        }
        EXPECT_NE(seen, nullptr);
        // The write lock was released: another writer gets in at once.
        ASSERT_FALSE(d->Update([](database::Tx& tx) {
            // Absent in both rounds: even the refused Commit leaves nothing of the Put behind.
            EXPECT_EQ(str(tx.Metadata()->Get(bs("k"))), "<nil>");
            return base::Error();
        }));
    }
    // Exceptions of the callback's own also reach the caller with their type unchanged.
    EXPECT_THROW(d->View([](database::Tx&) -> base::Error { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    ASSERT_FALSE(d->Close());  // no transaction left open
}

TEST_F(Transactions, SnapshotsAndReadOnlyCommit) {
    auto reader = std::move(*d->Begin(false));
    // Runs on the same thread while reader is open, so a writer that waited for readers would hang
    // here.
    ASSERT_FALSE(d->Update([](database::Tx& tx) { return tx.Metadata()->Put(bs("k"), bs("v1")); }));
    EXPECT_EQ(str(reader->Metadata()->Get(bs("k"))), "<nil>");  // began before the update
    auto err = reader->Commit();
    EXPECT_TRUE(IsErrorCode(err, database::ErrTxNotWritable));
    EXPECT_EQ(err.Message(), "Commit requires a writable database transaction");
    EXPECT_TRUE(IsErrorCode(reader->Rollback(), database::ErrTxClosed));  // Commit ended it
    ASSERT_FALSE(d->View([](database::Tx& tx) {
        EXPECT_EQ(str(tx.Metadata()->Get(bs("k"))), "v1");
        return base::Error();
    }));
}

TEST_F(Transactions, SecondWriterWaits) {
    auto w1 = std::move(*d->Begin(true));
    std::atomic<bool> entered{false};
    std::jthread t([&] {
        auto w2 = d->Begin(true);
        entered = true;
        // The second Begin returns only after w1 has committed, so its snapshot already holds w1's
        // value.
        EXPECT_EQ(str((*w2)->Metadata()->Get(bs("k"))), "first");
        (*w2)->Rollback();
    });
    // Gives the thread time to reach Begin and, if nothing held it back, to set entered. A thread
    // that starts late cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    w1->Metadata()->Put(bs("k"), bs("first"));
    ASSERT_FALSE(w1->Commit());
    t.join();
    EXPECT_TRUE(entered);
}

// Three threads each run check in read transactions, one after another, until done;
// checks counts the runs.
std::vector<std::jthread> readersUntil(database::DB& d, const std::atomic<bool>& done,
                                       std::atomic<int>& checks,
                                       const std::function<void(database::Tx&)>& check) {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; r++) {
        // check is copied because callers pass a lambda, which becomes a temporary std::function
        // that is gone once this function returns. The database, done and checks are held by
        // reference and must outlive the threads.
        readers.emplace_back([&d, &done, &checks, check] {
            while (!done) {
                d.View([&](database::Tx& tx) -> base::Error {
                    check(tx);
                    checks++;
                    return {};
                });
            }
        });
    }
    return readers;
}

// Readers running beside a writer (whose commits flush now and then) always see
// whole commits: the counter key matches the keys a cursor finds.
TEST(Concurrency, ReadersSeeWholeCommits) {
    tempDir dir;
    auto d = mustCreate(dir.path, 3000);
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    auto readers = readersUntil(*d, done, checks, [](database::Tx& tx) {
        auto* m = tx.Metadata();
        // The counter is absent until the first commit, which counts as 0. Both reads and the
        // cursor use one transaction, so a commit in between cannot make them differ.
        int want = *m->Get(bs("count")) ? std::stoi(str(m->Get(bs("count")))) : 0;
        int seen = 0;
        auto c = m->Cursor();
        // The counter's own key starts with "c" and is not counted.
        for (bool ok = c->First(); ok; ok = c->Next()) seen += str(c->Key()).starts_with("k");
        EXPECT_EQ(seen, want);
    });
    for (int i = 1; i <= 150; i++) {
        ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
            tx.Metadata()->Put(bs(fmt::format("k{:04}", i)), bs("v"));
            // Each third commit also removes the key that the commit before it added: i = 3
            // deletes k0002.
            if (i % 3 == 0) tx.Metadata()->Delete(bs(fmt::format("k{:04}", i - 1)));
            // One key added per commit, less one removed in every third: at i = 6 the keys k0002
            // and k0005 are gone, so 6 - 6 / 3 = 4 remain.
            int count = i - i / 3;
            return tx.Metadata()->Put(bs("count"), bs(std::to_string(count)));
        }));
    }
    done = true;
    // Destroying a jthread joins it, so done has to be set first or the readers would loop on and
    // this would not return.
    readers.clear();
    // Guards against a run in which no reader got a check in and the test proved nothing.
    EXPECT_GT(checks, 0);
    ASSERT_FALSE(d->Close());
}

// Readers looking a bucket up by name beside a writer that recreates it in every
// commit (some through the write cache, some straight to the store) always find the
// bucket of their own snapshot: its key matches the counter beside it.
TEST(Concurrency, ReadersFindTheBucketOfTheirSnapshot) {
    tempDir dir;
    auto d = mustCreate(dir.path);
    auto recreate = [&](int i) {
        return d->Update([&](database::Tx& tx) -> base::Error {
            // Commits 0, 4, 8 and so on go straight to the store and the rest through the cache,
            // so the bucket's latest version keeps moving between the two.
            if (i % 4 == 0) tx.WriteThrough();
            auto* m = tx.Metadata();
            if (m->NestedBucket(bs("b"))) {
                if (auto err = m->DeleteBucket(bs("b"))) return err;
            }
            auto b = m->CreateBucket(bs("b"));
            if (!b) return b.error();
            // The same number goes into the new bucket and, below, beside it in the same commit,
            // so a bucket from any other commit shows as a mismatch.
            if (auto err = (*b)->Put(bs("k"), bs(std::to_string(i)))) return err;
            return m->Put(bs("count"), bs(std::to_string(i)));
        });
    };
    // Creates the bucket before the readers start, because their check requires it to exist in
    // every snapshot.
    ASSERT_FALSE(recreate(0));
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    auto readers = readersUntil(*d, done, checks, [](database::Tx& tx) {
        auto b = tx.Metadata()->NestedBucket(bs("b"));
        // In this void lambda a failed ASSERT leaves only the current check, before b is
        // dereferenced; the reader's loop goes on.
        ASSERT_TRUE(b);
        EXPECT_EQ(str(b->Get(bs("k"))), str(tx.Metadata()->Get(bs("count"))));
    });
    for (int i = 1; i <= 100; i++) ASSERT_FALSE(recreate(i));
    // As above, done must be set before clear joins the readers, and Close comes after both, once
    // no reader can have a transaction open.
    done = true;
    readers.clear();
    EXPECT_GT(checks, 0);
    ASSERT_FALSE(d->Close());
}

}  // namespace
}  // namespace ffldb
