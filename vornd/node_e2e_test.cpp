// Three vornd processes on the regression test network, on loopback ports chosen at
// run time, observed by a test peer through the protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/net.h"
#include "base/select.h"
#include "blockchain/validate.h"
#include "chaincfg/params.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "peer/peer.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "txscript/standard.h"
#include "vornd/nodeproc_test.h"
#include "vornd/testing/testutil_test.h"
#include "vornec/testsign_test_helpers.h"
#include "vornutil/address.h"
#include "vornutil/hash160.h"
#include "wire/msgblock.h"
#include "wire/msggetdata.h"
#include "wire/msggetheaders.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgmempool.h"
#include "wire/msgtx.h"

namespace vornd {

namespace {

using namespace std::chrono_literals;
const chaincfg::Params& net() { return chaincfg::RegressionNetParams(); }

using testing::ReadFile;
using testing::Tail;

// A sanitizer's report in a node's output (it exits with an error after one), or "".
std::string sanitizerReport(const std::string& path) {
    auto s = ReadFile(path);
    auto at = s.find("WARNING: ThreadSanitizer");
    if (at == std::string::npos) at = s.find("ERROR: AddressSanitizer");
    if (at == std::string::npos) at = s.find("runtime error:");
    return at == std::string::npos ? "" : s.substr(at, 12000);
}

// The lines of a node's output that hold any of the words.
std::string linesWith(const std::string& path, const std::vector<std::string>& words) {
    std::istringstream in(ReadFile(path));
    std::string out, line;
    while (std::getline(in, line)) {
        for (const auto& w : words) {
            if (line.find(w) != std::string::npos) {
                out += line + "\n";
                break;
            }
        }
    }
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
}

// One node's process, its directories and its output.
struct node {
    std::string name, home;
    uint16_t port = 0;
    pid_t pid = -1;

    std::string datadir() const { return home + "/data"; }
    std::string out() const { return home + "/out.log"; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

    void start(std::vector<std::string> extra) {
        std::vector<std::string> args = {testing::NodeProgram(), "--regtest", "--regtestnoreset", "--norpc",
                                         "--datadir=" + datadir(), "--logdir=" + home + "/logs",
                                         "--listen=" + addr(), "--dbflushinterval=1",
                                         // The test peer's pool polls cost ban points.
                                         "--whitelist=127.0.0.0/8", "--debuglevel=debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = testing::Spawn(args, home, out(), out());
        ASSERT_GT(pid, 0);
    }

    // The exit status, or -1 when it did not end in time.
    int wait(base::Duration d = 60s) {
        int st = testing::WaitExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(d));
        if (st >= 0) pid = -1;
        return st;
    }

    int stop(int sig) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        return wait();
    }
};

// Kills every node if the test runs past its bound.
class watchdog {
  public:
    watchdog(std::vector<node*> nodes, base::Duration limit) : nodes_(std::move(nodes)) {
        t_ = std::thread([this, limit] {
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, limit, [&] { return done_; })) return;
            for (auto* n : nodes_)
                if (n->pid > 0) ::kill(n->pid, SIGKILL);
            std::fprintf(stderr, "watchdog: the test ran out of time\n");
            std::_Exit(3);
        });
    }
    ~watchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
        for (auto* n : nodes_)
            if (n->pid > 0) n->stop(SIGKILL);
    }

  private:
    std::vector<node*> nodes_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// A peer of the peer package connected to one node.
class testPeer {
  public:
    static std::unique_ptr<testPeer> connect(const node& n) {
        auto tp = std::unique_ptr<testPeer>(new testPeer);
        peer::Config cfg;
        cfg.ChainParams = &net();
        cfg.UserAgentName = "e2e";
        cfg.UserAgentVersion = "1.0";
        cfg.Listeners.OnVerAck = [c = tp->verack](peer::Peer&, auto) { c->TrySend({}); };
        cfg.Listeners.OnHeaders = [c = tp->headers](peer::Peer&, auto m) { c->TrySend(m); };
        cfg.Listeners.OnBlock = [c = tp->blocks](peer::Peer&, auto m, base::Bytes) {
            c->TrySend(m);
        };
        cfg.Listeners.OnInv = [c = tp->invs](peer::Peer&, auto m) { c->TrySend(m); };
        auto p = peer::NewOutboundPeer(cfg, n.addr());
        if (!p) return nullptr;
        auto conn = base::Dial("tcp", n.addr(), 5s);
        if (!conn) return nullptr;
        tp->p = *p;
        tp->p->AssociateConnection(*conn);
        bool ok = false;
        base::Select().Recv(tp->verack, [&] { ok = true; }).After(10s).Wait();
        if (!ok) {
            tp->p->Disconnect();
            return nullptr;
        }
        return tp;
    }
    ~testPeer() {
        if (p) p->Disconnect();
    }

    // The node's best chain from block 1 on, or none when it does not answer.
    std::optional<std::vector<chainhash::Hash>> chain() {
        auto m = std::make_shared<wire::MsgGetHeaders>();
        m->ProtocolVersion = wire::ProtocolVersion;
        (void)m->AddBlockLocatorHash(net().GenesisHash);
        while (headers->TryRecv()) {
        }
        p->QueueMessage(m, nullptr);
        std::optional<std::vector<chainhash::Hash>> out;
        base::Select()
            .Recv(headers,
                  [&](std::optional<std::shared_ptr<wire::MsgHeaders>> h) {
                      if (!h) return;
                      out.emplace();
                      for (const auto& bh : (*h)->Headers) out->push_back(bh.BlockHash());
                      if (!(*h)->Headers.empty()) tipHeader = (*h)->Headers.back();
                  })
            .After(3s)
            .Wait();
        return out;
    }

    std::shared_ptr<wire::MsgBlock> block(const chainhash::Hash& h) {
        auto m = std::make_shared<wire::MsgGetData>();
        (void)m->AddInvVect(wire::InvVect{wire::InvTypeBlock, h});
        p->QueueMessage(m, nullptr);
        std::shared_ptr<wire::MsgBlock> out;
        base::Select()
            .Recv(blocks,
                  [&](std::optional<std::shared_ptr<wire::MsgBlock>> b) {
                      if (b) out = *b;
                  })
            .After(10s)
            .Wait();
        return out;
    }

    // Whether the node's pool answer lists the transaction.
    bool poolHas(const chainhash::Hash& txid) {
        while (invs->TryRecv()) {
        }
        p->QueueMessage(std::make_shared<wire::MsgMemPool>(), nullptr);
        auto end = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            std::shared_ptr<wire::MsgInv> inv;
            base::Select()
                .Recv(invs,
                      [&](std::optional<std::shared_ptr<wire::MsgInv>> m) {
                          if (m) inv = *m;
                      })
                .Deadline(end)
                .Wait();
            if (!inv) return false;
            for (const auto& iv : inv->InvList)
                if (iv.Type == wire::InvTypeTx && iv.Hash == txid) return true;
        }
    }

    peer::PeerPtr p;
    wire::BlockHeader tipHeader;
    base::ChanPtr<std::monostate> verack = base::MakeChan<std::monostate>(1);
    base::ChanPtr<std::shared_ptr<wire::MsgHeaders>> headers =
        base::MakeChan<std::shared_ptr<wire::MsgHeaders>>(16);
    base::ChanPtr<std::shared_ptr<wire::MsgBlock>> blocks =
        base::MakeChan<std::shared_ptr<wire::MsgBlock>>(16);
    base::ChanPtr<std::shared_ptr<wire::MsgInv>> invs =
        base::MakeChan<std::shared_ptr<wire::MsgInv>>(64);

  private:
    testPeer() = default;
};

// A block on prev with one coinbase paying pkScript, solved at the network's limit.
std::shared_ptr<wire::MsgBlock> mineOn(const wire::BlockHeader& prev, int64_t height,
                                       const base::Bytes& pkScript) {
    auto cb = std::make_shared<wire::MsgTx>(1);
    txscript::ScriptBuilder sb;
    // Padded: a transaction has at least 100 bytes.
    sb.AddInt64(height).AddData(base::Bytes(24, 'e'));
    auto [sigScript, err] = sb.Script();
    EXPECT_FALSE(err);
    cb->AddTxIn(wire::NewTxIn(wire::NewOutPoint(chainhash::Hash{}, wire::MaxPrevOutIndex),
                              wire::Script(sigScript)));
    // The subsidy halves every 150 blocks on regtest, and A mines as fast as it can.
    cb->AddTxOut(wire::NewTxOut(
        blockchain::CalcBlockSubsidy(static_cast<int32_t>(height), net()), pkScript));
    auto b = std::make_shared<wire::MsgBlock>();
    b->Header.Version = 0x20000000;
    b->Header.PrevBlock = prev.BlockHash();
    b->Header.MerkleRoot = cb->TxHash();
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    b->Header.Timestamp = std::max(now, prev.Timestamp + 1s);
    b->Header.Bits = net().PowLimitBits;
    // The limit's top byte is 0x7f: half of all hashes are below it.
    while (b->Header.BlockHash().bytes[31] >= 0x7f) b->Header.Nonce++;
    b->AddTransaction(cb);
    return b;
}

// Polls until pred holds or the time is up.
template <class F>
bool eventually(F pred, base::Duration d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The node's chain as a fresh or kept test peer sees it; the peer is replaced when
// the connection is gone.
std::optional<std::vector<chainhash::Hash>> chainOf(const node& n, std::unique_ptr<testPeer>& tp) {
    if (!tp || !tp->p->Connected()) tp = testPeer::connect(n);
    if (!tp) return std::nullopt;
    return tp->chain();
}

std::optional<base::Bytes> estimateFeeKey(const node& n) {
    auto db = database::Open(ffldb::dbType, {n.datadir() + "/regtest/blocks_ffldb", net().Net,
                                             uint64_t{0}, uint32_t{0}});
    if (!db)
        db = database::Open(ffldb::dbType,
                            {n.datadir() + "/blocks_ffldb", net().Net, uint64_t{0}, uint32_t{0}});
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return std::nullopt;
    std::optional<base::Bytes> v;
    static const std::string key = "estimatefee";
    EXPECT_FALSE((*db)->View([&](database::Tx& tx) -> base::Error {
        auto r = tx.Metadata()->Get(
            base::ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
        if (!r) return r.error();
        v = *r;
        return {};
    }));
    EXPECT_FALSE((*db)->Close());
    return v;
}

// Lines of a log in the order they must appear.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& l : lines) {
        auto f = text.find(l, at);
        EXPECT_NE(f, std::string::npos) << "missing, or out of order: " << l;
        if (f != std::string::npos) at = f + l.size();
    }
}

// The lines of a node's output past offset that hold word and not but.
size_t countPast(const std::string& path, size_t offset, const std::string& word,
                 const std::string& but) {
    auto s = ReadFile(path);
    if (offset > s.size()) return 0;
    std::istringstream in(s.substr(offset));
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos && line.find(but) == std::string::npos) n++;
    return n;
}

TEST(Node, ThreeNodesMineRelayAndRecover) {
    testing::TempDir dir;
    node a{"A", dir / "a"}, b{"B", dir / "b"}, c{"C", dir / "c"};
    for (node* n : {&a, &b, &c}) {
        std::filesystem::create_directories(n->home);
        n->port = testing::FreePort();
    }
    watchdog dog({&a, &b, &c}, 240s);

    // The test key and its regtest address receive A's coinbases.
    auto priv = vornec::testsign::PrivFromSeed(23);
    auto pub = vornec::testsign::PubKeyFor(priv).SerializeCompressed();
    auto addr = vornutil::NewAddressPubKeyHash(vornutil::Hash160(pub), net());
    ASSERT_TRUE(addr);
    std::string miningAddr = (*addr)->EncodeAddress();

    a.start({"--generate", "--miningaddr=" + miningAddr});
    b.start({"--addpeer=" + a.addr()});
    c.start({"--addpeer=" + a.addr()});

    const size_t mature = net().CoinbaseMaturity + 2;
    std::unique_ptr<testPeer> pa, pb, pc;
    ASSERT_TRUE(eventually(
        [&] {
            auto ch = chainOf(a, pa);
            return ch && ch->size() >= mature;
        },
        120s))
        << Tail(a.out());
    pa.reset();

    // A clean stop: the shut-down order, exit code 0 and the saved fee estimator.
    EXPECT_EQ(a.stop(SIGTERM), 0) << sanitizerReport(a.out());
    expectInOrder(ReadFile(a.out()),
                  {"Received signal (Terminated).  Shutting down...",
                   "Gracefully shutting down the server...", "Server shutdown complete",
                   "Gracefully shutting down the database...", "Database has gracefully shutdown",
                   "Shutdown complete"});
    auto saved = estimateFeeKey(a);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->empty());

    size_t restartedAt = ReadFile(a.out()).size();
    a.start({});
    std::vector<chainhash::Hash> tip;
    ASSERT_TRUE(eventually(
        [&] {
            auto ca = chainOf(a, pa);
            auto cb = chainOf(b, pb);
            auto cc = chainOf(c, pc);
            if (!ca || !cb || !cc || ca->size() < mature) return false;
            tip = *ca;
            return *ca == *cb && *ca == *cc;
        },
        90s))
        << Tail(b.out());

    // B and C already held A's chain, so the check above can pass before they have
    // redialled A; a transaction A takes meanwhile would reach nobody.
    ASSERT_TRUE(eventually(
        [&] { return countPast(a.out(), restartedAt, "New valid peer", "e2e") >= 2; }, 60s))
        << Tail(a.out());

    // Spend A's first coinbase and find the spend in B's and C's pools.
    auto blk = pa->block(tip[0]);
    ASSERT_TRUE(blk);
    const auto& cb = *blk->Transactions[0];
    int64_t value = cb.TxOut[0].Value;
    auto pkScript = txscript::PayToAddrScript(*addr);
    ASSERT_TRUE(pkScript);
    auto spend = std::make_shared<wire::MsgTx>(2);
    spend->AddTxIn(wire::NewTxIn(wire::NewOutPoint(cb.TxHash(), 0), {}));
    spend->AddTxOut(wire::NewTxOut(value - 10'000, *pkScript));
    auto sh = txscript::NewTxSigHashes(*spend);
    auto hashType = txscript::SigHashAll | txscript::SigHashForkID;
    auto digest = txscript::bip143HashOfCode(*pkScript, *sh, hashType, *spend, 0, value, false);
    ASSERT_TRUE(digest);
    auto sig64 = vornec::testsign::SchnorrSign(priv, digest->bytes);
    base::Bytes sig(sig64.begin(), sig64.end());
    sig.push_back(static_cast<uint8_t>(hashType));
    txscript::ScriptBuilder sb;
    sb.AddData(sig).AddData(pub);
    auto [sigScript, serr] = sb.Script();
    ASSERT_FALSE(serr);
    spend->TxIn[0].SignatureScript = wire::Script(sigScript);
    auto txid = spend->TxHash();
    pa->p->QueueMessage(spend, nullptr);
    EXPECT_TRUE(eventually([&] { return pb && pb->poolHas(txid); }, 30s)) << Tail(b.out());
    EXPECT_TRUE(eventually([&] { return pc && pc->poolHas(txid); }, 30s)) << Tail(c.out());

    // A block of the test peer's, handed to each node once their databases have been
    // idle past the one-second flush interval: its commit makes everything before it
    // durable (on A, the fee estimator's deletion with it).
    auto handOut = [&](const std::shared_ptr<wire::MsgBlock>& blk,
                       std::vector<std::pair<const node*, std::unique_ptr<testPeer>*>> to) {
        tip.push_back(blk->Header.BlockHash());
        for (auto& [n, tp] : to) {
            if (!*tp || !(*tp)->p->Connected()) *tp = testPeer::connect(*n);
            ASSERT_TRUE(*tp);
            (*tp)->p->QueueMessage(blk, nullptr);
        }
        EXPECT_TRUE(eventually(
            [&] {
                for (auto& [n, tp] : to) {
                    auto ch = chainOf(*n, *tp);
                    if (!ch || *ch != tip) return false;
                }
                return true;
            },
            60s))
            << linesWith(a.out(), {"block", "Block", "reject", "Reject"});
    };
    std::this_thread::sleep_for(1100ms);
    auto first = mineOn(pa->tipHeader, static_cast<int64_t>(tip.size()) + 1, *pkScript);
    handOut(first, {{&a, &pa}, {&b, &pb}, {&c, &pc}});

    // B killed; meanwhile A and C move on by one more block.
    pb.reset();
    EXPECT_EQ(b.stop(SIGKILL), 128 + SIGKILL);
    auto second = mineOn(first->Header, static_cast<int64_t>(tip.size()) + 1, *pkScript);
    handOut(second, {{&a, &pa}, {&c, &pc}});

    // B reopens its chain above height 0 and catches up with A's tip.
    b.start({"--addpeer=" + a.addr()});
    ASSERT_TRUE(eventually([&] { return (pb = testPeer::connect(b)) != nullptr; }, 30s));
    EXPECT_GT(pb->p->StartingHeight(), 0);
    EXPECT_TRUE(eventually(
        [&] {
            auto ch = chainOf(b, pb);
            return ch && *ch == tip;
        },
        60s))
        << Tail(b.out());

    // A dies without saving: the key its restart consumed is gone.
    pa.reset();
    EXPECT_EQ(a.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_FALSE(estimateFeeKey(a)) << "the restart left the saved fee estimator in place";

    pb.reset();
    pc.reset();
    EXPECT_EQ(b.stop(SIGTERM), 0) << sanitizerReport(b.out());
    EXPECT_EQ(c.stop(SIGTERM), 0) << sanitizerReport(c.out());
    EXPECT_NE(ReadFile(c.out()).find("Shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace vornd
