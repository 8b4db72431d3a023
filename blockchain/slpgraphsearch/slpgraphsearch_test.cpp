/*
 * Checks the search against small named graphs, a recursive reference walk, a very long chain and
 * tasks that add while others walk. The helpers build real transactions with an encoded token
 * message in output 0, and graphFixture files them in a Db while remembering each one's hash and
 * bytes under its name. Expected results are therefore lists of names turned into bytes, and
 * comparing them checks content and order together. The remaining tests cover refused
 * transactions, replacement and the state changes.
 */
#include "blockchain/slpgraphsearch/slpgraphsearch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/io.h"
#include "slp/slptest.h"

namespace slpgraphsearch {
namespace {

using Msg = std::function<slp::Message(const chainhash::Hash& tokenID)>;

// The token ID argument is ignored, because a GENESIS names no earlier token; its ID comes from
// its own hash. A baton of 0 means that the token has none.
Msg genesis(uint64_t qty, uint32_t baton = 0) {
    return [=](const chainhash::Hash&) {
        slp::Genesis g;
        g.Ticker = slp::slptest::Str("T");
        g.MintBatonVout = baton;
        g.Quantity = qty;
        return slp::Message(slp::TokenTypeFungible, g);
    };
}
Msg mint(uint64_t qty, uint32_t baton) {
    return [=](const chainhash::Hash& id) {
        return slp::Message(slp::TokenTypeFungible, slp::Mint{id, baton, qty});
    };
}
Msg send(std::vector<uint64_t> amounts) {
    return [=](const chainhash::Hash& id) {
        return slp::Message(slp::TokenTypeFungible, slp::Send{id, amounts});
    };
}

// Builds a transaction with the message in output 0 and `outputs` plain outputs after it, so by
// default outputs 1 to 3 exist to be spent. The count does not depend on the message, which lets a
// test spend an output the message says nothing about.
wire::MsgTx makeTx(const slp::Message& m, const std::vector<wire::OutPoint>& spends, uint32_t tag,
                   int outputs = 3) {
    wire::MsgTx tx(1);
    for (const auto& op : spends) tx.AddTxIn(wire::NewTxIn(op, {}));
    // Has to be the first output added, since the parser is given output 0.
    tx.AddTxOut(wire::NewTxOut(0, wire::Script(slp::slptest::Encode(m))));
    for (int i = 0; i < outputs; ++i) tx.AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
    // The lock time is part of the hashed bytes, so different tags give different hashes to
    // transactions that are otherwise equal.
    tx.LockTime = tag;
    return tx;
}

base::Bytes serialized(const wire::MsgTx& tx) {
    base::BytesWriter w;
    EXPECT_FALSE(tx.Serialize(w));
    return w.Take();
}

// A token's transactions by name. The first one is its GENESIS, which fixes the
// token ID every later message names.
struct spec {
    std::string name;
    Msg msg;
    std::vector<std::pair<std::string, uint32_t>> spends = {};  // (transaction, output)
};

// Adds the transactions in the order listed. A spec can spend only names that stand before it, as
// hashes.at throws for one not built yet.
struct graphFixture {
    explicit graphFixture(const std::vector<spec>& txs) {
        uint32_t tag = 0;
        for (const auto& s : txs) {
            std::vector<wire::OutPoint> ops;
            for (const auto& [name, vout] : s.spends) {
                ops.push_back(wire::OutPoint{hashes.at(name), vout});
            }
            auto tx = makeTx(s.msg(tokenID), ops, ++tag);
            hashes[s.name] = tx.TxHash();
            // Until this point tokenID is unset, which does no harm because the first message is a
            // GENESIS and ignores it. Every later message is built with the ID fixed here.
            if (tag == 1) tokenID = slp::TokenIDOf(s.msg(tokenID), tx.TxHash());
            bytes[s.name] = serialized(tx);
            EXPECT_FALSE(db.AddTxn(tx));
        }
    }
    std::vector<base::Bytes> want(const std::vector<std::string>& names) const {
        std::vector<base::Bytes> out;
        for (const auto& n : names) out.push_back(bytes.at(n));
        return out;
    }
    Db db;
    chainhash::Hash tokenID;
    std::map<std::string, chainhash::Hash> hashes;
    std::map<std::string, base::Bytes> bytes;
};

// `trusted` names the transactions put in the validity cache, and `want` lists the expected result
// in walk order.
struct findCase {
    const char* name;
    std::vector<spec> txs;
    std::string start;
    std::vector<std::string> trusted;
    std::vector<std::string> want;
};

TEST(Find, Walks) {
    const findCase cases[] = {
        {"send of genesis output 1",
         {{"G", genesis(1000)}, {"S", send({1000}), {{"G", 1}}}},
         "S",
         {},
         {"S", "G"}},
        {"genesis of quantity 0 is not followed at output 1",
         {{"G", genesis(0, 2)}, {"S", send({0}), {{"G", 1}}}},
         "S",
         {},
         {"S"}},
        {"genesis followed at its baton",
         {{"G", genesis(0, 2)}, {"M", mint(5, 3), {{"G", 2}}}},
         "M",
         {},
         {"M", "G"}},
        {"genesis not followed at an output that is no baton",
         {{"G", genesis(7, 2)}, {"M", mint(5, 3), {{"G", 3}}}},
         "M",
         {},
         {"M"}},
        {"mint followed at its baton and its quantity",
         {{"G", genesis(1, 2)},
          {"M", mint(5, 3), {{"G", 2}}},
          {"M2", mint(5, 0), {{"M", 3}}},
          {"S", send({5}), {{"M2", 1}}}},
         "S",
         {},
         {"S", "M2", "M", "G"}},
        {"send past its parent's amounts is not followed",
         {{"G", genesis(10)}, {"P", send({4, 6}), {{"G", 1}}}, {"S", send({6}), {{"P", 3}}}},
         "S",
         {},
         {"S"}},
        {"send within its parent's amounts is followed",
         {{"G", genesis(10)}, {"P", send({4, 6}), {{"G", 1}}}, {"S", send({6}), {{"P", 2}}}},
         "S",
         {},
         {"S", "P", "G"}},
        {"trusted start stands alone",
         {{"G", genesis(10)}, {"S", send({10}), {{"G", 1}}}},
         "S",
         {"S"},
         {"S"}},
        {"trusted parent ends the walk",
         {{"G", genesis(10)}, {"A", send({10}), {{"G", 1}}}, {"B", send({10}), {{"A", 1}}}},
         "B",
         {"A"},
         {"B", "A"}},
        {"a transaction reached twice stands once, depth first, inputs in order",
         {{"G", genesis(10)},
          {"A", send({5, 5}), {{"G", 1}}},
          {"B", send({5}), {{"A", 1}}},
          {"C", send({5}), {{"A", 2}}},
          {"D", send({10}), {{"C", 1}, {"B", 1}, {"A", 1}}}},
         "D",
         {},
         {"D", "C", "A", "G", "B"}},
        {"an input of an unknown transaction is skipped",
         {{"G", genesis(10)}, {"S", send({10}), {{"G", 1}}}},
         "S",
         {},
         {"S", "G"}},
    };
    // Each case gets a database of its own, so the same names can be used again without the graphs
    // mixing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graphFixture f(c.txs);
        ValidityCache trusted;
        for (const auto& n : c.trusted) trusted.insert(f.hashes.at(n));
        auto got = f.db.Find(f.hashes.at(c.start), f.tokenID, trusted);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, f.want(c.want));
    }
}

// The cases cover Find's lookups in the token map, the cache and the graph. In the second, the
// start is itself cached, so a walk would end at once; the error can come only from the check made
// beforehand.
TEST(Find, Errors) {
    graphFixture f({{"G", genesis(10)}, {"S", send({10}), {{"G", 1}}}});
    chainhash::Hash other;
    other[0] = 0x99;
    struct {
        const char* name;
        chainhash::Hash start, token;
        ValidityCache trusted;
        std::string want;
    } cases[] = {
        {"no graph",
         f.hashes["S"],
         other,
         {},
         "graph search graph is missing for token ID " + other.String()},
        {"trusted hash outside the graph, even where the walk would not reach it",
         f.hashes["G"],
         f.tokenID,
         {f.hashes["G"], other},
         "client provided validity cache with hash " + other.String() +
             " that is not in the token graph"},
        {"start outside the graph",
         other,
         f.tokenID,
         {},
         "txn " + other.String() + " not in token graph, implies invalid slp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = f.db.Find(c.start, c.token, c.trusted);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

TEST(AddTxn, RefusesWhatIsNoTokenTransaction) {
    Db db;
    wire::MsgTx empty(1);
    EXPECT_EQ(db.AddTxn(empty).Message(), "transaction has no outputs");
    wire::MsgTx payment(1);
    // The script does not begin with OP_RETURN, so the parser refuses it and its message reaches
    // the caller unchanged.
    payment.AddTxOut(wire::NewTxOut(1, wire::Script{0x76, 0xa9}));
    EXPECT_EQ(db.AddTxn(payment).Message(), "scriptpubkey not op_return");
}

TEST(AddTxn, ReplacesTheSameHash) {
    graphFixture f({{"G", genesis(10)}});
    // The fixture gives its first transaction tag 1, so the same message, no inputs and tag 1
    // yield the same bytes and hash. The assertion below confirms that before replacement is
    // tested.
    auto tx = makeTx(genesis(10)(f.tokenID), {}, 1);
    ASSERT_EQ(tx.TxHash(), f.hashes["G"]);
    EXPECT_FALSE(f.db.AddTxn(tx));
    auto got = f.db.Find(f.hashes["G"], f.tokenID, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u);
}

// Each setter is called twice in a row to show that repeating it succeeds and changes nothing. The
// refused calls come from states 0 and 2, the numbers their messages end with.
TEST(State, MovesForwardOnly) {
    Db db;
    EXPECT_FALSE(db.IsLoaded());
    EXPECT_EQ(db.SetReady().Message(), "slp gs db was not set to ready with current state is 0");
    EXPECT_FALSE(db.SetLoaded());
    EXPECT_FALSE(db.SetLoaded());
    EXPECT_TRUE(db.IsLoaded());
    EXPECT_FALSE(db.IsReady());
    EXPECT_FALSE(db.SetReady());
    EXPECT_FALSE(db.SetReady());
    EXPECT_TRUE(db.IsLoaded());
    EXPECT_TRUE(db.IsReady());
    EXPECT_EQ(db.SetLoaded().Message(), "slp gs db was not set to loaded with current state is 2");
}

// The walk as the recursion it replaces, for comparing orders on small graphs.
void recursiveWalk(const std::unordered_map<chainhash::Hash, wire::MsgTx, chainhash::Hasher>& txs,
                   const chainhash::Hash& h,
                   std::unordered_set<chainhash::Hash, chainhash::Hasher>& seen,
                   std::vector<base::Bytes>& out) {
    // Marked on entry, as in the walk under test; marking after the inputs would let a shared
    // ancestor be written more than once.
    if (!seen.insert(h).second) return;
    const auto& tx = txs.at(h);
    out.push_back(serialized(tx));
    for (const auto& in : tx.TxIn) {
        auto it = txs.find(in.PreviousOutPoint.Hash);
        if (it == txs.end()) continue;
        auto m = slp::ParseSlpScript(it->second.TxOut[0].PkScript);
        uint32_t v = in.PreviousOutPoint.Index;
        // The rule is worked out anew from the parent's message instead of calling
        // outputRule::follows, so a mistake there shows up as a difference between the two walks.
        bool follow = m->AsSend()
                          ? v >= 1 && v <= m->Amounts().size()
                          : (v == 1 ? m->Quantity() != 0 : v != 0 && v == m->MintBatonVout());
        if (follow) recursiveWalk(txs, it->first, seen, out);
    }
}

TEST(Find, SameOrderAsRecursionOnABraidedGraph) {
    // Every transaction spends outputs 1 and 2 of the two before it, so most are
    // reached along several paths.
    Db db;
    std::unordered_map<chainhash::Hash, wire::MsgTx, chainhash::Hasher> txs;
    // With a quantity of 100 and the baton at output 2, both outputs the braid spends from the
    // genesis lead on.
    auto g = makeTx(genesis(100, 2)({}), {}, 0);
    auto tokenID = slp::TokenIDOf(*slp::ParseSlpScript(g.TxOut[0].PkScript), g.TxHash());
    std::vector<chainhash::Hash> order = {g.TxHash()};
    txs[g.TxHash()] = g;
    for (uint32_t i = 1; i < 60; ++i) {
        // The two outputs swap from one transaction to the next. Transaction 2 spends output 1 of
        // transaction 1 and output 2 of the genesis; transaction 3 spends output 2 of transaction
        // 2 and output 1 of transaction 1. Transaction 1 has just the genesis before it, so it
        // gets a single input.
        std::vector<wire::OutPoint> ops{{order.back(), 1 + i % 2}};
        if (order.size() >= 2) ops.push_back({order[order.size() - 2], 2 - i % 2});
        auto tx = makeTx(send({50, 50})(tokenID), ops, i);
        txs[tx.TxHash()] = tx;
        order.push_back(tx.TxHash());
    }
    // The map's iteration order is arbitrary, so a transaction may be added before the ones it
    // spends. AddTxn does not look at inputs, and the links are resolved during the walk.
    for (const auto& [h, tx] : txs) ASSERT_FALSE(db.AddTxn(tx));
    std::unordered_set<chainhash::Hash, chainhash::Hasher> seen;
    std::vector<base::Bytes> want;
    recursiveWalk(txs, order.back(), seen, want);
    auto got = db.Find(order.back(), tokenID, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), txs.size());
    EXPECT_EQ(*got, want);
}

// Runs fn on a thread with a small stack, as the walk must not need more.
void onSmallStack(size_t stackSize, std::function<void()> fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
    pthread_t t;
    // pthread_create takes a plain function pointer, so the lambda captures nothing and receives
    // fn by address. The join below keeps fn alive for as long as the thread uses it.
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// 256 KiB of stack over 200,000 levels leaves little more than one byte a level, so a walk that
// recursed once per transaction could not finish here.
TEST(Find, LongChainOnASmallStack) {
    constexpr int depth = 200'000;
    Db db;
    auto g = makeTx(genesis(1000)({}), {}, 0, 1);
    auto tokenID = slp::TokenIDOf(*slp::ParseSlpScript(g.TxOut[0].PkScript), g.TxHash());
    std::vector<chainhash::Hash> chain = {g.TxHash()};
    ASSERT_FALSE(db.AddTxn(g));
    for (uint32_t i = 1; i <= depth; ++i) {
        auto tx = makeTx(send({1000})(tokenID), {{chain.back(), 1}}, i, 1);
        // The hash is read before the transaction is moved into the database on the next line.
        chain.push_back(tx.TxHash());
        ASSERT_FALSE(db.AddTxn(std::move(tx)));
    }
    base::Result<std::vector<base::Bytes>> got;
    // The result is written on the other thread and read here after the join, so the two do not
    // overlap.
    onSmallStack(256 * 1024, [&] { got = db.Find(chain.back(), tokenID, {}); });
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), chain.size());
    // Newest first, back to the genesis.
    for (size_t i = 0; i < chain.size(); i += 997) {
        // A transaction's hash is the double hash of its serialized bytes, so the output can be
        // checked without keeping 200,001 transactions. Index 0 is the newest and matches the end
        // of `chain`. Steps of 997 stop at 199,400, which is why the genesis is checked separately
        // below.
        EXPECT_EQ(chainhash::DoubleHashH((*got)[i]), chain[chain.size() - 1 - i]) << i;
    }
    EXPECT_EQ(chainhash::DoubleHashH(got->back()), chain.front());
}

// Four tasks each grow a chain of their own from output 1 of the same genesis, all in one token
// graph, and walk back from the newest transaction after every add.
TEST(Concurrency, AddsBesideWalks) {
    Db db;
    auto g = makeTx(genesis(1000)({}), {}, 0, 1);
    auto tokenID = slp::TokenIDOf(*slp::ParseSlpScript(g.TxOut[0].PkScript), g.TxHash());
    ASSERT_FALSE(db.AddTxn(g));
    constexpr int perTask = 300;
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&, t] {
            chainhash::Hash prev = g.TxHash();
            for (int i = 0; i < perTask; ++i) {
                // The tags keep the chains apart: task 0 uses 1 to 300, task 1 uses 301 to 600.
                // Without them the tasks would build identical first transactions, and so
                // identical chains.
                auto tx = makeTx(send({1000})(tokenID), {{prev, 1}}, t * perTask + i + 1, 1);
                prev = tx.TxHash();
                EXPECT_FALSE(db.AddTxn(std::move(tx)));
                auto got = db.Find(prev, tokenID, {});
                ASSERT_TRUE(got);
                // At i = 0 the walk finds the new transaction and the genesis, which makes 2, and
                // each further step adds one. The other chains are not ancestors, so the count is
                // exact whatever the other tasks have added by then.
                EXPECT_EQ(got->size(), static_cast<size_t>(i + 2));
            }
        });
    }
    for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace slpgraphsearch
