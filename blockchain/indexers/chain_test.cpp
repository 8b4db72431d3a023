// The indexes driven by the real chain on a regression-test network over the real
// block database: connects, reorganisations, an index left off while the chain
// reorganises, a failing index inside the chain's update, and a node killed while it
// connects, catches up or drops.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/io.h"
#include "blockchain/enginetest_test.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/manager.h"
#include "blockchain/indexers/slpindex.h"
#include "blockchain/indexers/testutil_test.h"
#include "blockchain/indexers/txindex.h"
#include "vornutil/gcs/builder/builder.h"

namespace indexers {
namespace {

using blockchain::enginetest::coin;
using blockchain::enginetest::engineNet;
using blockchain::enginetest::payKind;
using blockchain::enginetest::testChain;
using indexers::testing::capturedLog;
using indexers::testing::tempDir;

// An index that refuses one chosen block.
struct refusingIndex final : Indexer {
    base::Error ConnectBlock(database::Tx&, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>&) override {
        if (refuse && block.Hash() == *refuse) return base::New("index refuses the block");
        return {};
    }
    base::Error Create(database::Tx&) override { return {}; }
    base::Error DisconnectBlock(database::Tx&, const vornutil::Block&,
                                const std::vector<blockchain::SpentTxOut>&) override {
        return {};
    }
    base::Error Init() override { return {}; }
    std::string Key() const override { return "refusing"; }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return "refusing index"; }
    StartBlockInfo StartBlock() const override { return {}; }
    std::optional<chainhash::Hash> refuse;
};

// The chain with the three indexes, built afresh at every open as the node's
// start-up builds them.
struct indexedChain {
    explicit indexedChain(std::filesystem::path dbDir = {}) {
        if (!dbDir.empty()) c.dbDir = std::move(dbDir);
    }

    base::Error open(bool withIndexes = true) {
        return c.open([&](blockchain::Config& cfg) {
            cfg.IndexManager = nullptr;
            if (!withIndexes) return;
            tx = NewTxIndex(cfg.DB);
            addr = NewAddrIndex(cfg.DB, c.params);
            cf = NewCfIndex(cfg.DB, c.params);
            std::vector<std::shared_ptr<Indexer>> list{tx, addr, cf};
            if (extra) list.push_back(extra);
            cfg.IndexManager = NewManager(cfg.DB, list);
        });
    }

    vornutil::AddressPubKeyHash address() const {
        auto h = vornutil::Hash160(c.pubKey());
        std::array<uint8_t, 20> a;
        std::copy(h.begin(), h.end(), a.begin());
        return vornutil::AddressPubKeyHash(a, c.params.CashAddressPrefix);
    }

    std::vector<database::BlockRegion> addressRegions() {
        std::vector<database::BlockRegion> out;
        EXPECT_FALSE(c.db->View([&](database::Tx& dbTx) -> base::Error {
            auto r = addr->TxRegionsForAddress(dbTx, address(), 0, 1000, false);
            if (!r) return r.error();
            out = r->regions;
            return {};
        }));
        return out;
    }

    // A block on the node at the hash that extends a branch of the test's own.
    std::shared_ptr<vornutil::Block> sideBlock(const chainhash::Hash& parent, uint32_t tag) {
        return c.makeBlock(c.node(parent), {}, {.tag = tag});
    }

    testChain c;
    std::shared_ptr<TxIndex> tx;
    std::shared_ptr<AddrIndex> addr;
    std::shared_ptr<CfIndex> cf;
    std::shared_ptr<Indexer> extra;
};

// Every stored record of the three indexes and the tips bucket, by path.
using storedIndexes = std::map<std::string, std::string>;

storedIndexes storedOf(database::DB& db) {
    storedIndexes out;
    std::function<base::Error(database::Bucket&, const std::string&)> walk =
        [&](database::Bucket& b, const std::string& path) -> base::Error {
        auto err = b.ForEach([&](base::ByteSpan k, base::ByteSpan v) -> base::Error {
            out[path + "/" + base::HexEncode(k)] = base::HexEncode(v);
            return {};
        });
        if (err) return err;
        std::vector<std::string> children;
        err = b.ForEachBucket([&](base::ByteSpan name) -> base::Error {
            children.emplace_back(name.begin(), name.end());
            return {};
        });
        if (err) return err;
        for (const auto& child : children) {
            if (auto err = walk(*b.NestedBucket(base::AsBytes(child)), path + "/" + child))
                return err;
        }
        return {};
    };
    EXPECT_FALSE(db.View([&](database::Tx& dbTx) -> base::Error {
        for (std::string_view name :
             {indexTipsBucketName, idByHashIndexBucketName, hashByIDIndexBucketName, txIndexKey,
              addrIndexKey, cfIndexParentBucketKey}) {
            auto b = metaBucket(dbTx, name);
            if (!b) {
                out[std::string(name)] = "missing";
                continue;
            }
            if (auto err = walk(*b, std::string(name))) return err;
        }
        return {};
    }));
    return out;
}

// Drops every index and rebuilds it from genesis through the catch-up of a start.
storedIndexes rebuilt(indexedChain& ic) {
    ic.c.close();
    {
        auto d = database::Open(ffldb::dbType, {ic.c.dbDir.string(), engineNet});
        EXPECT_TRUE(d);
        if (!d) return {};
        EXPECT_FALSE(DropTxIndex(**d, nullptr));
        EXPECT_FALSE(DropCfIndex(**d, nullptr));
        EXPECT_FALSE((*d)->Close());
    }
    auto err = ic.open();
    EXPECT_FALSE(err) << err.Message();
    return storedOf(*ic.c.db);
}

IndexTip tipOf(database::DB& db, std::string_view key) {
    IndexTip tip;
    EXPECT_FALSE(db.View([&](database::Tx& dbTx) -> base::Error {
        auto t = dbFetchIndexerTip(dbTx, key);
        if (!t) return t.error();
        tip = *t;
        return {};
    }));
    return tip;
}

// Every index's tip is the chain's, and the block IDs run from genesis to it.
void expectInStep(indexedChain& ic, const std::string& where) {
    for (auto key : {txIndexKey, addrIndexKey, cfIndexParentBucketKey}) {
        auto tip = tipOf(*ic.c.db, key);
        EXPECT_EQ(tip.Hash, ic.c.tip()->hash) << where << ": " << key;
        EXPECT_EQ(tip.Height, ic.c.tip()->height) << where << ": " << key;
    }
    EXPECT_EQ(ic.tx->curBlockID(), static_cast<uint32_t>(ic.c.tip()->height + 1)) << where;
}

chainhash::Hash chained(const chainhash::Hash& filterHash, const chainhash::Hash& prev) {
    uint8_t buf[64];
    std::memcpy(buf, filterHash.data(), 32);
    std::memcpy(buf + 32, prev.data(), 32);
    return chainhash::DoubleHashH(buf);
}

TEST(RealChain, IndexesFollowConnectsTokensAndReorganisations) {
    indexedChain ic;
    {
        capturedLog log(vornlog::LevelInfo);
        auto err = ic.open();
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(log.has("Catching up indexes from height -1 to 0")) << log.text();
    }
    auto& c = ic.c;
    expectInStep(ic, "genesis");
    c.extend(31);

    // A spend that pays the address it spends from is one entry, and its region reads
    // back the transaction.
    coin cb = c.matureCoinbase();
    auto pay = c.spend({cb}, {cb.value - 1000});
    auto payBlock = c.connect({pay}, {.fees = 1000});
    auto region = ic.tx->TxBlockRegion(pay->TxHash());
    ASSERT_TRUE(region && *region);
    EXPECT_EQ((*region)->Hash, payBlock->Hash());
    ASSERT_FALSE(c.db->View([&](database::Tx& dbTx) -> base::Error {
        auto bytes = dbTx.FetchBlockRegion(**region);
        EXPECT_TRUE(bytes);
        base::BytesWriter w;
        EXPECT_FALSE(pay->Serialize(w));
        if (bytes) {
            EXPECT_EQ(*bytes, w.Data());
        }
        return {};
    }));
    auto regions = ic.addressRegions();
    ASSERT_EQ(regions.size(), 31u + 2u);  // every coinbase, and the spend once
    EXPECT_EQ(regions.back().Offset, (*region)->Offset);

    // A token output's address lists the transaction that paid it and the one that
    // spent it, though the spender pays no address at all.
    coin tcb = c.matureCoinbase();
    wire::TokenData token;
    std::memcpy(token.CategoryID.data(), tcb.outpoint.Hash.data(), 32);
    token.Amount = 5000;
    token.BitField = wire::HAS_AMOUNT;
    auto mint = c.spend({tcb}, {tcb.value - 1000}, payKind::p2pkh, false, {token});
    c.connect({mint}, {.fees = 1000});
    auto minted = testChain::coinsOf(*mint, c.tip()->height, payKind::p2pkh);
    auto burnish = c.spend({minted[0]}, {minted[0].value - 1000}, payKind::anyone, true, {token});
    c.connect({burnish}, {.fees = 1000});
    regions = ic.addressRegions();
    auto spendRegion = ic.tx->TxBlockRegion(burnish->TxHash());
    ASSERT_TRUE(spendRegion && *spendRegion);
    ASSERT_FALSE(regions.empty());
    EXPECT_EQ(regions.back().Hash, (*spendRegion)->Hash);
    EXPECT_EQ(regions.back().Offset, (*spendRegion)->Offset);
    expectInStep(ic, "connected");

    // Filter headers chain from the genesis block.
    chainhash::Hash prevHeader;
    for (int32_t h = 0; h <= c.tip()->height; h++) {
        auto block = c.chain->BlockByHeight(h);
        ASSERT_TRUE(block);
        auto filter = *builder::BuildBasicFilter(*(*block)->MsgBlock());
        auto header = *ic.cf->FilterHeaderByBlockHash((*block)->Hash(), wire::GCSFilterRegular);
        auto want = chained(*builder::GetFilterHash(filter), prevHeader);
        ASSERT_EQ(header, want.CloneBytes()) << "height " << h;
        prevHeader = want;
    }

    // A longer branch from two blocks below the tip replaces the last two blocks.
    auto detached = c.tip()->hash;
    chainhash::Hash parent = c.node(c.tip()->hash)->parent->parent->hash;
    for (uint32_t i = 0; i < 3; i++) {
        auto b = ic.sideBlock(parent, 100 + i);
        ASSERT_TRUE(c.process(b));
        parent = b->Hash();
    }
    ASSERT_EQ(c.tip()->hash, parent);
    expectInStep(ic, "reorganised");
    EXPECT_EQ(*ic.tx->TxBlockRegion(burnish->TxHash()), std::nullopt);
    EXPECT_TRUE(ic.cf->FilterByBlockHash(detached, wire::GCSFilterRegular)->empty());
    auto now = storedOf(*c.db);
    EXPECT_EQ(now, rebuilt(ic));
}

// The simulation network names no token-index start block: every index, the token
// index too, starts at genesis and follows the chain block by block.
TEST(RealChain, EveryIndexFollowsASimnetChainFromGenesis) {
    testChain c(chaincfg::SimNetParams());
    std::shared_ptr<SlpIndex> slp;
    capturedLog log(vornlog::LevelWarn);
    auto err = c.open([&](blockchain::Config& cfg) {
        SlpConfig sc;
        sc.StartHash = c.params.SlpIndexStartHash;
        sc.StartHeight = c.params.SlpIndexStartHeight;
        sc.AddrPrefix = c.params.SlpAddressPrefix;
        slp = NewSlpIndex(cfg.DB, sc, *InitSlpCache(100));
        cfg.IndexManager = NewManager(cfg.DB, {NewTxIndex(cfg.DB), NewAddrIndex(cfg.DB, c.params),
                                               slp, NewCfIndex(cfg.DB, c.params)});
    });
    ASSERT_FALSE(err) << err.Message();
    c.extend(5);
    ASSERT_EQ(c.tip()->height, 5);
    for (auto key : {txIndexKey, addrIndexKey, slpIndexKey, cfIndexParentBucketKey}) {
        auto tip = tipOf(*c.db, key);
        EXPECT_EQ(tip.Hash, c.tip()->hash) << key;
        EXPECT_EQ(tip.Height, 5) << key;
    }
    EXPECT_EQ(log.text(), "");
}

TEST(RealChain, AnIndexOffWhileTheChainReorganisesRewindsThenCatchesUp) {
    indexedChain ic;
    auto& c = ic.c;
    ASSERT_FALSE(ic.open());
    c.extend(12);
    coin cb = c.matureCoinbase();
    auto pay = c.spend({cb}, {cb.value});
    c.connect({pay});
    int32_t oldTip = c.tip()->height;
    c.close();

    ASSERT_FALSE(ic.open(false));
    chainhash::Hash parent = c.node(c.tip()->hash)->parent->parent->hash;
    for (uint32_t i = 0; i < 3; i++) {
        auto b = ic.sideBlock(parent, 200 + i);
        ASSERT_TRUE(c.process(b));
        parent = b->Hash();
    }
    c.close();

    capturedLog log(vornlog::LevelInfo);
    auto err = ic.open();
    ASSERT_FALSE(err) << err.Message();
    for (auto name : {txIndexName, addrIndexName, cfIndexName}) {
        EXPECT_TRUE(log.has(fmt::format("Removed 2 orphaned blocks from {} (heights {} to {})",
                                        name, oldTip - 1, oldTip)))
            << log.text();
    }
    EXPECT_TRUE(
        log.has(fmt::format("Catching up indexes from height {} to {}", oldTip - 2, oldTip + 1)));
    expectInStep(ic, "restarted");
    EXPECT_EQ(*ic.tx->TxBlockRegion(pay->TxHash()), std::nullopt);
    auto now = storedOf(*c.db);
    EXPECT_EQ(now, rebuilt(ic));
}

TEST(RealChain, AFailingLaterIndexRollsBackTheChainsWholeUpdate) {
    indexedChain ic;
    auto refusing = std::make_shared<refusingIndex>();
    ic.extra = refusing;
    auto& c = ic.c;
    ASSERT_FALSE(ic.open());
    c.extend(11);
    auto before = storedOf(*c.db);
    auto tipBefore = c.tip()->hash;
    uint32_t idBefore = ic.tx->curBlockID();

    coin cb = c.matureCoinbase();
    auto pay = c.spend({cb}, {cb.value});
    auto refused = c.makeBlock(nullptr, {pay});
    refusing->refuse = refused->Hash();
    auto r = c.process(refused);
    EXPECT_TRUE(!r || !r->IsMainChain);
    EXPECT_EQ(c.tip()->hash, tipBefore);
    EXPECT_EQ(ic.tx->curBlockID(), idBefore);
    EXPECT_EQ(storedOf(*c.db), before);

    // The next block gets the next ID.
    auto next = c.makeBlock(nullptr, {pay}, {.tag = 1});
    auto r2 = c.process(next);
    ASSERT_TRUE(r2 && r2->IsMainChain) << (r2 ? "side chain" : r2.error().Message());
    EXPECT_EQ(ic.tx->curBlockID(), idBefore + 1);
    ASSERT_FALSE(c.db->View([&](database::Tx& dbTx) -> base::Error {
        EXPECT_EQ(*dbFetchBlockIDByHash(dbTx, next->Hash()), idBefore + 1);
        return {};
    }));
    ic.extra = nullptr;
    auto now = storedOf(*c.db);
    EXPECT_EQ(now, rebuilt(ic));
}

// ---- Killed at any moment.

constexpr const char* envDir = "VORN_INDEX_CRASH_DIR";
constexpr int crashRounds = 9;

// What the child does until it is killed.
enum class childWork { connect = 0, catchUp = 1, drop = 2 };

// Blocks of a coinbase and a spend of the coinbase ten blocks down, so that each
// coinbase is spent once and the child needs no memory of earlier runs.
std::shared_ptr<vornutil::Block> nextBlock(testChain& c) {
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    int32_t height = c.tip()->height + 1;
    int32_t spentHeight = height - c.params.CoinbaseMaturity;
    if (spentHeight >= 1) {
        auto old = c.chain->BlockByHeight(spentHeight);
        if (!old) return nullptr;
        const auto& cbTx = *(*old)->MsgBlock()->Transactions[0];
        coin cb{{cbTx.TxHash(), 0}, cbTx.TxOut[0].Value, payKind::p2pkh, spentHeight, true, {}};
        txs.push_back(c.spend({cb}, {cb.value}));
    }
    return c.makeBlock(nullptr, std::move(txs));
}

void report(int fd, char ch) {
    if (::write(fd, &ch, 1) != 1) _exit(5);
}

// Last in the child's list: tells the parent of every block the catch-up gives the
// three indexes, once they have it.
struct reportingIndex final : Indexer {
    reportingIndex(int fd, int32_t from) : fd(fd), from(from) {}
    base::Error ConnectBlock(database::Tx&, const vornutil::Block& block,
                             const std::vector<blockchain::SpentTxOut>&) override {
        if (block.Height() > from) report(fd, 'C');
        return {};
    }
    base::Error Create(database::Tx&) override { return {}; }
    base::Error DisconnectBlock(database::Tx&, const vornutil::Block&,
                                const std::vector<blockchain::SpentTxOut>&) override {
        return {};
    }
    base::Error Init() override { return {}; }
    std::string Key() const override { return "reporting"; }
    base::Error Migrate(database::DB&, const InterruptChan&) override { return {}; }
    std::string Name() const override { return "reporting index"; }
    StartBlockInfo StartBlock() const override { return {}; }
    int fd;
    int32_t from;
};

// Tells the parent of every line the drop logs, one per update.
struct reportingWriter final : base::Writer {
    explicit reportingWriter(int fd) : fd(fd) {}
    base::Error Write(base::ByteSpan) override {
        report(fd, 'L');
        return {};
    }
    int fd;
};

[[noreturn]] void runChild(const std::string& dir, int fd, childWork work, int32_t from) {
    auto report = [&](char ch) { indexers::report(fd, ch); };
    indexedChain ic(std::filesystem::path(dir) / "db");
    std::filesystem::remove(ic.c.dir.path);
    // A write cache of one byte writes every update through, so that the kill finds
    // the state of each step on disk, not just that of the last flush.
    auto d =
        database::Open(ffldb::dbType, {ic.c.dbDir.string(), engineNet, uint64_t(1), uint32_t(1)});
    if (!d) _exit(3);
    ic.c.db = std::move(*d);
    if (work == childWork::drop) {
        auto& db = ic.c.db;
        UseLogger(vornlog::NewBackend(std::make_shared<reportingWriter>(fd))->Logger("INDX"));
        report('S');
        // Small steps, so that the kill lands between many updates.
        for (auto [key, name] : {std::pair{addrIndexKey, addrIndexName},
                                 {txIndexKey, txIndexName},
                                 {cfIndexParentBucketKey, cfIndexName}}) {
            if (internal::dropIndex(*db, key, name, nullptr, 7)) _exit(4);
        }
        report('D');
        for (;;) ::pause();
    }
    if (work == childWork::catchUp) ic.extra = std::make_shared<reportingIndex>(fd, from);
    report('S');
    if (ic.open()) _exit(3);
    report('O');
    for (;;) {
        auto b = nextBlock(ic.c);
        if (!b) _exit(4);
        auto r = ic.c.process(b);
        if (!r || !r->IsMainChain) {
            std::fprintf(stderr, "child: %s\n", r ? "side chain" : r.error().Message().c_str());
            _exit(4);
        }
        report('B');
    }
}

TEST(IndexCrash, Child) {
    const char* dir = std::getenv(envDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of KilledAnywhereRecovers";
    runChild(dir, std::atoi(std::getenv("VORN_INDEX_CRASH_FD")),
             static_cast<childWork>(std::atoi(std::getenv("VORN_INDEX_CRASH_WORK"))),
             std::atoi(std::getenv("VORN_INDEX_CRASH_FROM")));
}

pid_t spawnChild(const std::string& dir, int fd, childWork work, int32_t from) {
    return blockchain::testing::spawnSelf(
        "IndexCrash.Child", {{envDir, dir},
                             {"VORN_INDEX_CRASH_FD", std::to_string(fd)},
                             {"VORN_INDEX_CRASH_WORK", std::to_string(static_cast<int>(work))},
                             {"VORN_INDEX_CRASH_FROM", std::to_string(from)}});
}

// Reads the child's reports until the mark has come `count` times or the child's
// work is done; false when the child ended first.
bool waitFor(int fd, char mark, int count) {
    int seen = 0;
    while (seen < count) {
        char ch;
        if (::read(fd, &ch, 1) != 1) return false;
        if (ch == mark) seen++;
        if (ch == 'D') return true;
    }
    return true;
}

TEST(IndexCrash, KilledAnywhereRecovers) {
    tempDir dir;
    {
        indexedChain ic(dir.path / "db");
        ASSERT_FALSE(ic.open());
        for (int i = 0; i < 12; i++) ASSERT_TRUE(ic.c.process(nextBlock(ic.c)));
        ic.c.close();
    }
    std::mt19937 rng(std::random_device{}());
    int resumedDrops = 0, caughtUp = 0;
    for (int round = 0; round < crashRounds; round++) {
        auto work = static_cast<childWork>(round % 3);
        std::string where = "round " + std::to_string(round);
        int32_t from = 0;
        if (work == childWork::catchUp) {
            // The chain moves on while the indexes are off, so the child's start
            // has blocks to catch up.
            indexedChain ic(dir.path / "db");
            ASSERT_FALSE(ic.open(false));
            from = ic.c.tip()->height;
            for (int i = 0; i < 12; i++) ASSERT_TRUE(ic.c.process(nextBlock(ic.c)));
            ic.c.close();
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = spawnChild(dir.path.string(), fds[1], work, from);
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        // Killed a little after a random number of blocks connected, blocks caught
        // up or drop steps.
        const char mark[] = {'B', 'C', 'L'};
        bool alive = waitFor(fds[0], 'S', 1) &&
                     waitFor(fds[0], mark[static_cast<int>(work)], 1 + rng() % 10);
        if (alive) ::usleep(rng() % 3000);
        blockchain::testing::killChild(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(alive && WIFSIGNALED(status))
            << where << ": the child ended by itself with " << WEXITSTATUS(status);

        indexedChain ic(dir.path / "db");
        base::Error err;
        {
            capturedLog log(vornlog::LevelInfo);
            err = ic.open();
            if (log.has("Resuming")) resumedDrops++;
            if (log.has("Catching up")) caughtUp++;
        }
        ASSERT_FALSE(err) << where << ": " << err.Message();
        expectInStep(ic, where);
        auto now = storedOf(*ic.c.db);
        ASSERT_EQ(now, rebuilt(ic)) << where;
        ic.c.close();
    }
    RecordProperty("resumedDrops", resumedDrops);
    RecordProperty("caughtUp", caughtUp);
}

}  // namespace
}  // namespace indexers
