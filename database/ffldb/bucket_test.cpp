/*
 * Exercises nested buckets, their keys and their cursors through database transactions, usually by
 * writing in one transaction and checking in that one or a later one. The fixture opens a new
 * database for its tests; tests that need a small cache or a new database per case create their
 * own. Expected contents are either literal lists or a std::map changed in step with the bucket,
 * and walk() turns a cursor's path into strings so that both can be compared whole. The callbacks
 * given to Update and View return a base::Error: an empty one lets an Update commit, an error
 * makes it roll back. Bucket IDs and raw cursors are reached by casting down to the concrete
 * types.
 */
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "database/ffldb/testutil_test.h"

namespace ffldb {
namespace {

using namespace ffldb::testing;
using database::IsErrorCode;

// Renders each entry the cursor visits as "key=value", or as the bare key when there is no value,
// which is how a nested bucket shows. The cursor is repositioned by First or Last, so the same one
// can be walked repeatedly, and it is left exhausted at the end.
std::vector<std::string> walk(database::Cursor& c, bool forward = true) {
    std::vector<std::string> out;
    // The direction picks both the starting call and the stepping call; the loop ends at the first
    // one that returns false, so an empty bucket gives an empty list.
    for (bool ok = forward ? c.First() : c.Last(); ok; ok = forward ? c.Next() : c.Prev()) {
        out.push_back(str(c.Key()) + (c.Value() ? "=" + str(c.Value()) : ""));
    }
    return out;
}

using strings = std::vector<std::string>;

// Members are destroyed in reverse order of declaration, so the database goes before the directory
// it lives in. Swapping the two would take the directory object away while the database still
// exists.
struct dbFixture : ::testing::Test {
    void SetUp() override { d = mustCreate(dir.path); }
    tempDir dir;
    std::unique_ptr<database::DB> d;
};

using Buckets = dbFixture;

// Bucket IDs come from a counter stored in the metadata under "bidx-cbid", except for the block
// index bucket, which has a fixed ID. Creating that one must neither use up a number nor move the
// counter.
TEST_F(Buckets, IDsAndTheCounter) {
    // Update hands back the callback's error or its own commit failure, and an error converts to
    // true, so ASSERT_FALSE means that the transaction went through.
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->CreateBucket(bs("first"));
        if (!b) return b.error();
        // The first bucket made in a new database gets number 2, kept in four bytes with the
        // lowest byte last.
        EXPECT_EQ(static_cast<bucket&>(**b).id(), (bucketID{0, 0, 0, 2}));
        // The counter holds the last ID given out, not the next one. The explicit length of 4 is
        // needed because a plain C string would end at its first zero byte.
        EXPECT_EQ(str(static_cast<transaction&>(tx).fetchKey(bs("bidx-cbid"))),
                  std::string("\0\0\0\2", 4));
        // The block index bucket is there from the start, so it has to be removed before it can be
        // created again. It comes back under its fixed ID, and the counter still reads 2
        // afterwards.
        if (auto err = tx.Metadata()->DeleteBucket(bs("ffldb-blockidx"))) return err;
        auto bi = tx.Metadata()->CreateBucket(bs("ffldb-blockidx"));
        if (!bi) return bi.error();
        EXPECT_EQ(static_cast<bucket&>(**bi).id(), blockIdxBucketID);
        EXPECT_EQ(str(static_cast<transaction&>(tx).fetchKey(bs("bidx-cbid"))),
                  std::string("\0\0\0\2", 4));
        return {};
    }));
}

// Plain keys come before nested buckets, each group in byte order. The bucket "A" would sort
// before "a" in one merged list, yet it is visited after "c", so the names show that the groups
// are kept apart.
TEST_F(Buckets, KeysThenNestedBucketsInEveryWalk) {
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto b = *tx.Metadata()->CreateBucket(bs("top"));
        b->Put(bs("a"), bs("1"));
        b->Put(bs("c"), bs("3"));
        (void)*b->CreateBucket(bs("b"));
        (void)*b->CreateBucket(bs("A"));
        return {};
    }));
    // Pending (before commit) and committed views must agree.
    for (int round = 0; round < 2; round++) {
        // The first round reads through the database that made the commit; the second reads after
        // a close and reopen, when nothing held in memory can answer any more.
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->NestedBucket(bs("top"));
            // EXPECT and not ASSERT, because a failing ASSERT does a bare return, which does not
            // compile in a callback that returns base::Error.
            EXPECT_TRUE(b);
            auto c = b->Cursor();
            EXPECT_EQ(walk(*c), (strings{"a=1", "c=3", "A", "b"}));
            EXPECT_EQ(walk(*c, false), (strings{"b", "A", "c=3", "a=1"}));
            EXPECT_TRUE(c->Seek(bs("d")));  // past the last key: the first nested bucket
            EXPECT_EQ(str(c->Key()), "A");
            EXPECT_FALSE(c->Value());
            strings keys, buckets;
            // ForEach and ForEachBucket split what the cursor walks in one go: the first reports
            // only keys with values, the second only bucket names.
            b->ForEach([&](base::ByteSpan k, base::ByteSpan v) {
                keys.push_back(std::string(k.begin(), k.end()) + "=" +
                               std::string(v.begin(), v.end()));
                return base::Error();
            });
            b->ForEachBucket([&](base::ByteSpan k) {
                buckets.emplace_back(k.begin(), k.end());
                return base::Error();
            });
            EXPECT_EQ(keys, (strings{"a=1", "c=3"}));
            EXPECT_EQ(buckets, (strings{"A", "b"}));
            // A nested bucket is not a value: Get on its name finds nothing, just as for an empty
            // key.
            EXPECT_EQ(str(b->Get(bs("b"))), "<nil>");
            EXPECT_EQ(str(b->Get(bs(""))), "<nil>");
            return {};
        }));
        // Closing first lets the same directory be opened again for the second round.
        d->Close();
        d = mustOpen(dir.path);
    }
}

// A cursor opened before a change must follow it. Starting on "a", the put of "aa" and the removal
// of "b" turn the rest of the walk from b, c into aa, c.
TEST_F(Buckets, PendingChangesSeenByOpenCursors) {
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        // Committed in a transaction of its own, so that the next one changes stored keys and not
        // its own pending ones.
        for (const char* k : {"a", "b", "c"}) tx.Metadata()->Put(bs(k), bs("old"));
        return {};
    }));
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto* m = tx.Metadata();
        auto c = m->Cursor();
        EXPECT_TRUE(c->First());
        EXPECT_EQ(str(c->Key()), "a");
        // Both changes lie ahead of the cursor's position: "aa" sorts directly after "a", and "b"
        // would have been the next stop without the removal.
        m->Put(bs("aa"), bs("new"));
        m->Delete(bs("b"));
        EXPECT_TRUE(c->Next());
        EXPECT_EQ(str(c->Key()), "aa");
        EXPECT_TRUE(c->Next());
        EXPECT_EQ(str(c->Key()), "c");
        EXPECT_EQ(str(m->Get(bs("aa"))), "new");
        EXPECT_EQ(str(m->Get(bs("b"))), "<nil>");
        return {};
    }));
}

// Removing the entry under the cursor must not disturb the walk: Next still finds the following
// key, with none skipped or seen twice.
TEST_F(Buckets, DeleteThroughCursorWhileWalking) {
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto b = *tx.Metadata()->CreateBucket(bs("x"));
        // Two-digit padding gives k00 to k19, so byte order equals numeric order.
        for (int i = 0; i < 20; i++) b->Put(bs(fmt::format("k{:02}", i)), bs("v"));
        return {};
    }));
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->NestedBucket(bs("x"));
        // This key sorts between k05 and k06 and exists only in the open transaction, so the walk
        // has to cross from committed to pending data and back while deleting.
        b->Put(bs("k05x"), bs("pending"));
        (void)*b->CreateBucket(bs("child"));
        auto c = b->Cursor();
        int deleted = 0;
        for (bool ok = c->First(); ok; ok = c->Next()) {
            // Delete is tried on each entry, the nested bucket included. That one must be refused
            // and stay in place, and the walk must still come to its end after the refusal.
            auto err = c->Delete();
            if (str(c->Key()) == "child") {
                EXPECT_TRUE(IsErrorCode(err, database::ErrIncompatibleValue));
                EXPECT_EQ(err.Message(), "buckets may not be deleted from a cursor");
            } else {
                EXPECT_FALSE(err);
                deleted++;
            }
        }
        // Twenty committed keys plus the pending k05x; the refused bucket is not counted.
        EXPECT_EQ(deleted, 21);
        // The loop ended because Next returned false, so the cursor stands on nothing and Delete
        // has no entry to act on.
        auto exhausted = c->Delete();
        EXPECT_EQ(exhausted.Message(), "cursor is exhausted");
        auto fresh = b->Cursor();
        EXPECT_EQ(walk(*fresh), (strings{"child"}));
        return {};
    }));
}

TEST_F(Buckets, DeleteBucketRemovesEveryLevel) {
    // The IDs are kept outside the transaction because, once the buckets are gone, their contents
    // can no longer be reached by name.
    std::vector<bucketID> ids;
    ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
        auto top = *tx.Metadata()->CreateBucket(bs("top"));
        auto mid = *top->CreateBucket(bs("mid"));
        auto low = *mid->CreateBucket(bs("low"));
        // Keys at each of the three levels make sure that a deletion which stops at the first or
        // second level leaves something behind to be found.
        for (auto* b : {top.get(), mid.get(), low.get()}) {
            b->Put(bs("k1"), bs("v"));
            b->Put(bs("k2"), bs("v"));
            ids.push_back(static_cast<bucket*>(b)->id());
        }
        return {};
    }));
    ASSERT_FALSE(
        d->Update([](database::Tx& tx) { return tx.Metadata()->DeleteBucket(bs("top")); }));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        auto& t = static_cast<transaction&>(tx);
        for (const auto& id : ids) {
            // Raw cursors built on an ID bypass the lookup by name, so they would show orphaned
            // entries. Each ID needs two, one for its keys and one for its nested bucket entries.
            cursor keys(&t, id, ctKeys), buckets(&t, id, ctBuckets);
            EXPECT_FALSE(keys.First());
            EXPECT_FALSE(buckets.First());
        }
        EXPECT_FALSE(tx.Metadata()->NestedBucket(bs("top")));
        // The bucket is already gone here, yet the error is about the mode: whether the
        // transaction may write is checked before the name is looked up. The writable attempt
        // below gets the not-found error for the same name.
        auto err = tx.Metadata()->DeleteBucket(bs("top"));
        EXPECT_TRUE(IsErrorCode(err, database::ErrTxNotWritable));
        return {};
    }));
    auto missing =
        d->Update([](database::Tx& tx) { return tx.Metadata()->DeleteBucket(bs("top")); });
    EXPECT_TRUE(IsErrorCode(missing, database::ErrBucketNotFound));
    EXPECT_EQ(missing.Message(), "bucket \"top\" does not exist");
}

// A transaction remembers where its nested buckets are; deleting or making one, and
// the end of the transaction, must leave no stale answer.
TEST_F(Buckets, NestedBucketsFollowDeletesCreatesAndRollbacks) {
    bucketID first{};
    ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
        auto top = *tx.Metadata()->CreateBucket(bs("top"));
        // Kept to tell the original bucket from the one created later under the same name.
        first = static_cast<bucket&>(*top).id();
        (void)*top->CreateBucket(bs("mid"));
        return top->Put(bs("k"), bs("v"));
    }));
    // Begun by hand and not through Update, so that the test itself decides on the rollback at the
    // end.
    auto tx = std::move(*d->Begin(true));
    auto* meta = tx->Metadata();
    // These two lookups are made for their side effect: they give the transaction the chance to
    // remember where "top" and "mid" are, so a stale memory would show after the deletion.
    ASSERT_TRUE(meta->NestedBucket(bs("top")));
    ASSERT_TRUE(meta->NestedBucket(bs("top"))->NestedBucket(bs("mid")));
    ASSERT_FALSE(meta->DeleteBucket(bs("top")));
    EXPECT_FALSE(meta->NestedBucket(bs("top")));
    auto again = *meta->CreateBucket(bs("top"));
    auto found = meta->NestedBucket(bs("top"));
    ASSERT_TRUE(found);
    // The lookup by name must lead to the new bucket and not to the deleted one. A new ID is also
    // what keeps the old key "k" and the old child "mid" out of it.
    EXPECT_EQ(static_cast<bucket&>(*found).id(), static_cast<bucket&>(*again).id());
    EXPECT_NE(static_cast<bucket&>(*found).id(), first);
    EXPECT_EQ(str(found->Get(bs("k"))), "<nil>");
    EXPECT_FALSE(found->NestedBucket(bs("mid")));
    // The rollback undoes both the deletion and the new bucket, so the reader below must find the
    // first ID again, with its key and its child.
    ASSERT_FALSE(tx->Rollback());
    tx.reset();

    ASSERT_FALSE(d->View([&](database::Tx& view) -> base::Error {
        auto top = view.Metadata()->NestedBucket(bs("top"));
        EXPECT_TRUE(top);
        if (!top) return {};
        EXPECT_EQ(static_cast<bucket&>(*top).id(), first);
        EXPECT_EQ(str(top->Get(bs("k"))), "v");
        EXPECT_TRUE(top->NestedBucket(bs("mid")));
        return {};
    }));
}

// Read-only transactions share the IDs they look up by name; a commit that deletes or
// recreates a bucket must not leave a later reader the old ID, nor an earlier reader
// the new one, whether the commit goes through the write cache or straight through.
TEST(BucketIDs, ReadersSeeTheBucketsOfTheirSnapshot) {
    // What a read-only transaction finds under top/k, or "absent" without the bucket.
    auto read = [](database::Tx& tx) -> std::string {
        auto top = tx.Metadata()->NestedBucket(bs("top"));
        return top ? str(top->Get(bs("k"))) : "absent";
    };
    // One way of changing the bucket, and what a reader begun after the change must see: the new
    // value, or "absent" when the bucket was only deleted.
    struct step {
        bool recreate;  // else only deleted
        bool writeThrough;
        const char* after;
    };
    const step cases[] = {
        {true, false, "v2"},
        {true, true, "v2"},
        {false, false, "absent"},
        {false, true, "absent"},
    };
    // Each case gets its own database, so no bucket ID learned in one case can help or hide a
    // failure in the next.
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "recreate " << tc.recreate << ", write-through " << tc.writeThrough);
        tempDir dir;
        auto d = mustCreate(dir.path);
        ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
            auto top = tx.Metadata()->CreateBucket(bs("top"));
            if (!top) return top.error();
            return (*top)->Put(bs("k"), bs("v1"));
        }));
        // This reader looks "top" up before the change, which puts the old ID where later readers
        // could pick it up if the commit did not drop it.
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            EXPECT_EQ(read(tx), "v1");
            return {};
        }));
        // Begun before the change, it first looks the bucket up after it. The change
        // is made on another thread, since a thread holding a reader never takes the
        // writers' lock.
        auto before = std::move(*d->Begin(false));
        // Written by the other thread and read only after join(), which orders the two accesses,
        // so no lock is needed.
        base::Error changed;
        std::thread([&] {
            changed = d->Update([&](database::Tx& tx) -> base::Error {
                if (tc.writeThrough) tx.WriteThrough();
                // Deleting and recreating happen in one commit, so no reader can see a state in
                // between; only the ID behind the name differs.
                if (auto err = tx.Metadata()->DeleteBucket(bs("top"))) return err;
                if (!tc.recreate) return {};
                auto top = tx.Metadata()->CreateBucket(bs("top"));
                if (!top) return top.error();
                return (*top)->Put(bs("k"), bs("v2"));
            });
        }).join();
        ASSERT_FALSE(changed) << changed.Message();
        // The first pass may have to look the name up afresh, while the second may be answered by
        // what the first one shared; both must give the same result.
        for (int i = 0; i < 2; i++) {
            ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
                EXPECT_EQ(read(tx), tc.after);
                return {};
            }));
        }
        // The older snapshot still holds the original bucket, so its late lookup must find v1 even
        // though newer readers have already shared another answer.
        EXPECT_EQ(read(*before), "v1");
        // The reader is ended before the database is closed further down.
        ASSERT_FALSE(before->Rollback());
        // The earlier reader's lookup did not replace the later one's.
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            EXPECT_EQ(read(tx), tc.after);
            return {};
        }));
        ASSERT_FALSE(d->Close());
    }
}

// Checks bad arguments in a writable transaction, then calls with good arguments in a read-only
// one, so that each refusal has only one possible reason.
TEST_F(Buckets, ArgumentAndModeErrors) {
    ASSERT_FALSE(d->Update([](database::Tx& tx) -> base::Error {
        auto* m = tx.Metadata();
        EXPECT_TRUE(IsErrorCode(m->Put(bs(""), bs("v")), database::ErrKeyRequired));
        // Unlike Put, Delete accepts an empty key and does nothing: such a key cannot have been
        // stored.
        EXPECT_FALSE(m->Delete(bs("")));
        EXPECT_TRUE(IsErrorCode(m->CreateBucket(bs("")).error(), database::ErrBucketNameRequired));
        (void)*m->CreateBucket(bs("b"));
        EXPECT_TRUE(IsErrorCode(m->CreateBucket(bs("b")).error(), database::ErrBucketExists));
        // The name is taken, and where CreateBucket has just refused it, this call succeeds and
        // hands back a bucket.
        EXPECT_TRUE(*m->CreateBucketIfNotExists(bs("b")));
        return {};
    }));
    ASSERT_FALSE(d->View([](database::Tx& tx) -> base::Error {
        auto* m = tx.Metadata();
        // The calls run while the array is being initialised, in the order written; the loop
        // afterwards only compares the collected errors with the messages.
        struct {
            base::Error err;
            std::string want;
        } cases[] = {
            {m->Put(bs("k"), bs("v")), "setting a key requires a writable database transaction"},
            {m->Delete(bs("k")), "deleting a value requires a writable database transaction"},
            {m->CreateBucket(bs("n")).error(),
             "create bucket requires a writable database transaction"},
            {m->CreateBucketIfNotExists(bs("n")).error(),
             "create bucket requires a writable database transaction"},
            {tx.StoreBlock(makeBlock(1, 100)),
             "store block requires a writable database transaction"},
            {tx.DeleteBlocks(1), "delete block requires a writable database transaction"},
        };
        for (const auto& c : cases) {
            EXPECT_TRUE(IsErrorCode(c.err, database::ErrTxNotWritable)) << c.want;
            EXPECT_EQ(c.err.Message(), c.want);
        }
        EXPECT_FALSE(m->Writable());
        return {};
    }));
}

// Rows put together read, walk and commit as the same puts one at a time would,
// whether they go in at once or meet pending changes among them.
TEST_F(Buckets, RowsPutTogetherReadAsSinglePuts) {
    std::map<std::string, std::string> model;
    // Padding to three digits makes byte order follow numeric order for 0 to 999. Such a key takes
    // five bytes with its terminator, so it fits the buffer.
    auto row = [](int i) {
        char k[8];
        std::snprintf(k, sizeof k, "r%03d", i);
        return std::string(k);
    };
    // Compares the bucket with the model twice over, by single lookups and by a full walk. The
    // walk also catches rows that should not be there, which lookups of known keys would miss.
    auto expectModel = [&](database::Bucket& b) {
        strings want;
        for (const auto& [k, v] : model) {
            want.push_back(k + "=" + v);
            EXPECT_EQ(str(b.Get(bs(k))), v);
        }
        auto c = b.Cursor();
        EXPECT_EQ(walk(*c), want);
    };
    ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
        auto b = *tx.Metadata()->CreateBucket(bs("rows"));
        // Row 500 is committed first, so that deleting it in the next transaction is a removal
        // pending over stored data and not just a dropped put.
        b->Put(bs(row(500)), bs("stored"));
        model[row(500)] = "stored";
        return {};
    }));
    ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->NestedBucket(bs("rows"));
        b->Put(bs(row(150)), bs("pending"));
        b->Delete(bs(row(500)));
        model[row(150)] = "pending";
        model.erase(row(500));
        auto c = b->Cursor();
        EXPECT_TRUE(c->First());
        // Row 500 is hidden by its pending removal, so the pending row 150 is the only entry the
        // cursor can start on.
        EXPECT_EQ(str(c->Key()), row(150));
        // At once (0-99), among a pending key (100-199), over a pending removal
        // (450-549), out of order (700-600), and too few to build apart.
        std::vector<std::vector<int>> runs;
        // Each run goes from the first number up to but not including the second, in steps of 1 or
        // -1; {700, 600, -1} gives 700 down to 601. The runs replace the pending row 150 and bring
        // back the removed row 500.
        for (auto [from, to, step] :
             {std::tuple{0, 100, 1}, {100, 200, 1}, {450, 550, 1}, {700, 600, -1}, {900, 905, 1}}) {
            auto& r = runs.emplace_back();
            for (int i = from; i != to; i += step) r.push_back(i);
        }
        std::vector<std::string> keys, values;
        for (const auto& r : runs) {
            keys.clear();
            values.clear();
            for (int i : r) {
                keys.push_back(row(i));
                values.push_back("v" + std::to_string(i));
                model[row(i)] = values.back();
            }
            std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
            // The pairs hold spans, so they are built only once both vectors are complete: growing
            // a vector moves its strings.
            for (size_t i = 0; i < keys.size(); i++) rows.emplace_back(bs(keys[i]), bs(values[i]));
            EXPECT_FALSE(b->PutRows(rows));
        }
        // The open cursor sees the rows put after it stood on its key.
        EXPECT_TRUE(c->Next());
        EXPECT_EQ(str(c->Key()), row(151));
        expectModel(*b);
        // A row without a key refuses them all.
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> bad{{bs("zz"), bs("1")},
                                                                   {bs(""), bs("1")}};
        EXPECT_TRUE(IsErrorCode(b->PutRows(bad), database::ErrKeyRequired));
        // The first row was valid by itself, and its absence shows that nothing is kept of a
        // refused call.
        EXPECT_EQ(str(b->Get(bs("zz"))), "<nil>");
        return {};
    }));
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        auto b = tx.Metadata()->NestedBucket(bs("rows"));
        expectModel(*b);
        // The row itself is valid, so only the read-only mode can be the cause of the error.
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> one{{bs("k"), bs("v")}};
        EXPECT_TRUE(IsErrorCode(b->PutRows(one), database::ErrTxNotWritable));
        return {};
    }));
}

// A write-through transaction keeps runs of rows in the store's batch until something
// else touches them: whatever follows the run, the transaction reads and the store
// keeps what single puts would have left.
TEST_F(Buckets, WriteThroughRowsReadAndCommitAsSinglePuts) {
    auto row = [](int i) {
        char k[8];
        std::snprintf(k, sizeof k, "r%03d", i);
        return std::string(k);
    };
    using model = std::map<std::string, std::string>;
    // Puts rows from..to-1 (step -1 when to < from) with values tagged, into b and m.
    auto putRun = [&](database::Bucket& b, model& m, int from, int to, const std::string& tag) {
        std::vector<std::string> keys, values;
        for (int i = from; i != to; i += from < to ? 1 : -1) {
            keys.push_back(row(i));
            values.push_back(tag + std::to_string(i));
            m[keys.back()] = values.back();
        }
        std::vector<std::pair<base::ByteSpan, base::ByteSpan>> rows;
        for (size_t i = 0; i < keys.size(); i++) rows.emplace_back(bs(keys[i]), bs(values[i]));
        return b.PutRows(rows);
    };
    auto expectModel = [&](database::Bucket& b, const model& m) {
        strings want;
        for (const auto& [k, v] : m) want.push_back(k + "=" + v);
        auto c = b.Cursor();
        EXPECT_EQ(walk(*c), want);
        for (const auto& [k, v] : m) EXPECT_EQ(str(b.Get(bs(k))), v);
    };
    // One action to follow the first run of rows. It must apply the same change to the bucket and
    // to the model, since the two are compared afterwards.
    struct step {
        const char* name;
        // After a run of rows 100-199 ("a") over stored rows 0-299 ("s").
        std::function<base::Error(database::Tx&, database::Bucket&, model&)> then;
    };
    // All start from a0 style values in rows 100-199 over s values elsewhere. The overlapping run,
    // 180 to 219, replaces twenty rows of the first run and twenty stored ones; the run out of
    // order goes from 160 down to 141, inside the first run.
    const step cases[] = {
        {"nothing", [](auto&, auto&, auto&) { return base::Error(); }},
        {"a read of a row",
         [&](auto&, database::Bucket& b, model& m) {
             EXPECT_EQ(str(b.Get(bs(row(150)))), m[row(150)]);
             return base::Error();
         }},
        {"a put over a row",
         [&](auto&, database::Bucket& b, model& m) {
             m[row(150)] = "p";
             return b.Put(bs(row(150)), bs("p"));
         }},
        {"a delete of a row",
         [&](auto&, database::Bucket& b, model& m) {
             m.erase(row(120));
             return b.Delete(bs(row(120)));
         }},
        {"a run over part of it",
         [&](auto&, auto& b, auto& m) { return putRun(b, m, 180, 220, "b"); }},
        {"a run out of order over it",
         [&](auto&, auto& b, auto& m) { return putRun(b, m, 160, 140, "c"); }},
        {"a run beside it, then a put into the first",
         [&](auto&, database::Bucket& b, model& m) {
             // Rows 200 to 259 continue directly where the first run ended at 199. The put then
             // goes back into the earlier run, which must still be right after a second one has
             // followed it.
             if (auto err = putRun(b, m, 200, 260, "d")) return err;
             m[row(100)] = "p";
             return b.Put(bs(row(100)), bs("p"));
         }},
        {"a cursor, then a run it sees",
         [&](auto&, database::Bucket& b, model& m) {
             auto c = b.Cursor();
             // The cursor is placed on the last row of the first run, so its next step leads into
             // the rows put afterwards. It must read e200 there and not the stored s200.
             EXPECT_TRUE(c->Seek(bs(row(199))));
             EXPECT_EQ(str(c->Value()), "a199");
             if (auto err = putRun(b, m, 200, 240, "e")) return err;
             EXPECT_TRUE(c->Next());
             EXPECT_EQ(str(c->Key()), row(200));
             EXPECT_EQ(str(c->Value()), "e200");
             return base::Error();
         }},
        {"the bucket deleted",
         [&](database::Tx& tx, auto&, model& m) {
             // An empty model stands for a missing bucket in the checks below; no other case
             // empties it.
             m.clear();
             return tx.Metadata()->DeleteBucket(bs("rows"));
         }},
    };
    for (const auto& tc : cases) {
        // Without the inside check, nothing reads the rows between the action and the commit.
        // Reading can itself change how pending rows are held, so both ways are run.
        for (bool checkInside : {false, true}) {
            SCOPED_TRACE(::testing::Message() << tc.name << ", read inside " << checkInside);
            tempDir dir;
            // This local database hides the fixture's, and each combination of case and check
            // starts again from the same 300 stored rows.
            auto d = mustCreate(dir.path);
            model m;
            ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
                auto b = tx.Metadata()->CreateBucket(bs("rows"));
                if (!b) return b.error();
                return putRun(**b, m, 0, 300, "s");
            }));
            // The rolled-back attempt comes first and works on a copy of the model. As it must
            // leave nothing behind, the committed attempt starts from the same stored rows, and
            // any remains of the first would show up in its result.
            for (bool commit : {false, true}) {
                model after = m;
                auto err = d->Update([&](database::Tx& tx) -> base::Error {
                    tx.WriteThrough();
                    auto b = tx.Metadata()->NestedBucket(bs("rows"));
                    if (auto err = putRun(*b, after, 100, 200, "a")) return err;
                    if (auto err = tc.then(tx, *b, after)) return err;
                    // The bucket is looked up again because the action may have deleted it, in
                    // which case there is nothing to walk.
                    if (checkInside && tx.Metadata()->NestedBucket(bs("rows")))
                        expectModel(*b, after);
                    return commit ? base::Error() : base::New("rolled back");
                });
                // The deliberate error makes Update roll back and comes back from it, so an error
                // is expected exactly when the attempt was not meant to commit.
                EXPECT_EQ(static_cast<bool>(err), !commit);
                if (commit) m = after;
            }
            ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
                auto b = tx.Metadata()->NestedBucket(bs("rows"));
                EXPECT_EQ(b != nullptr, !m.empty());
                if (b) expectModel(*b, m);
                return {};
            }));
            ASSERT_FALSE(d->Close());
        }
    }
}

// The bucket, the cursor and the metadata pointer are all taken before the commit, so the test
// shows how handles that outlive their transaction behave: calls that can return an error give
// ErrTxClosed, the others answer as if nothing were there.
TEST_F(Buckets, ClosedTransactionAnswersNothing) {
    auto tx = std::move(*d->Begin(true));
    auto* m = tx->Metadata();
    m->Put(bs("k"), bs("v"));
    auto b = *m->CreateBucket(bs("b"));
    auto c = m->Cursor();
    ASSERT_FALSE(tx->Commit());
    auto closed = tx->Commit();
    EXPECT_TRUE(IsErrorCode(closed, database::ErrTxClosed));
    EXPECT_EQ(closed.Message(), "database tx is closed");
    EXPECT_TRUE(IsErrorCode(tx->Rollback(), database::ErrTxClosed));
    EXPECT_TRUE(IsErrorCode(m->Put(bs("k"), bs("v")), database::ErrTxClosed));
    EXPECT_TRUE(
        IsErrorCode(b->ForEach([](auto, auto) { return base::Error(); }), database::ErrTxClosed));
    EXPECT_TRUE(IsErrorCode(tx->FetchBlock(chainhash::Hash{}).error(), database::ErrTxClosed));
    // The key was committed, so the empty answer comes from the closed transaction and not from
    // missing data.
    EXPECT_EQ(str(m->Get(bs("k"))), "<nil>");
    EXPECT_FALSE(m->NestedBucket(bs("b")));
    EXPECT_FALSE(c->First());
    EXPECT_FALSE(c->Key());
    EXPECT_EQ(c->Bucket(), nullptr);
    EXPECT_TRUE(IsErrorCode(c->Delete(), database::ErrTxClosed));
    // Asking a closed transaction for a cursor still gives a usable object, one that finds no
    // entries, so callers need no null check here.
    auto late = m->Cursor();
    EXPECT_FALSE(late->First());
    // The mode is fixed when the transaction begins, and Writable goes on reporting it after the
    // end.
    EXPECT_TRUE(m->Writable());
}

// The three layers (stored data, write cache, pending changes) must merge into
// exactly what a plain ordered map says, in both directions and on seeks.
TEST(Cursor, MatchesModelAcrossAllLayers) {
    tempDir dir;
    // A tiny cache makes every other commit flush, so data sits in all layers.
    auto d = mustCreate(dir.path, 4000);
    // A fixed seed makes each run perform the same sequence, so a failing round can be repeated.
    std::mt19937 rng(11);
    std::map<std::string, std::string> model;
    // 120 possible keys, 000 to 119, are few enough for later rounds to overwrite and remove what
    // earlier ones stored.
    auto key = [&] { return fmt::format("{:03}", rng() % 120); };
    for (int round = 0; round < 30; round++) {
        ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
            auto b = *tx.Metadata()->CreateBucketIfNotExists(bs("m"));
            // Opened and positioned before the round's changes, this cursor has to keep up with
            // them while it is used for seeking and deleting below.
            auto c = b->Cursor();
            c->First();
            for (int i = 0; i < 15; i++) {
                std::string k = key();
                switch (rng() % 4) {
                    case 0:
                        b->Delete(bs(k));
                        model.erase(k);
                        break;
                    case 1:
                        // Seek stops at the first key not below k, so the key removed may be a
                        // different one: with 007 and 012 present, seeking 009 removes 012. The
                        // model therefore erases what the cursor reports, and Key must still name
                        // the entry after Delete.
                        if (c->Seek(bs(k)) && !c->Delete()) model.erase(str(c->Key()));
                        break;
                    default: {
                        std::string v = std::to_string(rng() % 1000);
                        b->Put(bs(k), bs(v));
                        model[k] = v;
                    }
                }
            }
            strings fwd, back;
            for (const auto& [k, v] : model) fwd.push_back(k + "=" + v);
            back.assign(fwd.rbegin(), fwd.rend());
            auto fresh = b->Cursor();
            EXPECT_EQ(walk(*fresh), fwd) << round;
            EXPECT_EQ(walk(*fresh, false), back) << round;
            for (int s = 0; s < 5; s++) {
                std::string k = key();
                // lower_bound has the same meaning as Seek. The bucket has no nested buckets, so
                // past the last key Seek must return false.
                auto lb = model.lower_bound(k);
                EXPECT_EQ(fresh->Seek(bs(k)), lb != model.end());
                if (lb != model.end()) {
                    EXPECT_EQ(str(fresh->Key()), lb->first);
                }
            }
            return {};
        }));
    }
    ASSERT_FALSE(d->Close());
    // After the reopen the write cache starts anew, so the same contents must come from what was
    // stored on disk.
    d = mustOpen(dir.path);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        strings fwd;
        for (const auto& [k, v] : model) fwd.push_back(k + "=" + v);
        auto c = tx.Metadata()->NestedBucket(bs("m"))->Cursor();
        EXPECT_EQ(walk(*c), fwd);
        return {};
    }));
}

// GetMany must answer each key exactly as Get does, wherever the key's latest
// state lies (stored table, write cache, removal over a stored value, another
// bucket), in any order, with repeats and an empty key.
TEST(GetMany, AnswersAsGetAcrossAllLayers) {
    tempDir dir;
    // A tiny cache makes every other commit flush, so data sits in all layers.
    auto d = mustCreate(dir.path, 4000);
    std::mt19937 rng(5);
    std::map<std::string, std::string> model;
    // Decimal keys of 1 to 3 digits, so that some are prefixes of others.
    auto key = [&] { return std::to_string(rng() % 120); };
    auto check = [&](database::Bucket& b, int round) {
        std::vector<std::string> keys;
        // Position 0 holds the empty key. The other 129 draws come from only 120 possible keys, so
        // repeats are certain; the key added after the loop adds one more, far from its first
        // place.
        for (int i = 0; i < 130; i++) keys.push_back(i == 0 ? std::string() : key());
        keys.push_back(keys[1]);
        std::vector<base::ByteSpan> spans;
        for (const auto& k : keys) spans.push_back(bs(k));
        auto got = b.GetMany(spans);
        ASSERT_EQ(got.size(), keys.size());
        // Answers are matched by position, so a result in sorted order or with repeats merged
        // would fail. Each is compared with the model and with Get, which tells a wrong GetMany
        // from a bucket that is itself wrong.
        for (size_t i = 0; i < keys.size(); i++) {
            auto m = model.find(keys[i]);
            EXPECT_EQ(str(got[i]), m == model.end() ? "<nil>" : m->second)
                << "round " << round << " key " << keys[i];
            EXPECT_EQ(str(got[i]), str(b.Get(spans[i])));
        }
    };
    for (int round = 0; round < 30; round++) {
        ASSERT_FALSE(d->Update([&](database::Tx& tx) -> base::Error {
            auto b = *tx.Metadata()->CreateBucketIfNotExists(bs("m"));
            // The keys beside this bucket's in the store.
            auto other = *tx.Metadata()->CreateBucketIfNotExists(bs("n"));
            for (int i = 0; i < 15; i++) {
                std::string k = key();
                if (rng() % 3 == 0) {
                    b->Delete(bs(k));
                    model.erase(k);
                } else {
                    std::string v = std::to_string(rng() % 1000);
                    b->Put(bs(k), bs(v));
                    other->Put(bs(k + "0"), bs("other"));
                    model[k] = v;
                }
            }
            // A writable transaction's own changes.
            check(*b, round);
            return {};
        }));
        ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
            check(*tx.Metadata()->NestedBucket(bs("m")), round);
            return {};
        }));
    }
    ASSERT_FALSE(d->Close());
    d = mustOpen(dir.path);
    ASSERT_FALSE(d->View([&](database::Tx& tx) -> base::Error {
        check(*tx.Metadata()->NestedBucket(bs("m")), -1);
        return {};
    }));
    // An ended transaction answers nothing, as Get does.
    auto tx = std::move(*d->Begin(false));
    auto b = tx->Metadata()->NestedBucket(bs("m"));
    ASSERT_FALSE(tx->Rollback());
    // The key is one the model holds, so only the ended transaction explains the missing answer.
    // The result still has one slot per key asked for.
    std::vector<base::ByteSpan> one{bs(model.begin()->first)};
    auto got = b->GetMany(one);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0]), "<nil>");
}

}  // namespace
}  // namespace ffldb
