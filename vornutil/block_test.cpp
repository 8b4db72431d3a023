/*
 * Exercises the block and transaction wrappers: ids, indexes and encoded bytes that are worked out
 * on first use and then kept. The helpers build wire records, which the tests wrap directly, or
 * encode and wrap again from bytes, comparing each result with what the records give themselves.
 * Many checks compare addresses as well as values, since an equal value would not show that the
 * same kept object came back. The threaded tests start their readers together on a latch and join
 * them before reading what they stored.
 */
#include "vornutil/block.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "vornutil/tx.h"

namespace vornutil {
namespace {

// Builds a block of ntx transactions that all differ: transaction i has a signature script of i +
// 1 bytes and an output worth i. Their ids therefore differ too, and an id that landed on the
// wrong index would show up in the comparisons.
std::shared_ptr<wire::MsgBlock> SampleBlock(int ntx) {
    auto mb = std::make_shared<wire::MsgBlock>();
    mb->Header.Version = 1;
    mb->Header.Bits = 0x207fffff;
    for (int i = 0; i < ntx; ++i) {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn(wire::OutPoint{}, base::Bytes(static_cast<size_t>(i + 1), 0x51)));
        tx->AddTxOut(wire::NewTxOut(i, base::Bytes{0x51}));
        mb->AddTransaction(tx);
    }
    return mb;
}

TEST(Tx, CachesIdAndIndex) {
    auto mtx = SampleBlock(1)->Transactions[0];
    auto tx = NewTx(mtx);
    EXPECT_EQ(tx->Index(), TxIndexUnknown);
    EXPECT_EQ(tx->Hash(), mtx->TxHash());
    // Comparing addresses shows that both calls refer to one stored id; two equal hashes worked
    // out separately would fail here.
    EXPECT_EQ(&tx->Hash(), &tx->Hash());
    tx->SetIndex(3);
    EXPECT_EQ(tx->Index(), 3);
    EXPECT_EQ(tx->MsgTx(), mtx);
}

// Readers racing on first use each get the one kept id, whichever of them stored it.
TEST(Tx, RacingFirstReadersAgreeOnTheKeptId) {
    auto mb = SampleBlock(64);
    std::vector<std::shared_ptr<Tx>> txs;
    for (const auto& mtx : mb->Transactions) txs.push_back(NewTx(mtx));
    constexpr int readers = 6;
    // Has one inner vector per reader before any thread starts. Each thread appends to its own
    // seen[t], so the readers share no vector they write to and need no lock.
    std::vector<std::vector<const chainhash::Hash*>> seen(readers);
    std::latch start(readers);
    {
        // The enclosing braces matter: the jthreads join when this vector is destroyed, so seen is
        // complete and no longer written to when the loop below reads it.
        std::vector<std::jthread> threads;
        for (int t = 0; t < readers; ++t) {
            threads.emplace_back([&, t] {
                // Holds each reader until all six have arrived, which makes it likely that they
                // meet on wrappers that have no id yet.
                start.arrive_and_wait();
                for (const auto& tx : txs) seen[t].push_back(&tx->Hash());
            });
        }
    }
    for (size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(*seen[0][i], mb->Transactions[i]->TxHash());
        // These are pointers, so a reader that was handed its own equal copy of the id would fail.
        for (int t = 1; t < readers; ++t) EXPECT_EQ(seen[t][i], seen[0][i]);
    }
    auto given = std::make_shared<Tx>(mb->Transactions[1], mb->Transactions[1]->TxHash());
    EXPECT_EQ(given->Hash(), mb->Transactions[1]->TxHash());
}

TEST(Block, TxWrappersAreMadeOncePerTransaction) {
    auto b = NewBlock(SampleBlock(5));
    EXPECT_EQ(b->Height(), BlockHeightUnknown);
    struct Case {
        int i;
        std::string err;
    } bad[] = {
        {-1, "transaction index -1 is out of range - max 4"},
        {5, "transaction index 5 is out of range - max 4"},
    };
    // With five transactions the valid indexes are 0 to 4, so the cases stand just outside each
    // end. Tx reports the range in its message and as an OutOfRangeError, and TxHash must refuse
    // the same indexes.
    for (const auto& c : bad) {
        auto got = b->Tx(c.i);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.err);
        EXPECT_NE(got.error().As<OutOfRangeError>(), nullptr);
        EXPECT_FALSE(b->TxHash(c.i));
    }
    // One wrapper is asked for before the whole list. Transactions() must then fill in the other
    // four around it and keep this one, which the pointer comparison of all[2] checks.
    auto t2 = b->Tx(2);
    ASSERT_TRUE(t2);
    EXPECT_EQ((*t2)->Index(), 2);
    const auto& all = b->Transactions();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2], *t2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(all[i]->Index(), i);
        EXPECT_EQ(*b->TxHash(i), b->MsgBlock()->Transactions[i]->TxHash());
    }
    // The list itself is kept too: a second call returns the same vector, so the reference in all
    // stays usable.
    EXPECT_EQ(&b->Transactions(), &all);
    EXPECT_EQ(*b->Tx(4), all[4]);
    b->SetHeight(7);
    EXPECT_EQ(b->Height(), 7);
}

TEST(Block, GivenWrappersAreKeptWithTheirIds) {
    auto mb = SampleBlock(3);
    // An id no hashing of the record gives: kept, the wrappers were used as given.
    chainhash::Hash marked;
    marked[0] = 0x5a;
    std::vector<std::shared_ptr<Tx>> txs;
    for (const auto& t : mb->Transactions) txs.push_back(std::make_shared<Tx>(t, marked));
    // A copy of the pointers, because txs is moved into the block below and the test still has to
    // recognise its wrappers.
    auto given = txs;
    auto b = NewBlockFromTxs(mb, std::move(txs));
    const auto& all = b->Transactions();
    ASSERT_EQ(all.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i], given[i]);
        // The wrappers were made without an index, so the block must have numbered them while
        // taking them over.
        EXPECT_EQ(all[i]->Index(), i);
        EXPECT_EQ(all[i]->Hash(), marked);
        EXPECT_EQ(*b->Tx(i), given[i]);
    }

    // Wrappers that do not match the block's records are not taken.
    struct Case {
        std::string name;
        std::vector<std::shared_ptr<Tx>> txs;
    } cases[] = {
        {"too few", {given[0], given[1]}},
        {"out of order", {given[1], given[0], given[2]}},
        {"a null", {given[0], nullptr, given[2]}},
    };
    for (auto& c : cases) {
        auto fresh = NewBlockFromTxs(mb, std::move(c.txs));
        const auto& got = fresh->Transactions();
        ASSERT_EQ(got.size(), 3u) << c.name;
        for (int i = 0; i < 3; ++i) {
            // A refused list is refused whole. In "too few" and "a null" the wrapper at position 0
            // does match its record, yet the real id is expected there and not the marked one, so
            // no entry of the list may be used.
            EXPECT_EQ(got[i]->Hash(), mb->Transactions[i]->TxHash()) << c.name;
            EXPECT_EQ(got[i]->Index(), i) << c.name;
        }
    }
}

TEST(Block, BytesAreKeptAndReused) {
    auto mb = SampleBlock(2);
    auto b = NewBlock(mb);
    auto first = b->Bytes();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), static_cast<size_t>(mb->SerializeSize()));
    // The same address on a second call shows that the encoding was kept and not made again.
    EXPECT_EQ(b->Bytes()->data(), first->data());
    EXPECT_EQ(b->Hash(), mb->BlockHash());

    base::Bytes raw(first->begin(), first->end());
    // Moving a vector hands over its buffer, so this address still identifies the bytes once the
    // block owns them.
    const uint8_t* rawData = raw.data();
    auto fromBytes = NewBlockFromBytes(std::move(raw));
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ((*fromBytes)->Bytes()->data(), rawData);  // the very bytes, not re-encoded
    EXPECT_EQ((*fromBytes)->Hash(), b->Hash());

    auto locs = (*fromBytes)->TxLoc();
    ASSERT_TRUE(locs);
    ASSERT_EQ(locs->size(), 2u);
    // The header takes 80 bytes and the transaction count 1, so the first transaction starts at
    // 81. It is 62 bytes long (4 version, 1 count, 42 input, 1 count, 10 output, 4 lock time),
    // which puts the second at 143.
    EXPECT_EQ((*locs)[0].TxStart, 81);
    EXPECT_EQ((*locs)[0].TxLen, mb->Transactions[0]->SerializeSize());
    EXPECT_EQ((*locs)[1].TxStart, 81 + (*locs)[0].TxLen);

    // Bytes after the block are not kept as its own.
    base::Bytes padded(first->begin(), first->end());
    // Seven extra bytes follow a complete block. Decoding still succeeds, and Bytes() must end
    // where the block's own encoding ends.
    padded.insert(padded.end(), 7, 0xee);
    auto trimmed = NewBlockFromBytes(std::move(padded));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(base::Bytes((*trimmed)->Bytes()->begin(), (*trimmed)->Bytes()->end()),
              base::Bytes(first->begin(), first->end()));

    // Three bytes that cannot be this block's encoding. The block hands them back unchanged, so a
    // caller's bytes are not checked against the records here; only TxLoc, which has to read them,
    // reports the early end.
    base::Bytes odd{1, 2, 3};
    auto kept = NewBlockFromBlockAndBytes(mb, odd);
    EXPECT_EQ(base::Bytes(kept->Bytes()->begin(), kept->Bytes()->end()), odd);
    // Bytes too short for the records: the ids are the records' own.
    EXPECT_EQ(kept->Transactions()[1]->Hash(), mb->Transactions[1]->TxHash());
    EXPECT_EQ(kept->TxLoc().error(), base::ErrUnexpectedEOF);

    // Fifty bytes end inside the 80-byte header, so decoding fails before any transaction is read.
    auto bad = NewBlockFromBytes(base::Bytes(50, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), base::ErrUnexpectedEOF);
}

base::Bytes Encode(const wire::MsgBlock& mb) {
    base::BytesWriter w(static_cast<size_t>(mb.SerializeSize()));
    // Serialize returns an error that tests false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(mb.Serialize(w));
    return w.Take();
}

// Builds a transaction of a chosen shape, so that a case can put a count or a script length
// exactly where the var-int form changes size.
std::shared_ptr<wire::MsgTx> TxOf(size_t ins, size_t outs, size_t sigLen, base::Bytes pk) {
    auto tx = std::make_shared<wire::MsgTx>(2);
    for (size_t i = 0; i < ins; ++i) {
        wire::OutPoint prev{chainhash::Hash{}, static_cast<uint32_t>(i)};
        // A non-zero hash keeps these inputs apart from the coinbase input, whose previous hash is
        // all zero.
        prev.Hash.bytes[0] = 1;
        tx->AddTxIn(wire::NewTxIn(prev, base::Bytes(sigLen, 0x51)));
    }
    for (size_t i = 0; i < outs; ++i) tx->AddTxOut(wire::NewTxOut(1000, pk));
    tx->LockTime = 7;
    return tx;
}

// A token prefix written as the raw script field: the decoder splits those that parse.
base::Bytes Prefixed(uint8_t category, const std::string& hexAfterCategory) {
    base::Bytes field{wire::PREFIX_BYTE};
    // The category is one byte repeated 32 times, so category 0 gives the all-zero category that
    // one case needs.
    field.insert(field.end(), 32, category);
    auto rest = *base::HexDecode(hexAfterCategory);
    field.insert(field.end(), rest.begin(), rest.end());
    return field;
}

// Ids hashed from the received bytes are those of the decoded records encoded again,
// which the old ids were: every form the decoder accepts encodes back to itself.
TEST(Block, IdsFromReceivedBytesAreTheRecordsIds) {
    const base::Bytes p2pkh(25, 0x76);
    auto coinbase = [] {
        auto tx = std::make_shared<wire::MsgTx>(1);
        tx->AddTxIn(wire::NewTxIn({chainhash::Hash{}, wire::MaxPrevOutIndex}, {0x51, 0x52}));
        tx->AddTxOut(wire::NewTxOut(50, {0x51}));
        return tx;
    };
    // One coinbase followed by n - 1 transactions without inputs or outputs. Each of those takes
    // only 10 bytes, which keeps even the block of 0x10000 transactions well under a megabyte.
    auto manyTxs = [&](size_t n) {
        std::vector<std::shared_ptr<wire::MsgTx>> txs{coinbase()};
        for (size_t i = 1; i < n; ++i) txs.push_back(TxOf(0, 0, 0, {}));
        return txs;
    };
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        size_t withTokens = 0;  // outputs whose prefix the decoder splits off
    } cases[] = {
        {"ordinary", {coinbase(), TxOf(1, 2, 107, p2pkh), TxOf(2, 1, 72, p2pkh)}},
        {"coinbase only", {coinbase()}},
        {"no inputs or outputs", {coinbase(), TxOf(0, 0, 0, {})}},
        {"signature scripts 0xfc 0xfd", {TxOf(1, 1, 0xfc, p2pkh), TxOf(1, 1, 0xfd, p2pkh)}},
        {"signature scripts 0xffff 0x10000",
         {TxOf(1, 1, 0xffff, p2pkh), TxOf(1, 1, 0x10000, p2pkh)}},
        {"locking scripts 0xfc 0xfd 0xffff 0x10000",
         {TxOf(1, 1, 1, base::Bytes(0xfc, 0x6a)), TxOf(1, 1, 1, base::Bytes(0xfd, 0x6a)),
          TxOf(1, 1, 1, base::Bytes(0xffff, 0x6a)), TxOf(1, 1, 1, base::Bytes(0x10000, 0x6a))}},
        {"input counts 0xfc 0xfd 0x10000",
         {TxOf(0xfc, 1, 1, p2pkh), TxOf(0xfd, 1, 1, p2pkh), TxOf(0x10000, 1, 0, p2pkh)}},
        {"output counts 0xfc 0xfd 0xffff 0x10000",
         {TxOf(1, 0xfc, 1, {}), TxOf(1, 0xfd, 1, {}), TxOf(1, 0xffff, 1, {}),
          TxOf(1, 0x10000, 1, {})}},
        {"0xfc transactions", manyTxs(0xfc)},
        {"0xfd transactions", manyTxs(0xfd)},
        {"0x10000 transactions", manyTxs(0x10000)},
        {"token prefixes that parse",
         {TxOf(1, 1, 1, Prefixed(1, "10fd000151")),             // amount 256
          TxOf(1, 1, 1, Prefixed(2, "6203aabbcc51")),           // minting NFT, commitment
          TxOf(1, 1, 1, Prefixed(3, "7002aabbfe0000010051"))},  // commitment, amount
         3},
        {"token prefixes kept whole in the script",
         {TxOf(1, 1, 1, Prefixed(1, "8051")),                     // reserved bit
          TxOf(1, 1, 1, Prefixed(0, "100151")),                   // the all-zero category
          TxOf(1, 1, 1, Prefixed(1, "10fd010051")),               // a non-canonical amount
          TxOf(1, 1, 1, Prefixed(1, "1000")),                     // a zero amount
          TxOf(1, 1, 1, Prefixed(1, "60")),                       // commitment length missing
          TxOf(1, 1, 1, base::Bytes{wire::PREFIX_BYTE, 1, 2})}},  // short category
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mb = std::make_shared<wire::MsgBlock>();
        mb->Header.Version = 1;
        mb->Transactions = c.txs;
        const base::Bytes bytes = Encode(*mb);

        wire::MsgBlock decoded;
        base::BytesReader r(bytes);
        auto want = decoded.DeserializeTxLoc(r);
        ASSERT_TRUE(want) << want.error().Message();
        // This is the property that hashing received bytes rests on: if the decoded records encode
        // back to the same bytes, a slice of the input hashes to the id of its record.
        ASSERT_EQ(Encode(decoded), bytes);
        size_t withTokens = 0;
        for (const auto& tx : decoded.Transactions) {
            for (const auto& out : tx->TxOut) withTokens += !out.TokenData.IsEmpty();
        }
        // Guards the cases themselves: without the count, a decoder that split no prefix at all
        // would still pass the round trip above.
        EXPECT_EQ(withTokens, c.withTokens);

        auto fromBytes = NewBlockFromBytes(bytes);
        ASSERT_TRUE(fromBytes) << fromBytes.error().Message();
        EXPECT_EQ(*(*fromBytes)->TxLoc(), *want);
        // A peer's payload may carry bytes after the last transaction.
        base::Bytes payload = bytes;
        payload.push_back(0xee);
        // Copies the decoded block, so fromPeer wraps a message object of its own and is paired
        // with the longer payload.
        auto fromPeer = NewBlockFromBlockAndBytes(std::make_shared<wire::MsgBlock>(decoded),
                                                  std::move(payload));
        EXPECT_EQ(*fromPeer->TxLoc(), *want);
        for (const auto& b : {*fromBytes, fromPeer}) {
            const auto& txs = b->Transactions();
            ASSERT_EQ(txs.size(), decoded.Transactions.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                // Asserts instead of expecting, so a wrong boundary stops at the first bad
                // transaction and does not report up to 65536 of them.
                ASSERT_EQ(txs[i]->Hash(), decoded.Transactions[i]->TxHash()) << i;
                ASSERT_EQ(txs[i]->Hash(), c.txs[i]->TxHash()) << i;
            }
        }
    }
}

// Non-minimal var-ints are refused wherever they stand, with the decoder's error as
// before, so no accepted block has a second encoding of the same records.
TEST(Block, NonCanonicalVarIntsAreRefused) {
    auto header = Encode(wire::MsgBlock{});
    // An empty block encodes as the header and a zero count. Cutting it to the header length drops
    // that count, so each case supplies its own.
    header.resize(wire::blockHeaderLen);
    const std::string in = std::string(64, '1') + " 00000000 ";  // an outpoint
    // As many script bytes as the over-long length fe51000000 announces: 0x51, or 81. The rest of
    // the input is well formed, leaving the length's encoding as the only reason to refuse it.
    const std::string script = std::string(0x51 * 2, '5');
    struct Case {
        const char* name;
        std::string txs;  // the count and the transactions, in hex with spaces
        std::string err;
    } cases[] = {
        {"transaction count", "fd0100 01000000 00 00 00000000",
         "ReadVarInt: non-canonical varint 1 - discriminant fd must encode a value greater "
         "than fd"},
        {"input count", "01 01000000 fd0100" + in + "0151 ffffffff 00 00000000",
         "ReadVarInt: non-canonical varint 1 - discriminant fd must encode a value greater "
         "than fd"},
        {"script length", "01 01000000 01" + in + "fe51000000" + script + "ffffffff 00 00000000",
         "ReadVarInt: non-canonical varint 51 - discriminant fe must encode a value greater "
         "than 10000"},
        {"output count", "01 01000000 00 ff0000000000000000 00000000",
         "ReadVarInt: non-canonical varint 0 - discriminant ff must encode a value greater "
         "than 100000000"},
    };
    for (const auto& c : cases) {
        std::string hex = c.txs;
        // The spaces only set the fields apart for the reader and must go before the hex is
        // decoded.
        std::erase(hex, ' ');
        base::Bytes bytes = header;
        auto rest = *base::HexDecode(hex);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        auto b = NewBlockFromBytes(bytes);
        ASSERT_FALSE(b) << c.name;
        EXPECT_EQ(b.error().Message(), c.err) << c.name;
    }
}

// Wrappers that outlive their block, some of them hashing for the first time as it
// goes, keep the right ids and read none of its freed bytes.
TEST(Block, WrappersOutliveTheirBlock) {
    auto mb = SampleBlock(64);
    std::vector<chainhash::Hash> want;
    for (const auto& tx : mb->Transactions) want.push_back(tx->TxHash());
    for (int round = 0; round < 20; ++round) {
        auto b = *NewBlockFromBytes(Encode(*mb));
        // Copies the list of shared pointers, so the wrappers stay alive after the block and its
        // own list are gone.
        std::vector<std::shared_ptr<Tx>> kept = b->Transactions();
        // Every fourth wrapper has its id before the race. The rest still have to hash, so both
        // states meet the block's destruction.
        for (size_t i = 0; i < kept.size(); i += 4) (void)kept[i]->Hash();
        // Counts the two readers and this thread, so that b.reset() below runs alongside their
        // hashing. The twenty rounds give the interleaving a chance to vary.
        std::latch start(3);
        std::vector<std::jthread> readers;
        for (int t = 0; t < 2; ++t) {
            readers.emplace_back([&, t] {
                start.arrive_and_wait();
                // Reader 0 takes the even indexes and reader 1 the odd ones, so together they
                // cover each wrapper once.
                for (size_t i = static_cast<size_t>(t); i < kept.size(); i += 2) {
                    EXPECT_EQ(kept[i]->Hash(), want[i]);
                }
            });
        }
        start.arrive_and_wait();
        b.reset();
        // Destroying the jthreads joins them, so the final pass runs alone and reads the ids that
        // were kept.
        readers.clear();
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->Hash(), want[i]);
    }
}

TEST(Block, ConcurrentFirstUseAgrees) {
    auto b = NewBlock(SampleBlock(20));
    std::vector<std::jthread> threads;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // reallocates under them.
    std::vector<const Tx*> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            (void)b->Hash();
            (void)b->Bytes();
            seen[t] = b->Transactions()[7].get();
            (void)seen[t]->Hash();
        });
    }
    // Joins the threads first; until then seen may still be written to. The raw pointers stay
    // valid because b is alive to the end of the test.
    threads.clear();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vornutil
