/*
 * Exercises the working set of outputs and the functions that connect and disconnect blocks on it,
 * using small hand-built blocks and no database. The shared fixture is a block in which one
 * transaction spends an output of another placed after it, so loading, connecting and undoing are
 * tried against that order. Entries are shared pointers to live records: a test that compares
 * states takes a text of the record beforehand, while one that keeps a pointer sees later changes
 * through it. Failure tests look at the error and also at what stays behind in the list or the
 * view.
 */
#include "blockchain/utxoviewpoint.h"

#include <gtest/gtest.h>

#include "blockchain/error.h"
#include "blockchain/utxotestutil_test.h"

namespace blockchain {
namespace {

using namespace utxotest;

// The flags go into the record as given, so a test can start from any state, even one Spend would
// not produce, such as spent but unmodified. Without the last argument the token data is the empty
// record, which the constructor stores as a null pointer.
UtxoEntryRef entryRef(int64_t amount, base::Bytes script, int32_t height, txoFlags flags,
                      wire::TokenData td = {}) {
    return std::make_shared<UtxoEntry>(amount, wire::Script(script), height, std::move(td), flags);
}

// A source that fails every lookup, as a database read error would.
struct failingSource final : utxoView {
    // Succeeds, as spendEntry does, so an error seen by a test can come from nowhere but the
    // lookup.
    base::Error addEntry(const wire::OutPoint&, UtxoEntryRef, bool) override { return {}; }
    base::Result<UtxoEntryRef> getEntry(const wire::OutPoint&) override {
        // A failed result, unlike a successful result holding null, which means the output does
        // not exist.
        return base::Fail(base::New("read failed"));
    }
    base::Error spendEntry(const wire::OutPoint&, UtxoEntryRef) override { return {}; }
};

TEST(UtxoEntry, SpendAndClone) {
    auto e = entryRef(7, p2pkh(1), 3, tfCoinBase, fungible(0xaa, 9));
    e->Spend();
    EXPECT_EQ(e->packedFlags, tfCoinBase | tfSpent | tfModified);
    // Clearing the bit by hand takes the flags from 7 to 3. Had the second Spend not returned
    // early, it would set tfModified again and give 7.
    e->packedFlags &= ~tfModified;
    e->Spend();  // a spent entry is left as it is
    EXPECT_EQ(e->packedFlags, tfCoinBase | tfSpent);

    auto c = e->Clone();
    // A separate record, so spending the clone leaves the original alone; the token data can be
    // shared because it is never changed.
    EXPECT_NE(c.get(), e.get());
    EXPECT_EQ(c->PkScript(), e->PkScript());
    EXPECT_EQ(c->tokens.get(), e->tokens.get());  // shared, never copied
    EXPECT_EQ(c->TokenData(), e->TokenData());
    EXPECT_EQ(describe(c), describe(e));
    EXPECT_EQ(cloneEntry(nullptr), nullptr);
}

TEST(UtxoViewpoint, AddTxOutsKeepsSpendableOutputs) {
    // The two lengths sit on either side of the size limit: 10000 bytes are kept and 10001 are
    // dropped. Of the five outputs below, indexes 0 and 4 go for their leading 0x6a and index 2
    // for its length, which leaves 1 and 3.
    base::Bytes longest(10000, 0x51);
    base::Bytes tooLong(10001, 0x51);
    auto tx =
        vornutil::NewTx(msgTx({{hashOf(1), 0}}, {txOut(1, {0x6a}), txOut(2, {}), txOut(3, tooLong),
                                                 txOut(4, longest), txOut(5, {0x6a, 0x01, 0x00})}));
    UtxoViewpoint view;
    view.AddTxOuts(*tx, 9);
    EXPECT_EQ(view.Entries().size(), 2u);
    // Kept outputs stay under their index in the transaction; dropped ones leave gaps and nothing
    // is renumbered.
    const wire::OutPoint empty{tx->Hash(), 1}, atLimit{tx->Hash(), 3};
    ASSERT_TRUE(view.LookupEntry(empty));
    EXPECT_TRUE(view.LookupEntry(empty)->PkScript().empty());
    ASSERT_TRUE(view.LookupEntry(atLimit));
    EXPECT_EQ(view.LookupEntry(atLimit)->packedFlags, tfModified);  // not fresh
    EXPECT_EQ(view.LookupEntry(atLimit)->BlockHeight(), 9);

    view.AddTxOut(*tx, 5, 9);  // one past the last output
    EXPECT_EQ(view.Entries().size(), 2u);

    // A held record is updated in place; earlier spent and fresh marks are gone.
    auto held = view.LookupEntry(empty);
    // The flags become 14 (modified, spent, fresh) and adding the output again must bring them
    // back to 4. The check goes through the held pointer, so a replaced record would show up as
    // well.
    held->packedFlags |= tfSpent | tfFresh;
    view.AddTxOut(*tx, 1, 10);
    EXPECT_EQ(held->packedFlags, tfModified);
    EXPECT_EQ(held->BlockHeight(), 10);

    auto cb = vornutil::NewTx(coinbase(1, {txOut(50, p2pkh(2))}));
    view.AddTxOuts(*cb, 1);
    EXPECT_TRUE(view.LookupEntry({cb->Hash(), 0})->IsCoinBase());
    // A zero-hash outpoint with index 0 is no coinbase.
    auto notCb = vornutil::NewTx(msgTx({{chainhash::Hash{}, 0}}, {txOut(1, p2pkh(2))}));
    // Both halves of the outpoint count: the all-zero hash must come with index 0xffffffff.
    EXPECT_FALSE(IsCoinBase(*notCb));
    view.AddTxOuts(*notCb, 1);
    EXPECT_FALSE(view.LookupEntry({notCb->Hash(), 0})->IsCoinBase());
}

TEST(UtxoViewpoint, TokenScriptsAreSplitOnce) {
    // Starts with the prefix byte, but what follows does not parse as token data, so the field has
    // to survive as a plain locking script.
    base::Bytes badPrefix = cat({{0xef}, repeat(0x01, 32), {0xff}, p2pkh(1)});
    // A locking script that itself starts like a prefix, behind a real one.
    base::Bytes nested = cat({fungible(0xbb, 1).TokenDataBuffer(), p2pkh(1)});
    // For each output, script and td are what its entry must hold. The last row is the reason for
    // splitting once: its token data is given already, and a second split would cut the script
    // short and swap category 0xaa for 0xbb.
    struct {
        std::string name;
        wire::TxOut out;
        std::string script;
        wire::TokenData td;
    } cases[] = {
        {"decoded token output", txOut(1, p2pkh(1), fungible(0xaa, 5)), base::HexEncode(p2pkh(1)),
         fungible(0xaa, 5)},
        {"prefix still in the script",
         txOut(1, cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(1)})), base::HexEncode(p2pkh(1)),
         fungible(0xaa, 5)},
        {"unparsable prefix kept whole", txOut(1, badPrefix), base::HexEncode(badPrefix), {}},
        {"prefix-like locking script behind tokens", txOut(1, nested, fungible(0xaa, 5)),
         base::HexEncode(nested), fungible(0xaa, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = vornutil::NewTx(msgTx({{hashOf(1), 0}}, {c.out}));
        UtxoViewpoint view;
        view.AddTxOuts(*tx, 1);
        auto e = view.LookupEntry({tx->Hash(), 0});
        ASSERT_TRUE(e);
        EXPECT_EQ(base::HexEncode(e->PkScript()), c.script);
        EXPECT_EQ(e->TokenData(), c.td);
        // Building the entry left the output alone.
        EXPECT_EQ(tx->MsgTx()->TxOut[0], c.out);
    }
    // A stored field's locking script, seen in place, is the one split off.
    for (const auto& field : {base::Bytes{}, p2pkh(1), badPrefix, nested, base::Bytes{0xef},
                              cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(1)}),
                              cat({fungible(0xaa, 5).TokenDataBuffer(), nested})}) {
        // Empty token data is given, as for a stored field, so any split comes from the bytes
        // themselves. In the last field the outer prefix goes and the inner one stays as part of
        // the script.
        auto [script, td] = splitTokenScript(field, {});
        auto seen = lockingScriptOf(field);
        // Both sides are copied into byte strings because one is a script and the other a view
        // into field.
        EXPECT_EQ(base::Bytes(seen.begin(), seen.end()), base::Bytes(script.begin(), script.end()))
            << base::HexEncode(field);
    }
}

// The outputs a block's inputs spend, in a view, and the block itself: tx1 spends
// the prior output A (a coinbase output with tokens) and tx2's output; tx2 spends
// the prior output B. tx2 comes after tx1.
struct blockFixture {
    wire::OutPoint a{hashOf(0xa0), 0}, b{hashOf(0xb0), 1};
    std::shared_ptr<wire::MsgTx> cb = coinbase(7, {txOut(50, p2pkh(7))});
    // Declared before tx1 because members are initialised in declaration order and tx1 needs the
    // hash of this transaction for its second input.
    std::shared_ptr<wire::MsgTx> tx2 = msgTx({b}, {txOut(30, p2pkh(2)), txOut(0, {0x6a})});
    std::shared_ptr<wire::MsgTx> tx1 =
        msgTx({a, outOf(*tx2, 0)}, {txOut(60, p2pkh(1), fungible(0xaa, 5))});
    // The block order is the reverse of the dependency: tx1 comes first although it spends output
    // 0 of tx2.
    std::shared_ptr<vornutil::Block> block = makeBlock(100, {cb, tx1, tx2});

    void fill(UtxoViewpoint& view) {
        view.addEntry(a, entryRef(40, p2pkh(0xaa), 90, tfCoinBase, fungible(0xaa, 5)), false);
        view.addEntry(b, entryRef(35, p2sh(0xbb), 80, 0), false);
        // Neither entry is spent, so prune drops nothing here.
        view.prune();  // as loaded: unmodified
    }
};

TEST(UtxoViewpoint, ConnectThenDisconnectRestores) {
    blockFixture f;
    UtxoViewpoint view;
    f.fill(view);
    // Kept as text, since the records themselves change when the block is connected.
    std::string aBefore = describe(view.LookupEntry(f.a)),
                bBefore = describe(view.LookupEntry(f.b));

    std::vector<SpentTxOut> stxos;
    auto err = connectTransactions(view, *f.block, &stxos, false);
    ASSERT_FALSE(err) << err.Message();
    // Three records: two inputs of tx1 and one of tx2. The coinbase input spends nothing and is
    // not counted.
    ASSERT_EQ(stxos.size(), countSpentOutputs(*f.block));
    // Block order, then input order; the token output keeps its prefix.
    EXPECT_EQ(base::HexEncode(stxos[0].PkScript),
              base::HexEncode(cat({fungible(0xaa, 5).TokenDataBuffer(), p2pkh(0xaa)})));
    // The script is compared with itself because its bytes were checked just above; this line is
    // about amount, height and the coinbase mark.
    EXPECT_EQ(stxos[0], (SpentTxOut{40, stxos[0].PkScript, 90, true}));
    // An output created and spent in the same block is journalled too, with the height of that
    // block, 100.
    EXPECT_EQ(stxos[1], (SpentTxOut{30, p2pkh(2), 100, false}));
    EXPECT_EQ(stxos[2], (SpentTxOut{35, p2sh(0xbb), 80, false}));
    // Spending marks the entry and leaves it in the view, where a later flush can see it.
    EXPECT_TRUE(view.LookupEntry(f.a)->IsSpent());
    auto created = view.LookupEntry(outOf(*f.tx1, 0));
    ASSERT_TRUE(created);
    // Fresh because connectTransactions ran with overwrite false.
    EXPECT_EQ(created->packedFlags, tfModified | tfFresh);
    EXPECT_FALSE(view.LookupEntry(outOf(*f.tx2, 1)));  // OP_RETURN

    err = disconnectTransactions(view, *f.block, stxos);
    ASSERT_FALSE(err) << err.Message();
    // Undoing the block leaves its outputs in the view as spent entries instead of erasing them.
    for (auto op : {outOf(*f.cb, 0), outOf(*f.tx1, 0), outOf(*f.tx2, 0)}) {
        ASSERT_TRUE(view.LookupEntry(op)) << op.String();
        EXPECT_TRUE(view.LookupEntry(op)->IsSpent()) << op.String();
    }
    auto a = view.LookupEntry(f.a);
    EXPECT_EQ(describe(a), aBefore);
    EXPECT_EQ(a->TokenData(), fungible(0xaa, 5));
    // Must not be fresh: the database may still hold this output, and a fresh mark would let a
    // later spend skip the write that removes it.
    EXPECT_EQ(a->packedFlags, tfCoinBase | tfModified);  // modified, not fresh
    EXPECT_EQ(describe(view.LookupEntry(f.b)), bBefore);
}

TEST(UtxoViewpoint, SpendFailures) {
    blockFixture f;
    {
        // tx2's input is missing: the list holds the records of tx1's inputs.
        UtxoViewpoint view;
        // The output b is left out on purpose. Outputs are added before inputs are spent, so both
        // inputs of tx1 succeed and the failure comes at the input of tx2, with two records in the
        // list.
        view.addEntry(f.a, entryRef(40, p2pkh(0xaa), 90, tfCoinBase), false);
        std::vector<SpentTxOut> stxos;
        auto err = connectTransactions(view, *f.block, &stxos, false);
        ASSERT_TRUE(err.As<AssertError>());
        EXPECT_EQ(err.Message(), "assertion failed: view missing input " + f.b.String());
        EXPECT_EQ(stxos.size(), 2u);
    }
    {
        // Two transactions spending one output: the second fails, named with its input.
        UtxoViewpoint view;
        f.fill(view);
        auto t1 = msgTx({f.b}, {txOut(1, p2pkh(1))});
        // The repeated output is the second input here, hence the ":1" in the message. The null
        // list below shows that the journal is optional.
        auto t2 = msgTx({f.a, f.b}, {txOut(1, p2pkh(2))});
        auto block = makeBlock(100, {f.cb, t1, t2});
        auto err = connectTransactions(view, *block, nullptr, false);
        ASSERT_TRUE(IsErrorCode(err, ErrSpentTxOut)) << err.Message();
        EXPECT_EQ(err.Message(), fmt::format("output {} referenced from transaction {}:1 has "
                                             "already been spent",
                                             f.b.String(), t2->TxHash()));
    }
    {
        UtxoViewpoint view;
        f.fill(view);
        std::vector<SpentTxOut> stxos;
        ASSERT_FALSE(connectTransactions(view, *f.block, &stxos, false));
        std::string before = describe(view.LookupEntry(f.a));
        // Two records are left for three inputs. The length is compared before anything is
        // restored, so the entry of output a must still read as it did after connecting.
        stxos.pop_back();
        auto err = disconnectTransactions(view, *f.block, stxos);
        EXPECT_EQ(err.Message(),
                  "assertion failed: disconnectTransactions called with bad spent transaction out "
                  "information");
        EXPECT_EQ(describe(view.LookupEntry(f.a)), before);
    }
}

TEST(UtxoViewpoint, DisconnectKeepsUnparsablePrefixWhole) {
    base::Bytes badPrefix = cat({{0xef}, repeat(0x01, 32), {0xff}, p2pkh(1)});
    wire::OutPoint prev{hashOf(0x11), 0};
    auto tx = msgTx({prev}, {txOut(5, badPrefix)});
    auto block = makeBlock(10, {coinbase(1, {}), tx});
    // Left empty, so disconnecting has to create both the restored input and the spent output.
    UtxoViewpoint view;
    std::vector<SpentTxOut> stxos = {{9, badPrefix, 4, false}};
    ASSERT_FALSE(disconnectTransactions(view, *block, stxos));
    auto restored = view.LookupEntry(prev);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->PkScript(), badPrefix);
    EXPECT_FALSE(restored->HasTokenData());
    // The output the view never held was added and spent at once.
    ASSERT_TRUE(view.LookupEntry(outOf(*tx, 0)));
    EXPECT_TRUE(view.LookupEntry(outOf(*tx, 0))->IsSpent());
    EXPECT_EQ(view.LookupEntry(outOf(*tx, 0))->PkScript(), badPrefix);
}

TEST(UtxoViewpoint, AddInputUtxos) {
    blockFixture f;
    struct srcView final : utxoView {
        UtxoViewpoint inner;
        // Counts getEntry calls; the inherited visitEntries also goes through getEntry, so lookups
        // made in bulk are counted.
        int lookups = 0;
        base::Error addEntry(const wire::OutPoint& op, UtxoEntryRef e, bool o) override {
            return inner.addEntry(op, std::move(e), o);
        }
        base::Result<UtxoEntryRef> getEntry(const wire::OutPoint& op) override {
            lookups++;
            return inner.getEntry(op);
        }
        base::Error spendEntry(const wire::OutPoint& op, UtxoEntryRef e) override {
            return inner.spendEntry(op, std::move(e));
        }
    } src;
    f.fill(src.inner);

    UtxoViewpoint inOrder;
    ASSERT_FALSE(inOrder.addInputUtxos(src, *f.block, false));
    // tx2 comes after tx1, so its output is looked up in the source (and is not there).
    EXPECT_FALSE(inOrder.Entries().contains(outOf(*f.tx2, 0)));
    // Output a, output 0 of tx2 and output b, the last of them for tx2. The coinbase input is not
    // looked up.
    EXPECT_EQ(src.lookups, 3);
    ASSERT_TRUE(inOrder.LookupEntry(f.a));
    EXPECT_NE(inOrder.LookupEntry(f.a).get(), src.inner.LookupEntry(f.a).get());  // a clone

    UtxoViewpoint anyOrder;
    ASSERT_FALSE(anyOrder.addInputUtxos(src, *f.block, true));
    auto later = anyOrder.LookupEntry(outOf(*f.tx2, 0));
    ASSERT_TRUE(later);
    // The height of the block itself, so the entry was built from the block and not cloned from
    // the source.
    EXPECT_EQ(later->BlockHeight(), 100);
    std::vector<SpentTxOut> stxos;
    EXPECT_FALSE(connectTransactions(anyOrder, *f.block, &stxos, false));

    // A failed lookup is reported, never taken for a missing output.
    failingSource failing;
    UtxoViewpoint view;
    auto err = view.addInputUtxos(failing, *f.block, true);
    EXPECT_EQ(err.Message(), "read failed");
}

// Runs the four cases through one prune: a null entry and a modified spent one go, a modified
// fresh one loses just its modified bit, and a spent but unmodified one stays as it was.
TEST(UtxoViewpoint, Prune) {
    UtxoViewpoint view;
    view.addEntry({hashOf(1), 0}, nullptr, false);
    view.addEntry({hashOf(2), 0}, entryRef(1, p2pkh(1), 1, tfModified | tfSpent), false);
    view.addEntry({hashOf(3), 0}, entryRef(1, p2pkh(1), 1, tfModified | tfFresh), false);
    view.addEntry({hashOf(4), 0}, entryRef(1, p2pkh(1), 1, tfSpent), false);
    view.prune();
    EXPECT_EQ(view.Entries().size(), 2u);
    EXPECT_EQ(view.LookupEntry({hashOf(3), 0})->packedFlags, tfFresh);
    EXPECT_EQ(view.LookupEntry({hashOf(4), 0})->packedFlags, tfSpent);
}

}  // namespace
}  // namespace blockchain
