/*
 * Exercises txFilter through a table of cases, each run on a fresh filter. A case builds a client
 * message, applies it with AddRPCFilter or RemoveRPCFilter, then feeds made-up transactions to
 * MatchAndUpdate and checks the answers as well as the filter's public sets and flags. A
 * base::Error tests true when it holds a failure, so ASSERT_FALSE around a call means it
 * succeeded. Within a case the order of calls matters, since a match can change the filter.
 */
#include "vornrpc/txfilter.h"

#include <gtest/gtest.h>

#include <functional>

#include "slp/slptest.h"
#include "vornrpc/testutil_test.h"
#include "vornutil/hash160.h"

namespace vornrpc {
namespace {

const chaincfg::Params& net() { return chaincfg::RegressionNetParams(); }

// The generator point, compressed: a valid key with no secret needed.
base::Bytes genKey() {
    // The 66 hex digits give 33 bytes, the length that dispatchAddress files under compressed
    // keys.
    return *base::HexDecode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

// Filter messages carry addresses as text, hence the encoding. The result is dereferenced
// unchecked, so h160 must be a valid 20-byte hash.
std::string addrOfHash(base::ByteSpan h160) {
    return (*vornutil::NewAddressPubKeyHash(h160, net()))->EncodeAddress();
}

// OP_RETURN and one push of n bytes of 0xab, the same fill the data element case watches.
base::Bytes pushScript(size_t n) {
    base::Bytes data(n, 0xab);
    base::Bytes s{0x6a};
    slp::slptest::Push(s, data);
    return s;
}

// Without inputs, one is invented whose previous hash starts with salt + 1, so salt 0 gives 1 and
// salt 1 gives 2. Different salts thus keep transactions apart even when their outputs are equal.
std::shared_ptr<vornutil::Tx> txOf(std::vector<wire::OutPoint> ins, std::vector<base::Bytes> outs,
                                   uint32_t salt = 0) {
    auto m = std::make_shared<wire::MsgTx>(1);
    for (auto& op : ins) m->AddTxIn(wire::NewTxIn(op, wire::Script{}));
    if (ins.empty()) {
        wire::OutPoint o;
        o.Hash.bytes[0] = static_cast<uint8_t>(salt + 1);
        m->AddTxIn(wire::NewTxIn(o, wire::Script{}));
    }
    for (auto& s : outs) m->AddTxOut(wire::NewTxOut(1000, wire::Script(s.begin(), s.end())));
    return vornutil::NewTx(m);
}

// Ids are put in even when a flag is set, which lets a case show whether the filter reads them.
pb::TransactionFilter tokenFilter(std::initializer_list<std::string> ids, bool all = false,
                                  bool allSlp = false) {
    pb::TransactionFilter f;
    for (const auto& id : ids) f.add_slp_token_ids(id);
    f.set_all_transactions(all);
    f.set_all_slp_transactions(allSlp);
    return f;
}

// Bytes 0 to 19 run from 0xc0 to 0xd3 and the rest stay zero: what a 20-byte id has to become
// after padding.
chainhash::Hash paddedID() {
    chainhash::Hash h;
    for (int i = 0; i < 20; ++i) h.bytes[i] = static_cast<uint8_t>(0xc0 + i);
    return h;
}

// The run function returns void, as the ASSERT macros require; a failed one leaves that case only
// and the next still runs.
struct filterCase {
    const char* name;
    std::function<void(txFilter&)> run;
};

const filterCase filterCases[] = {
    {"data element of 520 bytes watched, 521 ignored",
     [](txFilter& f) {
         pb::TransactionFilter pf;
         pf.add_data_elements(std::string(520, '\xab'));
         pf.add_data_elements(std::string(521, '\xab'));
         // The oversized element raises no error; the set size of 1 shows it was dropped.
         ASSERT_FALSE(f.AddRPCFilter(&pf, net()));
         EXPECT_EQ(f.dataElements.size(), 1u);
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({}, {pushScript(520)}), net()));
         EXPECT_FALSE(f.MatchAndUpdate(*txOf({}, {pushScript(521)}, 1), net()));
     }},
    {"token id of 20 bytes padded to 32",
     [](txFilter& f) {
         auto id = paddedID();
         // Only the first 20 bytes are sent, so the padding has to come from the filter.
         auto pf = tokenFilter({std::string(reinterpret_cast<const char*>(id.data()), 20)});
         ASSERT_FALSE(f.AddRPCFilter(&pf, net()));
         EXPECT_EQ(f.slpTokenIds, (decltype(f.slpTokenIds){id}));
         slp::Message send(1, slp::Send{id, {5}});
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({}, {slp::slptest::Encode(send)}), net()));
         slp::Message other(1, slp::Send{chainhash::Hash{}, {5}});
         EXPECT_FALSE(f.MatchAndUpdate(*txOf({}, {slp::slptest::Encode(other)}, 1), net()));
     }},
    {"all_transactions leaves match-all-token and token ids; a later filter clears it",
     [](txFilter& f) {
         auto first = tokenFilter({bytesOf(paddedID())}, false, false);
         ASSERT_FALSE(f.AddRPCFilter(&first, net()));
         // Turns matchAllSlp on; the id from the first message stays in the set.
         auto allSlp = tokenFilter({}, false, true);
         ASSERT_FALSE(f.AddRPCFilter(&allSlp, net()));
         // With all_transactions set, neither this message's id nor its cleared token flag is
         // applied, so the set stays at one id and matchAllSlp stays true.
         auto all = tokenFilter({std::string(32, '\x01')}, true, false);
         ASSERT_FALSE(f.AddRPCFilter(&all, net()));
         EXPECT_TRUE(f.matchAll);
         EXPECT_TRUE(f.matchAllSlp);
         EXPECT_EQ(f.slpTokenIds.size(), 1u);
         // The script is a lone OP_1 with no address, data push or token message, so it can match
         // through matchAll alone.
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({}, {base::Bytes{0x51}}), net()));
         // An empty message still overwrites both flags with false, unlike a null pointer.
         pb::TransactionFilter none;
         ASSERT_FALSE(f.AddRPCFilter(&none, net()));
         EXPECT_FALSE(f.matchAll);
         EXPECT_FALSE(f.matchAllSlp);
         EXPECT_FALSE(f.MatchAndUpdate(*txOf({}, {base::Bytes{0x51}}), net()));
     }},
    {"payment, its spend, and a second spend of the same outpoint",
     [](txFilter& f) {
         pb::TransactionFilter pf;
         pf.add_addresses(addrOfHash(base::Bytes(20, 0x11)));
         ASSERT_FALSE(f.AddRPCFilter(&pf, net()));
         // The watched hash is in the second output, so outpoint index 1 is added and index 0 is
         // not.
         auto pay = txOf({}, {p2pkh(0x22), p2pkh(0x11)});
         EXPECT_TRUE(f.MatchAndUpdate(*pay, net()));
         wire::OutPoint paid{pay->Hash(), 1};
         EXPECT_TRUE(f.outpoints.contains(paid));
         EXPECT_FALSE(f.outpoints.contains(wire::OutPoint{pay->Hash(), 0}));
         // Hash 0x33 is not watched, so this matches by its input alone. That match erases the
         // outpoint, and the second spend below finds nothing.
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({paid}, {p2pkh(0x33)}), net()));
         EXPECT_FALSE(f.MatchAndUpdate(*txOf({paid}, {p2pkh(0x44)}), net()));
     }},
    {"pay-to-public-key output through its key hash",
     [](txFilter& f) {
         pb::TransactionFilter pf;
         pf.add_addresses(addrOfHash(vornutil::Hash160(genKey())));
         ASSERT_FALSE(f.AddRPCFilter(&pf, net()));
         // Builds a pay-to-public-key script: 0x21 pushes the 33 key bytes and 0xac is
         // OP_CHECKSIG. Only the key's hash is watched, so the match relies on outputMatches
         // hashing the key it finds.
         base::Bytes p2pk{0x21};
         auto k = genKey();
         p2pk.insert(p2pk.end(), k.begin(), k.end());
         p2pk.push_back(0xac);
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({}, {p2pk}), net()));
     }},
    {"a watched key matches its pay-to-public-key output",
     [](txFilter& f) {
         pb::TransactionFilter pf;
         // The hex of a public key is accepted as an address and ends up in the key set, not among
         // the hashes.
         pf.add_addresses(base::HexEncode(genKey()));
         ASSERT_FALSE(f.AddRPCFilter(&pf, net()));
         EXPECT_EQ(f.compressedPubKeys.size(), 1u);
         base::Bytes p2pk{0x21};
         auto k = genKey();
         p2pk.insert(p2pk.end(), k.begin(), k.end());
         p2pk.push_back(0xac);
         EXPECT_TRUE(f.MatchAndUpdate(*txOf({}, {p2pk}), net()));
         EXPECT_FALSE(f.MatchAndUpdate(*txOf({}, {p2pkh(0x01)}, 1), net()));
     }},
    {"a genesis matches its own reversed hash",
     [](txFilter& f) {
         slp::Genesis gen;
         gen.Ticker = base::ToBytes("T");
         gen.Quantity = 10;
         slp::Message g(1, gen);
         auto tx = txOf({}, {slp::slptest::Encode(g), p2pkh(0x05)});
         // The token id of a genesis is its transaction hash in reverse byte order, so the hash as
         // stored must fail to match and the reversed copy must succeed.
         chainhash::Hash reversed = tx->Hash();
         std::reverse(reversed.bytes.begin(), reversed.bytes.end());
         auto wrong = tokenFilter({bytesOf(tx->Hash())});
         ASSERT_FALSE(f.AddRPCFilter(&wrong, net()));
         EXPECT_FALSE(f.MatchAndUpdate(*tx, net()));
         auto right = tokenFilter({bytesOf(reversed)});
         ASSERT_FALSE(f.AddRPCFilter(&right, net()));
         EXPECT_TRUE(f.MatchAndUpdate(*tx, net()));
     }},
    {"an address of another network",
     [](txFilter& f) {
         std::string text = "bitcoincash:" + (*vornutil::NewAddressPubKeyHash(
                                                  base::Bytes(20, 0x11), chaincfg::MainNetParams()))
                                                 ->EncodeAddress();
         // Decoded directly as well, to obtain the inner error text that the filter's message has
         // to wrap.
         auto decoded = vornutil::DecodeAddress(text, net());
         ASSERT_FALSE(decoded.has_value());
         pb::TransactionFilter pf;
         auto* o = pf.add_outpoints();
         o->set_hash(std::string(32, '\x07'));
         pf.add_addresses(text);
         auto err = f.AddRPCFilter(&pf, net());
         EXPECT_EQ(err.Message(),
                   "unable to decode address '" + text + "': " + decoded.error().Message());
         EXPECT_EQ(f.outpoints.size(), 1u);  // applied before the failing item
         // The removal fails on the same address, but outpoints are handled before addresses, so
         // the one added above is gone by then.
         EXPECT_TRUE(f.RemoveRPCFilter(&pf, net()));
         EXPECT_TRUE(f.outpoints.empty());
     }},
    {"an outpoint hash of 31 bytes",
     [](txFilter& f) {
         pb::TransactionFilter pf;
         // One byte short of a hash: both calls fail while converting the outpoint, before the set
         // is touched.
         pf.add_outpoints()->set_hash(std::string(31, '\x07'));
         EXPECT_TRUE(f.AddRPCFilter(&pf, net()));
         EXPECT_TRUE(f.RemoveRPCFilter(&pf, net()));
         EXPECT_TRUE(f.outpoints.empty());
     }},
    {"a removal with all_transactions switches match-all off, one without leaves it",
     [](txFilter& f) {
         auto all = tokenFilter({}, true);
         ASSERT_FALSE(f.AddRPCFilter(&all, net()));
         // The flag is unset here, which a removal takes as no request to change matchAll.
         auto plain = tokenFilter({});
         ASSERT_FALSE(f.RemoveRPCFilter(&plain, net()));
         EXPECT_TRUE(f.matchAll);
         ASSERT_FALSE(f.RemoveRPCFilter(&all, net()));
         EXPECT_FALSE(f.matchAll);
     }},
    {"a removal drops token ids whatever the flags, and keeps match-all-token",
     [](txFilter& f) {
         auto ids = tokenFilter({bytesOf(paddedID())});
         ASSERT_FALSE(f.AddRPCFilter(&ids, net()));
         auto allSlp = tokenFilter({}, false, true);
         ASSERT_FALSE(f.AddRPCFilter(&allSlp, net()));
         // Both flags are on, which would make an addition ignore the ids; a removal still drops
         // them. RemoveRPCFilter never writes matchAllSlp, so it survives even though the message
         // sets the token flag.
         auto rm = tokenFilter({bytesOf(paddedID())}, true, true);
         ASSERT_FALSE(f.RemoveRPCFilter(&rm, net()));
         EXPECT_TRUE(f.slpTokenIds.empty());
         EXPECT_TRUE(f.matchAllSlp);
     }},
};

TEST(TxFilter, Cases) {
    for (const auto& c : filterCases) {
        // Adds the case name to any failure reported from inside the lambda.
        SCOPED_TRACE(c.name);
        txFilter f;
        c.run(f);
    }
}

}  // namespace
}  // namespace vornrpc
