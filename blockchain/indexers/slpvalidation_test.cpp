/*
 * Tests the token rule on transactions whose parents exist only in memory. A table row describes
 * parent messages, the outputs spent and the message to judge; judge() builds the transactions,
 * answers lookups from a map of the parents' entries and counts calls to the recorder. Messages
 * are given as functions because a token's ID is the hash of its genesis transaction, known only
 * once that parent is built. Separate tests cover transactions without a message and the two ways
 * the check itself can fail.
 */
#include "blockchain/indexers/slpvalidation.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "blockchain/indexers/slptestutil_test.h"

namespace indexers {
namespace {

using namespace slptesting;
using Ids = std::vector<chainhash::Hash>;  // token ID of each parent
using MsgOf = std::function<slp::Message(const Ids&)>;

// A parent token transaction, whose message may name the token of an earlier parent.
struct parent {
    // Receives the IDs of the parents built so far, so it can name only a token that comes earlier
    // in the list.
    MsgOf msg;
};

struct checkCase {
    const char* name;
    std::vector<parent> parents;
    std::vector<std::pair<int, uint32_t>> spends;  // (parent, output); -1: a plain coin
    MsgOf msg;
    bool valid;
    // In input order, as the comparison is between whole vectors.
    std::vector<size_t> burned;  // input indices
};

MsgOf genesis(uint16_t type, uint64_t qty, uint32_t baton = 0) {
    return [=](const Ids&) { return genesisMsg(type, qty, baton); };
}
MsgOf mint(int of, uint64_t qty, uint32_t baton, uint16_t type = slp::TokenTypeFungible) {
    // at() throws if the row names a parent that is not built yet, instead of reading past the
    // end.
    return [=](const Ids& ids) { return mintMsg(type, ids.at(of), qty, baton); };
}
MsgOf send(int of, std::vector<uint64_t> amounts, uint16_t type = slp::TokenTypeFungible) {
    // A mint or send names its token by the parent's position; a parent that is itself a mint or
    // send passes on the ID of the token it names.
    return [=](const Ids& ids) { return sendMsg(type, ids.at(of), amounts); };
}

struct judged {
    // Kept beside the result because each BurnedInput holds a bare pointer to this transaction,
    // which would otherwise dangle once judge() returns.
    std::shared_ptr<wire::MsgTx> tx;  // the burned inputs point into it
    base::Result<SlpTxCheck> result;
    int recorded = 0;
};

judged judge(const std::vector<parent>& parents,
             const std::vector<std::pair<int, uint32_t>>& spends, const MsgOf& msg,
             base::Error recordErr = {}) {
    Ids ids;
    std::vector<std::shared_ptr<wire::MsgTx>> txs;
    std::unordered_map<chainhash::Hash, SlpTxEntry, chainhash::Hasher> entries;
    for (size_t i = 0; i < parents.size(); ++i) {
        auto m = parents[i].msg(ids);
        // Parents spend nothing, so the tag alone separates two with equal messages, such as the
        // two identical geneses in the foreign baton row.
        auto tx = tokenTx(m, {}, static_cast<uint32_t>(100 + i));
        ids.push_back(slp::TokenIDOf(m, tx->TxHash()));
        // Every parent gets an entry without being judged. This lets a row use a send with no
        // inputs, or a child genesis with no group unit, as a ready-made source of tokens.
        entries[tx->TxHash()] = SlpTxEntry{static_cast<uint32_t>(i + 1), ids.back(), m.TokenType(),
                                           slp::slptest::Encode(m)};
        txs.push_back(tx);
    }
    std::vector<wire::OutPoint> ops;
    for (auto [p, vout] : spends) {
        // A plain coin is an outpoint whose hash has no entry in the map, so its lookup gives "not
        // found" and the rule passes over the input.
        chainhash::Hash coin;
        coin[1] = static_cast<uint8_t>(vout);
        ops.push_back(p < 0 ? wire::OutPoint{coin, vout} : op(txs.at(p), vout));
    }
    auto tx = tokenTx(msg(ids), ops, 1);
    // The result needs some value before the check runs; "unset" would show up in a failure if it
    // were never replaced.
    judged out{tx, base::Fail(base::Errorf("unset"))};
    out.result = CheckSlpTx(
        *tx,
        [&](const chainhash::Hash& hash) -> base::Result<SlpTxEntry> {
            auto it = entries.find(hash);
            if (it == entries.end()) return base::Fail(base::Errorf("not found"));
            return it->second;
        },
        [&](const wire::MsgTx& t, const slp::Message&, const chainhash::Hash& id) {
            EXPECT_EQ(t.TxHash(), tx->TxHash());
            // The ID handed to the recorder is compared with one worked out separately from the
            // finished transaction.
            EXPECT_EQ(id, tokenIDOf(*tx));
            ++out.recorded;
            // Success by default; a test passes an error to see it come back out of CheckSlpTx.
            return recordErr;
        });
    return out;
}

TEST(CheckSlpTx, Rule) {
    constexpr auto T1 = slp::TokenTypeFungible;
    constexpr auto Group = slp::TokenTypeNft1Group;
    constexpr auto Child = slp::TokenTypeNft1Child;
    // In the first row the inputs hold 600 + 400 + 200 = 1200, exactly what 1000 + 200 needs; 1000
    // + 201 is one too many and fails without burning anything in the list. An input is burned
    // when its token ID or its type differs from the message's, so a type-1 send burns units of a
    // group token even while naming that token's ID.
    const checkCase cases[] = {
        {"send of exactly its inputs",
         {{genesis(T1, 600)}, {send(0, {400, 200})}},
         {{0, 1}, {1, 1}, {1, 2}},
         send(0, {1000, 200}),
         true,
         {}},
        {"send of one unit more",
         {{genesis(T1, 600)}, {send(0, {400, 200})}},
         {{0, 1}, {1, 1}, {1, 2}},
         send(0, {1000, 201}),
         false,
         {}},
        {"amounts past 64 bits sum exactly",
         {{genesis(T1, UINT64_MAX)}, {send(0, {UINT64_MAX})}},
         {{0, 1}, {1, 1}},
         send(0, {UINT64_MAX, UINT64_MAX}),
         true,
         {}},
        {"send of zero amounts without token inputs",
         {},
         {{-1, 0}},
         [](const Ids&) {
             // Written out because send() needs a parent to name. With no token inputs the test is
             // 0 <= 0, which holds.
             return sendMsg(T1, chainhash::Hash{}, {0, 0});
         },
         true,
         {}},
        {"an output outside the parent's amounts counts 0",
         {{genesis(T1, 600)}},
         {{0, 3}},
         send(0, {1}),
         false,
         {}},
        {"foreign input burned, own inputs suffice",
         {{genesis(T1, 100)}, {genesis(T1, 50)}},
         {{0, 1}, {1, 1}},
         send(0, {100}),
         true,
         {1}},
        {"type-1 send naming a group token burns the group inputs",
         {{genesis(Group, 100)}},
         {{0, 1}},
         send(0, {1}),
         false,
         {0}},
        {"... and is valid with zero amounts",
         {{genesis(Group, 100)}},
         {{0, 1}},
         send(0, {0}),
         true,
         {0}},
        {"send spending its own baton burns it and adds nothing",
         {{genesis(T1, 100, 2)}},
         {{0, 1}, {0, 2}},
         send(0, {100}),
         true,
         {1}},
        {"send of a mint's baton burns it too",
         {{genesis(T1, 100, 2)}, {mint(0, 5, 3)}},
         {{1, 3}},
         send(0, {0}),
         true,
         {0}},
        {"mint spending the genesis baton",
         {{genesis(T1, 100, 2)}},
         {{0, 2}},
         mint(0, 5, 2),
         true,
         {}},
        {"mint spending the last mint's baton",
         {{genesis(T1, 100, 2)}, {mint(0, 5, 3)}},
         {{1, 3}},
         mint(0, 5, 0),
         true,
         {}},
        {"mint spending only amounts", {{genesis(T1, 100, 2)}}, {{0, 1}}, mint(0, 5, 2), false, {}},
        {"mint spending an output that is no baton",
         {{genesis(T1, 100, 2)}},
         {{0, 3}},
         mint(0, 5, 2),
         false,
         {}},
        {"mint spending another token's baton burns it",
         {{genesis(T1, 100, 2)}, {genesis(T1, 100, 2)}},
         {{1, 2}},
         mint(0, 5, 2),
         false,
         {0}},
        {"nft1 child genesis with a group unit on input 0",
         {{genesis(Group, 10)}},
         {{0, 1}, {-1, 0}},
         genesis(Child, 1),
         true,
         {}},
        {"nft1 child genesis with the unit on input 1",
         {{genesis(Group, 10)}},
         {{-1, 0}, {0, 1}},
         genesis(Child, 1),
         false,
         {}},
        {"nft1 child genesis with 0 units on input 0",
         {{genesis(Group, 0)}},
         {{0, 1}},
         genesis(Child, 1),
         false,
         {}},
        {"nft1 child genesis of a type-1 token's unit",
         {{genesis(T1, 10)}},
         {{0, 1}},
         genesis(Child, 1),
         false,
         {}},
        {"nft1 child send of its own unit",
         {{genesis(Group, 10)}, {[](const Ids&) { return genesisMsg(Child, 1); }}},
         {{1, 1}},
         send(1, {1}, Child),
         true,
         {}},
        {"type-1 genesis spending another token's baton burns nothing",
         {{genesis(T1, 100, 2)}},
         {{0, 2}, {0, 1}},
         genesis(T1, 5),
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = judge(c.parents, c.spends, c.msg);
        // Breaking the rule is not an error: an invalid row must still give a result, with Valid
        // false.
        ASSERT_TRUE(got.result) << got.result.error().Message();
        EXPECT_EQ(got.result->Valid, c.valid);
        // The recorder runs once for a valid transaction and not at all for an invalid one.
        EXPECT_EQ(got.recorded, c.valid ? 1 : 0);
        std::vector<size_t> burned;
        for (const auto& b : got.result->BurnedInputs) {
            ASSERT_NE(b.Tx, nullptr);
            for (size_t i = 0; i < b.Tx->TxIn.size(); ++i) {
                // A BurnedInput does not carry its index, so it is found again by outpoint. No row
                // spends the same output twice, so each burned input matches once.
                if (b.Tx->TxIn[i].PreviousOutPoint == b.TxInput.PreviousOutPoint)
                    burned.push_back(i);
            }
        }
        EXPECT_EQ(burned, c.burned);
    }
}

TEST(CheckSlpTx, NoTokenTransaction) {
    capturedLog log;
    // With no outputs there is nowhere for a message to be, and the check ends before parsing.
    wire::MsgTx empty(1);
    auto none = CheckSlpTx(
        empty, [](const chainhash::Hash&) -> base::Result<SlpTxEntry> { return SlpTxEntry{}; },
        [](const wire::MsgTx&, const slp::Message&, const chainhash::Hash&) {
            // The recorder returns an error on purpose: had it been called, the check would have
            // failed and the assertion below with it.
            return base::Errorf("recorded");
        });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Valid);

    auto pay = paymentTx({}, 3);
    auto got = CheckSlpTx(
        *pay, [](const chainhash::Hash&) -> base::Result<SlpTxEntry> { return SlpTxEntry{}; },
        [](const wire::MsgTx&, const slp::Message&, const chainhash::Hash&) {
            return base::Errorf("recorded");
        });
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Valid);
    EXPECT_TRUE(got->BurnedInputs.empty());
    // The parse failure of an ordinary payment is only logged, at debug level, which is what
    // capturedLog lets through by default.
    EXPECT_TRUE(log.has("slp parsing failed for " + pay->TxHash().String() +
                        ": scriptpubkey not op_return"))
        << log.text();
}

TEST(CheckSlpTx, Errors) {
    // A stored script that no longer parses.
    auto g = tokenTx(genesisMsg(slp::TokenTypeFungible, 5), {}, 1);
    // The send must have an input, because the stored script is looked up only for outputs being
    // spent.
    auto tx = tokenTx(sendMsg(slp::TokenTypeFungible, tokenIDOf(*g), {5}), {op(g, 1)}, 2);
    auto got = CheckSlpTx(
        *tx,
        [](const chainhash::Hash&) -> base::Result<SlpTxEntry> {
            // A two-byte script, too short to parse. Unlike a bad script in the judged
            // transaction, one in a stored entry makes the check return an error.
            return SlpTxEntry{1, {}, 1, base::Bytes{0x6a, 0x01}};
        },
        [](const wire::MsgTx&, const slp::Message&, const chainhash::Hash&) {
            return base::Error{};
        });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "previously saved slp scriptPubKey cannot be parsed: scriptpubkey too small");

    // The recorder's failure.
    auto failed = judge({}, {}, genesis(slp::TokenTypeFungible, 1), base::Errorf("disk full"));
    // A genesis of this type is valid without inputs, so the check reaches the recorder, whose
    // error must come back unchanged.
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().Message(), "disk full");
}

}  // namespace
}  // namespace indexers
