/*
 * Exercises the index manager on real stores, with a chain held in memory in place of the block
 * chain. fakeChain stores the blocks it makes and remembers their spent outputs; the tests then
 * let initWith do the start-up work, or call ConnectBlock and DisconnectBlock inside an update of
 * their own. recordingIndex notes the blocks it is handed, while the transaction, address and
 * filter indexes serve where stored rows matter. Tips and rows are read back in a new view, so
 * they show what was committed. The last tests cover drops, the form of a tip record and the timed
 * progress lines.
 */
#include "blockchain/indexers/manager.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/blocklogger.h"
#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/testutil_test.h"
#include "blockchain/indexers/txindex.h"

namespace indexers {
namespace {

using namespace indexers::testing;

// Blocks stored in the database with their spent outputs; the main chain is a list
// of them by height.
struct fakeChain final : chainSource {
    bool MainChainHasBlock(const chainhash::Hash& hash) override {
        for (const auto& b : main)
            if (b->Hash() == hash) return true;
        return false;
    }
    // An empty chain gives -1, the same height that the tip of an index without blocks has.
    int32_t BestHeight() override { return static_cast<int32_t>(main.size()) - 1; }
    // The order matters to the tests: the read is counted, then onRead runs, and failAt is looked
    // at last. A hook can therefore hold a read back and the same read still fail afterwards, as
    // the read-ahead test does with block 5. Heights outside the list give an error of their own.
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t height) override {
        blockReads++;
        if (onRead) onRead(height);
        if (height == failAt) return base::Fail(base::New("read failed"));
        if (height < 0 || height >= static_cast<int32_t>(main.size()))
            return base::Fail(base::New("no such height"));
        return main[height];
    }
    // A block without an entry is an error, not an empty list. Genesis has an entry that holds no
    // outputs, so reading it succeeds and counts in journalReads like any other block.
    base::Result<std::vector<blockchain::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) override {
        journalReads++;
        auto it = journal.find(block.Hash());
        if (it == journal.end()) return base::Fail(base::New("no journal entry"));
        return it->second;
    }

    // Adds a block on top of the given one (the tip when null), spending the
    // parent's coinbase so that the address index sees spent outputs.
    std::shared_ptr<vornutil::Block> extend(database::DB& db, const vornutil::Block* parent,
                                            uint32_t tag) {
        // The parent defaults to the tip, and an empty chain makes a genesis block at height 0
        // with a zero previous hash. The new block is stored and journaled but not put on the main
        // list; grow does that, and a test that wants a block off the main chain calls extend
        // directly.
        if (!parent && !main.empty()) parent = main.back().get();
        int32_t height = parent ? parent->Height() + 1 : 0;
        // The cast keeps the low eight bits of the tag, so tags 100 and 356 pay the same address:
        // 356 - 256 = 100.
        std::vector<std::shared_ptr<wire::MsgTx>> txs = {
            makeCoinbase(tag, p2pkh(hash20(static_cast<uint8_t>(tag))))};
        std::vector<blockchain::SpentTxOut> stxos;
        if (parent) {
            // Every block after genesis has two transactions and one spent output: its coinbase
            // and a payment to the address of 0xee that spends output 0 of the parent's coinbase.
            // The batch sizes and entry counts expected further down rest on this shape.
            const auto& prevCb = *parent->MsgBlock()->Transactions[0];
            txs.push_back(makeTx({outPoint(prevCb, 0)}, {p2pkh(hash20(0xee))}, tag));
            blockchain::SpentTxOut s;
            s.Amount = prevCb.TxOut[0].Value;
            s.PkScript.assign(prevCb.TxOut[0].PkScript.begin(), prevCb.TxOut[0].PkScript.end());
            s.Height = parent->Height();
            s.IsCoinBase = true;
            stxos.push_back(s);
        }
        auto b =
            makeBlock(parent ? parent->Hash() : chainhash::Hash{}, height, std::move(txs), tag);
        // Journal entries are not tied to the main list: cutting blocks off it leaves their spent
        // outputs here, so FetchSpendJournal still answers for a block that has left the main
        // chain.
        journal[b->Hash()] = stxos;
        EXPECT_FALSE(db.Update([&](database::Tx& tx) { return tx.StoreBlock(*b); }));
        return b;
    }
    void grow(database::DB& db, int n, uint32_t tagBase) {
        for (int i = 0; i < n; i++) main.push_back(extend(db, nullptr, tagBase + i));
    }
    // The main chain's blocks stored in another store too.
    void storeIn(database::DB& db) const {
        // A failed ASSERT leaves just this function, not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        for (const auto& b : main) {
            ASSERT_FALSE(db.Update([&](database::Tx& tx) { return tx.StoreBlock(*b); }));
        }
    }

    std::vector<std::shared_ptr<vornutil::Block>> main;
    std::unordered_map<chainhash::Hash, std::vector<blockchain::SpentTxOut>, chainhash::Hasher>
        journal;
    int blockReads = 0, journalReads = 0;
    // Called with the height at the start of every BlockByHeight, on whichever thread does the
    // reading. Tests set or clear it between starts, while no catch-up is running.
    std::function<void(int32_t)> onRead;
    // Heights start at 0, so -1 lets every block of the chain be read.
    int32_t failAt = -1;
};

// An index that records what it is handed and can be told to fail.
struct recordingIndex final : Indexer, NeedsInputser {
    explicit recordingIndex(std::string key, StartBlockInfo start = {}, bool needsInputs = false)
        : key(std::move(key)), start(start), needsInputs(needsInputs) {}
    // What is recorded here lives in memory and is not undone when the update rolls back, so a
    // test clears the lists after a failed start before it checks the next one. With failConnect
    // set the call returns before anything is recorded.
    base::Error ConnectBlock(database::Tx& tx, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>& stxos) override {
        if (failConnect) return base::New("index failed");
        // Counts updates, not blocks: the first connect of an update raises the flag and the later
        // ones find it raised, until the end of the transaction lowers it, whatever the outcome.
        // Three blocks connected in one update leave updates at 1.
        if (!inUpdate) {
            inUpdate = true;
            updates++;
            tx.OnEnd([this](bool) { inUpdate = false; });
        }
        connected.push_back(block.Height());
        stxoCounts.push_back(stxos.size());
        lastConnected = block.Height();
        return {};
    }
    base::Error Create(database::Tx& tx) override {
        creates++;
        auto b = tx.Metadata()->CreateBucketIfNotExists(base::AsBytes(key));
        return b ? base::Error() : b.error();
    }
    base::Error DisconnectBlock(database::Tx&, const vornutil::Block& block,
                                const std::vector<blockchain::SpentTxOut>&) override {
        disconnected.push_back(block.Height());
        return {};
    }
    base::Error Init() override { return {}; }
    std::string Key() const override { return key; }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return key + " index"; }
    StartBlockInfo StartBlock() const override { return start; }
    bool NeedsInputs() const override { return needsInputs; }

    std::string key;
    StartBlockInfo start;
    bool needsInputs;
    bool failConnect = false;
    int creates = 0;
    bool inUpdate = false;
    int updates = 0;  // the updates the connects ran in
    std::vector<int32_t> connected, disconnected;
    std::vector<size_t> stxoCounts;
    // Atomic because an onRead hook polls it while ConnectBlock may be running on another thread.
    std::atomic<int32_t> lastConnected{-1};
};

// Opens a view of its own, so it sees committed tips. A missing or broken record fails the test
// but does not stop it, since a function that returns a value cannot use ASSERT; the caller then
// gets a default tip.
IndexTip tipOf(testDB& t, std::string_view key) {
    IndexTip tip;
    EXPECT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        auto r = dbFetchIndexerTip(tx, key);
        if (!r) return r.error();
        tip = *r;
        return {};
    }));
    return tip;
}

// The channel is closed before it is handed over, so the interrupt already stands when the called
// code first looks. Tests that want one midway close an open channel from the onRead hook instead.
InterruptChan raisedInterrupt() {
    auto c = base::MakeChan<std::monostate>(0);
    c->Close();
    return c;
}

// The first start finds no tip, creates the index and goes from height -1 to 3. The second finds
// the tip at the best block, so it must neither create the index again nor log a catch-up. The
// first log ends with its block, which keeps its lines out of the second check.
TEST(ManagerInit, FirstStartIndexesFromGenesisAndAStartAtTheTipLogsNoCatchUp) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 4, 10);
    auto a = std::make_shared<recordingIndex>("a", StartBlockInfo{}, true);
    Manager m(t.db.get(), {a});
    {
        capturedLog log;
        ASSERT_FALSE(m.initWith(chain, nullptr));
        EXPECT_TRUE(log.has("Current a index tip (height -1, hash " + chainhash::Hash{}.String()))
            << log.text();
        EXPECT_TRUE(log.has("Catching up indexes from height -1 to 3"));
        EXPECT_TRUE(log.has("Indexes caught up to height 3"));
    }
    EXPECT_EQ(a->creates, 1);
    EXPECT_EQ(a->connected, (std::vector<int32_t>{0, 1, 2, 3}));
    // The genesis block spends nothing; the others one output each.
    EXPECT_EQ(a->stxoCounts, (std::vector<size_t>{0, 1, 1, 1}));
    EXPECT_EQ(tipOf(t, "a").Hash, chain.main.back()->Hash());
    capturedLog log;
    ASSERT_FALSE(m.initWith(chain, nullptr));
    EXPECT_FALSE(log.has("Catching up")) << log.text();
    EXPECT_FALSE(log.has("caught up"));
    EXPECT_EQ(a->creates, 1);
}

// Index a already holds heights 0 to 2 when two more blocks arrive, while b and c start from
// nothing. The catch-up runs from the lowest tip, and a must join in only at height 3.
TEST(ManagerInit, IndexesAtDifferentHeightsCatchUpFromTheLowerAndFetchInputsOnce) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 3, 20);
    auto a = std::make_shared<recordingIndex>("a", StartBlockInfo{}, true);
    ASSERT_FALSE(Manager(t.db.get(), {a}).initWith(chain, nullptr));
    chain.grow(*t.db, 2, 30);
    auto b = std::make_shared<recordingIndex>("b", StartBlockInfo{}, true);
    auto c = std::make_shared<recordingIndex>("c");
    a->connected.clear();
    // The first start read the journal too, so the count begins again here. Fetching once for each
    // index that needs inputs would give 7 reads, five for b and two for a; sharing the fetch
    // gives 5.
    chain.journalReads = 0;
    capturedLog log;
    ASSERT_FALSE(Manager(t.db.get(), {a, b, c}).initWith(chain, nullptr));
    EXPECT_TRUE(log.has("Catching up indexes from height -1 to 4"));
    EXPECT_EQ(a->connected, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(b->connected, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // c needs no inputs: it gets what was fetched for b (none for genesis), and the
    // journal is read once per block.
    EXPECT_EQ(c->stxoCounts, (std::vector<size_t>{0, 1, 1, 1, 1}));
    EXPECT_EQ(chain.journalReads, 5);
}

// The nine blocks hold 17 transactions, one in genesis and two in each of the others. That is
// below every batch limit, so the whole catch-up must fit in one update although the two indexes
// begin at different heights.
TEST(ManagerInit, CatchUpConnectsSeveralBlocksPerUpdateAndTheirTipsCommitWithThem) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 6, 40);
    auto a = std::make_shared<recordingIndex>("a", StartBlockInfo{}, true);
    auto b = std::make_shared<recordingIndex>("b");
    ASSERT_FALSE(Manager(t.db.get(), {a}).initWith(chain, nullptr));
    chain.grow(*t.db, 3, 50);
    a->connected.clear();
    // The first start has already counted an update, so without this reset the check for a single
    // one would fail.
    a->updates = 0;
    ASSERT_FALSE(Manager(t.db.get(), {a, b}).initWith(chain, nullptr));
    EXPECT_EQ(a->connected, (std::vector<int32_t>{6, 7, 8}));
    EXPECT_EQ(b->connected, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // One update for all of them: both indexes' rows and tips commit together.
    EXPECT_EQ(a->updates, 1);
    EXPECT_EQ(b->updates, 1);
    EXPECT_EQ(tipOf(t, "a").Height, 8);
    EXPECT_EQ(tipOf(t, "b").Hash, chain.main.back()->Hash());

    // A failure rolls back the whole update: no tip moves, and the next start
    // connects the same blocks again.
    chain.grow(*t.db, 2, 60);
    b->failConnect = true;
    EXPECT_TRUE(Manager(t.db.get(), {a, b}).initWith(chain, nullptr));
    EXPECT_EQ(tipOf(t, "a").Height, 8);
    EXPECT_EQ(tipOf(t, "b").Height, 8);
    b->failConnect = false;
    // The rolled-back start may have left heights in this list, since a rollback does not reach
    // the recorder's memory.
    a->connected.clear();
    ASSERT_FALSE(Manager(t.db.get(), {a, b}).initWith(chain, nullptr));
    EXPECT_EQ(a->connected, (std::vector<int32_t>{9, 10}));
    EXPECT_EQ(tipOf(t, "b").Height, 10);
}

TEST(ManagerInit, CatchUpReadsAheadWhileIndexingAndStopsAtAFailedReadOrAnInterrupt) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 8, 70);
    auto a = std::make_shared<recordingIndex>("a", StartBlockInfo{}, true);

    // Block 5 is read only once block 2 is indexed: the reads go on beside the indexing.
    bool waitedOut = false;
    chain.failAt = 5;
    chain.onRead = [&](int32_t height) {
        if (height != 5) return;
        // If all reads came before the indexing, block 2 would not be connected while this read
        // waits. The deadline turns that endless wait into a failed check of waitedOut; the read
        // then fails as planned either way.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (a->lastConnected < 2) {
            if (std::chrono::steady_clock::now() > until) {
                waitedOut = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // That read fails: the whole update is rolled back, the blocks before it too.
    auto err = Manager(t.db.get(), {a}).initWith(chain, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "read failed");
    EXPECT_FALSE(waitedOut);
    // Blocks 0 to 4 were read without error, yet they shared the failed update, so the tip is
    // still the one an index has before its first block.
    EXPECT_EQ(tipOf(t, "a").Height, -1);

    // An interrupt seen after a read: the blocks read before it are committed.
    auto interrupt = base::MakeChan<std::monostate>(0);
    chain.failAt = -1;
    chain.onRead = [&](int32_t height) {
        // The hook raises the interrupt inside the read of 5, and that read still returns its
        // block. Block 5 is left out all the same, which is why 0 to 4 are expected and the tip
        // stands at 4.
        if (height == 5) interrupt->Close();
    };
    a->connected.clear();
    EXPECT_EQ(Manager(t.db.get(), {a}).initWith(chain, interrupt), errInterruptRequested);
    EXPECT_EQ(a->connected, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tipOf(t, "a").Height, 4);
    // The next start reads block 5 again, so the hook is removed before it could close the channel
    // a second time.
    chain.onRead = nullptr;
    ASSERT_FALSE(Manager(t.db.get(), {a}).initWith(chain, nullptr));
    EXPECT_EQ(tipOf(t, "a").Hash, chain.main.back()->Hash());
}

// Every row of the transaction and address indexes, and their tips.
std::map<std::string, std::string> indexRows(database::DB& db) {
    // Keys carry the bucket's name before the hex of the row's key, so equal keys in two buckets
    // stay apart. Comparing two of these maps then shows a missing, extra or changed row in any of
    // the four buckets.
    std::map<std::string, std::string> out;
    EXPECT_FALSE(db.View([&](database::Tx& tx) -> base::Error {
        for (std::string_view name :
             {idByHashIndexBucketName, hashByIDIndexBucketName, txIndexKey, addrIndexKey}) {
            auto b = metaBucket(tx, name);
            if (!b) return base::Errorf("no bucket {}", name);
            auto err = b->ForEach([&](base::ByteSpan k, base::ByteSpan v) -> base::Error {
                out[std::string(name) + "/" + base::HexEncode(k)] = base::HexEncode(v);
                return {};
            });
            if (err) return err;
        }
        auto tips = metaBucket(tx, indexTipsBucketName);
        // The tips are picked by key rather than by walking the bucket: the store used for
        // comparison also holds the tip of the recording index "r", which would make the maps
        // differ.
        for (std::string_view key : {txIndexKey, addrIndexKey}) {
            auto v = tips->Get(base::AsBytes(key));
            // The first test catches a failed lookup, the second a key that is not there.
            if (!v || !*v) return base::Errorf("no tip for {}", key);
            out["tip/" + std::string(key)] = base::HexEncode(**v);
        }
        return {};
    }));
    return out;
}

// The transaction and address indexes stage a catch-up's batches and store each on
// a task of their own while the next is made; what they store is what the catch-up
// that connects block by block in its updates stores. One address gets an entry in
// every block, so its levels merge across batches; each coinbase's address is paid
// in one block and spent in the next, often the next batch, and paid again twenty
// blocks later, when its levels are read from the store.
TEST(ManagerInit, AStagedCatchUpStoresWhatTheBlockByBlockOneStores) {
    const auto& params = chaincfg::RegressionNetParams();
    fakeChain chain;
    // No index runs on the store named staged: it is where grow first puts the blocks. The
    // block-by-block catch-up works on plain, and each staged run gets a new store that storeIn
    // fills with the same blocks.
    testDB staged, plain;
    chain.grow(*staged.db, 20, 100);
    chain.grow(*staged.db, 20, 356);  // the same addresses: tags modulo 256
    ASSERT_NO_FATAL_FAILURE(chain.storeIn(*plain.db));
    // An index behind that cannot stage makes the catch-up connect block by block.
    auto r = std::make_shared<recordingIndex>("r");
    auto plainTx = NewTxIndex(plain.db.get());
    ASSERT_FALSE(Manager(plain.db.get(), {plainTx, NewAddrIndex(plain.db.get(), params), r})
                     .initWith(chain, nullptr));
    ASSERT_EQ(r->connected.size(), 40u);
    const auto want = indexRows(*plain.db);

    // The address index starts empty, so it reads no level of an address the catch-up
    // has not touched; remembering 10 of its 21 addresses runs out midway, none at once.
    struct run {
        size_t batchTxs, freshAddrs;
    };
    // A batch closes once its transactions reach the limit. With 3, genesis and block 1 (1 + 2)
    // fill the first batch and later ones take two blocks (2 + 2), twenty batches in all; with 7,
    // a batch takes four blocks, ten in all. The default limit is far above the chain's 79
    // transactions, so everything falls into one batch.
    for (auto [batchTxs, freshAddrs] : {run{3, 1 << 20}, run{7, 1 << 20}, run{3, 10}, run{7, 0},
                                        run{catchUpStagedBatchTxs, 1 << 20}}) {
        SCOPED_TRACE(fmt::format("{} transactions a batch, {} addresses", batchTxs, freshAddrs));
        testDB t;
        ASSERT_NO_FATAL_FAILURE(chain.storeIn(*t.db));
        auto txIdx = NewTxIndex(t.db.get());
        auto addrIdx = NewAddrIndex(t.db.get(), params);
        // Has to be set before initWith, because the catch-up that it bears on runs inside that
        // call.
        addrIdx->freshAddrsLimit = freshAddrs;
        Manager m(t.db.get(), {txIdx, addrIdx});
        m.stagedBatchTxs = batchTxs;
        capturedLog log(vornlog::LevelInfo);
        ASSERT_FALSE(m.initWith(chain, nullptr));
        EXPECT_TRUE(log.has("Indexes caught up to height 39")) << log.text();
        EXPECT_EQ(indexRows(*t.db), want);
        // Block IDs count up from 1, so forty blocks end at 40.
        EXPECT_EQ(txIdx->curBlockID(), 40u);
        ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
            // This address is paid once in every block but genesis and its outputs are not spent,
            // hence 39 entries for heights 1 to 39. They cross every batch border, so a level lost
            // or merged twice between batches would show here.
            auto a = vornutil::NewAddressPubKeyHash(hash20(0xee), params);
            auto got = addrIdx->TxRegionsForAddress(tx, **a, 0, 100, false);
            EXPECT_TRUE(got);
            if (got) {
                EXPECT_EQ(got->regions.size(), 39u);
            }
            return {};
        }));
    }
}

// A staged catch-up stores batch after batch: a failed read loses only the batch it
// falls in, an interrupt only batches not yet begun, and the next start resumes from
// the tips and ends with the same rows.
TEST(ManagerInit, AStagedCatchUpStopsBetweenBatchesAndResumes) {
    const auto& params = chaincfg::RegressionNetParams();
    fakeChain chain;
    testDB plain, t;
    chain.grow(*t.db, 20, 150);
    ASSERT_NO_FATAL_FAILURE(chain.storeIn(*plain.db));
    auto r = std::make_shared<recordingIndex>("r");
    ASSERT_FALSE(Manager(plain.db.get(),
                         {NewTxIndex(plain.db.get()), NewAddrIndex(plain.db.get(), params), r})
                     .initWith(chain, nullptr));
    // Each call makes a new manager and new indexes, as a restart would, so a resumed catch-up can
    // go by nothing but what the store holds.
    auto start = [&](const InterruptChan& interrupt) {
        Manager m(t.db.get(), {NewTxIndex(t.db.get()), NewAddrIndex(t.db.get(), params)});
        m.stagedBatchTxs = 3;  // two blocks of two transactions each
        return m.initWith(chain, interrupt);
    };

    // Blocks 8 and 9 make one batch: the read of 9 fails, so 8 is not stored.
    chain.failAt = 9;
    auto err = start(nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "read failed");
    EXPECT_EQ(tipOf(t, txIndexKey).Height, 7);
    EXPECT_EQ(tipOf(t, addrIndexKey).Height, 7);

    // An interrupt seen after the read of 13: the batches stored by then stay, the
    // one being written is finished, and both tips stand at the same block.
    chain.failAt = -1;
    auto interrupt = base::MakeChan<std::monostate>(0);
    chain.onRead = [&](int32_t height) {
        if (height == 13) interrupt->Close();
    };
    EXPECT_EQ(start(interrupt), errInterruptRequested);
    auto tip = tipOf(t, txIndexKey);
    // This start resumes at 8 with batches 8-9, 10-11 and 12-13, and the interrupt comes while the
    // last is being read. How far the writing has got by then depends on timing, so a range is
    // checked: the first batch must be in, and block 13 must not.
    EXPECT_GE(tip.Height, 9);
    EXPECT_LE(tip.Height, 12);
    EXPECT_EQ(tipOf(t, addrIndexKey).Hash, tip.Hash);

    chain.onRead = nullptr;
    ASSERT_FALSE(start(nullptr));
    EXPECT_EQ(indexRows(*t.db), indexRows(*plain.db));
}

// An index may start above genesis. With its start block at 100 its tip is set there at once, so
// the chain's three blocks, far below, are not handed to it. Until block 101 it skips quietly,
// while an index already under way treats a block that does not extend its tip as an error.
TEST(ManagerConnect, TipChecksAndStartBlocks) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 3, 40);
    chainhash::Hash startHash;
    startHash[0] = 0x5a;
    auto late = std::make_shared<recordingIndex>("late", StartBlockInfo{startHash, 100});
    auto a = std::make_shared<recordingIndex>("a");
    Manager m(t.db.get(), {late, a});
    ASSERT_FALSE(m.initWith(chain, nullptr));
    EXPECT_EQ(tipOf(t, "late").Height, 100);
    EXPECT_EQ(tipOf(t, "late").Hash, startHash);
    EXPECT_TRUE(late->connected.empty());

    auto connect = [&](const vornutil::Block& b) {
        return t.update([&](database::Tx& tx) { return m.ConnectBlock(tx, b, {}); });
    };
    // Heights 100 and 101 for the late index, on blocks that do not extend its start.
    auto at100 = makeBlock(chain.main[1]->Hash(), 100, {makeCoinbase(100, {0x51})});
    auto at101 = makeBlock(at100->Hash(), 101, {makeCoinbase(101, {0x51})});
    capturedLog log;
    auto err = connect(*at100);
    EXPECT_TRUE(
        log.has("[DBG] INDX: Skipping ConnectBlock for late index until block 101, "
                "currently on 100"))
        << log.text();
    // The next index checks its tip: height 100 does not extend it.
    ASSERT_TRUE(err.As<AssertError>());
    EXPECT_EQ(err.Message(),
              fmt::format("assertion failed: dbIndexConnectBlock must be called with a block "
                          "that extends the current index tip (a index, tip {}, block {})",
                          chain.main.back()->Hash(), at100->Hash()));
    // With a still listed, block 101 would fail that index's tip check as well. Alone, the late
    // index finds that the previous hash is not its start hash, and this gives a warning and no
    // error.
    m.enabledIndexes = {late};
    ASSERT_FALSE(connect(*at101));
    EXPECT_TRUE(
        log.has(fmt::format("[WRN] INDX: Skipping ConnectBlock for late index at height "
                            "101, requires prev hash of {}, not {}",
                            startHash, at100->Hash())));
    EXPECT_TRUE(late->connected.empty());
    EXPECT_EQ(tipOf(t, "a").Hash, chain.main.back()->Hash());

    // Disconnecting anything but the tip is refused too.
    m.enabledIndexes = {a};
    // The tip is block 2, so block 1 is refused and nothing moves. Disconnecting block 2 then sets
    // the tip to its parent, height 1.
    err = t.update([&](database::Tx& tx) { return m.DisconnectBlock(tx, *chain.main[1], {}); });
    EXPECT_EQ(err.Message(),
              fmt::format("assertion failed: dbIndexDisconnectBlock must be called with the block "
                          "at the current index tip (a index, tip {}, block {})",
                          chain.main.back()->Hash(), chain.main[1]->Hash()));
    ASSERT_FALSE(
        t.update([&](database::Tx& tx) { return m.DisconnectBlock(tx, *chain.main[2], {}); }));
    EXPECT_EQ(tipOf(t, "a").Hash, chain.main[1]->Hash());
    EXPECT_EQ(tipOf(t, "a").Height, 1);
}

// The failing index is listed last, so the transaction and address indexes have done their part of
// the block when the error comes. Their rows, their tips and the current block ID must all go
// back, and the same block must then connect as if for the first time.
TEST(ManagerConnect, AFailingLaterIndexRollsBackTheWholeUpdate) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 2, 50);
    auto txIdx = NewTxIndex(t.db.get());
    auto addrIdx = NewAddrIndex(t.db.get(), chaincfg::RegressionNetParams());
    auto failing = std::make_shared<recordingIndex>("failing");
    Manager m(t.db.get(), {txIdx, addrIdx, failing});
    ASSERT_FALSE(m.initWith(chain, nullptr));
    ASSERT_EQ(txIdx->curBlockID(), 2u);

    // Made on top of the tip but not added to the main list; the test connects it by hand. It
    // spends the coinbase of tag 51.
    auto next = chain.extend(*t.db, nullptr, 52);
    failing->failConnect = true;
    auto err = t.update(
        [&](database::Tx& tx) { return m.ConnectBlock(tx, *next, chain.journal[next->Hash()]); });
    EXPECT_EQ(err.Message(), "index failed");
    // Were the ID left at 3, the retry below would number the block 4 and not the 3 it expects.
    EXPECT_EQ(txIdx->curBlockID(), 2u);
    EXPECT_EQ(tipOf(t, txIndexKey).Height, 1);
    EXPECT_EQ(*txIdx->TxBlockRegion(next->Transactions()[0]->Hash()), std::nullopt);
    vornutil::AddressPubKeyHash spentFrom(hash20(51),
                                          chaincfg::RegressionNetParams().CashAddressPrefix);
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        auto r = addrIdx->TxRegionsForAddress(tx, spentFrom, 0, 10, false);
        EXPECT_EQ(r->regions.size(), 1u);  // the paying coinbase only
        return {};
    }));

    failing->failConnect = false;
    ASSERT_FALSE(t.update(
        [&](database::Tx& tx) { return m.ConnectBlock(tx, *next, chain.journal[next->Hash()]); }));
    EXPECT_EQ(txIdx->curBlockID(), 3u);
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        EXPECT_EQ(*dbFetchBlockIDByHash(tx, next->Hash()), 3u);
        return {};
    }));
}

TEST(ManagerInit, RewindsATipThatLeftTheMainChainThenCatchesUp) {
    testDB t;
    fakeChain chain;
    chain.grow(*t.db, 5, 60);
    auto txIdx = NewTxIndex(t.db.get());
    auto addrIdx = NewAddrIndex(t.db.get(), chaincfg::RegressionNetParams());
    auto cfIdx = NewCfIndex(t.db.get(), chaincfg::RegressionNetParams());
    ASSERT_FALSE(Manager(t.db.get(), {txIdx, addrIdx, cfIdx}).initWith(chain, nullptr));

    // The chain replaces heights 3 and 4 with a longer branch while the indexes are off.
    auto detached = chain.main[3];
    chain.main.resize(3);
    chain.grow(*t.db, 3, 70);
    capturedLog log;
    Manager m(t.db.get(), {NewTxIndex(t.db.get()), addrIdx, cfIdx});
    ASSERT_FALSE(m.initWith(chain, nullptr));
    for (auto name : {"transaction index", "address index", "committed filter index"}) {
        EXPECT_TRUE(
            log.has(fmt::format("Removed 2 orphaned blocks from {} (heights 3 to 4)", name)))
            << log.text();
    }
    EXPECT_TRUE(log.has("Catching up indexes from height 2 to 5"));
    for (auto key : {txIndexKey, addrIndexKey, cfIndexParentBucketKey}) {
        EXPECT_EQ(tipOf(t, key).Hash, chain.main.back()->Hash()) << key;
    }
    // The detached blocks' entries are gone, and the IDs were reused.
    auto* txIdx2 = static_cast<TxIndex*>(m.enabledIndexes[0].get());
    // Five blocks took IDs 1 to 5, the rewind gave back two, and the three new blocks took 4 to 6.
    // Without the reuse the last ID would be 8.
    EXPECT_EQ(txIdx2->curBlockID(), 6u);
    // Tag 63 belongs to the detached block at height 3, which paid this address, and detached
    // block 4 spent from it. Both entries must be gone, so the list is empty.
    vornutil::AddressPubKeyHash detachedPay(hash20(63),
                                            chaincfg::RegressionNetParams().CashAddressPrefix);
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        EXPECT_TRUE(addrIdx->TxRegionsForAddress(tx, detachedPay, 0, 10, false)->regions.empty());
        return {};
    }));
    EXPECT_TRUE(cfIdx->FilterByBlockHash(detached->Hash(), wire::GCSFilterRegular)->empty());
    EXPECT_EQ(*txIdx2->TxBlockRegion(detached->Transactions()[0]->Hash()), std::nullopt);
}

// The interrupt is checked before the first write, so not even the bucket for the tips may appear.
// The store is made directly through database::Create, so that it begins without that bucket.
TEST(ManagerInit, AnInterruptBeforeInitWritesNothing) {
    tempDir dir;
    auto db = std::move(*database::Create(
        ffldb::dbType, {(dir.path / "db").string(), chaincfg::RegressionNetParams().Net}));
    fakeChain chain;
    chain.grow(*db, 1, 80);
    auto a = std::make_shared<recordingIndex>("a");
    EXPECT_EQ(Manager(db.get(), {a}).initWith(chain, raisedInterrupt()), errInterruptRequested);
    EXPECT_EQ(errInterruptRequested.Message(), "interrupt requested");
    ASSERT_FALSE(db->View([&](database::Tx& tx) -> base::Error {
        EXPECT_FALSE(metaBucket(tx, indexTipsBucketName));
        return {};
    }));
    EXPECT_EQ(a->creates, 0);
    // No index at all: nothing to do, even when interrupted.
    EXPECT_FALSE(Manager(db.get(), {}).initWith(chain, raisedInterrupt()));
    (void)db->Close();
}

// ---- Drops.

struct dropFixture : ::testing::Test {
    // An index "x" with keys in its top bucket and in two nested buckets.
    void SetUp() override {
        // Nine keys in all: five in x, three in n1 and one in n2, which lies inside n1. The tip
        // record matters as much as the keys, because a drop leaves an index without one alone.
        ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
            auto top = *tx.Metadata()->CreateBucket(base::AsBytes("x"));
            for (int i = 0; i < 5; i++)
                top->Put(base::AsBytes(fmt::format("k{}", i)), base::AsBytes("v"));
            auto n1 = *top->CreateBucket(base::AsBytes("n1"));
            for (int i = 0; i < 3; i++)
                n1->Put(base::AsBytes(fmt::format("k{}", i)), base::AsBytes("v"));
            auto n2 = *n1->CreateBucket(base::AsBytes("n2"));
            n2->Put(base::AsBytes("k"), base::AsBytes("v"));
            return dbPutIndexerTip(tx, "x", {}, -1);
        }));
    }
    bool has(std::string_view bucket) {
        bool out = false;
        EXPECT_FALSE(t.view([&](database::Tx& tx) {
            out = metaBucket(tx, bucket) != nullptr;
            return base::Error();
        }));
        return out;
    }
    // The first value tells whether the tip record exists, the second whether the drop marker
    // does.
    std::pair<bool, bool> tipAndMarker() {
        std::pair<bool, bool> out;
        EXPECT_FALSE(t.view([&](database::Tx& tx) {
            auto tips = metaBucket(tx, indexTipsBucketName);
            out = {tips->Get(base::AsBytes("x"))->has_value(),
                   tips->Get(indexDropKey("x"))->has_value()};
            return base::Error();
        }));
        return out;
    }
    testDB t;
};

using IndexDrop = dropFixture;

// With two keys per update, an update does not go on into the next bucket: n2's single key takes
// one for itself, n1's three go as 2 and 1, and x's five as 2, 2 and 1. The running total ends at
// 9.
TEST_F(IndexDrop, DeletesInBoundedUpdatesChildrenFirst) {
    capturedLog log;
    ASSERT_FALSE(internal::dropIndex(*t.db, "x", "x index", nullptr, 2));
    const char* lines[] = {
        "Dropping all x index entries.  This might take a while...",
        "Deleted 1 keys (1 total) from x index",  // n2
        "Deleted 2 keys (3 total) from x index",  // n1, then its last key
        "Deleted 1 keys (4 total) from x index",
        "Deleted 2 keys (6 total) from x index",  // x: 2, 2, 1
        "Deleted 2 keys (8 total) from x index",
        "Deleted 1 keys (9 total) from x index",
        "Dropped x index",
    };
    size_t pos = 0;
    for (const char* l : lines) {
        // Each search begins where the last match was found, so the lines must come in this order.
        // The running totals make the lines differ, so one line cannot satisfy two searches.
        pos = log.text().find(l, pos);
        ASSERT_NE(pos, std::string::npos) << l << "\n" << log.text();
    }
    EXPECT_FALSE(has("x"));
    EXPECT_EQ(tipAndMarker(), std::make_pair(false, false));
}

TEST_F(IndexDrop, AnInterruptedDropResumesAndTheIndexIsRebuilt) {
    // Interrupted after deleting some buckets: the marker stands, the tip too.
    EXPECT_EQ(dropIndex(*t.db, "x", "x index", raisedInterrupt()), errInterruptRequested);
    EXPECT_EQ(tipAndMarker(), std::make_pair(true, true));
    EXPECT_TRUE(has("x"));

    // The index created below has the key "x" too, so start-up meets the marker, finishes the drop
    // first and then builds the index anew from genesis. At the end a tip stands again and the
    // marker is gone.
    fakeChain chain;
    chain.grow(*t.db, 2, 90);
    auto x = std::make_shared<recordingIndex>("x");
    capturedLog log;
    ASSERT_FALSE(Manager(t.db.get(), {x}).initWith(chain, nullptr));
    EXPECT_TRUE(log.has("Resuming x index drop"));
    EXPECT_TRUE(log.has("Dropped x index"));
    EXPECT_EQ(x->creates, 1);
    EXPECT_EQ(x->connected, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(tipAndMarker(), std::make_pair(true, false));
}

TEST_F(IndexDrop, ADropThatLostItsTopBucketStillFinishes) {
    // As a drop leaves things when cut off after deleting the top bucket.
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        auto tips = metaBucket(tx, indexTipsBucketName);
        if (auto err = tips->Put(indexDropKey("x"), base::AsBytes("x"))) return err;
        return tx.Metadata()->DeleteBucket(base::AsBytes("x"));
    }));
    capturedLog log;
    ASSERT_FALSE(dropIndex(*t.db, "x", "x index", nullptr));
    EXPECT_TRUE(log.has("Dropped x index"));
    EXPECT_EQ(tipAndMarker(), std::make_pair(false, false));

    // The transaction index's drop also finds its block-ID buckets gone.
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        // Gives the transaction index a tip and a marker but none of its buckets, the state in
        // which a cut-off drop has nothing left to delete but its records.
        if (auto err = dbPutIndexerTip(tx, txIndexKey, {}, -1)) return err;
        return metaBucket(tx, indexTipsBucketName)
            ->Put(indexDropKey(txIndexKey), base::AsBytes(txIndexKey));
    }));
    ASSERT_FALSE(DropTxIndex(*t.db, nullptr));
    EXPECT_TRUE(log.has("Dropped transaction index"));
}

// The tip record decides whether an index exists; a marker alone does not. The drop returns
// without error and leaves the stray marker in place.
TEST_F(IndexDrop, AnAbsentIndexIsLeftAlone) {
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        return metaBucket(tx, indexTipsBucketName)->Put(indexDropKey("y"), base::AsBytes("y"));
    }));
    capturedLog log;
    ASSERT_FALSE(dropIndex(*t.db, "y", "y index", nullptr));
    EXPECT_TRUE(log.has("Not dropping y index because it does not exist"));
    // The match depends on case: the line "Not dropping y index" does not contain "Dropping".
    EXPECT_FALSE(log.has("Dropping"));
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        EXPECT_TRUE(metaBucket(tx, indexTipsBucketName)->Get(indexDropKey("y"))->has_value());
        return {};
    }));
}

// ---- Tip records and progress lines.

TEST(IndexTips, RecordsRoundTripAndShortOnesAreCorruption) {
    testDB t;
    chainhash::Hash h;
    h[0] = 7;
    ASSERT_FALSE(t.update([&](database::Tx& tx) -> base::Error {
        if (auto err = dbPutIndexerTip(tx, "k", h, -1)) return err;
        // A record is the 32-byte hash and a 4-byte height, 36 bytes, so 35 is one too few. The
        // line break in the key shows that the error message quotes and escapes the name.
        return metaBucket(tx, indexTipsBucketName)->Put(base::AsBytes("short\n"), base::Bytes(35));
    }));
    ASSERT_FALSE(t.view([&](database::Tx& tx) -> base::Error {
        auto tip = dbFetchIndexerTip(tx, "k");
        EXPECT_EQ(tip->Hash, h);
        EXPECT_EQ(tip->Height, -1);
        auto raw = *metaBucket(tx, indexTipsBucketName)->Get(base::AsBytes("k"));
        // The height follows the hash, and -1 is stored as four bytes of ff.
        EXPECT_EQ(base::HexEncode(base::ByteSpan(*raw).subspan(32)), "ffffffff");
        for (std::string_view key : {"short\n", "absent"}) {
            auto bad = dbFetchIndexerTip(tx, key);
            EXPECT_TRUE(database::IsErrorCode(bad.error(), database::ErrCorruption));
            EXPECT_EQ(bad.error().Message(),
                      fmt::format("unexpected end of data for index {} tip",
                                  key == "absent" ? "\"absent\"" : "\"short\\n\""));
        }
        return {};
    }));
}

// The clock is a variable the test moves, so the intervals are exact and nothing sleeps. Counting
// begins when the logger is made: 9.99 s gives no line, but its block is kept and reported with
// the next one, 2 blocks and 1 + 2 transactions after 10.05 s.
TEST(ProgressLogger, LinesEveryTenSecondsWithSingularForms) {
    capturedLog log;
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    blockProgressLogger p("Indexed", indexers::log(), [&] { return now; });
    auto one = makeBlock({}, 10, {makeCoinbase(1, {0x51})});
    auto two = makeBlock({}, 5, {makeCoinbase(1, {0x51}), makeTx({}, {{0x51}})});
    struct progressCase {
        std::chrono::milliseconds advance;
        const vornutil::Block* block;
        uint64_t best;
        std::string want;  // empty: no line
    };
    // The duration is cut to hundredths of a second, not rounded: 62.507 s becomes 62.50 and
    // prints as 1m2.5s. Exactly ten seconds is enough for a line. The best height is printed when
    // the block is below it, as in 5/10, and a best height of 0 gives 0.00% where a plain division
    // would have no result.
    const std::vector<progressCase> cases = {
        {std::chrono::milliseconds(9990), one.get(), 10, ""},
        {std::chrono::milliseconds(60), two.get(), 10,
         "Indexed 2 blocks in the last 10.05s (3 transactions, height 5/10 (50.00%), "},
        {std::chrono::milliseconds(62507), one.get(), 10,
         "Indexed 1 block in the last 1m2.5s (1 transaction, height 10 (100.00%), "},
        {std::chrono::milliseconds(10000), one.get(), 0,
         "Indexed 1 block in the last 10s (1 transaction, height 10 (0.00%), "},
    };
    for (const auto& c : cases) {
        log.clear();
        now += c.advance;
        p.LogBlockHeight(*c.block, c.best);
        if (c.want.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(
                log.has(c.want + formatLocalTime(c.block->MsgBlock()->Header.Timestamp) + ")"))
                << log.text();
        }
    }
}

}  // namespace
}  // namespace indexers
