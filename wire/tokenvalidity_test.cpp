/*
 * Runs the token validity check over a table of small transactions and compares each outcome with
 * the expected one. A case lists what the inputs spend and what the outputs carry; runCase turns
 * it into a transaction plus a map-backed cache and hands both to the check. The scenario test
 * walks the table and also pins the error text, while a second test feeds input amounts whose sum
 * leaves the 64-bit range.
 */
#include "wire/tokenvalidity.h"

#include <gtest/gtest.h>

#include <map>

namespace wire {
namespace {

class mapCache final : public utxoCacheInterface {
public:
    void AddEntry(int i, const TxOut& o) override { m_[i] = o; }
    // Uses find because operator[] is not available on a const map and would insert an empty
    // output for an unknown index.
    base::Result<TxOut> GetEntry(int i) const override {
        auto it = m_.find(i);
        if (it == m_.end()) return base::Fail(base::New("not found"));
        return it->second;
    }

private:
    std::map<int, TxOut> m_;
};

// Builds token data whose category is one byte repeated. A non-empty commitment sets
// HAS_COMMITMENT_LENGTH here, so callers pass just the other bits.
TokenData tok(uint8_t cat, uint8_t bits, uint64_t amount = 0, base::Bytes commitment = {}) {
    TokenData td;
    td.CategoryID.fill(cat);
    td.BitField = bits;
    td.Amount = amount;
    td.Commitment = std::move(commitment);
    if (!td.Commitment.empty()) td.BitField |= HAS_COMMITMENT_LENGTH;
    return td;
}

TokenData ft(uint8_t c, uint64_t a) { return tok(c, HAS_AMOUNT, a); }
// The amount stays 0 and HAS_AMOUNT is not added, so such a token has no fungible part.
TokenData nft(uint8_t c, uint8_t cap, base::Bytes commit = {}) { return tok(c, HAS_NFT | cap, 0, commit); }

struct input {
    uint8_t prevHash;  // all bytes of the outpoint hash
    uint32_t prevIndex;
    TokenData spent;
};

struct tvCase {
    const char* name;
    std::vector<input> ins;
    std::vector<TokenData> outs;
    bool ok;
};

// Returns the check's error, which is empty when the transaction is valid. The ok field is not
// read here; comparing is left to the caller.
base::Error runCase(const tvCase& c) {
    MsgTx tx(2);
    mapCache cache;
    for (size_t i = 0; i < c.ins.size(); i++) {
        TxIn in;
        in.PreviousOutPoint.Hash.bytes.fill(c.ins[i].prevHash);
        in.PreviousOutPoint.Index = c.ins[i].prevIndex;
        tx.TxIn.push_back(in);
        // The cache key is the input's position in ins, not prevIndex, which goes into the
        // outpoint alone.
        cache.AddEntry(static_cast<int>(i), TxOut{1000, {0x51}, c.ins[i].spent});
    }
    for (const auto& td : c.outs) tx.TxOut.push_back(TxOut{500, {0x51}, td});
    return RunCashTokensValidityAlgorithm(cache, tx);
}

TEST(TokenValidity, Scenarios) {
    // Categories and outpoint hashes are both one repeated byte, so an input {T, 0} matches
    // category T and can create it, while {T, 1} has the same hash but the wrong index.
    const uint8_t T = 0x77, Q = 0x51, A = 0x0a, B = 0x0b;
    const uint64_t max = 0x7fffffffffffffffULL;
    std::vector<tvCase> cases = {
        {"no tokens", {{1, 1, {}}}, {TokenData{}}, true},
        {"genesis fungible", {{T, 0, {}}}, {ft(T, max)}, true},
        {"genesis beyond max", {{T, 0, {}}}, {ft(T, max), ft(T, 1)}, false},
        {"genesis nfts", {{T, 0, {}}}, {nft(T, MINTING), nft(T, MUTABLE), nft(T, NONE, {1})}, true},
        {"no genesis", {{T, 1, {}}}, {ft(T, 1)}, false},
        {"conserved", {{1, 1, ft(Q, 100)}}, {ft(Q, 60), ft(Q, 40)}, true},
        {"inflated", {{1, 1, ft(Q, 100)}}, {ft(Q, 60), ft(Q, 41)}, false},
        {"inflated at genesis", {{Q, 0, {}}, {1, 1, ft(Q, 100)}}, {ft(Q, 60), ft(Q, 41)}, true},
        {"burn", {{1, 1, ft(Q, 100)}, {2, 1, nft(Q, NONE, {1})}}, {ft(Q, 10)}, true},
        {"minting allows nfts", {{1, 1, nft(Q, MINTING)}},
         {nft(Q, MUTABLE, {9}), nft(Q, NONE, {8}), nft(Q, MINTING)}, true},
        {"minting is not fungible", {{1, 1, nft(Q, MINTING)}}, {ft(Q, 1)}, false},
        {"minting of two categories", {{1, 1, nft(A, MINTING)}}, {nft(A, MINTING), nft(B, MINTING)},
         false},
        {"mutable to mutable", {{1, 1, nft(Q, MUTABLE, {1})}}, {nft(Q, MUTABLE, {2})}, true},
        {"mutable to immutable", {{1, 1, nft(Q, MUTABLE, {1})}}, {nft(Q, NONE, {3})}, true},
        {"mutable twice", {{1, 1, nft(Q, MUTABLE, {1})}}, {nft(Q, MUTABLE), nft(Q, NONE, {3})}, false},
        {"immutable kept", {{1, 1, nft(Q, NONE, {5})}}, {nft(Q, NONE, {5})}, true},
        {"immutable changed", {{1, 1, nft(Q, NONE, {5})}}, {nft(Q, NONE, {6})}, false},
        {"immutable doubled", {{1, 1, nft(Q, NONE, {5})}}, {nft(Q, NONE, {5}), nft(Q, NONE, {5})}, false},
        {"immutable doubled with two inputs", {{1, 1, nft(Q, NONE, {5})}, {2, 1, nft(Q, NONE, {5})}},
         {nft(Q, NONE, {5}), nft(Q, NONE, {5})}, true},
        {"immutable plus mutable downgrade", {{1, 1, nft(Q, NONE, {5})}, {2, 1, nft(Q, MUTABLE)}},
         {nft(Q, NONE, {5}), nft(Q, NONE, {5})}, true},
        // The equal commitment is matched before the mutable one is downgraded.
        {"match before downgrade", {{1, 1, nft(Q, MUTABLE)}, {2, 1, nft(Q, NONE, {5})}},
         {nft(Q, NONE, {5}), nft(Q, MUTABLE)}, true},
        {"zero amount at genesis", {{T, 0, {}}}, {tok(T, HAS_AMOUNT, 0)}, false},
        {"long commitment at genesis", {{T, 0, {}}}, {nft(T, NONE, base::Bytes(41, 1))}, false},
        {"coinbase", {{0, 0xffffffff, {}}}, {TokenData{}}, false},
    };
    for (const auto& c : cases) {
        auto err = runCase(c);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name
        // tells which row failed.
        EXPECT_EQ(!err, c.ok) << c.name;
        if (err) {
            EXPECT_EQ(err.Message(), "RunCashTokensValidityAlgorithm: ErrCashTokensValidation");
        }
    }
}

TEST(TokenValidity, InputSumOverflowFails) {
    // max is 2^63 - 1, so max + max + 2 is exactly 2^64, one more than a uint64_t can hold.
    const uint64_t max = 0x7fffffffffffffffULL;
    tvCase c{"overflow", {{1, 1, ft(0x51, max)}, {2, 1, ft(0x51, max)}, {3, 1, ft(0x51, 2)}},
             {ft(0x51, 1)}, false};
    EXPECT_TRUE(runCase(c));
}

}  // namespace
}  // namespace wire
