// Blocks per second through the sync manager, fed by a loopback peer that serves a
// regression-test chain of small blocks, beside the chain's ProcessBlock of the same
// blocks called directly. Both start from a fresh chain and end with every block
// connected; set-up and clean-up are outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/net.h"
#include "blockchain/chain.h"
#include "blockchain/difficulty.h"
#include "blockchain/merkle.h"
#include "blockchain/validate.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "netsync/manager.h"
#include "peer/peer.h"
#include "txscript/scriptbuilder.h"
#include "wire/message.h"

namespace netsync {
namespace {

// Also the height the remote end reports and the height the sync benchmark waits for. It stays
// below the 500 hashes that serve puts in one inventory, so a single getblocks reply can cover the
// whole chain.
constexpr int benchBlocks = 400;
constexpr database::BitcoinNet benchNet{0xdab5bffa};

struct scratchDir {
    scratchDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string that ends
        // in them. It returns a pointer into tmpl, which path copies before tmpl goes away.
        std::string tmpl = (std::filesystem::temp_directory_path() / "syncbench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~scratchDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A clock that stands still and ignores samples, so block time checks give the same result on
// every run.
struct fixedTime final : blockchain::MedianTimeSource {
    void AddTimeSample(const std::string&, std::chrono::system_clock::time_point) override {}
    std::chrono::sys_seconds AdjustedTime() const override {
        return std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    }
    std::chrono::seconds Offset() const override { return {}; }
};

const chaincfg::Params& params() { return chaincfg::RegressionNetParams(); }

struct benchChain {
    benchChain() {
        db = std::move(*database::Create(ffldb::dbType, {(dir.path / "db").string(), benchNet}));
        blockchain::Config cfg;
        cfg.DB = db.get();
        cfg.UtxoCacheMaxSize = 64 << 20;
        cfg.ChainParams = &params();
        cfg.TimeSource = std::make_shared<fixedTime>();
        cfg.ExcessiveBlockSize = 32000000;
        cfg.SigCache = txscript::NewSigCache(1000);
        cfg.HashCache = txscript::NewHashCache(1000);
        chain = *blockchain::New(cfg);
    }
    // The flush needs the database open, so it comes before Close. The members are then destroyed
    // in reverse order, which leaves dir for last: its files are removed only after db is gone.
    ~benchChain() {
        (void)chain->FlushCachedState(blockchain::FlushRequired);
        chain.reset();
        (void)db->Close();
    }
    scratchDir dir;
    std::unique_ptr<database::DB> db;
    std::shared_ptr<blockchain::BlockChain> chain;
};

// Blocks of a coinbase alone on the regression test network's genesis block.
const std::vector<std::shared_ptr<wire::MsgBlock>>& benchChainBlocks() {
    // Built on the first call and kept for the whole run, so both benchmarks feed the same blocks.
    // Each calls this before its timing loop, which keeps the mining out of the results.
    static const auto blocks = [] {
        std::vector<std::shared_ptr<wire::MsgBlock>> out;
        const auto& genesis = params().GenesisBlock->Header;
        chainhash::Hash prev = params().GenesisHash;
        auto time = genesis.Timestamp;
        for (int32_t h = 1; h <= benchBlocks; h++) {
            auto cb = std::make_shared<wire::MsgTx>(1);
            // The height makes each coinbase, and so its hash, different. At small heights it
            // takes a single byte; the added 7 brings the script to two bytes, the least a
            // coinbase script may have.
            auto [sig, err] = txscript::NewScriptBuilder().AddInt64(h).AddInt64(7).Script();
            cb->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, sig));
            cb->AddTxOut(wire::NewTxOut(
                blockchain::CalcBlockSubsidy(h, params()),
                {0x51, 0x6a, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                 16,   17,   18,   19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}));
            auto mb = std::make_shared<wire::MsgBlock>();
            mb->Header.Version = 0x20000000;
            mb->Header.PrevBlock = prev;
            // Times rise by 600 seconds a block, which keeps each one above the median of those
            // before it; the last lies 400 * 600 = 240000 seconds after genesis.
            time += std::chrono::seconds(600);
            mb->Header.Timestamp = time;
            mb->Header.Bits = genesis.Bits;
            // With one transaction in the block, the Merkle root is that transaction's hash. The
            // coinbase must be complete by now, as a later change to it would alter the root.
            mb->Header.MerkleRoot = cb->TxHash();
            mb->Transactions.push_back(cb);
            // The nonce is raised until the header hash, read as a number, is no greater than the
            // target. Every other header field has to be set before this, and prev is taken after
            // it, because the nonce is part of the hash.
            auto target = blockchain::CompactToBig(mb->Header.Bits);
            while (blockchain::HashToBig(mb->Header.BlockHash()) > target) mb->Header.Nonce++;
            prev = mb->Header.BlockHash();
            out.push_back(mb);
        }
        return out;
    }();
    return blocks;
}

void BM_ProcessBlockDirect(benchmark::State& state) {
    const auto& blocks = benchChainBlocks();
    for (auto _ : state) {
        state.PauseTiming();
        // Each round needs an empty chain, since a block the chain already holds would not be
        // accepted again. Building and removing it happen with the clock paused.
        auto c = std::make_unique<benchChain>();
        state.ResumeTiming();
        for (const auto& mb : blocks) {
            auto r = c->chain->ProcessBlock(vornutil::NewBlock(mb), blockchain::BFNone);
            // A block that is valid but lands on a side chain counts as a failure too, because the
            // benchmark measures connected blocks.
            if (!r || !r->IsMainChain) state.SkipWithError("block refused");
        }
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(blocks.size()));
}
BENCHMARK(BM_ProcessBlockDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The remote end: answers the handshake, getblocks from the source chain and getdata.
void serve(base::ConnPtr conn, blockchain::BlockChain& source, const std::atomic<bool>& stop) {
    const uint32_t pver = wire::ProtocolVersion;
    auto read = [&]() -> std::unique_ptr<wire::Message> {
        // The 100 ms deadline bounds each wait so that the loop can look at stop. A timeout or a
        // failed read gives no message and the loop goes round again, so after a disconnect only
        // stop ends it.
        conn->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(100));
        return std::move(
            wire::ReadMessageWithEncodingN(*conn, pver, params().Net, wire::BaseEncoding).Msg);
    };
    auto write = [&](const wire::Message& m) {
        (void)wire::WriteMessageWithEncodingN(*conn, m, pver, params().Net, wire::BaseEncoding);
    };
    while (!stop) {
        auto m = read();
        if (!m) continue;
        if (dynamic_cast<wire::MsgVersion*>(m.get())) {
            wire::NetAddress na;
            // Reports benchBlocks as its height, which puts it ahead of the fresh chain on the
            // other side.
            auto v = wire::NewMsgVersion(na, na, 99, benchBlocks);
            v->Services = wire::SFNodeNetwork;
            write(*v);
            write(wire::MsgVerAck());
        } else if (auto* gb = dynamic_cast<wire::MsgGetBlocks*>(m.get())) {
            wire::MsgInv inv;
            // Lists up to 500 hashes that follow the locator on the source chain. When nothing
            // follows, no inventory is sent.
            for (const auto& h : source.LocateBlocks(gb->BlockLocatorHashes, gb->HashStop, 500)) {
                inv.InvList.push_back({wire::InvTypeBlock, h});
            }
            if (!inv.InvList.empty()) write(inv);
        } else if (auto* gd = dynamic_cast<wire::MsgGetData*>(m.get())) {
            for (const auto& iv : gd->InvList) {
                // Blocks go out one message each, in the order requested; a hash the source does
                // not have is skipped without a reply.
                if (auto b = source.BlockByHash(iv.Hash)) write(*(*b)->MsgBlock());
            }
        }
    }
}

// Does nothing, so that relaying and announcing add no work to the timing.
struct nullNotifier final : PeerNotifier {
    void AnnounceNewTransactions(const TxDescList&) override {}
    void RelayInventory(const wire::InvVect&, std::shared_ptr<const void>) override {}
    void TransactionConfirmed(const vornutil::Tx&) override {}
    void UpdatePeerHeights(const chainhash::Hash&, int32_t, const peer::PeerPtr&) override {}
};

// Accepts everything and holds nothing. The benchmark blocks contain a coinbase alone, and the
// manager's handling of connected blocks starts at the second transaction, so the pool is not
// consulted there.
struct nullPool final : TxMemPool {
    base::Result<TxDescList> ProcessTransaction(std::shared_ptr<vornutil::Tx>, bool, bool,
                                                mempool::Tag) override {
        return TxDescList{};
    }
    bool HaveTransaction(const chainhash::Hash&) override { return false; }
    void RemoveTransaction(const vornutil::Tx&, bool) override {}
    void RemoveDoubleSpends(const vornutil::Tx&) override {}
    void RemoveOrphan(const vornutil::Tx&) override {}
    TxDescList ProcessOrphans(const vornutil::Tx&) override { return {}; }
    base::Error MaybeAcceptTransaction(std::shared_ptr<vornutil::Tx>, bool, bool) override {
        return {};
    }
};

void BM_SyncFromLoopbackPeer(benchmark::State& state) {
    const auto& blocks = benchChainBlocks();
    // Filled once, outside the timing, and then only read by the remote threads of all rounds.
    benchChain source;
    for (const auto& mb : blocks) (void)source.chain->ProcessBlock(vornutil::NewBlock(mb), 0);

    for (auto _ : state) {
        state.PauseTiming();
        auto c = std::make_unique<benchChain>();
        Config cfg;
        cfg.PeerNotifier = std::make_shared<nullNotifier>();
        cfg.Chain = c->chain;
        cfg.TxMemPool = std::make_shared<nullPool>();
        cfg.ChainParams = &params();
        cfg.MaxPeers = 8;
        auto sm = std::move(*SyncManager::New(cfg));
        sm->Start();

        // Port 0 lets the system pick a free port, which Addr() reports for the dial below.
        // Listening starts before the dial, so the connection can be made even if the remote
        // thread has not reached Accept yet.
        auto listener = std::move(*base::Listen("tcp4", "127.0.0.1:0"));
        std::atomic<bool> stop{false};
        // The thread uses listener, source and stop by reference, so it must be joined before the
        // round ends.
        std::thread remote([&] {
            auto conn = listener->Accept();
            if (conn) serve(*conn, *source.chain, stop);
        });
        peer::Config pc;
        pc.ChainParams = &params();
        pc.UserAgentName = "bench";
        pc.UserAgentVersion = "1.0";
        pc.Services = wire::SFNodeNetwork;
        // The callbacks hold a plain pointer that does not keep the manager alive, so sm has to
        // outlast their use of it.
        SyncManager* m = sm.get();
        pc.Listeners.OnInv = [m](peer::Peer& p, std::shared_ptr<wire::MsgInv> msg) {
            m->QueueInv(std::move(msg), p.shared_from_this());
        };
        pc.Listeners.OnBlock = [m](peer::Peer& p, std::shared_ptr<wire::MsgBlock> msg,
                                   base::Bytes) {
            // The callback returns only once the manager has answered for the block, which holds
            // the peer back to the manager's pace.
            auto done = base::MakeChan<std::monostate>(1);
            m->QueueBlock(vornutil::NewBlock(std::move(msg)), p.shared_from_this(), done);
            done->Recv();
        };
        auto p = *peer::NewOutboundPeer(pc, listener->Addr().String());
        // The wait for the verack keeps dialling and the handshake out of the timing, and ensures
        // the peer's version, with its height, has arrived before NewPeer.
        p->AssociateConnection(
            *base::Dial("tcp4", listener->Addr().String(), std::chrono::seconds(5)));
        while (!p->VerAckReceived()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();

        // This call sets off the sync; the rest runs through the two callbacks while this thread
        // polls the height. The polling interval adds roughly 200 microseconds at most to a round.
        sm->NewPeer(p);
        while (c->chain->BestSnapshot()->Height < benchBlocks) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }

        state.PauseTiming();
        // The remote thread leaves its loop only on stop, so the flag is set before the join,
        // which may last one read deadline. The manager is stopped before c goes, because c's
        // destructor flushes the chain the manager works on.
        p->Disconnect();
        stop = true;
        remote.join();
        sm->Stop();
        sm.reset();
        c.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(blocks.size()));
}
// Wall-clock time is needed because the work happens on other threads while this one mostly
// sleeps, so its own processor time would say little.
BENCHMARK(BM_SyncFromLoopbackPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace netsync
