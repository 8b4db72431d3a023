/*
 * Builds small transactions and blocks in memory, loads a bloom filter with one known push, and
 * checks which transactions match and what merkle block comes out. A filter changes while it is
 * used, since a match may add an outpoint, so the loops over cases make a new one each round.
 * Merkle blocks are checked by extracting their matches again and by comparing the root with one
 * computed from the transaction ids. The last test is about the cost and stack depth of checking
 * spenders again.
 */
#include "vornutil/bloom/merkleblock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "vornutil/merkleblock/merkleblock.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace bloom {
namespace {

const base::Bytes kKey(33, 0x02);   // pushed by pay-to-pubkey outputs
const base::Bytes kHash(20, 0x11);  // pushed by pay-to-pubkey-hash outputs
const base::Bytes kOther(20, 0x22);

// 0x21 pushes the next 33 bytes, so the key must have just that length; 0xac is OP_CHECKSIG.
base::Bytes P2PK(const base::Bytes& key) {
    base::Bytes s{0x21};
    s.insert(s.end(), key.begin(), key.end());
    s.push_back(0xac);
    return s;
}

// OP_DUP OP_HASH160, a push of 20 bytes, then OP_EQUALVERIFY OP_CHECKSIG; a hash of another length
// would not fit the 0x14 push.
base::Bytes P2PKH(const base::Bytes& h) {
    base::Bytes s{0x76, 0xa9, 0x14};
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), {0x88, 0xac});
    return s;
}

// Signature scripts start empty and each output is worth 1000, so equal arguments give equal
// transactions; another lock is enough to give another id.
std::shared_ptr<wire::MsgTx> MakeTx(std::vector<wire::OutPoint> spends,
                                    std::vector<base::Bytes> outs, uint32_t lock = 0) {
    auto tx = std::make_shared<wire::MsgTx>();
    for (auto& op : spends) tx->AddTxIn(wire::NewTxIn(op, {}));
    for (auto& s : outs) tx->AddTxOut(wire::NewTxOut(1000, s));
    tx->LockTime = lock;
    return tx;
}

// The bit array starts all zero, so nothing matches until data is added, unless funcs is 0. The
// default 512 bytes are 4096 bits, of which one item sets at most 10, so a chance match of
// unrelated data is very unlikely.
std::shared_ptr<Filter> NewFilter(wire::BloomUpdateType flags, size_t bytes = 512,
                                  uint32_t funcs = 10) {
    auto m = std::make_shared<wire::MsgFilterLoad>();
    m->Filter.assign(bytes, 0);
    m->HashFuncs = funcs;
    m->Tweak = 7;
    m->Flags = flags;
    return LoadFilter(m);
}

TEST(BloomMatch, UpdateModes) {
    struct Case {
        wire::BloomUpdateType flags;
        base::Bytes script;
        base::Bytes data;  // what the filter holds
        bool outpointAdded;
    } cases[] = {
        {wire::BloomUpdateNone, P2PKH(kHash), kHash, false},
        {wire::BloomUpdateAll, P2PKH(kHash), kHash, true},
        {wire::BloomUpdateP2PubkeyOnly, P2PKH(kHash), kHash, false},
        {wire::BloomUpdateP2PubkeyOnly, P2PK(kKey), kKey, true},
        {static_cast<wire::BloomUpdateType>(9), P2PK(kKey), kKey, false},
    };
    for (const auto& c : cases) {
        auto f = NewFilter(c.flags);
        f->Add(c.data);
        // The wanted script is output 1, behind one that does not match, so the filter must add
        // the index of the matching output and not simply 0.
        auto funding = vornutil::NewTx(MakeTx({wire::OutPoint{{}, 0}}, {P2PKH(kOther), c.script}));
        EXPECT_TRUE(f->MatchTxAndUpdate(*funding));
        wire::OutPoint op{funding->Hash(), 1};
        EXPECT_EQ(f->MatchesOutPoint(op), c.outpointAdded) << int(c.flags);
        // A later spend of that output matches only through the added outpoint.
        auto spend = vornutil::NewTx(MakeTx({op}, {P2PKH(kOther)}));
        EXPECT_EQ(f->MatchTxAndUpdate(*spend), c.outpointAdded) << int(c.flags);
    }
}

TEST(BloomMatch, IdInputsAndUnloaded) {
    auto tx = vornutil::NewTx(MakeTx({wire::OutPoint{{}, 3}}, {P2PKH(kOther)}));
    auto byId = NewFilter(wire::BloomUpdateAll);
    EXPECT_FALSE(byId->MatchTxAndUpdate(*tx));
    byId->AddHash(tx->Hash());
    EXPECT_TRUE(byId->MatchTxAndUpdate(*tx));

    auto bySig = NewFilter(wire::BloomUpdateAll);
    auto withSig = MakeTx({wire::OutPoint{{}, 3}}, {P2PKH(kOther)});
    // 0x14 pushes the 20 bytes of kHash; the output pays to kOther, so the match has to come from
    // the signature script.
    withSig->TxIn[0].SignatureScript = {0x14};
    withSig->TxIn[0].SignatureScript.insert(withSig->TxIn[0].SignatureScript.end(), kHash.begin(),
                                            kHash.end());
    bySig->Add(kHash);
    EXPECT_TRUE(bySig->MatchTxAndUpdate(*vornutil::NewTx(withSig)));
    // Unparsable scripts contribute no pushes.
    auto broken = MakeTx({}, {base::Bytes{0x4c}});
    // The lone 0x4c is OP_PUSHDATA1 without its length byte, and there are no inputs that could
    // match instead.
    EXPECT_FALSE(bySig->MatchTxAndUpdate(*vornutil::NewTx(broken)));

    Filter unloaded(nullptr);
    EXPECT_FALSE(unloaded.MatchTxAndUpdate(*tx));
    // With no hash functions there is no bit that could be found unset, so everything matches.
    EXPECT_TRUE(NewFilter(wire::BloomUpdateAll, 8, 0)->MatchTxAndUpdate(*tx));
    // No bytes but hash functions: matches nothing.
    EXPECT_FALSE(NewFilter(wire::BloomUpdateAll, 0, 3)->MatchTxAndUpdate(*tx));
}

// Sets no header field; the test that needs a merkle root computes it from the transactions.
std::shared_ptr<vornutil::Block> MakeBlock(std::vector<std::shared_ptr<wire::MsgTx>> txs) {
    auto b = std::make_shared<wire::MsgBlock>();
    for (auto& t : txs) b->AddTransaction(t);
    return vornutil::NewBlock(b);
}

// The spender matches only through the outpoint that the funding transaction adds to the filter.
// When it comes first in the block it has already been passed over by then, so it must be checked
// a second time.
TEST(BloomMerkleBlock, SpenderBeforeAndAfterSpent) {
    auto funding = MakeTx({wire::OutPoint{{}, 0}}, {P2PKH(kHash)});
    const auto fundingId = funding->TxHash();
    auto spender = MakeTx({wire::OutPoint{fundingId, 0}}, {P2PKH(kOther)});
    auto unrelated = MakeTx({wire::OutPoint{{}, 9}}, {P2PKH(kOther)}, 1);
    auto coinbase = MakeTx({wire::OutPoint{{}, 0xffffffff}}, {P2PKH(kOther)}, 2);
    for (bool spenderFirst : {false, true}) {
        auto block = spenderFirst ? MakeBlock({coinbase, spender, unrelated, funding})
                                  : MakeBlock({coinbase, funding, unrelated, spender});
        auto f = NewFilter(wire::BloomUpdateAll);
        f->Add(kHash);
        auto [msg, matched] = NewMerkleBlock(*block, *f);
        // Funding and spender sit at 1 and 3 in both orders.
        EXPECT_EQ(matched, (std::vector<uint32_t>{1, 3})) << spenderFirst;
        // The count covers the whole block and not just the two matches, because the shape of the
        // tree follows from it.
        EXPECT_EQ(msg.Transactions, 4u);
        EXPECT_EQ(msg.Header.BlockHash(), block->Hash());

        // The proof reads back to the header's root and the same transactions.
        auto pb = merkleblock::NewMerkleBlockFromMsg(msg);
        auto root = pb.ExtractMatches();
        ASSERT_TRUE(root);
        EXPECT_FALSE(pb.BadTree());
        EXPECT_EQ(pb.GetItems(), matched);
        std::vector<chainhash::Hash> ids;
        for (auto i : matched) ids.push_back(block->Transactions()[i]->Hash());
        EXPECT_EQ(pb.GetMatches(), ids);

        // The same selection by id gives the same proof.
        auto [byIds, found] = merkleblock::NewMerkleBlockWithTxnSet(*block, ids);
        EXPECT_EQ(found, matched);
        EXPECT_EQ(byIds.Hashes, msg.Hashes);
        EXPECT_EQ(byIds.Flags, msg.Flags);
        EXPECT_TRUE(merkleblock::TxInSet(ids, *block));
        ids.push_back(chainhash::Hash{});
        EXPECT_FALSE(merkleblock::TxInSet(ids, *block));
    }
}

TEST(BloomMerkleBlock, RootMatchesTheBlockMerkleRoot) {
    // Build the header's merkle root the usual way and compare with the extraction.
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    for (uint32_t i = 0; i < 7; ++i)
        txs.push_back(MakeTx({wire::OutPoint{{}, i}}, {P2PKH(i == 5 ? kHash : kOther)}, i));
    auto block = MakeBlock(txs);
    std::vector<chainhash::Hash> level;
    for (auto& t : txs) level.push_back(t->TxHash());
    while (level.size() > 1) {
        std::vector<chainhash::Hash> next;
        // An odd level pairs its last hash with itself: seven ids give 4, 2 and then 1 hashes, so
        // only the first round meets this case.
        for (size_t i = 0; i < level.size(); i += 2) {
            base::Bytes cat(level[i].bytes.begin(), level[i].bytes.end());
            const auto& r = i + 1 < level.size() ? level[i + 1] : level[i];
            cat.insert(cat.end(), r.bytes.begin(), r.bytes.end());
            next.push_back(chainhash::DoubleHashH(cat));
        }
        level = next;
    }
    auto f = NewFilter(wire::BloomUpdateNone);
    f->Add(kHash);
    auto [msg, matched] = NewMerkleBlock(*block, *f);
    EXPECT_EQ(matched, std::vector<uint32_t>{5});
    auto pb = merkleblock::NewMerkleBlockFromMsg(msg);
    EXPECT_EQ(pb.ExtractMatches(), level[0]);
    EXPECT_EQ(pb.GetItems(), std::vector<uint32_t>{5});
}

// Runs f on a thread with a small stack: a walk that recursed once per dependent
// transaction would overflow it.
void OnSmallStack(std::function<void()> f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
    // The thread uses f through a pointer into this frame, so it must end before the function
    // returns.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(BloomMerkleBlock, LongChainsNeitherRecurseNorBlowUp) {
    // A chain in reverse block order, each spending the one before: when the first
    // one comes, the re-checks run the whole chain deep.
    {
        const int n = 600;
        std::vector<std::shared_ptr<wire::MsgTx>> chain;
        chain.push_back(MakeTx({wire::OutPoint{{}, 0}}, {P2PKH(kHash)}));
        for (int i = 1; i < n; ++i) {
            // Every output pays to kHash, so each transaction matches on its own as well and the
            // count of n holds in any order; the test is that the walk completes.
            chain.push_back(MakeTx({wire::OutPoint{chain.back()->TxHash(), 0}}, {P2PKH(kHash)}));
        }
        std::vector<std::shared_ptr<wire::MsgTx>> order(chain.rbegin(), chain.rend());
        auto block = MakeBlock(order);
        (void)block->Transactions();
        // 36000 bytes are 288000 bits, and 600 outpoints plus kHash set at most 601 * 5 = 3005 of
        // them, so the filter stays sparse.
        auto f = NewFilter(wire::BloomUpdateAll, 36000, 5);
        f->Add(kHash);
        size_t found = 0;
        OnSmallStack([&] { found = GetMatchedIndices(*block, *f).size(); });
        EXPECT_EQ(found, static_cast<size_t>(n));
    }
    // Each spending two outputs of the one before: a naive walk checks the last
    // one 2^60 times.
    {
        const int n = 60;
        std::vector<std::shared_ptr<wire::MsgTx>> chain;
        chain.push_back(MakeTx({wire::OutPoint{{}, 0}}, {P2PKH(kHash), P2PKH(kHash)}));
        for (int i = 1; i < n; ++i) {
            auto id = chain.back()->TxHash();
            chain.push_back(MakeTx({wire::OutPoint{id, 0}, wire::OutPoint{id, 1}},
                                   {P2PKH(kHash), P2PKH(kHash)}));
        }
        std::vector<std::shared_ptr<wire::MsgTx>> order(chain.rbegin(), chain.rend());
        auto block = MakeBlock(order);
        auto f = NewFilter(wire::BloomUpdateAll, 36000, 5);
        f->Add(kHash);
        // There is no time limit here; a walk whose work doubled at each step would just not
        // return.
        EXPECT_EQ(GetMatchedIndices(*block, *f).size(), static_cast<size_t>(n));
    }
}

}  // namespace
}  // namespace bloom
