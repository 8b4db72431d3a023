/*
 * Runs the transaction check against a small invented token history in a fake index and compares
 * the verdicts with a table. Helpers build messages, transactions and declared burns; the fixture
 * stores the earlier transactions under fixed hashes, and the cases spend their outputs. Many rows
 * reuse one transaction with other burns or mode flags, so neighbouring rows show what a single
 * change does. The remaining tests cover request decoding through CheckSlpTransaction and the
 * search for the token marker in output 0.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "slp/slptest.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornrpc/testutil_test.h"

namespace vornrpc {
namespace {

using slp::Message;

// Only the first byte varies, so two hashes built from the same b are equal and every invented
// transaction needs its own.
chainhash::Hash hashOf(uint8_t b) {
    chainhash::Hash h;
    h[0] = b;
    h[31] = 0x77;
    return h;
}

// Genesis transactions of tokens A (fungible), B (fungible) and G (NFT1 group).
const chainhash::Hash genA = hashOf(0xa0), genB = hashOf(0xb0), genG = hashOf(0xc0);
// Earlier transactions whose outputs the cases spend.
const chainhash::Hash sendA100 = hashOf(1);  // output 1: 100 A
const chainhash::Hash sendB100 = hashOf(2);  // output 1: 100 B
const chainhash::Hash sendB40 = hashOf(3);   // output 1: 40 B
const chainhash::Hash groupOne = hashOf(4);  // output 1: 1 G, output 2: 2 G
// SetUp gives it no index entry, so its outputs count as ordinary inputs.
const chainhash::Hash plainTx = hashOf(5);   // no token transaction

// The message handed in is the same empty genesis for each token, G included, so here the id
// varies with the hash alone.
chainhash::Hash idOf(const chainhash::Hash& genesis) {
    return slp::TokenIDOf(Message(slp::TokenTypeFungible, slp::Genesis{}), genesis);
}

// The first amount goes to output 1, the second to output 2, as output 0 carries the message.
Message send(const chainhash::Hash& genesis, std::vector<uint64_t> amounts, uint16_t type = 1) {
    return Message(type, slp::Send{idOf(genesis), std::move(amounts)});
}
// Mints 5 units of a fungible token; a baton of 0 ends the baton.
Message mint(const chainhash::Hash& genesis, uint32_t baton) {
    return Message(1, slp::Mint{idOf(genesis), baton, 5});
}
Message genesis(uint16_t type, uint32_t baton, uint64_t qty) {
    slp::Genesis g;
    g.MintBatonVout = baton;
    g.Quantity = qty;
    return Message(type, g);
}

// out0 is the raw script of output 0, so a case can also pass bytes that are no message. The
// transaction has extraOuts + 1 outputs in all.
wire::MsgTx txOf(base::Bytes out0, std::vector<wire::OutPoint> ins, size_t extraOuts) {
    wire::MsgTx tx(1);
    for (const auto& op : ins) tx.AddTxIn(wire::NewTxIn(op, {}));
    tx.AddTxOut(wire::NewTxOut(0, wire::Script(out0)));
    for (size_t i = 0; i < extraOuts; ++i) tx.AddTxOut(wire::NewTxOut(546, wire::Script{0x51}));
    return tx;
}

// The amount and the baton vout share one oneof, so setting the second would replace the first;
// the cases give one of them. The token type is fixed to fungible.
pb::SlpRequiredBurn burnOf(const chainhash::Hash& genesis, std::optional<uint64_t> amount,
                           std::optional<uint32_t> batonVout, const wire::OutPoint& op) {
    pb::SlpRequiredBurn b;
    auto id = idOf(genesis);
    b.set_token_id(std::string(reinterpret_cast<const char*>(id.data()), 32));
    b.set_token_type(pb::V1_FUNGIBLE);
    b.mutable_outpoint()->set_hash(std::string(reinterpret_cast<const char*>(op.Hash.data()), 32));
    b.mutable_outpoint()->set_index(op.Index);
    if (amount) b.set_amount(*amount);
    if (batonVout) b.set_mint_baton_vout(*batonVout);
    return b;
}

// Holds the history the cases spend from. The server gets bare pointers to chain and idx, which
// are declared before s and so are destroyed after it. It is never started, as the check only
// needs the index and the chain's tip.
class SlpCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        idx.add(genA, genesis(1, 2, 1000));  // output 2 holds A's baton
        idx.add(genB, genesis(1, 2, 1000));
        idx.add(genG, genesis(slp::TokenTypeNft1Group, 0, 10));
        idx.add(sendA100, send(genA, {100}));
        idx.add(sendB100, send(genB, {100}));
        idx.add(sendB40, send(genB, {40}));
        idx.add(groupOne, send(genG, {1, 2}, slp::TokenTypeNft1Group));
        GrpcServerConfig cfg;
        cfg.Chain = &chain;
        cfg.SlpIndex = &idx;
        s = NewGrpcServer(cfg);
    }

    // With an error status valid is false and text is the status message, so a row that wants an
    // error also wants false.
    struct verdict {
        grpc::StatusCode code;
        bool valid;
        std::string text;  // the invalid reason, or the status message
    };
    verdict check(const wire::MsgTx& tx, std::vector<pb::SlpRequiredBurn> burns, bool disableErr,
                  bool useSafe) {
        google::protobuf::RepeatedPtrField<pb::SlpRequiredBurn> rb(burns.begin(), burns.end());
        pb::CheckSlpTransactionResponse resp;
        // Calls the inner check and not the RPC method, which fixes disableErrorResponse to true
        // and could not reach the submission rows.
        auto st = s->checkTransactionSlpValidity(tx, rb, disableErr, useSafe, &resp);
        if (!st.ok()) return {st.error_code(), false, st.error_message()};
        return {grpc::StatusCode::OK, resp.is_valid(), resp.invalid_reason()};
    }

    fakeChain chain;
    fakeSlpIndex idx;
    std::shared_ptr<GrpcServer> s;
};

const std::string wrongTokenReason =
    "transaction includes slp token burn with an input from the wrong token";

TEST_F(SlpCheck, Verdicts) {
    // Output 1 of each, since output 0 carries the message.
    const wire::OutPoint a100{sendA100, 1}, b100{sendB100, 1}, b40{sendB40, 1};
    auto send60 = txOf(slp::slptest::Encode(send(genA, {60})), {a100}, 1);
    // Sends 60 A with only B tokens as input, so its own input sum is 0.
    auto send100fromB = txOf(slp::slptest::Encode(send(genA, {60})), {b100}, 1);
    auto plain = txOf(base::Bytes{0x6a, 0x01, 0x00}, {{plainTx, 1}}, 1);
    auto plainSpendsToken = txOf(base::Bytes{0x6a, 0x01, 0x00}, {a100}, 1);
    // The marker is there but nothing follows it, so this counts as a broken token message and not
    // as a plain output.
    auto badSlp = txOf(base::Bytes{0x6a, 0x04, 'S', 'L', 'P', 0x00}, {a100}, 1);
    // Three outputs, of which one is the message: 2 are left for 3 amounts.
    auto threeAmounts = txOf(slp::slptest::Encode(send(genA, {10, 10, 10})), {a100}, 2);
    // Spends A's baton without passing it on.
    auto mintNoBaton = txOf(slp::slptest::Encode(mint(genA, 0)), {{genA, 2}}, 1);
    // Names token A but spends B's baton.
    auto mintWithB = txOf(slp::slptest::Encode(mint(genA, 2)), {{genB, 2}}, 2);
    auto mintOk = txOf(slp::slptest::Encode(mint(genA, 2)), {{genA, 2}}, 2);
    auto childGenesis = [&](wire::OutPoint in0) {
        return txOf(slp::slptest::Encode(genesis(slp::TokenTypeNft1Child, 0, 1)), {in0}, 1);
    };
    // All 100 A are sent on, so the 40 B are the only tokens burned.
    auto withOtherBurn = txOf(slp::slptest::Encode(send(genA, {100})), {a100, b40}, 1);

    struct {
        const char* name;
        // Rows may build a transaction in place: a temporary bound to this reference by the braces
        // lives as long as cases does.
        const wire::MsgTx& tx;
        std::vector<pb::SlpRequiredBurn> burns;
        // Rows named submission turn disableErr off; rows named spec turn useSafe off.
        bool disableErr, useSafe;
        verdict want;
    } cases[] = {
        // inputs 100, outputs 60
        {"burn 40 declared",
         send60,
         {burnOf(genA, 40, {}, a100)},
         true,
         true,
         {grpc::OK, true, ""}},
        {"burn 30",
         send60,
         {burnOf(genA, 30, {}, a100)},
         true,
         true,
         {grpc::OK, false, "specified burn ammount 30 is too low"}},
        {"burn 50",
         send60,
         {burnOf(genA, 50, {}, a100)},
         true,
         true,
         {grpc::OK, false, "specified burn ammount 50 is too high"}},
        {"no burn", send60, {}, true, true, {grpc::OK, false, "inputs are greater than outputs"}},
        {"no burn, submission",
         send60,
         {},
         false,
         true,
         {grpc::ABORTED, false, "inputs greater than outputs"}},
        {"no burn, spec judgement", send60, {}, true, false, {grpc::OK, true, ""}},
        // another token's inputs never fund a send
        {"funded by B, safe", send100fromB, {}, true, true, {grpc::OK, false, wrongTokenReason}},
        {"funded by B, spec",
         send100fromB,
         {},
         true,
         false,
         {grpc::OK, false, "outputs greater than inputs"}},
        {"funded by B, submission",
         send100fromB,
         {},
         false,
         true,
         {grpc::ABORTED, false,
          wrongTokenReason +
              ", use SlpRequiredBurn to allow burns: token burn from wrong token id"}},
        // a declared burn of another token leaves this token's sum alone
        {"other token burn declared",
         withOtherBurn,
         {burnOf(genB, 40, {}, b40)},
         true,
         true,
         {grpc::OK, true, ""}},
        {"burn token id of 31 bytes",
         withOtherBurn,
         {[&] {
             // One byte short: bytesEqual rejects it on length, and the answer is a mismatch of
             // the token ID.
             auto b = burnOf(genB, 40, {}, b40);
             b.mutable_token_id()->pop_back();
             return b;
         }()},
         true,
         true,
         {grpc::INVALID_ARGUMENT, false,
          "the requested burn token ID does not match the actual token ID"}},
        // plain transactions
        {"plain", plain, {}, true, true, {grpc::OK, false, "non-slp transaction"}},
        {"plain, submission", plain, {}, false, true, {grpc::OK, false, "non-slp transaction"}},
        {"plain spends tokens",
         plainSpendsToken,
         {},
         true,
         true,
         {grpc::OK, false, "non-slp transaction, includes valid slp inputs"}},
        {"plain spends tokens, submission",
         plainSpendsToken,
         {},
         false,
         true,
         {grpc::ABORTED, false, "token burn from wrong token id"}},
        {"unparsable",
         badSlp,
         {},
         true,
         true,
         {grpc::OK, false, "error parsing scriptPubKey as slp metadata, chunks empty"}},
        // outputs
        {"3 amounts, 3 outputs, safe",
         threeAmounts,
         {burnOf(genA, 70, {}, a100)},
         true,
         true,
         {grpc::OK, false, "transaction is missing outputs"}},
        {"3 amounts, 3 outputs, spec", threeAmounts, {}, true, false, {grpc::OK, true, ""}},
        // mints
        {"mint ends baton", mintNoBaton, {}, true, true, {grpc::OK, false, wrongTokenReason}},
        {"mint ends baton, declared",
         mintNoBaton,
         {burnOf(genA, {}, 2, {genA, 2})},
         true,
         true,
         {grpc::OK, true, ""}},
        {"mint ends baton, wrong vout declared",
         mintNoBaton,
         {burnOf(genA, {}, 3, {genA, 2})},
         true,
         true,
         {grpc::INVALID_ARGUMENT, false, "the requested burn minting baton vout is incorrect"}},
        {"mint with B's baton, spec",
         mintWithB,
         {},
         true,
         false,
         {grpc::OK, false, "missing valid baton"}},
        {"mint without baton input",
         txOf(slp::slptest::Encode(mint(genA, 2)), {a100}, 2),
         {},
         true,
         false,
         {grpc::OK, false, "missing valid baton"}},
        {"mint", mintOk, {}, true, true, {grpc::OK, true, ""}},
        // NFT1 children
        {"child from one group token, safe",
         childGenesis({groupOne, 1}),
         {},
         true,
         true,
         {grpc::OK, true, ""}},
        {"child from one group token, spec",
         childGenesis({groupOne, 1}),
         {},
         true,
         false,
         {grpc::OK, true, ""}},
        {"child from two group tokens, spec",
         childGenesis({groupOne, 2}),
         {},
         true,
         false,
         {grpc::OK, true, ""}},
        {"child from two group tokens, safe",
         childGenesis({groupOne, 2}),
         {},
         true,
         true,
         {grpc::OK, false, wrongTokenReason}},
        {"child from fungible tokens, spec",
         childGenesis(a100),
         {},
         true,
         false,
         {grpc::OK, false, "missing nft group input"}},
        {"child from no tokens", childGenesis({plainTx, 0}), {}, true, true, {grpc::OK, true, ""}},
    };
    for (const auto& c : cases) {
        auto got = check(c.tx, c.burns, c.disableErr, c.useSafe);
        // The text is printed with a wrong code, as it names the rule that fired.
        EXPECT_EQ(got.code, c.want.code) << c.name << ": " << got.text;
        EXPECT_EQ(got.valid, c.want.valid) << c.name;
        EXPECT_EQ(got.text, c.want.text) << c.name;
    }
}

TEST_F(SlpCheck, MethodChecksItsRequest) {
    pb::CheckSlpTransactionRequest req;
    pb::CheckSlpTransactionResponse resp;
    // Two bytes end before a transaction's version field does.
    req.set_transaction("\x01\x02");
    auto st = s->CheckSlpTransaction(CallContext{}, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "unable to deserialize transaction");

    // Sends 60 of 100 A with no declared burn, which the Verdicts table shows as invalid by
    // default and valid under the spec judgement set below.
    auto tx = txOf(slp::slptest::Encode(send(genA, {60})), {{sendA100, 1}}, 1);
    base::BytesWriter w;
    ASSERT_FALSE(tx.Serialize(w));
    req.set_transaction(std::string(w.Data().begin(), w.Data().end()));
    req.set_use_spec_validity_judgement(true);
    ASSERT_TRUE(s->CheckSlpTransaction(CallContext{}, req, &resp).ok());
    EXPECT_TRUE(resp.is_valid());

    GrpcServerConfig noIndex;
    // The same well-formed request is sent again, so the missing index is the only reason left for
    // the refusal.
    auto bare = NewGrpcServer(noIndex);
    st = bare->CheckSlpTransaction(CallContext{}, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "slpindex required");
}

TEST(SlpMaybe, MagicAnywhereInOutputZero) {
    // No outputs at all must give false without touching output 0.
    EXPECT_FALSE(isMaybeSlpTransaction(wire::MsgTx(1)));
    // A byte in front of the marker does not hide it. In the next line the zero after the three
    // letters is missing, so it is no marker.
    EXPECT_TRUE(isMaybeSlpTransaction(txOf(base::Bytes{0x01, 'S', 'L', 'P', 0x00, 0x02}, {}, 0)));
    EXPECT_FALSE(isMaybeSlpTransaction(txOf(base::Bytes{'S', 'L', 'P', 0x01}, {}, 0)));
}

}  // namespace
}  // namespace vornrpc
