// Fast sync end to end against a loopback HTTP server that serves a snapshot built
// here: the download loop over the sources, the load, the proof by multiset hash
// and what is left in the store afterwards.
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/select.h"
#include "blockchain/fastsync.h"
#include "blockchain/fastsynctest_test.h"
#include "plovek/testserver_test.h"

namespace blockchain {
namespace {

using namespace utxotest;
namespace pt = plovek::testing;

// A client whose stall and connect time-outs suit a test.
plovek::Client quickClient(std::optional<plovek::SOCKS5Proxy> proxy) {
    auto c = plovek::NewClientWithProxy(std::move(proxy));
    c.HTTPClient->StallTimeout = std::chrono::milliseconds(300);
    c.HTTPClient->ConnectTimeout = std::chrono::seconds(5);
    return c;
}

// A loopback port that refuses connections.
std::string refusedURL() {
    int port;
    {
        pt::listener l([](pt::tcp::socket&) {});
        port = l.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/ipfs/snapshot";
}

TEST(FastSyncTask, LoadsProvesAndRecordsTheSnapshot) {
    // A cache that flushes after every entry, so it is empty when the load ends and
    // the checkpoint must still be recorded as the flushed state.
    for (uint64_t limit : {uint64_t(1), uint64_t(100000000)}) {
        SCOPED_TRACE(limit);
        fastSyncChain f(limit);
        auto recs = snapshotRecords(60);
        pt::testServer srv;
        // The server's name for the file is ignored; peers.json stays as it was.
        pt::writeFile(f.file("peers.json"), "{}");
        srv.handle("/ipfs/snapshot",
                   pt::serveFile(srv, joined(recs),
                                 {.extraHeaders = "Content-Disposition: attachment; "
                                                  "filename=\"peers.json\"\r\n"}));
        auto cp = checkpointFor(recs, {srv.url("/ipfs/snapshot")});

        traceLog log;
        ASSERT_FALSE(f.chain().fastSyncUtxoSet(cp, "")) << log.out->text;
        EXPECT_TRUE(f.chain().FastSyncDoneChan()->Closed());
        EXPECT_EQ(f.stored(), expectedSet(recs));
        EXPECT_EQ(f.record().code, ucsConsistent);
        EXPECT_EQ(f.record().hash, cp.Hash);
        EXPECT_EQ(f.cache().LastFlushHash(), cp.Hash);
        EXPECT_FALSE(std::filesystem::exists(f.file(utxoSnapshotFileName)));
        EXPECT_EQ(pt::readFile(f.file("peers.json")), "{}");
        EXPECT_TRUE(log.has(fmt::format("Verification complete. UTXO hash {}.", *cp.UtxoSetHash)));

        // Once recorded, a second call downloads nothing.
        size_t asked = srv.requests().size();
        ASSERT_FALSE(f.chain().fastSyncUtxoSet(cp, ""));
        EXPECT_EQ(srv.requests().size(), asked);
    }
}

TEST(FastSyncTask, ThroughTheSocksProxy) {
    fastSyncChain f(100000000);
    auto recs = snapshotRecords(5);
    pt::testServer srv;
    srv.handle("/ipfs/snapshot", pt::serveFile(srv, joined(recs)));
    pt::socksRelay relay(srv.port());
    auto cp = checkpointFor(recs, {"http://gateway.example:8080/ipfs/snapshot"});
    traceLog log;
    ASSERT_FALSE(f.chain().fastSyncUtxoSet(cp, relay.addr())) << log.out->text;
    EXPECT_EQ(relay.hosts(), std::vector<std::string>{"gateway.example"});
    EXPECT_EQ(f.stored(), expectedSet(recs));
}

// A rejected or failed load leaves nothing: not in the cache, not in the store,
// and the file is gone; the channel stays open.
TEST(FastSyncTask, FailedLoadsLeaveAnEmptySet) {
    auto recs = snapshotRecords(40);
    std::string cut = joined(recs);
    cut.resize(cut.size() - 10);
    struct {
        const char* name;
        std::string body;
        bool wrongHash;
        int failUpdate;  // the update that fails, 0 for none
        std::string err;
    } cases[] = {
        {"hash mismatch", joined(recs), true, 0, "assertion failed: downloaded invalid UTXO set"},
        {"file ends inside a record", cut, false, 0, "unexpected EOF"},
        {"a worker fails", joined(recs), false, 20, "injected failure"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fastSyncChain f(1);
        // An earlier load's leftovers must go as well.
        auto left = deserializeUtxoCommitmentFormat(record(0xee, 0, 1, false, 1, p2pkh(1)));
        ASSERT_TRUE(left);
        ASSERT_FALSE(f.cache().AddEntry(left->outpoint, left->entry, true));
        ASSERT_FALSE(f.cache().Flush(FlushRequired, BestState{}));
        ASSERT_FALSE(f.stored().empty());

        pt::testServer srv;
        srv.handle("/s", pt::serveFile(srv, c.body));
        auto cp = checkpointFor(recs, {srv.url("/s")});
        cp.UtxoSetSize = static_cast<uint32_t>(c.body.size());
        if (c.wrongHash) cp.UtxoSetHash->bytes[0] ^= 1;
        f.db->failUpdateAt = f.db->updates + c.failUpdate;

        traceLog log;
        auto err = f.chain().fastSyncUtxoSet(cp, "");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.err);
        EXPECT_FALSE(f.chain().FastSyncDoneChan()->Closed());
        EXPECT_EQ(f.cache().TotalMemoryUsage(), 0u);
        EXPECT_TRUE(f.stored().empty());
        EXPECT_EQ(f.record().code, ucsConsistent);
        EXPECT_EQ(f.record().hash, chainhash::Hash{});
        EXPECT_EQ(f.cache().LastFlushHash(), chainhash::Hash{});
        EXPECT_FALSE(std::filesystem::exists(f.file(utxoSnapshotFileName)));
        if (c.wrongHash) {
            EXPECT_TRUE(log.has("Downloaded UTXO set hash does not match checkpoint. Expected "));
        }
    }
}

// Construction starts the task and returns at once; the task closes the channel
// when the snapshot is in place.
TEST(FastSyncTask, NewStartsIt) {
    auto recs = snapshotRecords(30);
    pt::testServer srv;
    srv.handle("/ipfs/snapshot", pt::serveFile(srv, joined(recs)));
    scratchDir dir;
    auto db = createDB(dir.path);
    auto cp = checkpointFor(recs, {srv.url("/ipfs/snapshot")});
    Config cfg;
    cfg.DB = db.get();
    cfg.ChainParams = &chaincfg::RegressionNetParams();
    cfg.TimeSource = std::make_shared<testing::fixedTime>(1700000000);
    cfg.ExcessiveBlockSize = 32000000;
    cfg.UtxoCacheMaxSize = 1000;
    cfg.Checkpoints = {cp};
    cfg.FastSync = true;
    cfg.FastSyncDataDir = dir.path.string();
    traceLog log;
    {
        auto chain = New(cfg);
        ASSERT_TRUE(chain) << chain.error().Message();
        EXPECT_TRUE(cfg.FastSync);
        EXPECT_TRUE((*chain)->IsPruned());
        bool done = false;
        base::Select()
            .Recv((*chain)->FastSyncDoneChan(), [&] { done = true; })
            .After(std::chrono::seconds(60))
            .Wait();
        ASSERT_TRUE(done) << log.out->text;
        EXPECT_EQ(chainHarness::stored(*db), expectedSet(recs));
        // The task lets go of the chain once it has ended.
        for (int i = 0; i < 6000 && chain->use_count() > 1; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(chain->use_count(), 1);
    }
    cfg.Checkpoints[0].UtxoSetHash.reset();
    cfg.FastSync = true;
    auto refused = New(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "assertion failed: chain with regtest params does not support fastsync mode");
    ASSERT_FALSE(db->Close());
}

// What a start leaves of the chain's stored state: the consistency record and the
// chain type.
struct storedState {
    utxoStateConsistency record;
    std::optional<base::Bytes> type;
};

storedState storedStateOf(database::DB& db) {
    storedState out;
    EXPECT_FALSE(db.View([&](database::Tx& tx) -> base::Error {
        auto r = dbFetchUtxoStateConsistency(tx);
        if (!r) return r.error();
        out.record = *r;
        auto t = dbFetchBlockchainType(tx);
        if (!t) return t.error();
        out.type = *t;
        return {};
    }));
    return out;
}

Config regtestConfig(database::DB& db, const std::filesystem::path& dir) {
    Config cfg;
    cfg.DB = &db;
    cfg.ChainParams = &chaincfg::RegressionNetParams();
    cfg.TimeSource = std::make_shared<testing::fixedTime>(1700000000);
    cfg.ExcessiveBlockSize = 32000000;
    cfg.UtxoCacheMaxSize = 1000;
    cfg.FastSyncDataDir = dir.string();
    return cfg;
}

// A chain that lets go of its task, which holds it until fast sync has ended.
void waitAlone(std::shared_ptr<BlockChain>& chain) {
    for (int i = 0; i < 6000 && chain.use_count() > 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(chain.use_count(), 1);
}

// Fast sync on a network whose last checkpoint has no snapshot is refused before
// anything is written, so that the node still starts without the option.
TEST(FastSyncTask, UnsupportedIsRefusedBeforeAnythingIsWritten) {
    scratchDir dir;
    auto db = createDB(dir.path);
    Config cfg = regtestConfig(*db, dir.path);
    ASSERT_TRUE(New(cfg));
    auto before = storedStateOf(*db);
    ASSERT_EQ(before.record.code, ucsConsistent);

    auto cp = checkpointFor(snapshotRecords(1), {});
    cfg.Checkpoints = {cp};
    cfg.FastSync = true;
    auto refused = New(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "assertion failed: chain with regtest params does not support fastsync mode");
    auto after = storedStateOf(*db);
    EXPECT_EQ(after.record.code, before.record.code);
    EXPECT_EQ(after.record.hash, before.record.hash);
    EXPECT_EQ(after.type, before.type);

    cfg.FastSync = false;
    auto plain = New(cfg);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_FALSE((*plain)->IsPruned());
    ASSERT_FALSE(db->Close());
}

// A fast sync whose download failed leaves an unfinished load; a later start, with
// or without the option, still comes up.
TEST(FastSyncTask, UnfinishedLoadDoesNotStopALaterStart) {
    scratchDir dir;
    auto db = createDB(dir.path);
    Config cfg = regtestConfig(*db, dir.path);
    cfg.Checkpoints = {checkpointFor(snapshotRecords(3), {refusedURL()})};
    traceLog log;
    for (bool fastSync : {true, false, true, false}) {
        SCOPED_TRACE(fastSync);
        cfg.FastSync = fastSync;
        auto chain = New(cfg);
        ASSERT_TRUE(chain) << chain.error().Message();
        EXPECT_TRUE((*chain)->IsPruned());
        waitAlone(*chain);
    }
    EXPECT_TRUE(log.has("FastSync: All UTXO sources are unavailable")) << log.out->text;
    ASSERT_FALSE(db->Close());
}

TEST(FastSyncTask, MissingSnapshotFieldsFailAtOnce) {
    fastSyncChain f(1000);
    auto recs = snapshotRecords(1);
    struct {
        std::function<void(chaincfg::Checkpoint&)> change;
        const char* err;
    } cases[] = {
        {[](auto& cp) { cp.UtxoSetHash.reset(); },
         "cannot perform fast sync with nil UTXO set hash"},
        {[](auto& cp) { cp.UtxoSetSources.clear(); }, "no UTXO download sources provided"},
        {[](auto& cp) { cp.UtxoSetSize = 0; }, "expected UTXO set size is zero"},
    };
    for (auto& c : cases) {
        auto cp = checkpointFor(recs, {"http://127.0.0.1:1/"});
        c.change(cp);
        auto err = f.chain().fastSyncUtxoSet(cp, "");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), std::string("assertion failed: ") + c.err);
    }
}

// The loop over the sources: a refusing source is tried once, any other failure
// three times, a malformed URL ends everything, and the first working source wins.
TEST(DownloadUtxoSet, TriesTheSourcesInOrder) {
    pt::tempDir dir;
    pt::testServer srv;
    std::string body = pt::payload(5000);
    srv.handle("/good", pt::serveFile(srv, body));
    srv.handle("/gone", [](const pt::seenRequest&, pt::tcp::socket& s) {
        return pt::sendRaw(s, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    });
    auto gets = [&](const std::string& path) {
        int n = 0;
        for (auto& r : srv.requests()) n += r.target == path && r.method == "GET";
        return n;
    };
    {
        traceLog log;
        auto got = downloadUtxoSet({refusedURL(), srv.url("/gone"), srv.url("/good")}, std::nullopt,
                                   dir.path.string(), 5000, quickClient);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, dir.file(utxoSnapshotFileName));
        EXPECT_EQ(pt::readFile(*got), body);
        EXPECT_EQ(gets("/gone"), 3);
        EXPECT_EQ(gets("/good"), 1);
        EXPECT_EQ(log.count("FastSync: Failed downloading UTXO set: "), 4u);
        EXPECT_EQ(log.count("connection refused"), 1u);
        EXPECT_TRUE(log.has("FastSync: UTXO download complete. Verifying integrity..."));
        std::filesystem::remove(*got);
    }
    {
        traceLog log;
        auto got = downloadUtxoSet({"not a url", srv.url("/good")}, std::nullopt, dir.path.string(),
                                   5000, quickClient);
        ASSERT_FALSE(got);
        EXPECT_TRUE(log.has("FastSync: Error creating download request: "));
        EXPECT_EQ(gets("/good"), 1);
    }
    {
        auto got =
            downloadUtxoSet({srv.url("/gone")}, std::nullopt, dir.path.string(), 5000, quickClient);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(),
                  "assertion failed: FastSync: All UTXO sources are unavailable");
    }
}

// What the server sends against the size the checkpoint expects.
TEST(DownloadUtxoSet, BodiesThatDoNotFitTheSize) {
    std::string body = pt::payload(200000);
    {
        // Cut short once: the next try continues with a range.
        pt::tempDir dir;
        std::atomic<int> gets{0};
        pt::testServer srv;
        // The handlers live in the route, so the server's tasks end before they go.
        srv.handle(
            "/s", [&gets, cut = pt::serveFile(srv, body, {.cutAt = 70000}),
                   whole = pt::serveFile(srv, body)](const pt::seenRequest& r, pt::tcp::socket& s) {
                if (r.method == "GET" && gets++ > 0) return whole(r, s);
                return cut(r, s);
            });
        auto got =
            downloadUtxoSet({srv.url("/s")}, std::nullopt, dir.path.string(), 200000, quickClient);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(pt::readFile(*got), body);
        EXPECT_EQ(srv.requests().back().get("range"), "bytes=70000-");
    }
    struct {
        const char* name;
        pt::fileOpts opts;
        uint32_t size;
        std::string err;
    } cases[] = {
        {"stalls on every try", {.stallAt = 50000}, 200000, "nothing received"},
        {"announces more", {}, 150000, "bad content length"},
        {"sends more", {.chunked = true}, 150000, "bad content length"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pt::tempDir dir;
        pt::testServer srv;
        srv.handle("/s", pt::serveFile(srv, body, c.opts));
        traceLog log;
        auto got =
            downloadUtxoSet({srv.url("/s")}, std::nullopt, dir.path.string(), c.size, quickClient);
        EXPECT_TRUE(log.has(c.err)) << log.out->text;
        // Never more on disk than the checkpoint's size.
        std::string file = dir.file(utxoSnapshotFileName);
        if (std::filesystem::exists(file)) {
            EXPECT_LE(std::filesystem::file_size(file), c.size);
        }
        if (c.opts.chunked) continue;  // the next try may find the file complete
        ASSERT_FALSE(got);
        EXPECT_EQ(log.count("FastSync: Failed downloading UTXO set: "), 3u) << log.out->text;
    }
}

TEST(DownloadUtxoSet, ProgressLinesOnlyWhenThePercentageGrows) {
    pt::tempDir dir;
    pt::testServer srv;
    std::string body = pt::payload(1000);
    srv.handle("/s", pt::serveFile(srv, body, {.stallAt = 500}));
    auto client = quickClient(std::nullopt);
    auto req = plovek::NewRequest(dir.file("f"), srv.url("/s"));
    ASSERT_TRUE(req);
    req->Size = 1000;
    auto resp = client.Do(std::move(*req));
    traceLog log;
    // Ticks every few milliseconds through the 300 ms stall: one line, not one a tick.
    displayDownloadProgress(*resp, std::chrono::milliseconds(5));
    EXPECT_TRUE(resp->Err());
    EXPECT_LE(log.count("FastSync: Downloaded "), 2u) << log.out->text;
    EXPECT_EQ(log.count("FastSync: Downloaded 0MB of 0MB (50%)"), 1u) << log.out->text;

    // Done before the first tick: no line.
    srv.handle("/t", pt::serveFile(srv, body));
    auto req2 = plovek::NewRequest(dir.file("g"), srv.url("/t"));
    ASSERT_TRUE(req2);
    traceLog quiet;
    displayDownloadProgress(*client.Do(std::move(*req2)), std::chrono::hours(1));
    EXPECT_FALSE(quiet.has("FastSync: Downloaded "));
}

TEST(FastSync, DownloadProgressText) {
    struct {
        uint64_t n;
        const char* want;
    } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {2931, "2,931"}, {1234567, "1,234,567"}};
    for (auto& g : groups) EXPECT_EQ(groupThousands(g.n), g.want);
    EXPECT_EQ(downloadProgressText(1465553985, 2931107971, 50),
              "FastSync: Downloaded 1,466MB of 2,931MB (50%)");
    EXPECT_EQ(downloadProgressText(499999, 2931107971, 0),
              "FastSync: Downloaded 0MB of 2,931MB (0%)");
}

}  // namespace
}  // namespace blockchain
