// The token index's block connection against parsing the same token messages alone,
// and the graph walk against serialising the same transactions alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/io.h"
#include "blockchain/indexers/slpindex.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/params.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "slp/slptest.h"
#include "vornutil/block.h"

namespace indexers {
namespace {

// Builds transactions in memory and times two pairs of loops over them, the second of each pair
// giving the bare cost to hold the first against. tx puts the token message in output 0 and the
// payable outputs after it, so amount n of a SEND belongs to output n counted from 1. Its tag goes
// into LockTime, which gives transactions that are otherwise equal different hashes. sendBlock
// prepares a temporary database and one block to connect to it; chain fills a search graph with
// one long line of spends. Both are built before the timed loop starts.
std::shared_ptr<wire::MsgTx> tx(const slp::Message& msg, std::vector<wire::OutPoint> spends,
                                uint32_t tag, int outputs) {
    auto t = std::make_shared<wire::MsgTx>(1);
    for (const auto& op : spends) {
        wire::TxIn in;
        in.PreviousOutPoint = op;
        t->TxIn.push_back(in);
    }
    t->TxOut.push_back(wire::TxOut{0, wire::Script(slp::slptest::Encode(msg)), {}});
    for (int i = 0; i < outputs; ++i) t->TxOut.push_back(wire::TxOut{546, wire::Script{0x51}, {}});
    t->LockTime = tag;
    return t;
}

slp::Genesis genesis(uint64_t qty) {
    slp::Genesis g;
    g.Quantity = qty;
    return g;
}

struct sendBlock {
    static constexpr int sends = 1000;
    sendBlock() {
        // mkdtemp replaces the X characters in place, so it needs a writable string that ends in
        // six of them.
        std::string tmpl = (std::filesystem::temp_directory_path() / "slpbench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = std::move(*database::Create(
            ffldb::dbType, {(dir / "db").string(), chaincfg::RegressionNetParams().Net}));
        index = NewSlpIndex(db.get(), {}, *InitSlpCache(100000));
        // Parents already indexed: SENDs of 19 units of one token.
        auto g = tx(slp::Message(slp::TokenTypeFungible, genesis(1)), {}, 0, 1);
        tokenID = *slp::GetSlpTokenID(*g);
        std::vector<std::shared_ptr<wire::MsgTx>> parents;
        // Rounds up to whole parents: 52 * 19 = 988 is still below 1000, so 53 parents are made,
        // with 1007 outputs for 1000 SENDs.
        for (int i = 0; i * 19 < sends; ++i) {
            parents.push_back(tx(slp::Message(slp::TokenTypeFungible,
                                              slp::Send{tokenID, std::vector<uint64_t>(19, 1)}),
                                 {}, 1 + i, 19));
        }
        (void)db->Update([&](database::Tx& t) -> base::Error {
            if (auto err = index->Create(t)) return err;
            // The token gets number 1 by hand, without its GENESIS being connected.
            // checkSendsValid later expects this same number.
            if (auto err = dbPutTokenIDIndexEntry(t, 1, PlainTokenMetadata(tokenID, 1))) return err;
            for (const auto& p : parents) {
                const auto& s = p->TxOut[0].PkScript;
                // The parents have no inputs that could cover their amounts, so their records are
                // put directly instead of being judged by ConnectBlock.
                if (auto err = dbPutSlpTxRecord(
                        t, p->TxHash(), SlpTxEntry{1, tokenID, 1, base::Bytes(s.begin(), s.end())}))
                    return err;
            }
            return {};
        });
        // The counter is read from the stored numbers, as at a node's start; left at 0,
        // the block's GENESIS would take number 1 from the token its SENDs spend.
        initErr = index->Init();
        auto msg = std::make_shared<wire::MsgBlock>();
        msg->Transactions.push_back(tx(slp::Message(slp::TokenTypeFungible, genesis(0)), {}, 999999,
                                       1));  // stands in for the coinbase
        for (int i = 0; i < sends; ++i) {
            auto s = tx(slp::Message(slp::TokenTypeFungible, slp::Send{tokenID, {1}}),
                        {wire::OutPoint{parents[i / 19]->TxHash(), uint32_t(1 + i % 19)}},
                        100000 + i, 1);
            scripts.emplace_back(s->TxOut[0].PkScript.begin(), s->TxOut[0].PkScript.end());
            // Taken before s is moved into the block.
            sendHashes.push_back(s->TxHash());
            msg->Transactions.push_back(std::move(s));
        }
        block = vornutil::NewBlock(msg);
    }
    ~sendBlock() {
        // The index was given a bare pointer to the database, so it is released before the
        // database closes; the files go last.
        index.reset();
        (void)db->Close();
        std::error_code ec;
        // The error_code overload reports a failure without throwing, which matters inside a
        // destructor.
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<database::DB> db;
    std::shared_ptr<SlpIndex> index;
    chainhash::Hash tokenID;
    std::shared_ptr<vornutil::Block> block;
    std::vector<base::Bytes> scripts;
    std::vector<chainhash::Hash> sendHashes;
    // Kept as a field because a constructor cannot return it. The benchmark that connects the
    // block reads it before its loop.
    base::Error initErr;

    // Empty when every SEND of the block was recorded as a valid transfer of the token
    // within dbTx: a fixture whose SENDs are burned times the wrong path.
    std::string checkSendsValid(database::Tx& dbTx) {
        for (const auto& h : sendHashes) {
            auto e = index->GetSlpIndexEntry(dbTx, h);
            if (!e) return "a SEND was judged invalid: " + e.error().Message();
            // Compares both the hash and the number, so a SEND filed under the number of the
            // block's own GENESIS would show up here.
            if (e->TokenIDHash != tokenID || e->TokenID != 1)
                return "a SEND was recorded under another token";
        }
        return {};
    }
};

// Connects the same block again and again, each time in a fresh write transaction that is rolled
// back, so that every pass meets the parents indexed and the SENDs not yet stored. Opening the
// transaction is timed; checking and undoing are not.
void BM_SlpConnectBlockSends(benchmark::State& state) {
    sendBlock f;
    if (f.initErr) {
        state.SkipWithError(f.initErr.Message().c_str());
        return;
    }
    bool checked = false;
    for (auto _ : state) {
        auto dbTx = std::move(*f.db->Begin(true));
        if (auto err = f.index->ConnectBlock(*dbTx, *f.block, {})) {
            state.SkipWithError(err.Message().c_str());
            break;
        }
        state.PauseTiming();
        if (!checked) {
            checked = true;
            // Has to run before the rollback, as the new records exist only within dbTx. One check
            // is enough because later passes repeat the same work.
            if (auto bad = f.checkSendsValid(*dbTx); !bad.empty()) {
                state.SkipWithError(bad.c_str());
                break;
            }
        }
        (void)dbTx->Rollback();
        // Destroyed while the clock is stopped, so its cleanup stays out of the result.
        dbTx.reset();
        state.ResumeTiming();
    }
    // Counts the 1000 SENDs and not the GENESIS at the front, the same count as in the parsing
    // benchmark, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * sendBlock::sends);
}
BENCHMARK(BM_SlpConnectBlockSends)->Unit(benchmark::kMillisecond);

// Uses only the scripts copied from the block's SENDs; the database is built and removed outside
// the timed loop.
void BM_SlpParseSendsAlone(benchmark::State& state) {
    sendBlock f;
    for (auto _ : state) {
        for (const auto& s : f.scripts) benchmark::DoNotOptimize(slp::ParseSlpScript(s));
    }
    state.SetItemsProcessed(state.iterations() * sendBlock::sends);
}
BENCHMARK(BM_SlpParseSendsAlone)->Unit(benchmark::kMillisecond);

// One GENESIS and 10000 SENDs, 10001 transactions in all, each SEND passing the full 1000 units on
// to its output 1.
struct chain {
    static constexpr int depth = 10000;
    chain() {
        auto g = tx(slp::Message(slp::TokenTypeFungible, genesis(1000)), {}, 0, 1);
        tokenID = *slp::GetSlpTokenID(*g);
        txs.push_back(g);
        for (int i = 1; i <= depth; ++i) {
            txs.push_back(tx(slp::Message(slp::TokenTypeFungible, slp::Send{tokenID, {1000}}),
                             {wire::OutPoint{txs.back()->TxHash(), 1}}, i, 1));
        }
        for (const auto& t : txs) (void)db.AddTxn(*t);
    }
    slpgraphsearch::Db db;
    chainhash::Hash tokenID;
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
};

// Searches from the newest transaction, the one from which the whole line back to the GENESIS can
// be reached.
void BM_SlpFindChain(benchmark::State& state) {
    chain c;
    auto tip = c.txs.back()->TxHash();
    for (auto _ : state) benchmark::DoNotOptimize(c.db.Find(tip, c.tokenID, {}));
    state.SetItemsProcessed(state.iterations() * c.txs.size());
}
BENCHMARK(BM_SlpFindChain)->Unit(benchmark::kMillisecond);

void BM_SlpSerializeChainAlone(benchmark::State& state) {
    chain c;
    for (auto _ : state) {
        std::vector<base::Bytes> out;
        out.reserve(c.txs.size());
        // Runs from the tip back to the GENESIS, the direction in which the spends lead.
        for (auto it = c.txs.rbegin(); it != c.txs.rend(); ++it) {
            // Sized beforehand from SerializeSize. The buffers and the outer vector are made anew
            // in each pass, so their allocation is part of the measured time.
            base::BytesWriter w((*it)->SerializeSize());
            (void)(*it)->Serialize(w);
            out.push_back(w.Take());
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * c.txs.size());
}
BENCHMARK(BM_SlpSerializeChainAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace indexers
