/*
 * Builds a token output locked by a script that checks its own token commitment, then follows it
 * through the pool and into a block. The genesis transaction is pooled first, since both later
 * spends take its output 0. The inflated spend goes in before the honest one, so the output is
 * still unspent in the pool when the amount is judged. The template is then drawn from that same
 * pool, solved and processed by the chain, and the new output is read back.
 */
#include <gtest/gtest.h>

#include "mempool/pooltest_test.h"
#include "mining/mining.h"
#include "txscript/opcode.h"
#include "txscript/scriptbuilder.h"
#include "txscript/sighash.h"
#include "vornutil/hash160.h"

namespace mempool {
namespace {

using pooltest::coin;
using pooltest::harness;
using pooltest::payKind;

// Token spends under the token rules: one that signs over the spent outputs and
// reads the token commitment is pooled and mined; one that inflates the amount is
// refused as a consensus failure, with a reject code.
TEST(Tokens, CommitmentReadingSpendIsPooledAndMinedAndInflationRefused) {
    harness h(35);
    auto& c = h.c;
    // The next block must lie above the fork height, or the token rules would not apply to what
    // the pool is given.
    ASSERT_GT(c.tip()->height + 1, c.params.Upgrade9ForkHeight);

    const base::Bytes commitment{0xab, 0xcd, 0xef};
    // <commitment of input 0's output> must be ours, then a signature by the key.
    base::Bytes redeem{txscript::OP_0, txscript::OP_UTXOTOKENCOMMITMENT};
    // The length byte is itself the push opcode, which holds for 1 to 75 bytes: the three
    // commitment bytes become 03 ab cd ef.
    redeem.push_back(uint8_t(commitment.size()));
    redeem.insert(redeem.end(), commitment.begin(), commitment.end());
    redeem.push_back(txscript::OP_EQUALVERIFY);
    auto pub = c.pubKey();
    redeem.push_back(uint8_t(pub.size()));
    redeem.insert(redeem.end(), pub.begin(), pub.end());
    redeem.push_back(txscript::OP_CHECKSIG);
    // 0x14 pushes the 20 bytes of the script hash that follows.
    base::Bytes p2sh{txscript::OP_HASH160, 0x14};
    auto rh = vornutil::Hash160(redeem);
    p2sh.insert(p2sh.end(), rh.begin(), rh.end());
    p2sh.push_back(txscript::OP_EQUAL);

    // The genesis of a category spends output 0 of the transaction it is named after.
    coin cb = c.matureCoinbase();
    wire::TokenData token;
    std::copy(cb.outpoint.Hash.bytes.begin(), cb.outpoint.Hash.bytes.end(),
              token.CategoryID.begin());
    token.Commitment = commitment;
    token.Amount = 1000;
    // The flags must match the fields filled in above: an amount, an NFT and a commitment.
    token.BitField = wire::HAS_AMOUNT | wire::HAS_NFT | wire::HAS_COMMITMENT_LENGTH;
    auto genesisMsg = std::make_shared<wire::MsgTx>(2);
    genesisMsg->AddTxIn(wire::NewTxIn(cb.outpoint, {}));
    wire::TxOut tokenOut = wire::NewTxOut(10'000, p2sh);
    tokenOut.TokenData = token;
    genesisMsg->AddTxOut(tokenOut);
    // Together with the 10,000 of the token output this leaves a fee of 10,000 satoshi.
    genesisMsg->AddTxOut(wire::NewTxOut(cb.value - 20'000, c.pkScriptOf(payKind::p2pkh)));
    c.sign(*genesisMsg, {cb}, false);
    auto genesis = vornutil::NewTx(genesisMsg);
    h.mustAccept(genesis);

    // Spends the token output into a P2PKH output carrying `amount` tokens.
    auto spendToken = [&](uint64_t amount) {
        auto tx = std::make_shared<wire::MsgTx>(2);
        tx->AddTxIn(wire::NewTxIn({genesis->Hash(), 0}, {}));
        // The token output holds 10,000 satoshi, so the spend pays a fee of 1,000.
        wire::TxOut out = wire::NewTxOut(9'000, c.pkScriptOf(payKind::p2pkh));
        out.TokenData = token;
        out.TokenData.Amount = amount;
        tx->AddTxOut(out);
        auto sh = txscript::NewTxSigHashes(*tx);
        auto cache = txscript::NewUtxoCache();
        // SigHashUTXO signs over the spent outputs too, so the digest needs the output behind each
        // input; there is one input, hence one entry.
        cache->AddEntry(0, tokenOut);
        sh->AddTxSigHashUtxoFromUtxoCache(*tx, cache.get());
        constexpr uint32_t hashType =
            txscript::SigHashAll | txscript::SigHashForkID | txscript::SigHashUTXO;
        // A pay-to-script-hash input signs the redeem script, not the hash script in the output.
        auto pops = *txscript::parseScript(redeem);
        auto digest =
            *txscript::calcSignatureHash(pops, sh.get(), hashType, *tx, 0, tokenOut.Value, true);
        base::Bytes sig = c.key.SignECDSA(digest);
        // The signature check reads the hash type from the last byte of the signature.
        sig.push_back(uint8_t(hashType));
        // The redeem script is pushed last because script hash evaluation takes it from the top of
        // the stack, leaving the signature for OP_CHECKSIG.
        auto [script, err] = txscript::NewScriptBuilder().AddData(sig).AddData(redeem).Script();
        EXPECT_FALSE(err);
        tx->TxIn[0].SignatureScript = script;
        return vornutil::NewTx(tx);
    };

    // Asks for 2,000 tokens where the input carries 1,000.
    auto inflated = spendToken(2000);
    auto r = h.submit(inflated);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().As<RuleError>()) << r.error().Message();
    // The pool's rule error must carry the chain's own one inside, as both types are looked up in
    // the same error.
    auto* chainErr = r.error().As<blockchain::RuleError>();
    ASSERT_TRUE(chainErr) << r.error().Message();
    EXPECT_EQ(int(chainErr->ErrorCode), 44);
    EXPECT_EQ(ErrToRejectErr(r.error()).first, wire::RejectInvalid);

    auto spend = spendToken(1000);
    h.mustAccept(spend);

    mining::Policy mp;
    mp.BlockMaxSize = 1'000'000;
    mp.BlockPrioritySize = 50'000;
    mp.TxMinFreeFee = vornutil::Amount(1000);
    auto gen = mining::NewBlkTmplGenerator(mp, c.params, h.pool, c.chain, c.chain->timeSource,
                                           c.chain->sigCache, c.chain->hashCache);
    auto t = gen->NewBlockTemplate(nullptr);
    ASSERT_TRUE(t) << t.error().Message();
    // The coinbase, the genesis and the honest spend.
    ASSERT_EQ(t->Block->Transactions.size(), 3u);
    blockchain::enginetest::testChain::solve(*t->Block);
    auto block = vornutil::NewBlock(t->Block);
    auto processed = c.process(block);
    ASSERT_TRUE(processed && processed->IsMainChain)
        << (processed ? "side chain" : processed.error().Message());
    EXPECT_TRUE(c.chain->MainChainHasBlock(block->Hash()));
    auto mined = c.chain->FetchUtxoEntry({spend->Hash(), 0});
    // The first test is for a failed lookup, the second for an absent entry.
    ASSERT_TRUE(mined && *mined);
    EXPECT_EQ((*mined)->TokenData().Commitment, commitment);
}

}  // namespace
}  // namespace mempool
