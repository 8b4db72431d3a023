/*
 * Checks the signature digests against separately built preimages, and the caches for their
 * bounds, purging and sharing. Every test starts from the transaction of threeInTwoOut. The legacy
 * digest is compared with legacyByCopy, which edits and serialises a real copy; the fork-id digest
 * is compared with bytes laid out by hand, then by changing one part of the transaction and seeing
 * whether the digest moves. The remaining tests fill in spent outputs, run an engine over shared
 * records and race threads against eviction.
 */
#include "txscript/sighash.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/io.h"
#include "txscript/engine.h"
#include "txscript/error.h"
#include "txscript/sigcache.h"
#include "txscript/testsigner_test.h"
#include "txscript/testutil_test.h"

namespace txscript {
namespace {

// The bit field is not derived from the other arguments, so callers pass flags that match them,
// such as HAS_COMMITMENT_LENGTH with a commitment.
wire::TokenData token(uint8_t fill, uint8_t bits, uint64_t amount, base::Bytes commitment = {}) {
    wire::TokenData td;
    td.CategoryID.fill(fill);
    td.BitField = bits;
    td.Amount = amount;
    td.Commitment = std::move(commitment);
    return td;
}

// Each input and output has its own values, so mixing up two of them changes a digest. There is
// one input more than outputs, which leaves input 2 without a partner for SINGLE. ForkIdLayout
// spells out several of these numbers, so change both together.
wire::MsgTx threeInTwoOut() {
    wire::MsgTx tx(2);
    for (int i = 0; i < 3; i++) {
        wire::TxIn in;
        in.PreviousOutPoint.Hash.bytes.fill(static_cast<uint8_t>(0x30 + i));
        in.PreviousOutPoint.Index = i;
        in.SignatureScript = {OP_1, static_cast<uint8_t>(OP_1 + i)};
        in.Sequence = 100 + i;
        tx.TxIn.push_back(in);
    }
    for (int i = 0; i < 2; i++) {
        wire::TxOut out;
        out.Value = 700 + i;
        out.PkScript = {OP_DUP, static_cast<uint8_t>(OP_1 + i)};
        tx.TxOut.push_back(out);
    }
    // Sits on output 0 because SINGLE for input 1 blanks that output, which shows that its token
    // data is kept.
    tx.TxOut[0].TokenData =
        token(0xaa, wire::HAS_AMOUNT | wire::HAS_NFT | wire::HAS_COMMITMENT_LENGTH, 5, {1, 2, 3});
    tx.LockTime = 77;
    return tx;
}

// The reference for legacyHashOfCode: it takes the transaction by value, edits it as the hash type
// demands and runs the ordinary serialiser. It has no case for SINGLE without a matching output,
// so callers keep idx below the output count for that type.
chainhash::Hash legacyByCopy(wire::MsgTx copy, base::ByteSpan code, uint32_t ht, int idx) {
    uint32_t base = ht & sigHashMask;
    for (size_t i = 0; i < copy.TxIn.size(); i++) {
        copy.TxIn[i].SignatureScript.clear();
        if (static_cast<int>(i) == idx) {
            copy.TxIn[i].SignatureScript.assign(code.begin(), code.end());
        } else if (base == SigHashNone || base == SigHashSingle) {
            copy.TxIn[i].Sequence = 0;
        }
    }
    if (base == SigHashNone) copy.TxOut.clear();
    if (base == SigHashSingle) {
        copy.TxOut.resize(idx + 1);
        for (int i = 0; i < idx; i++) {
            copy.TxOut[i].Value = -1;
            copy.TxOut[i].PkScript.clear();
        }
    }
    // Comes after the loop above, which finds the signed input by its position; once the list is
    // cut to one input, idx no longer fits it.
    if (ht & SigHashAnyOneCanPay) copy.TxIn = {copy.TxIn[idx]};
    base::BytesWriter w;
    EXPECT_FALSE(copy.Serialize(w));
    base::Bytes pre = w.Take();
    for (int i = 0; i < 4; i++) pre.push_back(static_cast<uint8_t>(ht >> (8 * i)));
    return chainhash::DoubleHashH(pre);
}

TEST(SigHash, LegacyMatchesModifiedCopy) {
    wire::MsgTx tx = threeInTwoOut();
    base::Bytes code = {OP_DUP, OP_CODESEPARATOR, OP_HASH160, OP_CHECKSIG};
    base::Bytes codeNoSep = {OP_DUP, OP_HASH160, OP_CHECKSIG};
    auto pops = *parseScript(code);
    // Types 0, 4 and 0x41 take the ALL path: 0 and 4 are neither NONE nor SINGLE, and 0x41 & 0x1f
    // is 1. The 0x8x types add ANYONECANPAY.
    for (uint32_t ht : {0u, 1u, 2u, 3u, 4u, 0x81u, 0x82u, 0x83u, 0x41u}) {
        for (int idx : {0, 1}) {
            auto got = calcLegacySignatureHash(pops, ht, tx, idx);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, legacyByCopy(tx, codeNoSep, ht, idx)) << ht << " " << idx;
        }
    }
    // SINGLE without a matching output: the number one.
    auto one = *calcLegacySignatureHash(pops, SigHashSingle, tx, 2);
    chainhash::Hash want{};
    want.bytes[0] = 1;
    EXPECT_EQ(one, want);
    // Index 3 is the first one past the three inputs.
    EXPECT_EQ(calcLegacySignatureHash(pops, SigHashAll, tx, 3).error().Message(),
              "idx 3 but 3 txins");
    // Hash type 0 is ALL with a different trailing word.
    EXPECT_NE(*calcLegacySignatureHash(pops, 0, tx, 0), *calcLegacySignatureHash(pops, 1, tx, 0));
}

TEST(SigHash, ForkIdLayout) {
    wire::MsgTx tx = threeInTwoOut();
    base::Bytes code = {OP_DUP, OP_CODESEPARATOR, OP_CHECKSIG};
    auto pops = *parseScript(code);
    auto sh = NewTxSigHashes(tx);
    const uint32_t all = SigHashAll | SigHashForkID;

    // Full preimage of ALL|FORKID for input 1, built by hand.
    base::Bytes pre;
    // Written out here again so that the expected bytes do not rest on the helpers under test.
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++) pre.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le(2, 4);
    pre.insert(pre.end(), sh->HashPrevOuts.bytes.begin(), sh->HashPrevOuts.bytes.end());
    pre.insert(pre.end(), sh->HashSequence.bytes.begin(), sh->HashSequence.bytes.end());
    // The outpoint of input 1, whose hash is filled with 0x31 and whose index is 1. The record has
    // no token list, so the script code follows at once.
    pre.insert(pre.end(), 32, 0x31);
    le(1, 4);
    pre.push_back(3);
    pre.insert(pre.end(), code.begin(), code.end());  // separators stay
    le(900, 8);
    // Input 1 has sequence 100 + 1.
    le(101, 4);
    pre.insert(pre.end(), sh->HashOutputs.bytes.begin(), sh->HashOutputs.bytes.end());
    le(77, 4);
    le(all, 4);
    EXPECT_EQ(*calcBip143SignatureHash(pops, *sh, all, tx, 1, 900, true),
              chainhash::DoubleHashH(pre));

    // ANYONECANPAY ignores the other inputs; ALL does not.
    wire::MsgTx other = tx;
    // Both edits touch input 2 only, so HashPrevOuts and HashSequence change while input 0, the
    // one signed below, stays the same.
    other.TxIn[2].PreviousOutPoint.Index = 9;
    other.TxIn[2].Sequence = 1;
    auto sh2 = NewTxSigHashes(other);
    const uint32_t acp = all | SigHashAnyOneCanPay;
    EXPECT_EQ(*calcBip143SignatureHash(pops, *sh, acp, tx, 0, 1, true),
              *calcBip143SignatureHash(pops, *sh2, acp, other, 0, 1, true));
    EXPECT_NE(*calcBip143SignatureHash(pops, *sh, all, tx, 0, 1, true),
              *calcBip143SignatureHash(pops, *sh2, all, other, 0, 1, true));
    // SINGLE commits to its own output only; past the outputs it hashes zeros.
    wire::MsgTx out1 = tx;
    // Changes HashOutputs, but of the single outputs only number 1: input 0 must not notice, input
    // 1 must.
    out1.TxOut[1].Value = 1;
    auto sh3 = NewTxSigHashes(out1);
    const uint32_t single = SigHashSingle | SigHashForkID;
    EXPECT_EQ(*calcBip143SignatureHash(pops, *sh, single, tx, 0, 1, true),
              *calcBip143SignatureHash(pops, *sh3, single, out1, 0, 1, true));
    EXPECT_NE(*calcBip143SignatureHash(pops, *sh, single, tx, 1, 1, true),
              *calcBip143SignatureHash(pops, *sh3, single, out1, 1, 1, true));
    // Input 2 has no output and still gets a digest; index 3 is no input at all and fails.
    EXPECT_TRUE(calcBip143SignatureHash(pops, *sh, single, tx, 2, 1, true));
    EXPECT_FALSE(calcBip143SignatureHash(pops, *sh, all, tx, 3, 1, true));
}

TEST(SigHash, SpentOutputsAndTokenPrefix) {
    wire::MsgTx tx = threeInTwoOut();
    auto pops = *parseScript(base::Bytes{OP_CHECKSIG});
    UtxoCache utxos;
    for (int i = 0; i < 3; i++) {
        wire::TxOut o;
        o.Value = 10 + i;
        o.PkScript = {OP_1};
        // Only input 1 spends a token, so below its digest depends on the prefix while that of
        // input 0 does not.
        if (i == 1) o.TokenData = token(0xbb, wire::HAS_AMOUNT, 42);
        utxos.AddEntry(i, o);
    }
    TxSigHashes none = *NewTxSigHashes(tx);
    // A null cache still sets the list, with one empty prefix for each of the three inputs.
    none.AddTxSigHashUtxoFromUtxoCache(tx, nullptr);
    EXPECT_EQ(none.HashUTXOS, chainhash::Hash{});
    ASSERT_TRUE(none.tokenDataList);
    EXPECT_EQ(none.tokenDataList->size(), 3u);
    for (const auto& e : *none.tokenDataList) EXPECT_TRUE(e.empty());

    TxSigHashes full = *NewTxSigHashes(tx);
    full.AddTxSigHashUtxoFromUtxoCache(tx, &utxos);
    EXPECT_NE(full.HashUTXOS, chainhash::Hash{});
    EXPECT_TRUE((*full.tokenDataList)[0].empty());
    EXPECT_EQ((*full.tokenDataList)[1], token(0xbb, wire::HAS_AMOUNT, 42).TokenDataBuffer());

    TxSigHashes plain = *NewTxSigHashes(tx);
    const uint32_t all = SigHashAll | SigHashForkID;
    const uint32_t utxo = all | SigHashUTXO;
    // The token prefix of the spent output enters the digest whatever the hash type.
    EXPECT_NE(*calcBip143SignatureHash(pops, full, all, tx, 1, 5, true),
              *calcBip143SignatureHash(pops, plain, all, tx, 1, 5, true));
    // An empty prefix in full and the missing list in plain must give the same bytes.
    EXPECT_EQ(*calcBip143SignatureHash(pops, full, all, tx, 0, 5, true),
              *calcBip143SignatureHash(pops, plain, all, tx, 0, 5, true));
    // SIGHASH_UTXOS adds the spent-output hash, only with tokens allowed.
    EXPECT_NE(*calcBip143SignatureHash(pops, full, utxo, tx, 0, 5, true),
              *calcBip143SignatureHash(pops, plain, utxo, tx, 0, 5, true));
    // With tokens not allowed the bit still enters through the trailing hash type, equally on both
    // sides, but HashUTXOS does not.
    EXPECT_EQ(*calcBip143SignatureHash(pops, full, utxo, tx, 0, 5, false),
              *calcBip143SignatureHash(pops, plain, utxo, tx, 0, 5, false));

    EXPECT_EQ(utxos.GetEntry(7).error().Message(), "not found");
    // The cache does not know the transaction, so an index past its inputs is accepted.
    utxos.AddEntry(7, wire::TxOut{});
    EXPECT_TRUE(utxos.GetEntry(7));
}

TEST(HashCache, BoundedAndPurged) {
    HashCache cache(2);
    std::vector<wire::MsgTx> txs;
    for (int i = 0; i < 4; i++) {
        wire::MsgTx tx = threeInTwoOut();
        // Gives each transaction its own id; the outpoints stay the same.
        tx.LockTime = i;
        txs.push_back(tx);
        cache.AddSigHashes(tx);
        EXPECT_LE(cache.Size(), 2u);
    }
    // The newest entry must survive: eviction makes room for it by dropping an older one.
    EXPECT_TRUE(cache.ContainsHashes(txs[3].TxHash()));
    auto rec = cache.GetSigHashes(txs[3].TxHash());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->HashPrevOuts, NewTxSigHashes(txs[3])->HashPrevOuts);
    cache.PurgeSigHashes(txs[3].TxHash());
    EXPECT_FALSE(cache.ContainsHashes(txs[3].TxHash()));
    EXPECT_FALSE(cache.GetSigHashes(txs[3].TxHash()));
    // The record handed out stays valid after its entry is gone.
    EXPECT_EQ(rec->HashPrevOuts, NewTxSigHashes(txs[3])->HashPrevOuts);
    // A size of zero is raised to one, so the entry is kept.
    HashCache zero(0);
    zero.AddSigHashes(txs[0]);
    EXPECT_TRUE(zero.ContainsHashes(txs[0].TxHash()));
}

// Filed under the id the caller gives, and the record itself is handed back, even
// from a cache too small to keep it.
TEST(HashCache, FiledUnderTheGivenIdAndReturned) {
    wire::MsgTx tx = threeInTwoOut();
    HashCache cache(4);
    auto rec = cache.AddSigHashes(tx, tx.TxHash());
    ASSERT_TRUE(rec);
    // Compares pointers: the cache hands out the very record that was returned, not an equal copy.
    EXPECT_EQ(cache.GetSigHashes(tx.TxHash()), rec);
    EXPECT_EQ(rec->HashOutputs, NewTxSigHashes(tx)->HashOutputs);
    HashCache zero(0);
    wire::MsgTx other = tx;
    other.LockTime = 9;
    zero.AddSigHashes(tx, tx.TxHash());
    // The cache holds one entry, so this drops the record of tx.
    auto kept = zero.AddSigHashes(other, other.TxHash());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->HashPrevOuts, NewTxSigHashes(other)->HashPrevOuts);
    EXPECT_EQ(zero.GetSigHashes(other.TxHash()), kept);
    EXPECT_FALSE(zero.ContainsHashes(tx.TxHash()));
}

// Engines only read a shared record: one without the spent outputs is
// completed privately, and the result matches a record completed beforehand.
TEST(HashCache, SharedRecordIsNotWritten) {
    testing::PrivKey key(51);
    wire::MsgTx tx = threeInTwoOut();
    UtxoCache utxos;
    for (int i = 0; i < 3; i++) {
        wire::TxOut o;
        o.Value = 5000;
        o.PkScript = {OP_1};
        o.TokenData = token(0xcc, wire::HAS_AMOUNT, 10 + i);
        utxos.AddEntry(i, o);
    }
    base::Bytes pub = key.PubCompressed();
    // The key's length doubles as the opcode that pushes that many bytes; a compressed key has 33.
    base::Bytes pk = {static_cast<uint8_t>(pub.size())};
    pk.insert(pk.end(), pub.begin(), pub.end());
    pk.push_back(OP_CHECKSIG);
    auto complete = NewTxSigHashes(tx);
    complete->AddTxSigHashUtxoFromUtxoCache(tx, &utxos);
    const uint32_t ht = SigHashAll | SigHashForkID | SigHashUTXO;
    auto h = *calcSignatureHash(*parseScript(pk), complete.get(), ht, tx, 0, 5000, true);
    base::Bytes sig = key.SignECDSA(h);
    // The script expects the hash type as the signature's last byte, here 0x01 | 0x40 | 0x20 =
    // 0x61.
    sig.push_back(static_cast<uint8_t>(ht));
    // Set after signing, which is fine because the digest takes in no signature scripts. A DER
    // signature with its type byte stays below 76 bytes, so one length byte is enough to push it.
    tx.TxIn[0].SignatureScript = {static_cast<uint8_t>(sig.size())};
    tx.TxIn[0].SignatureScript.insert(tx.TxIn[0].SignatureScript.end(), sig.begin(), sig.end());

    const ScriptFlags flags = StandardVerifyFlags | ScriptAllowCashTokens;
    std::shared_ptr<const TxSigHashes> partial = NewTxSigHashes(tx);
    for (const TxSigHashes* rec :
         {static_cast<const TxSigHashes*>(complete.get()), partial.get()}) {
        auto vm = NewEngine(pk, tx, 0, flags, nullptr, rec, &utxos, 5000);
        ASSERT_TRUE(vm);
        // Execute returns an error, so false means that the script succeeded. The signature covers
        // HashUTXOS and a token prefix, so the partial record passes only if the engine filled
        // both in for itself.
        EXPECT_FALSE((*vm)->Execute());
    }
    EXPECT_FALSE(partial->tokenDataList);
    EXPECT_EQ(partial->HashUTXOS, chainhash::Hash{});
}

}  // namespace
}  // namespace txscript

namespace txscript {
namespace {

// Lookups race with evictions; run under the sanitizers this shows that no entry
// is read after another task dropped it.
TEST(Caches, ConcurrentUseWithEviction) {
    // Both bounds are far below the number of keys used, so that entries are evicted throughout
    // the run.
    SigCache sigs(4);
    HashCache hashes(2);
    std::vector<wire::MsgTx> txs(8, threeInTwoOut());
    std::vector<chainhash::Hash> ids;
    for (size_t i = 0; i < txs.size(); i++) {
        txs[i].LockTime = static_cast<uint32_t>(i);
        ids.push_back(txs[i].TxHash());
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        // t is captured by value, since the loop goes on changing it while the threads run.
        workers.emplace_back([&, t] {
            Signature sig;
            PublicKey key;
            for (int i = 0; i < 2000; i++) {
                chainhash::Hash h;
                // Sixteen digests and three signature fills give 48 combinations for a cache of
                // four.
                h.bytes.fill(static_cast<uint8_t>((i + t) % 16));
                sig.RS.fill(static_cast<uint8_t>(i % 3));
                if (i % 2) {
                    sigs.Add(h, sig, key);
                } else {
                    (void)sigs.Exists(h, sig, key);
                }
                size_t k = static_cast<size_t>(i + t) % txs.size();
                if (i % 50 == 0) hashes.AddSigHashes(txs[k]);
                // rec shares ownership, so reading it must work even when another thread purges or
                // evicts the entry meanwhile.
                if (auto rec = hashes.GetSigHashes(ids[k])) {
                    EXPECT_EQ(rec->HashPrevOuts.bytes.size(), 32u);
                }
                if (i % 97 == 0) hashes.PurgeSigHashes(ids[k]);
            }
        });
    }
    for (auto& w : workers) w.join();
    // Read after the joins, when no thread can add any more.
    EXPECT_LE(sigs.Size(), 4u);
    EXPECT_LE(hashes.Size(), 2u);
}

}  // namespace
}  // namespace txscript
