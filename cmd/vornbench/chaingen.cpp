/*
 * Builds a regression-test chain block by block and writes it out with a set of pool transactions
 * and a summary. A first-in, first-out queue of unspent outputs drives it: matured coinbases and
 * the outputs of earlier spends join at the back, and new spends take from the front. Each block's
 * spends are built, signed in parallel, queued for later blocks and only then sorted by id. Keys
 * come from fixed seeds, times from the height, and signature kinds and output keys from a running
 * spend number, so thread timing does not affect the bytes of a successful run.
 */
#include "cmd/vornbench/chaingen.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/merkle.h"
#include "blockchain/validate.h"
#include "chaincfg/params.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "vornec/signature.h"
#include "vornec/testsign_test_helpers.h"
#include "vornutil/address.h"
#include "vornutil/block.h"
#include "vornutil/hash160.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace vornbench {
namespace {

constexpr int numKeys = 64;
constexpr int64_t txFee = 500;  // about 2 satoshi a byte, above the default relay fee
// A fixed era: past every time-activated rule of the regression-test network.
constexpr int64_t firstBlockTime = 1'700'000'000;
constexpr int64_t blockSpacing = 600;

const chaincfg::Params& net() { return chaincfg::RegressionNetParams(); }

struct key {
    vornec::BigInt priv;
    base::Bytes pub;       // compressed
    base::Bytes pkScript;  // pay to its key hash
};

// Built on the first call; initialization of a local static is thread-safe and the list is
// constant afterwards, so signing threads read it without a lock.
const std::vector<key>& keys() {
    static const std::vector<key> ks = [] {
        std::vector<key> out;
        for (int i = 0; i < numKeys; ++i) {
            key k;
            k.priv = vornec::testsign::PrivFromSeed(0xbe9c0000u + static_cast<uint64_t>(i));
            k.pub = vornec::testsign::PubKeyFor(k.priv).SerializeCompressed();
            base::Bytes h = vornutil::Hash160(k.pub);
            // Duplicate, hash, push 20 bytes; after the key hash come the equality check and the
            // signature check, 25 bytes in all.
            k.pkScript = {0x76, 0xa9, 0x14};
            k.pkScript.insert(k.pkScript.end(), h.begin(), h.end());
            k.pkScript.push_back(0x88);
            k.pkScript.push_back(0xac);
            out.push_back(std::move(k));
        }
        return out;
    }();
    return ks;
}

// What a later spend needs to know about an output. key is an index into keys() and must name the
// key whose script the output carries, or the signature will not match; value is part of the
// signed digest.
struct coin {
    wire::OutPoint op;
    int64_t value;
    int key;
};

// The key that output o of spend number n pays to.
int outputKey(int64_t n, uint32_t o) { return static_cast<int>((n * 2 + 1 + o) % numKeys); }

// One spend of `in`, unsigned: two outputs of half the value less the fee each.
std::shared_ptr<wire::MsgTx> spendOf(const coin& in, int64_t n) {
    auto tx = std::make_shared<wire::MsgTx>(2);
    tx->AddTxIn(wire::NewTxIn(in.op, {}));
    // The input must be worth more than the fee. An odd satoshi goes to the second output: 10,001
    // less 500 is 9,501, split into 4,750 and 4,751.
    int64_t v = in.value - txFee;
    const auto& ks = keys();
    // Spend 0 pays keys 1 and 2, spend 1 pays keys 3 and 4, and spend 31 pays key 63 and, wrapping
    // round, key 0.
    tx->AddTxOut(wire::NewTxOut(v / 2, wire::Script(ks[outputKey(n, 0)].pkScript)));
    tx->AddTxOut(wire::NewTxOut(v - v / 2, wire::Script(ks[outputKey(n, 1)].pkScript)));
    return tx;
}

// Signs input 0 alone, so the transaction must have exactly the one input that spendOf gives it.
// The outputs must be final, since the digest covers them.
base::Error sign(wire::MsgTx& tx, const coin& in, bool schnorr) {
    const key& k = keys()[in.key];
    auto hashType = txscript::SigHashAll | txscript::SigHashForkID;
    auto sh = txscript::NewTxSigHashes(tx);
    auto digest = txscript::bip143HashOfCode(k.pkScript, *sh, hashType, tx, 0, in.value, false);
    if (!digest) return digest.error();
    base::Bytes sig;
    if (schnorr) {
        auto s = vornec::testsign::SchnorrSign(k.priv, digest->bytes);
        sig.assign(s.begin(), s.end());
    } else {
        auto es = vornec::testsign::ECDSASign(k.priv, digest->bytes);
        // Low S: the standard form.
        if (es.s > vornec::S256()->halfOrder) es.s = vornec::S256()->params.N - es.s;
        sig = vornec::Signature(es.r, es.s, vornec::SignatureTypeECDSA).Serialize();
    }
    // The hash type travels as the signature's last byte, from which a verifier learns what the
    // digest covered.
    sig.push_back(static_cast<uint8_t>(hashType));
    txscript::ScriptBuilder sb;
    // The key is pushed last, so it lies on top of the stack, where the output script duplicates
    // and hashes it.
    sb.AddData(sig).AddData(k.pub);
    auto [script, err] = sb.Script();
    if (err) return err;
    tx.TxIn[0].SignatureScript = wire::Script(script);
    return {};
}

// Signs every transaction; transaction i spends ins[i], Schnorr when schnorr[i].
base::Error signAll(std::vector<std::shared_ptr<wire::MsgTx>>& txs, const std::vector<coin>& ins,
                    const std::vector<bool>& schnorr, unsigned threads) {
    // Each fetch_add hands out an index once, so no two workers touch the same transaction and the
    // signing itself needs no lock.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    base::Error firstErr;
    std::mutex mu;
    {
        // Leaving this scope destroys the threads, which joins them; only then is firstErr read,
        // so the return needs no lock.
        std::vector<std::jthread> ts;
        for (unsigned t = 0; t < std::max(1u, threads); ++t) {
            ts.emplace_back([&] {
                // After a failure the other workers stop at their next index. Transactions may
                // stay unsigned then, so the caller must drop the batch on error.
                for (size_t i; (i = next.fetch_add(1)) < txs.size() && !failed;) {
                    if (auto err = sign(*txs[i], ins[i], schnorr[i])) {
                        std::lock_guard lk(mu);
                        // exchange returns the old flag, so only the first failure to get here is
                        // kept; which one that is depends on timing.
                        if (!failed.exchange(true)) firstErr = err;
                    }
                }
            });
        }
    }
    return firstErr;
}

base::Bytes serialize(const auto& msg) {
    base::BytesWriter w(static_cast<size_t>(msg.SerializeSize()));
    (void)msg.Serialize(w);
    return w.Take();
}

// Shifting makes the prefix little-endian on any host: 285 bytes give 1d 01 00 00. The size must
// fit in 32 bits. Write errors stay in the stream's state, which Generate checks after closing.
void writeFramed(std::ofstream& out, const base::Bytes& b) {
    uint8_t len[4];
    for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(b.size() >> (8 * i));
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The height in the input script keeps the ids of coinbases with equal outputs apart. outputs must
// be above 0, as it is a divisor.
std::shared_ptr<wire::MsgTx> coinbaseTx(int32_t height, int outputs) {
    auto cb = std::make_shared<wire::MsgTx>(1);
    txscript::ScriptBuilder sb;
    // Padded: a transaction has at least 100 bytes.
    sb.AddInt64(height).AddData(base::Bytes(24, 'v'));
    auto [sigScript, err] = sb.Script();
    (void)err;
    cb->AddTxIn(wire::NewTxIn(wire::NewOutPoint(chainhash::Hash{}, wire::MaxPrevOutIndex),
                              wire::Script(sigScript)));
    int64_t subsidy = blockchain::CalcBlockSubsidy(height, net());
    // Rounding leftovers go to output 0, so the outputs add up to the subsidy exactly: 100 over 3
    // outputs gives 34, 33 and 33.
    int64_t each = subsidy / outputs;
    for (int i = 0; i < outputs; ++i) {
        int64_t v = i == 0 ? subsidy - each * (outputs - 1) : each;
        // Generate records the same i % numKeys when it queues these outputs; the two must agree.
        cb->AddTxOut(wire::NewTxOut(v, wire::Script(keys()[i % numKeys].pkScript)));
    }
    return cb;
}

}  // namespace

base::Result<ChainShape> ShapeByName(const std::string& name) {
    if (name == "small") return ChainShape{1121, 249093, 100, 60000};
    if (name == "big") return ChainShape{200, 500000, 100, 0};
    return base::Fail(base::Errorf("unknown chain shape {:?}: want small or big", name));
}

// A failure returns at once and leaves the files written so far in place. The summary is returned
// only after all three files have closed without error.
base::Result<ChainSummary> Generate(const ChainShape& shape, const std::string& dir,
                                    unsigned threads) {
    const int maturity = static_cast<int>(net().CoinbaseMaturity);
    // The first `maturity` blocks have nothing to spend. At a maturity of 100, a chain of 100
    // blocks is refused and one of 101 has a single spending block.
    const int spendBlocks = shape.Blocks - maturity;
    if (spendBlocks <= 0 || shape.CoinbaseOutputs <= 0)
        return base::Fail(
            base::Errorf("a chain of {} blocks has no room for spends", shape.Blocks));
    std::filesystem::create_directories(dir);
    std::ofstream blocksOut(dir + "/blocks.bin", std::ios::binary | std::ios::trunc);
    if (!blocksOut) return base::Fail(base::Errorf("cannot write {}/blocks.bin", dir));

    ChainSummary sum;
    std::deque<coin> spendable;
    std::vector<std::shared_ptr<wire::MsgTx>> coinbases;
    wire::BlockHeader prev = net().GenesisBlock->Header;
    int64_t txsLeft = shape.Txs;
    int64_t n = 0;  // spends made so far, pool ones included

    for (int32_t height = 1; height <= shape.Blocks; ++height) {
        // Coinbases become spendable once they are `maturity` blocks deep.
        if (int32_t from = height - maturity; from >= 1) {
            // Index 0 holds block 1's coinbase. At a maturity of 100, height 101 releases block 1.
            const auto& cb = coinbases[static_cast<size_t>(from - 1)];
            chainhash::Hash h = cb->TxHash();
            for (uint32_t i = 0; i < cb->TxOut.size(); ++i)
                spendable.push_back(
                    {wire::NewOutPoint(h, i), cb->TxOut[i].Value, static_cast<int>(i % numKeys)});
        }
        int64_t want = 0;
        if (height > maturity) {
            // Counts the current block too, so it is at least 1 and the last block is asked for
            // everything left.
            int64_t blocksLeft = shape.Blocks - height + 1;
            // Rounds up, so later blocks never have to carry more than an even share because of
            // rounding.
            want = (txsLeft + blocksLeft - 1) / blocksLeft;
            // Early blocks are held back by the queue. With the "big" shape and a maturity of 100,
            // the first five spending blocks take 100, 300, 700, 1,500 and 3,100 transactions; the
            // sixth finds 6,300 outputs and takes its even share, 494,300 over 95 blocks, or
            // 5,204.
            want = std::min<int64_t>(want, static_cast<int64_t>(spendable.size()));
        }
        std::vector<std::shared_ptr<wire::MsgTx>> txs;
        std::vector<coin> ins;
        std::vector<bool> schnorr;
        std::vector<int64_t> nums;
        // n runs on across blocks and into the pool, so the alternation of signature kinds and the
        // choice of output keys continue without a restart.
        for (int64_t i = 0; i < want; ++i, ++n) {
            coin c = spendable.front();
            spendable.pop_front();
            txs.push_back(spendOf(c, n));
            ins.push_back(c);
            schnorr.push_back(n % 2 == 1);
            nums.push_back(n);
        }
        if (auto err = signAll(txs, ins, schnorr, threads)) return base::Fail(err);
        // Outputs of this block are spent from the next one on, so no block spends
        // its own outputs and the canonical (txid) order is also a topological one.
        for (size_t i = 0; i < txs.size(); ++i) {
            // Ids are read only after signing, because the signature script is part of the hashed
            // bytes.
            chainhash::Hash h = txs[i]->TxHash();
            for (uint32_t o = 0; o < 2; ++o)
                spendable.push_back(
                    {wire::NewOutPoint(h, o), txs[i]->TxOut[o].Value, outputKey(nums[i], o)});
        }
        // Sorting breaks the match by index with ins, schnorr and nums, so it has to follow the
        // signing and the queueing above.
        std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) {
            return a->TxHash().Compare(b->TxHash()) < 0;
        });
        for (bool s : schnorr) ++(s ? sum.Schnorr : sum.ECDSA);
        sum.Txs += static_cast<int64_t>(txs.size());
        sum.Inputs += static_cast<int64_t>(txs.size());
        txsLeft -= static_cast<int64_t>(txs.size());

        // Only the coinbases that fund the first spends are split; the rest pay one
        // output, so that the chain's unspent outputs come from its spends.
        auto cb = coinbaseTx(height, height <= maturity ? shape.CoinbaseOutputs : 1);
        // Pushed once per height, which is what makes the lookup by height - maturity - 1 valid.
        coinbases.push_back(cb);
        auto blk = std::make_shared<wire::MsgBlock>();
        blk->Header.Version = 0x20000000;
        blk->Header.PrevBlock = prev.BlockHash();
        blk->Header.Timestamp =
            wire::Timestamp(std::chrono::seconds(firstBlockTime + blockSpacing * height));
        blk->Header.Bits = net().PowLimitBits;
        blk->AddTransaction(cb);
        for (auto& t : txs) blk->AddTransaction(t);
        auto wrapped = vornutil::NewBlock(blk);
        // The last entry of the tree is its root. It must be set before the nonce search, which
        // hashes the finished header; that search accepts a top byte of 0x7e at most, so no
        // comparison with the full limit is needed.
        blk->Header.MerkleRoot =
            blockchain::BuildMerkleTreeStore(wrapped->Transactions()).back().value();
        // The limit's top byte is 0x7f: half of all hashes are below it.
        while (blk->Header.BlockHash().bytes[31] >= 0x7f) blk->Header.Nonce++;
        writeFramed(blocksOut, serialize(*blk));
        // Copied after the search, since the next block links to the hash with the final nonce.
        prev = blk->Header;
        sum.Blocks = height;
    }
    // Happens when the queue stayed too short to catch up. At a maturity of 100, 101 blocks with
    // 100 coinbase outputs can place 100 spends, so a shape asking for 200 leaves 100.
    if (txsLeft != 0)
        return base::Fail(base::Errorf("the shape left {} transactions unplaced", txsLeft));
    // Closing flushes the buffer, so the check after it also catches late write errors.
    blocksOut.close();
    if (!blocksOut) return base::Fail(base::Errorf("writing {}/blocks.bin failed", dir));
    sum.TipHash = prev.BlockHash().String();

    // Pool transactions: independent spends of outputs the chain left unspent.
    std::ofstream poolOut(dir + "/pool.bin", std::ios::binary | std::ios::trunc);
    if (!poolOut) return base::Fail(base::Errorf("cannot write {}/pool.bin", dir));
    // The queue holds no immature coinbase outputs, so they are not counted here.
    if (static_cast<size_t>(shape.PoolTxs) > spendable.size())
        return base::Fail(base::Errorf("only {} outputs for {} pool transactions", spendable.size(),
                                       shape.PoolTxs));
    std::vector<std::shared_ptr<wire::MsgTx>> pool;
    std::vector<coin> ins;
    std::vector<bool> schnorr;
    // Outputs of these spends are not queued, so no pool transaction depends on another.
    for (int i = 0; i < shape.PoolTxs; ++i, ++n) {
        ins.push_back(spendable.front());
        spendable.pop_front();
        pool.push_back(spendOf(ins.back(), n));
        schnorr.push_back(n % 2 == 1);
    }
    if (auto err = signAll(pool, ins, schnorr, threads)) return base::Fail(err);
    for (const auto& t : pool) writeFramed(poolOut, serialize(*t));
    poolOut.close();
    if (!poolOut) return base::Fail(base::Errorf("writing {}/pool.bin failed", dir));
    sum.PoolTxs = static_cast<int64_t>(pool.size());

    auto addr = vornutil::NewAddressPubKeyHash(vornutil::Hash160(keys()[0].pub), net());
    if (!addr) return base::Fail(addr.error());
    sum.MiningAddress = (*addr)->EncodeAddress();

    // A failed open sets the stream's fail state and close does not clear it, so the one check at
    // the end covers opening, writing and flushing.
    std::ofstream info(dir + "/chain.txt", std::ios::trunc);
    info << fmt::format(
        "blocks {}\ntxs {}\ninputs {}\nschnorr {}\necdsa {}\npool {}\ntip {}\nminingaddr {}\n",
        sum.Blocks, sum.Txs, sum.Inputs, sum.Schnorr, sum.ECDSA, sum.PoolTxs, sum.TipHash,
        sum.MiningAddress);
    info.close();
    if (!info) return base::Fail(base::Errorf("writing {}/chain.txt failed", dir));
    return sum;
}

}  // namespace vornbench
