/*
 * Builds the first block of a network from three header values and one coinbase transaction common
 * to all of them. The coinbase is created once and copied into each block.
 */
#include "chaincfg/genesis.h"

#include <string_view>

#include "base/bytes.h"
#include "chaincfg/chainhash/chainhash.h"

namespace chaincfg::detail {

namespace {

// Written in display order; NewHashFromStr reverses it. A block with one transaction has that
// transaction's ID as its merkle root, so changing the coinbase means changing this too.
constexpr std::string_view kMerkleRoot =
    "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";

// The result is dereferenced unchecked, so pass nothing but well-formed hex literals.
base::Bytes hexBytes(std::string_view s) { return *base::HexDecode(s); }

}  // namespace

std::shared_ptr<const wire::MsgTx> genesisCoinbaseTx() {
    static const std::shared_ptr<const wire::MsgTx> tx = [] {
        auto t = std::make_shared<wire::MsgTx>(1);
        constexpr std::string_view headline =
            "The Times 03/Jan/2009 Chancellor on brink of second bailout for banks";
        base::Bytes sig = hexBytes("04ffff001d010445");
        sig.insert(sig.end(), headline.begin(), headline.end());
        // A zero hash with the highest index marks an input that spends no earlier output.
        wire::OutPoint null{chainhash::Hash{}, wire::MaxPrevOutIndex};
        t->AddTxIn(wire::NewTxIn(null, std::move(sig)));
        t->AddTxOut(wire::NewTxOut(
            5'000'000'000,
            hexBytes("4104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc"
                     "3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac")));
        t->LockTime = 0;
        return t;
    }();
    return tx;
}

std::shared_ptr<const wire::MsgBlock> makeGenesisBlock(int64_t timestamp, uint32_t bits,
                                                       uint32_t nonce) {
    auto b = std::make_shared<wire::MsgBlock>();
    b->Header.Version = 1;
    b->Header.MerkleRoot = *chainhash::NewHashFromStr(kMerkleRoot);
    b->Header.Timestamp = wire::Timestamp(std::chrono::seconds(timestamp));
    b->Header.Bits = bits;
    b->Header.Nonce = nonce;
    // Each block gets its own copy, leaving the shared transaction untouched.
    b->AddTransaction(std::make_shared<wire::MsgTx>(*genesisCoinbaseTx()));
    return b;
}

}  // namespace chaincfg::detail
