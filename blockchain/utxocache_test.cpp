/*
 * Drives the unspent-output cache over a scratch database and checks three things together: what
 * lookups return, what the cache's map and memory count hold, and which rows a flush leaves in the
 * store. Most tests build a cacheFixture, put rows into the database behind the cache's back, act
 * through the cache, then compare. Where there are two ways to do one job, such as batched and
 * single reads, reads ahead and reads under the mutex, or Commit and commitConsuming, one fixture
 * runs each way and the end states must match. Many tests reach into cachedEntries,
 * totalEntryMemory and the mutex directly, so they depend on the cache's layout as well as its
 * interface. Failures are provoked by deleting the unspent-output bucket, by writing a row that
 * does not decode, or by a database wrapper that refuses an update.
 */
#include "blockchain/utxocache.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "blockchain/chain.h"
#include "blockchain/chainstateio.h"
#include "blockchain/testutil_test.h"
#include "blockchain/utxoformat.h"
#include "blockchain/utxotestutil_test.h"
#include "txscript/opcode.h"

namespace blockchain {
namespace {

using namespace utxotest;

// With flags left at 0 the entry is clean, as if just loaded from the database: a flush drops it
// without writing it. Pass tfModified, and tfFresh where the database holds no row, to stand for a
// change.
UtxoEntryRef entryRef(int64_t amount, base::Bytes script, int32_t height, txoFlags flags = 0) {
    return std::make_shared<UtxoEntry>(amount, wire::Script(script), height, wire::TokenData{},
                                       flags);
}

// Only the hash is set. The tests choose it to differ from the last flushed hash, because a flush
// to the hash already recorded writes nothing.
BestState stateAt(const chainhash::Hash& hash) {
    BestState s;
    s.Hash = hash;
    return s;
}

// A database with an empty unspent-output set, seen through a counting wrapper, and
// a cache over it.
struct cacheFixture {
    // The bucket is made through raw, before the counting wrapper exists, so the wrapper's
    // counters cover only what goes through the cache. A limit of 1 makes nearly any content
    // exceed the threshold.
    explicit cacheFixture(uint64_t limit = 1000000) {
        raw = createDB(dir.path);
        auto err = raw->Update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(utxoSetBucketName));
            return b ? base::Error() : b.error();
        });
        EXPECT_FALSE(err) << err.Message();
        db = std::make_unique<countingDB>(*raw);
        cache = newUtxoCache(db.get(), limit);
    }
    // Runs before the members are destroyed, so raw is closed while the cache and the wrapper that
    // refer to it still exist. Tests therefore must not expect the cache to write anything on
    // destruction.
    ~cacheFixture() { (void)raw->Close(); }

    // Writes the row straight to the database, past both the cache and the counters. A key the
    // cache already holds keeps its cached answer, so store first and fetch afterwards. The ASSERT
    // inside only leaves this helper, not the calling test.
    void store(const wire::OutPoint& op, UtxoEntryRef e) {
        utxoEntryMap m{{op, std::move(e)}};
        auto err = raw->Update([&](database::Tx& tx) { return dbPutUtxoEntries(tx, m); });
        ASSERT_FALSE(err) << err.Message();
    }
    // Reads the database itself, not the cache, and gives null when there is no row. This is how a
    // test tells that a flush really deleted or wrote an output.
    UtxoEntryRef stored(const wire::OutPoint& op) {
        UtxoEntryRef e;
        auto err = raw->View([&](database::Tx& tx) -> base::Error {
            auto r = dbFetchUtxoEntry(tx, op);
            if (!r) return r.error();
            e = *r;
            return {};
        });
        EXPECT_FALSE(err) << err.Message();
        return e;
    }
    // A failed read leaves the default record in place and is not reported. Tests expect ucsEmpty
    // as long as no flush has written a record.
    utxoStateConsistency record() {
        utxoStateConsistency c;
        (void)raw->View([&](database::Tx& tx) -> base::Error {
            auto r = dbFetchUtxoStateConsistency(tx);
            if (r) c = *r;
            return r ? base::Error() : r.error();
        });
        return c;
    }
    // Null means either that the key is absent or that it is present without an entry, which is
    // how the cache remembers an output known not to exist. Where that difference matters, tests
    // ask cachedEntries.contains as well.
    UtxoEntryRef cached(const wire::OutPoint& op) {
        auto it = cache->cachedEntries.find(op);
        return it == cache->cachedEntries.end() ? nullptr : it->second;
    }

    // Members are destroyed in reverse order: the cache, then the wrapper it reads through, then
    // the database, and last the directory beneath it. Reordering these lines would leave a
    // pointer or an open store outliving what it rests on.
    scratchDir dir;
    std::unique_ptr<database::DB> raw;
    std::unique_ptr<countingDB> db;
    std::shared_ptr<utxoCache> cache;
};

TEST(UtxoCache, MemoryAccounting) {
    cacheFixture f;
    // One output in the database, one nowhere, and one only added to the cache. These are the
    // three origins whose costs and spends differ below.
    wire::OutPoint stored{hashOf(1), 0}, missing{hashOf(2), 0}, fresh{hashOf(3), 0};
    f.store(stored, entryRef(10, p2pkh(1), 5));
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 0u);

    auto e = f.cache->FetchEntry(stored);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 197u);  // 25 + 128 + 44
    EXPECT_NE(e->get(), f.cached(stored).get());   // a clone leaves the cache

    // The count of views is taken before the first lookup of the missing key, so that two lookups
    // may add just one. A remembered absence costs the 44 bytes of its key and no entry memory.
    int views = f.db->views;
    auto none = f.cache->FetchEntry(missing);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 197u + 44);
    ASSERT_TRUE(f.cache->FetchEntry(missing));
    EXPECT_EQ(f.db->views, views + 1);  // the second lookup stayed in memory

    // A fresh entry spent before any flush leaves only its key.
    ASSERT_FALSE(f.cache->AddEntry(fresh, entryRef(1, p2pkh(3), 6), false));
    // Fresh means the database has no row for the output, which is what lets the spend below drop
    // the record instead of keeping it for a deletion.
    EXPECT_TRUE(f.cached(fresh)->isFresh());
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 197u + 44 + 197);
    ASSERT_FALSE(f.cache->spendEntry(fresh, nullptr));
    EXPECT_FALSE(f.cached(fresh));
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 197u + 44 + 44);

    // A loaded entry spent keeps 128 bytes without its script until the flush
    // deletes the stored output.
    ASSERT_FALSE(f.cache->spendEntry(stored, nullptr));
    // 197 less the 25 bytes of script is 172; the other two keys, the missing one and the spent
    // fresh one, hold no entry and cost 44 each, 260 in total.
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 172u + 44 + 44);
    EXPECT_TRUE(f.cached(stored)->PkScript().empty());
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(9))));
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 0u);
    EXPECT_FALSE(f.stored(stored));

    // Provably unspendable outputs are never cached.
    ASSERT_FALSE(f.cache->AddEntry(fresh, entryRef(1, {0x6a, 0x01}, 6), false));
    // Not even a key is made for the output, which would have shown up as 44 bytes.
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 0u);
}

TEST(UtxoCache, FailedReadCachesNothing) {
    cacheFixture f;
    // With the bucket gone, any lookup that has to go to the database fails, while lookups
    // answered from memory still work. Several tests below use the same trick.
    ASSERT_FALSE(f.raw->Update([](database::Tx& tx) {
        return tx.Metadata()->DeleteBucket(base::AsBytes(utxoSetBucketName));
    }));
    auto r = f.cache->FetchEntry({hashOf(1), 0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(database::IsErrorCode(r.error(), database::ErrBucketNotFound));
    // A zero count shows that no key was left either. A failed read remembered as an absence would
    // make a later lookup report an existing output as missing.
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 0u);
}

// A block's misses are read ahead on the workers; what the visit sees and what the
// cache keeps must be what reading them one by one gives, up to a failing visit.
TEST(UtxoCache, BatchedLookupsReadAheadAnswerAsSingleReads) {
    cacheFixture f;
    utxoEntryMap stored;
    for (uint32_t i = 0; i < 150; i++)
        stored[{hashOf(1), i}] = entryRef(int64_t(i) + 1, p2pkh(uint8_t(i)), 3);
    ASSERT_FALSE(f.raw->Update([&](database::Tx& tx) { return dbPutUtxoEntries(tx, stored); }));
    std::vector<wire::OutPoint> ops;
    for (uint32_t i = 0; i < 200; i++) ops.push_back({hashOf(1), i});  // 150.. stored nowhere
    ops.push_back({hashOf(1), 3});                                     // twice
    auto prime = [](utxoCache& c) {
        // Puts an entry of amount 999 over a stored row whose amount is 6, so the results show
        // whether a batched lookup prefers the cache to the row it could read.
        ASSERT_FALSE(c.AddEntry({hashOf(1), 5}, entryRef(999, p2pkh(9), 4), true));
    };
    prime(*f.cache);
    std::vector<int64_t> seen;
    ASSERT_FALSE(f.cache->visitEntries(ops, [&](size_t i, const UtxoEntry* e) -> base::Error {
        // The size of seen equals the index only if the visits come in the order of the outpoints,
        // without gaps or repeats, however the reads behind them were scheduled.
        EXPECT_EQ(seen.size(), i);
        seen.push_back(e ? e->Amount() : -1);
        return {};
    }));
    // A second cache with the same rows and the same primed entry answers the same outpoints one
    // at a time. Its answers, its keys and its memory count are the reference for the batch.
    cacheFixture one;
    ASSERT_FALSE(one.raw->Update([&](database::Tx& tx) { return dbPutUtxoEntries(tx, stored); }));
    prime(*one.cache);
    std::vector<int64_t> single;
    for (const auto& op : ops) {
        auto e = one.cache->getEntry(op);
        ASSERT_TRUE(e);
        single.push_back(*e ? (*e)->Amount() : -1);
    }
    EXPECT_EQ(seen, single);
    // Index 5 comes from the primed entry, 149 is the last stored row with amount 149 + 1, and 150
    // is the first that is stored nowhere.
    EXPECT_EQ(seen[5], 999);
    EXPECT_EQ(seen[149], 150);
    EXPECT_EQ(seen[150], -1);
    EXPECT_EQ(f.cache->TotalMemoryUsage(), one.cache->TotalMemoryUsage());
    ASSERT_EQ(f.cache->cachedEntries.size(), one.cache->cachedEntries.size());
    for (const auto& [op, e] : one.cache->cachedEntries) {
        auto got = f.cached(op);
        ASSERT_EQ(bool(got), bool(e)) << op.String();
        if (e) EXPECT_EQ(got->Amount(), e->Amount());
    }
    // The loop above compares only what cached() returns, which is null for an absent key too.
    // This checks that an output found missing by the batch is remembered as a key.
    EXPECT_TRUE(f.cache->cachedEntries.contains({hashOf(1), 170}));

    // A visit stopped by its callback keeps what single reads up to there keep.
    cacheFixture stopped;
    ASSERT_FALSE(
        stopped.raw->Update([&](database::Tx& tx) { return dbPutUtxoEntries(tx, stored); }));
    auto err = stopped.cache->visitEntries(ops, [](size_t i, const UtxoEntry*) -> base::Error {
        return i == 70 ? base::New("stop") : base::Error();
    });
    EXPECT_EQ(err.Message(), "stop");
    // Visits 0 to 70 make 71 keys: the entry whose visit failed is kept, and rows that were read
    // ahead beyond it are not. This cache was not primed, so nothing else is counted.
    EXPECT_EQ(stopped.cache->cachedEntries.size(), 71u);
    EXPECT_FALSE(stopped.cache->cachedEntries.contains({hashOf(1), 71}));

    // A failed read is the visit's failure, and nothing is cached.
    cacheFixture failing;
    ASSERT_FALSE(failing.raw->Update([](database::Tx& tx) {
        return tx.Metadata()->DeleteBucket(base::AsBytes(utxoSetBucketName));
    }));
    int calls = 0;
    err = failing.cache->visitEntries(ops, [&](size_t, const UtxoEntry*) -> base::Error {
        calls++;
        return {};
    });
    EXPECT_TRUE(database::IsErrorCode(err, database::ErrBucketNotFound));
    // The callback did not run even once, so a caller sees no partial results when the read ahead
    // fails.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(failing.cache->TotalMemoryUsage(), 0u);
    // Too few to read ahead: each miss reads in turn, and the first one fails alike.
    err = failing.cache->visitEntries(std::span(ops).first(3),
                                      [&](size_t, const UtxoEntry*) -> base::Error {
                                          calls++;
                                          return {};
                                      });
    EXPECT_TRUE(database::IsErrorCode(err, database::ErrBucketNotFound));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(failing.cache->TotalMemoryUsage(), 0u);
}

TEST(UtxoCache, AddEntryOverExistingEntries) {
    cacheFixture f;
    testing::capturedLog log;
    wire::OutPoint op{hashOf(1), 0};
    // AddEntry over an unspent entry succeeds but changes nothing: the first record, with amount
    // 10, stays and a warning is logged. A caller cannot learn from the returned error that its
    // entry was ignored.
    ASSERT_FALSE(f.cache->AddEntry(op, entryRef(10, p2pkh(1), 5), false));
    ASSERT_FALSE(f.cache->AddEntry(op, entryRef(20, p2pkh(2), 6), false));
    EXPECT_EQ(f.cached(op)->Amount(), 10);
    EXPECT_TRUE(log.has("[WRN] CHAN: utxo entry " + op.String() +
                        " attempted to overwrite existing unspent entry (pre-bip30?) \n"));

    // Over a spent entry: replaced, and not fresh, since the database may hold it.
    f.store(op, entryRef(10, p2pkh(1), 5));
    // Empties the cache, so the fetch that follows loads the output as a clean record. Spending
    // that one leaves a spent, modified entry that still has a row behind it, the case wanted
    // here.
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(9))));
    ASSERT_TRUE(f.cache->FetchEntry(op));
    ASSERT_FALSE(f.cache->spendEntry(op, nullptr));
    ASSERT_FALSE(f.cache->AddEntry(op, entryRef(30, p2pkh(3), 7), false));
    EXPECT_EQ(f.cached(op)->Amount(), 30);
    // Exactly tfModified, without tfFresh. Were it marked fresh, a spend before the next flush
    // would drop the record and the stored row would survive as unspent.
    EXPECT_EQ(f.cached(op)->packedFlags, tfModified);
}

TEST(UtxoCache, FetchTxViewKeys) {
    cacheFixture f;
    wire::OutPoint known{hashOf(1), 0};
    f.store(known, entryRef(10, p2pkh(1), 5));

    // A coinbase has no previous outputs to look up, so its view holds just the keys of its own
    // two outputs. The unspendable one gets a key in the view as well.
    auto cb = vornutil::NewTx(coinbase(1, {txOut(50, p2pkh(2)), txOut(0, {0x6a})}));
    auto cbView = f.cache->FetchTxView(*cb);
    ASSERT_TRUE(cbView);
    EXPECT_EQ(cbView->Entries().size(), 2u);
    EXPECT_TRUE(cbView->Entries().contains(outOf(*cb->MsgTx(), 1)));

    auto tx = vornutil::NewTx(msgTx({known, {hashOf(2), 0}},
                                    {txOut(1, p2pkh(3)), txOut(2, p2pkh(4)), txOut(3, p2pkh(5))}));
    auto view = f.cache->FetchTxView(*tx);
    ASSERT_TRUE(view);
    // Two inputs and three outputs make five keys. A transaction's own outputs are looked up too,
    // so that a caller can see whether they already exist; here only the known input has an entry.
    EXPECT_EQ(view->Entries().size(), 5u);
    int withEntry = 0;
    for (const auto& [op, e] : view->Entries()) withEntry += e != nullptr;
    EXPECT_EQ(withEntry, 1);
    // Spends the view's record and then looks at the cache's, which must be a separate object: a
    // view may be changed and thrown away without touching shared state.
    view->LookupEntry(known)->Spend();
    EXPECT_FALSE(f.cached(known)->IsSpent());
}

// Reads of what the cache lacks, made without its mutex; a view takes them only where
// a read under the mutex would have given the same, and the cache ends alike.
TEST(UtxoCache, ReadsAheadAnswerAsReadsUnderTheMutex) {
    // Tells whether another thread could take the cache's mutex during each read.
    struct probingDB final : database::DB {
        explicit probingDB(database::DB& d) : inner(d) {}
        base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override {
            return inner.Begin(w);
        }
        base::Error Close() override { return inner.Close(); }
        std::string Type() const override { return inner.Type(); }
        base::Error Update(const database::TxFunc& fn) override { return inner.Update(fn); }
        // Each read first asks a second thread to try the mutex. It has to be another thread,
        // since the calling one may be the holder, and a standard mutex must not be tried again by
        // its owner. Waiting for the answer before the inner read ties the result to this very
        // read.
        base::Error View(const database::TxFunc& fn) override {
            views++;
            auto free = std::async(std::launch::async, [this] {
                if (!cache->mtx.try_lock()) return false;
                cache->mtx.unlock();
                return true;
            });
            if (!free.get()) viewsUnderTheMutex++;
            return inner.View(fn);
        }
        database::DB& inner;
        // Must point at the cache under test before its first read, because the probe dereferences
        // it. Each new cache below is therefore followed by an assignment here.
        utxoCache* cache = nullptr;
        int views = 0;
        int viewsUnderTheMutex = 0;
    };
    cacheFixture f;
    wire::OutPoint known{hashOf(1), 0}, cached{hashOf(1), 1};
    f.store(known, entryRef(10, p2pkh(1), 5));
    f.store(cached, entryRef(20, p2pkh(2), 5));
    probingDB db(*f.raw);
    auto cache = newUtxoCache(&db, 1000000);
    db.cache = cache.get();
    ASSERT_TRUE(cache->FetchEntry(cached));  // a read under the mutex
    // The fetch above was made under the mutex and was counted. Resetting the count means that
    // from here on it must stay at zero.
    db.viewsUnderTheMutex = 0;
    auto tx = vornutil::NewTx(
        msgTx({known, cached, {hashOf(2), 0}}, {txOut(1, p2pkh(3)), txOut(2, p2pkh(4))}));
    const wire::OutPoint out0 = outOf(*tx->MsgTx(), 0), out1 = outOf(*tx->MsgTx(), 1);
    const uint64_t memory = cache->TotalMemoryUsage();

    // What one read under the mutex gives, from a cache of its own.
    cacheFixture plain;
    plain.store(known, entryRef(10, p2pkh(1), 5));
    plain.store(cached, entryRef(20, p2pkh(2), 5));
    // Brings the reference cache to the same starting point, with the same one output cached, so
    // that memory counts and map sizes can be compared directly afterwards.
    ASSERT_TRUE(plain.cache->FetchEntry(cached));
    auto want = plain.cache->FetchTxView(*tx);
    ASSERT_TRUE(want);

    auto ahead = cache->ReadTxAhead(*tx);
    // The transaction has five keys, three inputs and two outputs. One input is cached, which
    // leaves four to read.
    EXPECT_EQ(ahead.reads.size(), 4u);  // all but the cached input
    EXPECT_EQ(db.viewsUnderTheMutex, 0);
    EXPECT_EQ(cache->TotalMemoryUsage(), memory);  // nothing cached yet
    int views = db.views;
    auto view = cache->FetchTxView(*tx, &ahead);
    ASSERT_TRUE(view);
    EXPECT_EQ(db.views, views);  // answered from the reads
    // The view takes the results out of the object it is given, so one set of reads serves one
    // view.
    EXPECT_TRUE(ahead.reads.empty());
    ASSERT_EQ(view->Entries().size(), want->Entries().size());
    for (const auto& [op, e] : want->Entries()) {
        EXPECT_EQ(describe(view->LookupEntry(op)), describe(e)) << op.String();
    }
    EXPECT_EQ(cache->TotalMemoryUsage(), plain.cache->TotalMemoryUsage());
    EXPECT_EQ(cache->cachedEntries.size(), plain.cache->cachedEntries.size());
    EXPECT_NE(view->LookupEntry(known), cache->cachedEntries.at(known));  // a clone

    // The chain's own two steps read without the mutex too.
    auto fresh = newUtxoCache(&db, 1000000);
    db.cache = fresh.get();
    auto again = fresh->ReadTxAhead(*tx);
    ASSERT_TRUE(fresh->FetchTxView(*tx, &again));
    EXPECT_EQ(db.viewsUnderTheMutex, 0);

    // An entry a block added meanwhile is the cache's, not the read's none.
    auto late = newUtxoCache(&db, 1000000);
    db.cache = late.get();
    auto before = late->ReadTxAhead(*tx);
    // Adds an output after the read ahead found nothing stored for it. The view must give the
    // cached amount 7, while the known input, untouched meanwhile, still shows the 10 that was
    // read.
    ASSERT_FALSE(late->AddEntry(out1, entryRef(7, p2pkh(7), 6), false));
    auto added = late->FetchTxView(*tx, &before);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->LookupEntry(out1)->Amount(), 7);
    EXPECT_EQ(added->LookupEntry(known)->Amount(), 10);
    EXPECT_FALSE(added->LookupEntry(out0));

    // A stored output spent and flushed meanwhile is read again, not taken from
    // before the flush.
    auto flushed = newUtxoCache(&db, 1000000);
    db.cache = flushed.get();
    auto stale = flushed->ReadTxAhead(*tx);
    ASSERT_TRUE(flushed->FetchEntry(known));
    // Fetching, spending and flushing deletes the stored row, and the flush empties the cache. The
    // map then has no trace of the output, so the cache needs some other way to tell that the
    // earlier read is out of date.
    ASSERT_FALSE(flushed->spendEntry(known, nullptr));
    ASSERT_FALSE(flushed->Flush(FlushRequired, stateAt(hashOf(9))));
    ASSERT_FALSE(f.stored(known));
    auto after = flushed->FetchTxView(*tx, &stale);
    ASSERT_TRUE(after);
    // Taking the earlier read here would bring a spent output back as unspent, and the cache would
    // go on handing it out.
    EXPECT_FALSE(after->LookupEntry(known));

    // A failed read ahead is left to the view, which reports its own failure.
    ASSERT_FALSE(f.raw->Update([](database::Tx& tx) {
        return tx.Metadata()->DeleteBucket(base::AsBytes(utxoSetBucketName));
    }));
    auto failing = newUtxoCache(&db, 1000000);
    db.cache = failing.get();
    auto none = failing->ReadTxAhead(*tx);
    // A failed read leaves no result rather than an absence. The view then reads for itself and
    // meets the error under its own name.
    EXPECT_TRUE(none.reads.empty());
    auto failed = failing->FetchTxView(*tx, &none);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(database::IsErrorCode(failed.error(), database::ErrBucketNotFound));
    EXPECT_EQ(failing->TotalMemoryUsage(), 0u);
}

// A block's spent outputs read ahead without the mutex: what Await gives on any
// thread, and what Take then visits and caches, is what visitEntries gives; a write
// of the stored set in between is read again, and a failed read is returned.
TEST(UtxoCache, BlockReadsAheadEndAsVisitEntries) {
    // 40 stored outputs (three chunks), one of them cached, an absent one cached,
    // an absent one not, and one outpoint twice.
    auto fill = [](cacheFixture& f) {
        // Amounts run from 10 to 49, so each stored output can be recognised by its amount. The
        // two fetches leave one present and one absent output in the cache before any read ahead
        // begins.
        for (uint32_t i = 0; i < 40; i++) f.store({hashOf(1), i}, entryRef(10 + i, p2pkh(1), 5));
        ASSERT_TRUE(f.cache->FetchEntry({hashOf(1), 3}));
        ASSERT_TRUE(f.cache->FetchEntry({hashOf(2), 0}));
    };
    std::vector<wire::OutPoint> outpoints;
    for (uint32_t i = 0; i < 40; i++) outpoints.push_back({hashOf(1), i});
    outpoints.push_back({hashOf(1), 5});
    outpoints.push_back({hashOf(3), 0});
    outpoints.push_back({hashOf(2), 0});
    using seen = std::map<std::string, std::string>;
    // Both the constructor and Take get such a callback, filling the same map. The first record
    // for an outpoint is kept, so the repeated outpoint leaves one element and the map can be
    // compared whole.
    auto collect = [](seen& into) {
        return [&into](const wire::OutPoint& op, const UtxoEntry* e) {
            into.try_emplace(op.String(), describe(e));
        };
    };

    cacheFixture plain;
    fill(plain);
    seen want;
    ASSERT_FALSE(plain.cache->visitEntries(outpoints, [&](size_t i, const UtxoEntry* e) {
        want.try_emplace(outpoints[i].String(), describe(e));
        return base::Error();
    }));

    cacheFixture f;
    fill(f);
    seen got;
    // The callback given here and the one given to Take must together report each outpoint,
    // including those the cache could already answer, or got would lack elements that want has.
    utxoCache::ReadsAhead ahead(*f.cache, outpoints, collect(got));
    // Of 43 outpoints, one stored and one absent output are cached and one is a repeat, which
    // leaves 39 stored outputs and one absent output to read.
    EXPECT_EQ(ahead.Size(), 40u);  // not the two cached, nor the repeat
    UtxoEntryRef e;
    // False says that the outpoint is not among the reads: the first is already cached and the
    // second was not asked for. It says nothing about whether the output exists.
    EXPECT_FALSE(ahead.Await({hashOf(1), 3}, e));
    EXPECT_FALSE(ahead.Await({hashOf(4), 0}, e));
    // Every read awaited from several threads at once, some of them made there.
    std::vector<std::future<bool>> awaits;
    for (int t = 0; t < 4; t++) {
        awaits.push_back(std::async(std::launch::async, [&, t] {
            bool ok = true;
            for (size_t k = 0; k < outpoints.size(); k++) {
                // The four threads start at positions 0, 11, 22 and 33 and each goes round the
                // full list, so they meet the same reads at different moments, some finished and
                // some not yet begun.
                const auto& op = outpoints[(k + t * 11) % outpoints.size()];
                UtxoEntryRef entry;
                if (!ahead.Await(op, entry)) continue;
                auto it = want.find(op.String());
                // Compares on the worker thread with want, which is complete by now and only read.
                // The result travels back through the future, so the expectation itself is checked
                // on the test's thread.
                ok = ok && it != want.end() && it->second == describe(entry);
            }
            return ok;
        }));
    }
    for (auto& a : awaits) EXPECT_TRUE(a.get());
    bool reread = true;
    ASSERT_FALSE(ahead.Take(collect(got), reread));
    EXPECT_FALSE(reread);
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.cache->TotalMemoryUsage(), plain.cache->TotalMemoryUsage());
    EXPECT_EQ(f.cache->cachedEntries.size(), plain.cache->cachedEntries.size());

    // A stored output spent and flushed after it was read is read again.
    cacheFixture raced;
    fill(raced);
    seen after;
    utxoCache::ReadsAhead stale(*raced.cache, outpoints, collect(after));
    // Awaiting the read first makes sure that it saw the row, with amount 10 + 7, before the spend
    // and the flush delete it. Without this the read might happen after the flush and prove
    // nothing.
    ASSERT_TRUE(stale.Await({hashOf(1), 7}, e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Amount(), 17);
    ASSERT_TRUE(raced.cache->FetchEntry({hashOf(1), 7}));
    ASSERT_FALSE(raced.cache->spendEntry({hashOf(1), 7}, nullptr));
    ASSERT_FALSE(raced.cache->Flush(FlushRequired, stateAt(hashOf(9))));
    ASSERT_FALSE(raced.stored({hashOf(1), 7}));
    ASSERT_FALSE(stale.Take(collect(after), reread));
    // Take reports through this flag that earlier results had to be replaced. In the undisturbed
    // case above it must come back false, even though it was passed in as true.
    EXPECT_TRUE(reread);
    // The map shows no entry for the deleted output, so the visit used the second read. The
    // neighbouring output, whose row did not change, still gives its earlier record.
    EXPECT_EQ(after.at(wire::OutPoint{hashOf(1), 7}.String()), describe(UtxoEntryRef()));
    EXPECT_EQ(after.at(wire::OutPoint{hashOf(1), 8}.String()),
              want.at(wire::OutPoint{hashOf(1), 8}.String()));

    // A failed read: Await gives none, Take the failure, and nothing read is cached.
    cacheFixture failing;
    ASSERT_FALSE(failing.raw->Update([](database::Tx& tx) {
        return tx.Metadata()->DeleteBucket(base::AsBytes(utxoSetBucketName));
    }));
    seen none;
    utxoCache::ReadsAhead failed(*failing.cache, outpoints, collect(none));
    // True with a null entry: the outpoint was one of the reads, but the read gave nothing. The
    // variable still held the entry of amount 17 from before, so the null check shows that Await
    // overwrites it. The error itself comes only from Take.
    ASSERT_TRUE(failed.Await({hashOf(1), 0}, e));
    EXPECT_FALSE(e);
    auto err = failed.Take(collect(none), reread);
    EXPECT_TRUE(database::IsErrorCode(err, database::ErrBucketNotFound)) << err.Message();
    EXPECT_EQ(failing.cache->TotalMemoryUsage(), 0u);

    // A row that does not decode, inside a chunk: Take fails with it as visitEntries
    // does, and caches what visitEntries caches before it.
    auto damage = [&](cacheFixture& c) {
        // The cache is filled while the rows are still good, then one row is replaced by bytes
        // that do not decode. It is row 20 of 40, so there are good rows on both sides of it.
        fill(c);
        ASSERT_FALSE(c.raw->Update([](database::Tx& tx) {
            return tx.Metadata()
                ->NestedBucket(base::AsBytes(utxoSetBucketName))
                ->Put(outpointKey({hashOf(1), 20}), base::Bytes{0x03, 0x32});
        }));
    };
    cacheFixture damagedPlain, damaged;
    damage(damagedPlain);
    damage(damaged);
    auto plainErr = damagedPlain.cache->visitEntries(
        outpoints, [](size_t, const UtxoEntry*) { return base::Error(); });
    ASSERT_TRUE(database::IsErrorCode(plainErr, database::ErrCorruption)) << plainErr.Message();
    seen partial;
    utxoCache::ReadsAhead broken(*damaged.cache, outpoints, collect(partial));
    // The output just before the damaged one is still answered correctly, so one bad row does not
    // spoil the rows read ahead of it.
    ASSERT_TRUE(broken.Await({hashOf(1), 19}, e));
    EXPECT_EQ(describe(e), want.at(wire::OutPoint{hashOf(1), 19}.String()));
    err = broken.Take(collect(partial), reread);
    EXPECT_EQ(err.Message(), plainErr.Message());
    // Map size and memory count must match those of a plain visit that failed at the same row, so
    // that a later lookup finds the same cache whichever path ran first.
    EXPECT_EQ(damaged.cache->cachedEntries.size(), damagedPlain.cache->cachedEntries.size());
    EXPECT_EQ(damaged.cache->TotalMemoryUsage(), damagedPlain.cache->TotalMemoryUsage());
}

TEST(UtxoCache, FetchTxsViewHoldsWhatEachTxViewHolds) {
    cacheFixture f;
    wire::OutPoint known{hashOf(1), 0}, other{hashOf(1), 1};
    f.store(known, entryRef(10, p2pkh(1), 5));
    f.store(other, entryRef(20, p2pkh(2), 6));

    // The four transactions overlap on purpose: the child spends the parent's output, which is in
    // no store, the rival shares an input with the parent, and the coinbase has no inputs to look
    // up.
    auto parent = vornutil::NewTx(msgTx({known, {hashOf(2), 0}}, {txOut(1, p2pkh(3))}));
    auto child = vornutil::NewTx(msgTx({outOf(*parent->MsgTx(), 0), other}, {txOut(1, p2pkh(4))}));
    // Spends what parent spends: the view keeps one entry for it.
    auto rival = vornutil::NewTx(msgTx({known}, {txOut(2, p2pkh(5)), txOut(3, p2pkh(6))}));
    auto cb = vornutil::NewTx(coinbase(1, {txOut(50, p2pkh(7))}));
    std::vector<const vornutil::Tx*> txs{parent.get(), child.get(), rival.get(), cb.get()};
    std::vector<bool> failed;
    auto view = f.cache->FetchTxsView(txs, failed);
    EXPECT_EQ(failed, std::vector<bool>(4, false));

    utxoEntryMap all;
    for (const auto* tx : txs) {
        auto one = f.cache->FetchTxView(*tx);
        ASSERT_TRUE(one);
        for (const auto& [op, e] : one->Entries()) {
            // Collects the distinct outpoints of the single views. Comparing the sizes afterwards
            // shows that the joint view holds nothing beyond them, while the loop shows that it
            // lacks none.
            all.emplace(op, nullptr);
            ASSERT_TRUE(view.Entries().contains(op)) << op.String();
            EXPECT_EQ(describe(view.LookupEntry(op)), describe(e)) << op.String();
        }
    }
    EXPECT_EQ(view.Entries().size(), all.size());
    // Clones: spending in the view leaves the cache alone.
    view.LookupEntry(known)->Spend();
    EXPECT_FALSE(f.cached(known)->IsSpent());

    // A transaction whose lookups fail is marked; one answered from memory is not.
    ASSERT_FALSE(f.raw->Update([](database::Tx& tx) {
        return tx.Metadata()->DeleteBucket(base::AsBytes(utxoSetBucketName));
    }));
    auto unseen = vornutil::NewTx(msgTx({{hashOf(9), 0}}, {txOut(1, p2pkh(8))}));
    std::vector<const vornutil::Tx*> mixed{unseen.get(), child.get()};
    // The child's outpoints are already in the cache, the absent ones as keys without entry, so it
    // needs no database. The vector held four elements from the first call and must now hold
    // exactly two.
    auto partial = f.cache->FetchTxsView(mixed, failed);
    EXPECT_EQ(failed, (std::vector<bool>{true, false}));
    EXPECT_EQ(describe(partial.LookupEntry(other)), describe(f.cached(other)));
}

TEST(UtxoCache, Commit) {
    cacheFixture f;
    wire::OutPoint loaded{hashOf(1), 0}, freshOp{hashOf(2), 0};
    f.store(loaded, entryRef(10, p2pkh(1), 5));
    ASSERT_FALSE(f.cache->AddEntry(freshOp, entryRef(20, p2pkh(2), 6), false));

    {
        // Only read: nothing changes, and the keys without entry leave the view.
        auto tx = vornutil::NewTx(msgTx({loaded, {hashOf(7), 0}}, {txOut(1, p2pkh(3))}));
        auto view = f.cache->FetchTxView(*tx);
        ASSERT_TRUE(view);
        uint64_t before = f.cache->TotalMemoryUsage();
        ASSERT_FALSE(f.cache->Commit(*view));
        EXPECT_EQ(f.cache->TotalMemoryUsage(), before);
        // The view had three keys: the loaded input, the unknown input and the new output. Only
        // the first has an entry, and being unmodified it leaves the cache's record as it was.
        EXPECT_EQ(view->Entries().size(), 1u);
        EXPECT_FALSE(f.cached(loaded)->isModified());
    }

    // A connected block spending the loaded and the fresh output.
    auto tx = msgTx({loaded, freshOp}, {txOut(25, p2pkh(3))});
    auto block = makeBlock(7, {coinbase(7, {txOut(50, p2pkh(4))}), tx});
    UtxoViewpoint view;
    // The order matters: the inputs are brought into the view from the cache, connecting spends
    // them and adds the new outputs, and only then does Commit carry the changes back.
    ASSERT_FALSE(view.addInputUtxos(*f.cache, *block, true));
    ASSERT_FALSE(connectTransactions(view, *block, nullptr, false));
    ASSERT_FALSE(f.cache->Commit(view));
    for (auto op : {outOf(*tx, 0), outOf(*block->MsgBlock()->Transactions[0], 0)}) {
        ASSERT_TRUE(f.cached(op));
        EXPECT_EQ(f.cached(op)->packedFlags & (tfModified | tfFresh), tfModified | tfFresh);
    }
    // The loaded output keeps a spent record because its row still has to be deleted. The fresh
    // one has no row, so its key stays and its entry goes.
    EXPECT_EQ(f.cached(loaded)->packedFlags, tfSpent | tfModified);
    EXPECT_TRUE(f.cached(loaded)->PkScript().empty());
    EXPECT_TRUE(f.cache->cachedEntries.contains(freshOp));
    EXPECT_FALSE(f.cached(freshOp));
    EXPECT_TRUE(view.Entries().size() == 2u);  // the new outputs, now clean

    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(9))));
    EXPECT_FALSE(f.stored(loaded));
    EXPECT_FALSE(f.stored(freshOp));
    EXPECT_EQ(describe(f.stored(outOf(*tx, 0))),
              "25 " + base::HexEncode(p2pkh(3)) + " h=7 cb=false spent=false tok=");
}

// A view that is not read again moves its records into the cache: the cache ends
// as Commit leaves it (every key, entry, flag and the memory count), and a new
// output's record is the view's own rather than a copy.
TEST(UtxoCache, ConsumingCommitLeavesTheCacheAsCommitDoes) {
    wire::OutPoint loaded{hashOf(1), 0}, freshOp{hashOf(2), 0}, again{hashOf(3), 0};
    auto cb = coinbase(7, {txOut(50, p2pkh(4)), txOut(0, {txscript::OP_RETURN})});
    // The block covers the main cases in one commit: an unspendable output, a loaded and a fresh
    // output spent, and one output both made and spent within the block.
    auto spender = msgTx({loaded, freshOp}, {txOut(25, p2pkh(3)), txOut(5, p2pkh(5))});
    // Spends the first output of the one before it in the same block.
    auto chained = msgTx({outOf(*spender, 0)}, {txOut(20, p2pkh(6))});
    auto block = makeBlock(7, {cb, spender, chained});

    struct result {
        std::map<std::string, std::string> entries;
        uint64_t usage = 0;
        // Kept for their addresses only. The records belong to a fixture and a view that are gone
        // once run returns, so these pointers may be compared but not followed.
        const UtxoEntry* viewRecord = nullptr;
        const UtxoEntry* cacheRecord = nullptr;
        size_t viewLeft = 0;
    };
    auto run = [&](bool consuming) {
        cacheFixture f;
        f.store(loaded, entryRef(10, p2pkh(1), 5));
        f.store(again, entryRef(30, p2pkh(7), 4));
        EXPECT_FALSE(f.cache->AddEntry(freshOp, entryRef(20, p2pkh(2), 6), false));
        // A stored output spent in the cache, then made again by a later view.
        EXPECT_TRUE(f.cache->FetchEntry(again));
        EXPECT_FALSE(f.cache->spendEntry(again, nullptr));

        UtxoViewpoint view;
        EXPECT_FALSE(view.addInputUtxos(*f.cache, *block, true));
        EXPECT_FALSE(connectTransactions(view, *block, nullptr, false));
        // Makes the output again after it was spent in the cache. The entry is modified but not
        // fresh, as the database still holds the earlier row.
        view.Entries()[again] = entryRef(31, p2pkh(8), 7, tfModified);
        result r;
        // Must be taken before the commit, because the consuming one empties the view and the
        // lookup would then fail.
        r.viewRecord = view.Entries().at(outOf(*chained, 0)).get();
        EXPECT_FALSE(consuming ? f.cache->commitConsuming(view) : f.cache->Commit(view));
        for (const auto& [op, e] : f.cache->cachedEntries) {
            r.entries[op.String()] =
                describe(e) + (e ? fmt::format(" flags={}", int(e->packedFlags)) : "");
        }
        r.usage = f.cache->TotalMemoryUsage();
        r.cacheRecord = f.cached(outOf(*chained, 0)).get();
        r.viewLeft = view.Entries().size();
        return r;
    };
    result copied = run(false), moved = run(true);
    EXPECT_EQ(moved.entries, copied.entries);
    EXPECT_EQ(moved.usage, copied.usage);
    // The loaded output, the fresh one and the spender's first output are spent or gone. The
    // coinbase's first output, the spender's second, the chained one and the one made again are
    // unspent. The unspendable output is not cached.
    EXPECT_EQ(copied.entries.size(), 7u);  // 3 spent or gone, 4 unspent
    EXPECT_NE(copied.cacheRecord, copied.viewRecord);
    EXPECT_EQ(moved.cacheRecord, moved.viewRecord);
    EXPECT_EQ(moved.viewLeft, 0u);
}

// Room made while a block's scripts run: its commit's new keys then fit without
// the map growing, the cache's keys and memory count are as before, and a map with
// room already keeps its size, an emptied one included.
TEST(UtxoCache, RoomForACommitChangesNothingCached) {
    cacheFixture f;
    auto& m = f.cache->cachedEntries;
    ASSERT_FALSE(f.cache->AddEntry({hashOf(1), 0}, entryRef(10, p2pkh(1), 5), false));
    const uint64_t usage = f.cache->TotalMemoryUsage();
    constexpr uint32_t keys = 5000;
    // Asks for room for 5,000 keys beyond the one already there. The bucket count taken afterwards
    // is the yardstick: if the commit grew the map, the count would change.
    f.cache->reserveForCommit(keys);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(f.cache->TotalMemoryUsage(), usage);
    const size_t slots = m.bucket_count();

    UtxoViewpoint view;
    for (uint32_t i = 0; i < keys; i++)
        view.Entries()[{hashOf(2), i}] = entryRef(1, p2pkh(2), 7, tfModified);
    ASSERT_FALSE(f.cache->commitConsuming(view));
    EXPECT_EQ(m.size(), keys + 1);
    EXPECT_EQ(m.bucket_count(), slots);

    for (size_t more : {size_t(1), size_t(0)}) {
        f.cache->reserveForCommit(more);
        EXPECT_EQ(m.bucket_count(), slots);
    }
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(9))));
    ASSERT_TRUE(m.empty());
    f.cache->reserveForCommit(10);
    // A standard hash map may shrink when asked to reserve less than it has. After a flush the map
    // is empty, so a plain reserve for 10 keys could throw away the room that the next block
    // needs.
    EXPECT_EQ(m.bucket_count(), slots);
}

TEST(UtxoCache, FlushThresholds) {
    struct {
        FlushMode mode;
        uint64_t usage;
        bool flushes;
    } cases[] = {
        {FlushPeriodic, 900000, false},  {FlushPeriodic, 900001, true},
        {FlushIfNeeded, 1000000, false}, {FlushIfNeeded, 1000001, true},
        {FlushRequired, 1, true},        {FlushMode(7), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mode {} usage {}", int(c.mode), c.usage));
        cacheFixture f(1000000);
        // One key without entry (44 bytes), the rest made up as entry memory.
        ASSERT_TRUE(f.cache->FetchEntry({hashOf(1), 0}));
        // For a usage of 1 the subtraction wraps round, as these are unsigned 64-bit numbers: 1 -
        // 44 becomes 2^64 - 43, and adding the key's 44 bytes wraps back to 1. The next line
        // confirms the total.
        f.cache->totalEntryMemory = c.usage - 44;
        ASSERT_EQ(f.cache->TotalMemoryUsage(), c.usage);
        ASSERT_FALSE(f.cache->Flush(c.mode, stateAt(hashOf(2))));
        // Limits are exclusive: with a limit of 1,000,000, a periodic flush starts above 900,000
        // and an if-needed one above 1,000,000. A required flush, or a mode outside the known
        // ones, ignores usage.
        EXPECT_EQ(f.record().code, c.flushes ? ucsConsistent : ucsEmpty);
        EXPECT_EQ(f.cache->cachedEntries.empty(), c.flushes);
    }
    cacheFixture empty;
    // With nothing cached, even a required flush writes no record, so the database stays as if it
    // had never been flushed.
    ASSERT_FALSE(empty.cache->Flush(FlushRequired, stateAt(hashOf(2))));
    EXPECT_EQ(empty.record().code, ucsEmpty);
}

TEST(UtxoCache, FlushToTheRecordedHash) {
    cacheFixture f;
    ASSERT_FALSE(f.cache->AddEntry({hashOf(1), 0}, entryRef(1, p2pkh(1), 1), false));
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(5))));
    EXPECT_EQ(f.cache->LastFlushHash(), hashOf(5));
    ASSERT_FALSE(f.cache->AddEntry({hashOf(2), 0}, entryRef(1, p2pkh(1), 1), false));
    int updates = f.db->updates;
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(5))));
    // The hash equals the last flushed one, so the call succeeds without a single database update,
    // and the newly added entry stays cached and unwritten. A caller must not take success as
    // proof that the cache was emptied.
    EXPECT_EQ(f.db->updates, updates);
    EXPECT_EQ(f.cache->cachedEntries.size(), 1u);

    // All zero on both sides: flushed.
    cacheFixture z;
    ASSERT_FALSE(z.cache->AddEntry({hashOf(1), 0}, entryRef(1, p2pkh(1), 1), false));
    // A new cache has flushed nothing and its last hash is all zero. That equality must not count
    // as already flushed, or a first flush to the zero hash would be skipped.
    ASSERT_FALSE(z.cache->Flush(FlushRequired, stateAt(chainhash::Hash{})));
    EXPECT_TRUE(z.cache->cachedEntries.empty());
    EXPECT_EQ(z.record().code, ucsConsistent);
}

TEST(UtxoCache, FlushWritesInBatches) {
    cacheFixture f(1);
    // 450,001 modified entries and some clean ones; scripts left empty to keep the
    // set small.
    const uint32_t modified = 450001;
    {
        // The map is filled directly under the mutex, and the block ends before Flush is called,
        // so this thread does not hold the lock during the flush.
        std::lock_guard lk(f.cache->mtx);
        auto& m = f.cache->cachedEntries;
        m.reserve(modified + 1000);
        for (uint32_t i = 0; i < modified; i++) {
            m.emplace(wire::OutPoint{hashOf(1), i}, entryRef(1, {}, 1, tfModified | tfFresh));
        }
        for (uint32_t i = 0; i < 1000; i++) {
            m.emplace(wire::OutPoint{hashOf(2), i}, entryRef(1, {}, 1));
        }
        // Entries put in by hand are not counted by the cache. Each has an empty script and so
        // costs 128 bytes, 57,728,128 for the 451,001 entries. The limit of 1 then makes the
        // if-needed flush run.
        f.cache->totalEntryMemory = 128ull * m.size();
    }
    int updates = f.db->updates;
    ASSERT_FALSE(f.cache->Flush(FlushIfNeeded, stateAt(hashOf(9))));
    // The flush-ongoing record, three batches (200,000, 200,000, 50,001), the
    // consistent record.
    EXPECT_EQ(f.db->updates - updates, 5);
    EXPECT_TRUE(f.cache->cachedEntries.empty());
    EXPECT_EQ(f.cache->TotalMemoryUsage(), 0u);
    size_t rows = 0;
    ASSERT_FALSE(f.raw->View([&](database::Tx& tx) {
        return tx.Metadata()
            ->NestedBucket(base::AsBytes(utxoSetBucketName))
            ->ForEach([&](base::ByteSpan, base::ByteSpan) {
                rows++;
                return base::Error();
            });
    }));
    // The row count equals the modified entries alone: the 1,000 clean ones left the cache without
    // being written, and no batch lost a key at its edge.
    EXPECT_EQ(rows, modified);
    EXPECT_TRUE(f.stored({hashOf(1), modified - 1}));
    EXPECT_FALSE(f.stored({hashOf(2), 0}));
}

TEST(UtxoCache, FailedBatchKeepsItsKeys) {
    cacheFixture f;
    ASSERT_FALSE(f.cache->AddEntry({hashOf(1), 0}, entryRef(1, p2pkh(1), 1), false));
    // Leaves a consistent record with hash 5 in the database, which the second cache below starts
    // from.
    ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(5))));
    // The flush-ongoing record commits; the batch fails.
    int calls = 0;
    struct failSecond final : database::DB {
        failSecond(database::DB& d, int& n) : inner(d), calls(n) {}
        base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override {
            return inner.Begin(w);
        }
        base::Error Close() override { return inner.Close(); }
        std::string Type() const override { return inner.Type(); }
        base::Error Update(const database::TxFunc& fn) override {
            // Counts the updates of one flush: the first is the flush-ongoing record, the second
            // the batch. Only that second one fails, so the retry further down passes through
            // unhindered.
            if (++calls == 2) return base::New("disk full");
            return inner.Update(fn);
        }
        base::Error View(const database::TxFunc& fn) override { return inner.View(fn); }
        database::DB& inner;
        int& calls;
    } failing(*f.raw, calls);
    utxoCache cache(&failing, 1000);
    // Set by hand to match the record on disk. It is the hash the cache should still report, and
    // write into the flush-ongoing record, after the failure.
    cache.lastFlushHash = hashOf(5);
    ASSERT_FALSE(cache.AddEntry({hashOf(2), 0}, entryRef(1, p2pkh(1), 1), false));
    EXPECT_FALSE(cache.FlushInProgress());
    auto err = cache.Flush(FlushRequired, stateAt(hashOf(6)));
    EXPECT_EQ(err.Message(), "disk full");
    // The in-progress mark must be cleared on the failing path too, not just after success.
    EXPECT_FALSE(cache.FlushInProgress());
    EXPECT_EQ(cache.cachedEntries.size(), 1u);
    // The hash must not move to 6 when the batch fails. If it did, the retry to 6 would look
    // already flushed and the kept entry would stay unwritten.
    EXPECT_EQ(cache.LastFlushHash(), hashOf(5));
    auto rec = f.record();
    EXPECT_EQ(rec.code, ucsFlushOngoing);
    // The record names the last completed flush, 5, and not the target 6, so it tells from which
    // block the stored set was last known to be whole.
    EXPECT_EQ(rec.hash, hashOf(5));
    // The next flush writes the kept keys.
    ASSERT_FALSE(cache.Flush(FlushRequired, stateAt(hashOf(6))));
    EXPECT_TRUE(f.stored({hashOf(2), 0}));
    EXPECT_EQ(f.record().code, ucsConsistent);
}

// Every pairing of what the cache holds for a key with what a view commits for it:
// the record left (its fields and flags) and the memory count, for Commit and for
// commitConsuming alike.
TEST(UtxoCache, CommitOfEachCachedStateAndViewEntry) {
    // The cached record uses amount 10 and height 3, the view's amount 20 and height 7, so each
    // expected row tells whose record survived. Memory is 44 for a key, 128 for an entry and 25
    // for its script: 197 with a script, 172 without, 44 for a bare key.
    const wire::OutPoint op{hashOf(4), 1};
    const base::Bytes opReturn{txscript::OP_RETURN};
    struct cachedState {
        const char* name;
        bool key;
        int64_t amount;  // 0: the key maps to no entry
        txoFlags flags;
    };
    const cachedState cachedStates[] = {
        {"absent", false, 0, 0},
        {"none", true, 0, 0},
        {"loaded", true, 10, 0},
        {"new", true, 10, tfModified | tfFresh},
        {"spent", true, 10, tfSpent | tfModified},
    };
    struct viewState {
        const char* name;
        txoFlags flags;
        bool unspendable;
    };
    const viewState viewStates[] = {
        {"spent", tfSpent | tfModified, false},
        {"spent-fresh", tfSpent | tfModified | tfFresh, false},
        {"modified", tfModified, false},
        {"new", tfModified | tfFresh, false},
        {"fresh-only", tfFresh, false},
        {"new-unspendable", tfModified | tfFresh, true},
        {"spent-unspendable", tfSpent | tfModified, true},
    };
    // cache state / view entry: the record left (or "absent" / "none") and the memory.
    const std::map<std::string, std::string> want = {
        {"absent/fresh-only",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"absent/modified",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=4 mem=197"},
        {"absent/new",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"absent/new-unspendable", "absent mem=0"},
        {"absent/spent",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=true tok= "
         "flags=6 mem=197"},
        {"absent/spent-fresh",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=true tok= "
         "flags=14 mem=197"},
        {"absent/spent-unspendable", "absent mem=0"},
        {"loaded/fresh-only",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=0 mem=197"},
        {"loaded/modified",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=0 mem=197"},
        {"loaded/new",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=0 mem=197"},
        {"loaded/new-unspendable",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=0 mem=197"},
        {"loaded/spent", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"loaded/spent-fresh", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"loaded/spent-unspendable", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"new/fresh-only",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"new/modified",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"new/new",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"new/new-unspendable",
         "10 76a914010101010101010101010101010101010101010188ac h=3 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"new/spent", "none mem=44"},
        {"new/spent-fresh", "none mem=44"},
        {"new/spent-unspendable", "none mem=44"},
        {"none/fresh-only",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"none/modified",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=4 mem=197"},
        {"none/new",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=12 mem=197"},
        {"none/new-unspendable", "none mem=44"},
        {"none/spent",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=true tok= "
         "flags=6 mem=197"},
        {"none/spent-fresh",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=true tok= "
         "flags=14 mem=197"},
        {"none/spent-unspendable", "none mem=44"},
        {"spent/fresh-only",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=4 mem=197"},
        {"spent/modified",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=4 mem=197"},
        {"spent/new",
         "20 76a914020202020202020202020202020202020202020288ac h=7 cb=false spent=false tok= "
         "flags=4 mem=197"},
        {"spent/new-unspendable", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"spent/spent", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"spent/spent-fresh", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
        {"spent/spent-unspendable", "10  h=3 cb=false spent=true tok= flags=6 mem=172"},
    };
    // Commit runs first and fills got; the consuming pass then compares with it. Swapping the two
    // values in the loop below would compare against empty strings.
    std::map<std::string, std::string> got;
    for (bool consuming : {false, true}) {
        for (const auto& c : cachedStates) {
            for (const auto& v : viewStates) {
                cacheFixture f;
                if (c.key) {
                    UtxoEntryRef e;
                    if (c.amount) {
                        e = entryRef(c.amount, p2pkh(1), 3, c.flags);
                        // A spend in the cache drops the script, so the prepared record does the
                        // same. This is why the rows for an already spent entry show 172 bytes.
                        if (c.flags & tfSpent) e->pkScript = wire::Script();
                    }
                    // Entry memory is added by hand because the map is written directly. A null
                    // entry has to add nothing, as the expected 44 bytes for a key without entry
                    // show.
                    f.cache->totalEntryMemory += memoryUsage(e.get());
                    f.cache->cachedEntries[op] = e;
                }
                UtxoViewpoint view;
                view.Entries()[op] = entryRef(20, v.unspendable ? opReturn : p2pkh(2), 7, v.flags);
                ASSERT_FALSE(consuming ? f.cache->commitConsuming(view) : f.cache->Commit(view));
                std::string left = "absent";
                if (f.cache->cachedEntries.contains(op)) {
                    auto e = f.cached(op);
                    left =
                        e ? fmt::format("{} flags={}", describe(e), int(e->packedFlags)) : "none";
                }
                std::string name = fmt::format("{}/{}", c.name, v.name);
                std::string result = fmt::format("{} mem={}", left, f.cache->TotalMemoryUsage());
                if (consuming) {
                    EXPECT_EQ(result, got[name]) << name << ": consuming differs from Commit";
                } else {
                    got[name] = result;
                }
            }
        }
    }
    for (const auto& [name, result] : got) {
        auto it = want.find(name);
        // On a mismatch the message prints the result in the form of a table row, so an intended
        // change of behaviour can be carried over into the table.
        EXPECT_TRUE(it != want.end() && it->second == result)
            << "{\"" << name << "\", \"" << result << "\"},";
    }
}

// An output the database holds, spent, made again by a transaction of the same id
// and spent again before a flush: the flush must delete the stored output, not keep
// it as unspent.
TEST(UtxoCache, AnOutputMadeAgainOverASpentStoredOneIsDeletedWhenSpentBeforeTheFlush) {
    for (bool consuming : {false, true}) {
        cacheFixture f;
        const wire::OutPoint op{hashOf(1), 0};
        f.store(op, entryRef(10, p2pkh(1), 3));
        // Checks the entry itself, not just that the lookup succeeded: a missing output is a
        // successful lookup with a null entry, and the test needs the stored one loaded.
        ASSERT_TRUE(f.cache->FetchEntry(op).value());
        auto commit = [&](txoFlags flags) {
            UtxoViewpoint view;
            view.Entries()[op] = entryRef(10, p2pkh(1), 5, flags);
            // An entry committed as spent carries no script, like the spent records the cache
            // keeps.
            if (flags & tfSpent) view.Entries()[op]->pkScript = wire::Script();
            return consuming ? f.cache->commitConsuming(view) : f.cache->Commit(view);
        };
        ASSERT_FALSE(commit(tfSpent | tfModified));
        // The view calls the output fresh, but the cache holds a spent record with a row behind
        // it. The mark must be dropped here; if it stayed, the next spend would reduce the key to
        // no entry and the flush would not delete the row.
        ASSERT_FALSE(commit(tfModified | tfFresh));
        ASSERT_FALSE(commit(tfSpent | tfModified));
        ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(9))));
        EXPECT_FALSE(f.stored(op)) << (consuming ? "commitConsuming" : "Commit");

        // The same through AddEntry and spendEntry.
        f.store(op, entryRef(10, p2pkh(1), 3));
        ASSERT_TRUE(f.cache->FetchEntry(op).value());
        ASSERT_FALSE(f.cache->spendEntry(op, nullptr));
        // The entry arrives already marked fresh, so AddEntry has to take the mark off because of
        // the spent record it replaces, not merely avoid setting it.
        ASSERT_FALSE(f.cache->AddEntry(op, entryRef(10, p2pkh(1), 5, tfFresh), false));
        ASSERT_FALSE(f.cache->spendEntry(op, nullptr));
        // Uses another hash than the flush above, since a flush to the hash already recorded would
        // do nothing and leave the row in place.
        ASSERT_FALSE(f.cache->Flush(FlushRequired, stateAt(hashOf(10))));
        EXPECT_FALSE(f.stored(op));
    }
}

}  // namespace
}  // namespace blockchain
