// Connecting blocks of one-input pay-to-key-hash spends through ProcessBlock with
// cold caches, beside checkBlockScripts alone on the same blocks and spent outputs;
// checkBlockScripts on N workers against one; and the blocks' sanity checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>

#include "base/workerpool.h"
#include "blockchain/chain.h"
#include "blockchain/merkle.h"
#include "blockchain/scriptval.h"
#include "blockchain/validate.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "txscript/opcode.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "txscript/testsigner_test.h"
#include "vornutil/hash160.h"

namespace {

using namespace blockchain;

// Together these give 8 * 1000 = 8000 spends, and build() cuts the height 1 coinbase into exactly
// that many outputs, one for each spend.
constexpr int numBlocks = 8;
constexpr int spendsPerBlock = 1000;
// The chain's clock in seconds. Block times are derived from it in mine(), so the blocks keep the
// same distance from it on whatever day the benchmark runs.
constexpr int64_t now = 1700000000;
constexpr database::BitcoinNet benchNet{0xdab5bffb};

// Ignores time samples and reports no offset, so checks against the clock give the same answer on
// every run.
struct fixedTime final : MedianTimeSource {
    void AddTimeSample(const std::string&, std::chrono::system_clock::time_point) override {}
    std::chrono::sys_seconds AdjustedTime() const override {
        return std::chrono::sys_seconds(std::chrono::seconds(now));
    }
    std::chrono::seconds Offset() const override { return std::chrono::seconds(0); }
};

// Every rule from the first block on, and coinbases spendable in the next block.
const chaincfg::Params& benchParams() {
    // Built once and kept for the life of the process. Config stores a pointer to the parameters,
    // so they must outlive each chain made with them.
    static const chaincfg::Params p = [] {
        chaincfg::Params p = chaincfg::RegressionNetParams();
        p.Name = "connectbench";
        p.CoinbaseMaturity = 1;
        // With BIP34 active from height 1, each coinbase script has to start with its block's
        // height, which coinbase() pushes first.
        p.BIP0034Height = p.BIP0065Height = p.BIP0066Height = 1;
        p.CSVHeight = 1;
        p.UahfForkHeight = p.DaaForkHeight = 0;
        p.MagneticAnonomalyForkHeight = p.GreatWallForkHeight = p.GravitonForkHeight = 0;
        p.PhononForkHeight = p.Upgrade9ForkHeight = 0;
        return p;
    }();
    return p;
}

// BM_CheckBlockScripts hands these to checkBlockScripts directly, with no chain involved, so the
// rules are spelled out here. They have to accept what build() signs: fork-id signatures over the
// BIP143 digest, in push-only input scripts.
constexpr txscript::ScriptFlags blockFlags =
    txscript::ScriptBip16 | txscript::ScriptVerifyDERSignatures |
    txscript::ScriptVerifyCheckLockTimeVerify | txscript::ScriptVerifyStrictEncoding |
    txscript::ScriptVerifyBip143SigHash | txscript::ScriptVerifyLowS |
    txscript::ScriptVerifyNullFail | txscript::ScriptVerifyCleanStack |
    txscript::ScriptVerifySigPushOnly | txscript::ScriptVerifyCheckDataSig |
    txscript::ScriptVerifySchnorr | txscript::ScriptVerifyAllowSegwitRecovery |
    txscript::ScriptVerifyMinimalData | txscript::ScriptVerifySchnorrMultisig |
    txscript::ScriptReportSigChecks | txscript::ScriptVerifyReverseBytes |
    txscript::ScriptVerify64BitIntegers | txscript::ScriptVerifyNativeIntrospection |
    txscript::ScriptAllowCashTokens | txscript::ScriptVerifyCheckSequenceVerify;

// Unlike assert, this works in every build, so calls with effects, such as ProcessBlock or Close,
// can stand in its argument. Values that are true on success are passed as they are; errors, which
// are true on failure, are passed negated.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "connect_bench: %s\n", what);
        std::abort();
    }
}

// Holds the data the benchmarks share. blocks, wireBlocks and views run in parallel: entry i of
// each belongs to the block at height 3 + i.
struct fixture {
    std::filesystem::path root;
    std::filesystem::path prepared;  // genesis, the funding block and one more
    txscript::testing::PrivKey key{7};
    base::Bytes pkScript;
    std::vector<std::shared_ptr<vornutil::Block>> head;    // funding blocks
    std::vector<std::shared_ptr<vornutil::Block>> blocks;  // the spends
    std::vector<base::Bytes> wireBlocks;                   // and their serialisations
    std::vector<std::unique_ptr<UtxoViewpoint>> views;     // what each block spends
    int64_t inputs = 0;

    // The order matters: build() pays to pkScript and signs against it, and prepare() connects the
    // head blocks that build() made.
    fixture() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "connectbench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        root = ::mkdtemp(tmpl.data());
        prepared = root / "prepared";
        auto h = vornutil::Hash160(key.PubCompressed());
        // 0x14 pushes the 20 bytes of the key hash that follow, for a script of 3 + 20 + 2 = 25
        // bytes.
        pkScript = {txscript::OP_DUP, txscript::OP_HASH160, 0x14};
        pkScript.insert(pkScript.end(), h.begin(), h.end());
        pkScript.push_back(txscript::OP_EQUALVERIFY);
        pkScript.push_back(txscript::OP_CHECKSIG);
        build();
        prepare();
    }
    ~fixture() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::shared_ptr<wire::MsgTx> coinbase(int32_t height, int outputs, int64_t each) const {
        auto tx = std::make_shared<wire::MsgTx>(1);
        // For the small heights used here each push is a single opcode. Height 1 alone would give
        // a one-byte script; the second push brings it to the two bytes a coinbase script needs at
        // least.
        auto [sig, err] = txscript::NewScriptBuilder().AddInt64(height).AddInt64(7).Script();
        tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, sig));
        for (int i = 0; i < outputs; i++) tx->AddTxOut(wire::NewTxOut(each, pkScript));
        // The zero-value output comes last, so the spendable ones keep indexes 0 to outputs - 1,
        // which build() relies on when it names outpoints.
        tx->AddTxOut(wire::NewTxOut(0, wire::Script(80, txscript::OP_RETURN)));
        return tx;
    }

    std::shared_ptr<vornutil::Block> mine(const wire::BlockHeader& parent,
                                          std::vector<std::shared_ptr<wire::MsgTx>> txs) const {
        // The coinbase stays first and the rest go in ascending id order, the canonical order
        // required once Magnetic Anomaly is active. txs must therefore hold at least the coinbase.
        std::sort(txs.begin() + 1, txs.end(), [](const auto& a, const auto& b) {
            return a->TxHash().Compare(b->TxHash()) < 0;
        });
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Header.Version = 0x20000000;
        mb->Header.PrevBlock = parent.BlockHash();
        // Each block is 600 seconds after its parent, but the first starts from now - 100000
        // because the genesis time is far older. Height 1 gets 1699900600 and height 10 gets
        // 1699906000, still below now.
        mb->Header.Timestamp = wire::Timestamp(std::chrono::seconds(
            std::max<int64_t>(parent.Timestamp.time_since_epoch().count(), now - 100000) + 600));
        mb->Header.Bits = parent.Bits;
        mb->Transactions = std::move(txs);
        // This wrapper, over a copy of the message, serves just to compute the merkle root, the
        // last entry of the tree. The block returned is wrapped again once its header is final.
        auto wrapped = vornutil::NewBlock(std::make_shared<wire::MsgBlock>(*mb));
        mb->Header.MerkleRoot = BuildMerkleTreeStore(wrapped->Transactions()).back().value();
        // The search comes after the merkle root is set, because the header hash covers the root.
        // At the regression-test difficulty about every second nonce succeeds.
        cpp_int target = CompactToBig(mb->Header.Bits);
        while (HashToBig(mb->Header.BlockHash()) > target) mb->Header.Nonce++;
        return vornutil::NewBlock(mb);
    }

    void build() {
        const auto& p = benchParams();
        const int total = numBlocks * spendsPerBlock;
        // A subsidy of 5,000,000,000 satoshis over 8000 outputs gives 625,000 each. Division
        // rounds down, so the funding coinbase never claims more than its subsidy.
        const int64_t each = CalcBlockSubsidy(1, p) / total;
        head.push_back(mine(p.GenesisBlock->Header, {coinbase(1, total, each)}));
        head.push_back(mine(head[0]->MsgBlock()->Header, {coinbase(2, 1, CalcBlockSubsidy(2, p))}));
        const auto& funding = *head[0]->MsgBlock()->Transactions[0];
        const chainhash::Hash fundingHash = funding.TxHash();
        auto code = *txscript::parseScript(pkScript);
        constexpr uint32_t hashType = txscript::SigHashAll | txscript::SigHashForkID;
        // Points into a message owned by head, and later by blocks. Growth of those vectors moves
        // the shared pointers, not the headers.
        const wire::BlockHeader* parent = &head[1]->MsgBlock()->Header;
        for (int b = 0; b < numBlocks; b++) {
            int32_t height = 3 + b;
            // The coinbase claims the subsidy plus 1000 * 100 = 100,000 satoshis in fees. That
            // matches the 100 each spend leaves unclaimed below; the two amounts must change
            // together.
            std::vector<std::shared_ptr<wire::MsgTx>> txs{
                coinbase(height, 1, CalcBlockSubsidy(height, p) + spendsPerBlock * 100)};
            auto view = std::make_unique<UtxoViewpoint>();
            for (int i = 0; i < spendsPerBlock; i++) {
                // Gives each block its own range of funding outputs, so none is spent twice: spend
                // 5 of block 2 takes output 2005.
                uint32_t index = uint32_t(b * spendsPerBlock + i);
                auto tx = std::make_shared<wire::MsgTx>(2);
                tx->AddTxIn(wire::NewTxIn({fundingHash, index}, {}));
                tx->AddTxOut(wire::NewTxOut(each - 100, pkScript));
                // The digest commits to the amount spent but not to input scripts, so it can be
                // taken while the input's script is still empty. The amount, each, must equal the
                // funding output's value or the signature fails.
                auto sh = txscript::NewTxSigHashes(*tx);
                auto digest =
                    *txscript::calcSignatureHash(code, sh.get(), hashType, *tx, 0, each, true);
                base::Bytes sig = key.SignECDSA(digest);
                sig.push_back(uint8_t(hashType));
                auto [script, err] =
                    txscript::NewScriptBuilder().AddData(sig).AddData(key.PubCompressed()).Script();
                // The transaction id covers this script, so mine() can sort by id only after
                // signing.
                tx->TxIn[0].SignatureScript = script;
                txs.push_back(tx);
                // Stands in for the lookup a chain would make: the same amount and script as the
                // funding output, created at height 1 by a coinbase.
                view->Entries()[{fundingHash, index}] = std::make_shared<UtxoEntry>(
                    each, wire::Script(pkScript), 1, wire::TokenData{}, txoFlags(tfCoinBase));
                inputs++;
            }
            blocks.push_back(mine(*parent, std::move(txs)));
            parent = &blocks.back()->MsgBlock()->Header;
            views.push_back(std::move(view));
            wireBlocks.push_back(
                base::Bytes(blocks.back()->Bytes()->begin(), blocks.back()->Bytes()->end()));
            // Hashed, as the connect runs that shared these blocks left them for the
            // scripts-alone runs.
            for (const auto& tx : blocks.back()->Transactions()) (void)tx->Hash();
        }
    }

    // The spends as the node receives them: decoded from their bytes, which they keep.
    std::vector<std::shared_ptr<vornutil::Block>> received() const {
        std::vector<std::shared_ptr<vornutil::Block>> out;
        // Each call decodes new objects, so hashes computed in one iteration are not carried into
        // the next.
        for (const auto& bytes : wireBlocks) {
            auto b = vornutil::NewBlockFromBytes(bytes);
            must(bool(b), "decode");
            out.push_back(std::move(*b));
        }
        return out;
    }

    // Each call makes new signature and mid-state caches, so no chain starts with results left by
    // another. The database stays the caller's and must outlive the chain.
    static Config config(database::DB* db, const chaincfg::Params& params = benchParams()) {
        Config cfg;
        cfg.DB = db;
        cfg.UtxoCacheMaxSize = 64 << 20;
        cfg.ChainParams = &params;
        cfg.TimeSource = std::make_shared<fixedTime>();
        cfg.ExcessiveBlockSize = 32000000;
        cfg.SigCache = txscript::NewSigCache(100000);
        cfg.HashCache = txscript::NewHashCache(100000);
        return cfg;
    }

    void prepare() {
        auto db = database::Create(ffldb::dbType, {prepared.string(), benchNet});
        must(bool(db), "create");
        {
            Config cfg = config(db->get());
            auto chain = New(cfg);
            must(bool(chain), "new");
            for (const auto& b : head) must(bool((*chain)->ProcessBlock(b, BFNone)), "funding");
            // Writes the funding outputs from this chain's cache to the store, where the copies
            // will look for them.
            must(!(*chain)->FlushCachedState(FlushRequired), "flush");
        }
        // The chain is gone by the end of the scope above, before its database closes. The
        // directory is copied only after this close.
        must(!(*db)->Close(), "close");
    }
};

// The first benchmark to call this builds the fixture, before its timed loop starts; later ones
// reuse it.
fixture& shared() {
    static fixture f;
    return f;
}

// The same rules with BIP34 never active, as on the regression-test chain: every
// output of every block is looked up for BIP30 first.
const chaincfg::Params& bip30Params() {
    static const chaincfg::Params p = [] {
        chaincfg::Params p = benchParams();
        // Far above height 10, the last one reached. The blocks and the prepared store remain
        // usable, since a coinbase may carry its height before the rule applies.
        p.BIP0034Height = 100000000;
        return p;
    }();
    return p;
}

// The blocks, freshly decoded as a peer's are, through ProcessBlock on a fresh copy
// of the prepared store, with empty signature and mid-state caches and a cold
// unspent-output cache; the shared worker pool runs the scripts.
void connectBlocks(benchmark::State& state, const chaincfg::Params& params) {
    fixture& f = shared();
    int n = 0;
    for (auto _ : state) {
        // Copying, opening, loading the chain and decoding are left out of the measurement.
        state.PauseTiming();
        auto dir = f.root / ("copy" + std::to_string(n++));
        std::filesystem::copy(f.prepared, dir, std::filesystem::copy_options::recursive);
        auto db = database::Open(ffldb::dbType, {dir.string(), benchNet});
        must(bool(db), "open");
        Config cfg = fixture::config(db->get(), params);
        auto chain = New(cfg);
        must(bool(chain), "new");
        auto blocks = f.received();
        state.ResumeTiming();
        for (const auto& b : blocks) {
            auto r = (*chain)->ProcessBlock(b, BFNone);
            // Success alone is not enough: ProcessBlock also succeeds for a block it merely stores
            // on a side chain, whose scripts would not have been measured.
            must(r && r->IsMainChain, "connect");
        }
        state.PauseTiming();
        blocks.clear();
        // The chain uses the database, so it is destroyed first, and the directory is removed
        // after the close. Removal also frees the names, which start again from copy0 on the next
        // call.
        chain->reset();
        must(!(*db)->Close(), "close");
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    // The library multiplies the value by the iterations and divides by the time, so it is given
    // per iteration: 8 blocks over 3 iterations count as 24.
    state.counters["blocks/s"] =
        benchmark::Counter(double(f.blocks.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["inputs/s"] =
        benchmark::Counter(double(f.inputs), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_ConnectBlocks(benchmark::State& state) { connectBlocks(state, benchParams()); }
// Wall time is used because the pool's threads do work that the main thread's CPU time would miss.
// The iteration count is fixed, which bounds the costly untimed setup.
BENCHMARK(BM_ConnectBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ConnectBlocksBeforeBIP34(benchmark::State& state) { connectBlocks(state, bip30Params()); }
BENCHMARK(BM_ConnectBlocksBeforeBIP34)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// checkBlockScripts alone over the same blocks and spent outputs, with an empty
// signature cache each time, on the shared pool (argument 0) or on a pool of N.
void BM_CheckBlockScripts(benchmark::State& state) {
    fixture& f = shared();
    std::unique_ptr<base::WorkerPool> own;
    // A pool of its own is created outside the loop, so starting its threads is not timed.
    if (state.range(0) > 0) own = std::make_unique<base::WorkerPool>(size_t(state.range(0)));
    base::WorkerPool& pool = own ? *own : base::WorkerPool::Shared();
    for (auto _ : state) {
        state.PauseTiming();
        // With caches kept from the previous iteration, signatures already verified could be
        // answered from memory instead of being checked again.
        auto sigCache = txscript::NewSigCache(100000);
        auto hashCache = txscript::NewHashCache(100000);
        state.ResumeTiming();
        for (size_t i = 0; i < f.blocks.size(); i++) {
            // Block i goes with view i, which holds exactly the outputs its spends consume.
            must(!checkBlockScripts(*f.blocks[i], *f.views[i], blockFlags, sigCache.get(),
                                    hashCache.get(), 0, 0, pool),
                 "scripts");
        }
    }
    state.counters["inputs/s"] =
        benchmark::Counter(double(f.inputs), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CheckBlockScripts)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The context-free checks of the same blocks (transactions and merkle root on the
// shared pool), the first of a block's checks that ProcessBlock runs on its thread.
void BM_BlockSanity(benchmark::State& state) {
    fixture& f = shared();
    const fixedTime clock;
    for (auto _ : state) {
        // build() already hashed these transactions, so computing ids is not part of this figure;
        // BM_BlockSanityReceived includes it.
        for (const auto& b : f.blocks) {
            must(!CheckBlockSanity(*b, benchParams().PowLimit, clock, true, true), "sanity");
        }
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(f.blocks.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BlockSanity)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same checks on the blocks as they arrive, decoded from their bytes with no
// transaction id known yet: the ids are part of the work, as in ProcessBlock.
void BM_BlockSanityReceived(benchmark::State& state) {
    fixture& f = shared();
    const fixedTime clock;
    for (auto _ : state) {
        state.PauseTiming();
        // Decoded anew each time, since the checks leave ids behind in the blocks. Decoding itself
        // is not timed.
        auto blocks = f.received();
        state.ResumeTiming();
        for (const auto& b : blocks) {
            must(!CheckBlockSanity(*b, benchParams().PowLimit, clock, true, true), "sanity");
        }
        state.PauseTiming();
        // The blocks are released while the clock is stopped, so freeing thousands of transactions
        // does not count as checking them.
        blocks.clear();
        state.ResumeTiming();
    }
    state.counters["blocks/s"] =
        benchmark::Counter(double(f.blocks.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BlockSanityReceived)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
