/*
 * Checks block and mempool filters, parameter errors and the header chain. Instead of trusting the
 * library's own matching, Values decodes a filter's bits and Contains hashes an item itself and
 * looks for the result among them. Small helpers assemble transactions and blocks whose outpoint
 * bytes are easy to write out by hand. The last test compares the direct block path with
 * GCSBuilder on a larger block.
 */
#include "vornutil/gcs/builder/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/siphash.h"

namespace builder {
namespace {

// The set of values a filter codes: the test's own Golomb-Rice reader.
std::set<uint64_t> Values(const gcs::Filter& f) {
    std::set<uint64_t> out;
    const auto& d = f.FilterData();
    size_t bit = 0;
    auto next = [&]() {
        // Bits are read from the top of each byte down. at() throws at the end of the data, so a
        // truncated filter fails the test instead of reading on.
        bool b = (d.at(bit / 8) >> (7 - bit % 8)) & 1;
        ++bit;
        return b;
    };
    uint64_t prev = 0;
    for (uint32_t i = 0; i < f.N(); ++i) {
        // Each value is stored as its distance from the one before: a quotient in one-bits closed
        // by a zero, then P remainder bits. With P = 19, a quotient of 2 and a remainder of 5 give
        // 2 * 524288 + 5 = 1048581.
        uint64_t q = 0;
        while (next()) ++q;
        uint64_t r = 0;
        for (int k = 0; k < f.P(); ++k) r = (r << 1) | next();
        prev += (q << f.P()) | r;
        out.insert(prev);
    }
    return out;
}

bool Contains(const gcs::Filter& f, const std::array<uint8_t, 16>& key, base::ByteSpan item) {
    uint64_t k0 = 0, k1 = 0;
    // Both halves of the key load little-endian: the loop runs down from 7, so key[0] and key[8]
    // end up lowest.
    for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | key[i];
        k1 = (k1 << 8) | key[8 + i];
    }
    // The top 64 bits of the 128-bit product scale the hash into 0 up to ModulusNP: a hash of 2^63
    // lands in the middle. Distinct items can land on one value, so a match is not strict proof of
    // membership.
    uint64_t v = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(base::SipHash24(k0, k1, item)) * f.ModulusNP()) >> 64);
    return Values(f).count(v) > 0;
}

// Takes the same 16 bytes as WithKeyHashPNM, in the same order.
std::array<uint8_t, 16> KeyOf(const chainhash::Hash& h) {
    std::array<uint8_t, 16> k;
    std::copy(h.bytes.begin(), h.bytes.begin() + 16, k.begin());
    return k;
}

std::shared_ptr<wire::MsgTx> Tx(std::vector<wire::OutPoint> spends,
                                std::vector<base::Bytes> scripts) {
    auto tx = std::make_shared<wire::MsgTx>();
    for (auto& op : spends) tx->AddTxIn(wire::NewTxIn(op, {}));
    for (auto& s : scripts) tx->AddTxOut(wire::NewTxOut(1000, s));
    return tx;
}

chainhash::Hash H(uint8_t b) {
    chainhash::Hash h;
    h.bytes.fill(b);
    return h;
}

// The nonce lets two blocks with equal transactions have different hashes, and so different filter
// keys.
wire::MsgBlock Block(std::vector<std::shared_ptr<wire::MsgTx>> txs, uint32_t nonce = 0) {
    wire::MsgBlock b;
    b.Header.Nonce = nonce;
    for (auto& t : txs) b.AddTransaction(t);
    return b;
}

const base::Bytes kScriptA = {0x76, 0xa9, 0x14, 1, 2, 3};
const base::Bytes kScriptB = {0x6a, 0x04, 't', 'e', 's', 't'};  // OP_RETURN counts too

TEST(Builder, CoinbaseOnly) {
    auto block = Block({Tx({wire::OutPoint{H(9), 0xffffffff}}, {kScriptA})});
    auto f = BuildBasicFilter(block);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->N(), 1u);
    EXPECT_TRUE(Contains(*f, KeyOf(block.BlockHash()), kScriptA));

    // The index here is 0, yet the input is still left out: the coinbase is told by its place in
    // the block, not by its outpoint. The empty script is no item either, so the filter is just
    // its count, one zero byte.
    auto empty = BuildBasicFilter(Block({Tx({wire::OutPoint{H(9), 0}}, {{}})}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->N(), 0u);
    EXPECT_EQ(empty->NBytes().value(), base::Bytes{0x00});
}

TEST(Builder, ItemsOfABlock) {
    const wire::OutPoint spent{H(7), 1};
    auto block = Block({Tx({wire::OutPoint{H(0), 0xffffffff}}, {kScriptA}),
                        Tx({spent}, {kScriptA, kScriptB}), Tx({spent}, {kScriptB})});
    auto f = BuildBasicFilter(block);
    ASSERT_TRUE(f);
    // Two scripts and one outpoint, each once; the coinbase's input is not an item.
    EXPECT_EQ(f->N(), 3u);
    auto key = KeyOf(block.BlockHash());
    // The outpoint by hand: 32 bytes of 7 from H(7), then index 1 as four little-endian bytes.
    base::Bytes op(32, 7);
    op.insert(op.end(), {1, 0, 0, 0});
    EXPECT_TRUE(Contains(*f, key, op));
    EXPECT_TRUE(Contains(*f, key, kScriptA));
    EXPECT_TRUE(Contains(*f, key, kScriptB));
    base::Bytes coinbaseOp(32, 0);
    coinbaseOp.insert(coinbaseOp.end(), {0xff, 0xff, 0xff, 0xff});
    EXPECT_FALSE(Contains(*f, key, coinbaseOp));

    // Same transactions, another header: another key, other bytes.
    auto other = block;
    other.Header.Nonce = 1;
    EXPECT_NE(BuildBasicFilter(other)->NBytes().value(), f->NBytes().value());
}

TEST(Builder, MempoolFilter) {
    auto empty = BuildMempoolFilter({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->NBytes().value(), base::Bytes{0x00});

    auto f = BuildMempoolFilter({Tx({wire::OutPoint{H(3), 2}}, {kScriptA})});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->N(), 2u);  // the first transaction's input counts here
    base::Bytes op(32, 3);
    op.insert(op.end(), {2, 0, 0, 0});
    EXPECT_TRUE(Contains(*f, std::array<uint8_t, 16>{}, op));
}

TEST(Builder, Parameters) {
    std::array<uint8_t, 16> key{};
    // The first two cases are recorded when the builder is made, P being above 32 and M one past
    // the uint32 range; the two zeros pass there and are caught by Build.
    struct Case {
        uint8_t p;
        uint64_t m;
        const char* err;
    } cases[] = {
        {33, 10, "P is too big to fit in uint32"},
        {19, uint64_t{1} << 32, "M is too big to fit in uint32"},
        {0, 10, "p value is not set, cannot build"},
        {19, 0, "m value is not set, cannot build"},
    };
    for (const auto& c : cases) {
        auto b = WithKeyPNM(key, c.p, 10, c.m);
        // The entry shows that adding after a recorded error neither fails nor replaces that
        // error.
        b.AddEntry(base::ToBytes("x"));
        auto r = b.Build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.err);
    }
    auto b = WithKeyPNM(key, 19, 0, DefaultM);
    // x is added twice but held in a set, so two items remain.
    b.AddEntry(base::ToBytes("x")).AddEntry(base::ToBytes("x")).AddEntry(base::ToBytes("y"));
    EXPECT_EQ(b.Build().value().N(), 2u);
    EXPECT_EQ(WithKeyHashPNM(H(5), 19, 0, DefaultM).Key(), KeyOf(H(5)));
}

TEST(Builder, HeaderChain) {
    // Headers chain from the all-zero hash; each depends on every filter before it.
    std::vector<wire::MsgBlock> blocks;
    for (uint32_t i = 0; i < 4; ++i) {
        blocks.push_back(Block({Tx({wire::OutPoint{H(0), 0xffffffff}}, {{0x51, uint8_t(i)}}),
                                Tx({wire::OutPoint{H(uint8_t(i + 1)), i}}, {kScriptA})},
                               i));
    }
    chainhash::Hash prev{};
    std::vector<chainhash::Hash> headers;
    for (const auto& b : blocks) {
        auto f = BuildBasicFilter(b).value();
        auto fh = GetFilterHash(f).value();
        EXPECT_EQ(fh, chainhash::DoubleHashH(f.NBytes().value()));
        // The filter's hash comes first and the previous header second; swapped, the result would
        // be another hash.
        base::Bytes cat(fh.bytes.begin(), fh.bytes.end());
        cat.insert(cat.end(), prev.bytes.begin(), prev.bytes.end());
        auto h = MakeHeaderForFilter(f, prev).value();
        EXPECT_EQ(h, chainhash::DoubleHashH(cat));
        headers.push_back(h);
        prev = h;
    }
    // A changed filter anywhere changes every later header.
    auto changed = blocks[1];
    // headers[1] was computed before this edit, so it still stands for the old script. The block
    // header is left alone, so the difference comes from the item and not from a new key.
    changed.Transactions[1]->TxOut[0].PkScript = kScriptB;
    auto h1 = MakeHeaderForFilter(BuildBasicFilter(changed).value(), headers[0]).value();
    EXPECT_NE(h1, headers[1]);
    // Block 2 itself is unchanged; only the previous header passed in differs, and that alone must
    // change the result.
    auto h2 = MakeHeaderForFilter(BuildBasicFilter(blocks[2]).value(), h1).value();
    EXPECT_NE(h2, headers[2]);
    std::unordered_set<chainhash::Hash> distinct(headers.begin(), headers.end());
    EXPECT_EQ(distinct.size(), headers.size());
}

// A block of many transactions whose items repeat across and within them, with
// empty scripts: the filter is the one the generic builder makes of the same items,
// and its bytes are pinned.
TEST(Builder, BlockFilterMatchesTheItemByItemBuilder) {
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    txs.push_back(Tx({wire::OutPoint{H(0), 0xffffffff}}, {kScriptA, {}}));
    // The loop yields 77 scripts from the remainders by 7 and 11, and 15 outpoints from those by 5
    // and 3. With the coinbase script, 1,242 items go in, enough for the hash sort to use its
    // buckets, which start at 1,024.
    for (uint32_t i = 0; i < 300; ++i) {
        base::Bytes script = {0x76, 0xa9, 0x14, uint8_t(i % 7), uint8_t(i % 11), 0x88, 0xac};
        std::vector<wire::OutPoint> spends = {wire::OutPoint{H(uint8_t(i % 5)), i % 3}};
        // Adds 75 outpoints, one of which, at i = 0, repeats the spend just above it, so a
        // duplicate also occurs within one transaction.
        if (i % 4 == 0) spends.push_back(wire::OutPoint{H(uint8_t(i)), i});
        txs.push_back(Tx(spends, {script, i % 9 == 0 ? base::Bytes{} : kScriptB, kScriptA}));
    }
    auto block = Block(txs, 77);

    auto b = WithKeyHashPNM(block.BlockHash(), DefaultP, 0, DefaultM);
    for (size_t t = 0; t < txs.size(); ++t) {
        if (t > 0) {
            for (const auto& in : txs[t]->TxIn) {
                base::Bytes op(in.PreviousOutPoint.Hash.bytes.begin(),
                               in.PreviousOutPoint.Hash.bytes.end());
                for (int k = 0; k < 4; ++k)
                    op.push_back(uint8_t(in.PreviousOutPoint.Index >> (8 * k)));
                b.AddEntry(op);
            }
        }
        for (const auto& out : txs[t]->TxOut) {
            // AddEntry would keep an empty script as an item, so it is skipped here as the block
            // path skips it.
            if (!out.PkScript.empty()) b.AddEntry(out.PkScript);
        }
    }
    auto want = b.Build().value();
    auto got = BuildBasicFilter(block).value();
    EXPECT_EQ(got.N(), want.N());
    EXPECT_EQ(got.NBytes().value(), want.NBytes().value());
    // As many distinct values as N means that no item was coded twice and no two items share a
    // value.
    EXPECT_EQ(Values(got).size(), got.N());
    // Pins the bytes themselves: the comparison above would miss a change that altered both
    // builders alike.
    EXPECT_EQ(GetFilterHash(got).value().String(),
              "0ca5d975da401819109089f4cfefb2d79c8de73cc2c31b07d45667971af78073");
}

}  // namespace
}  // namespace builder
