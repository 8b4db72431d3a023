// A deterministic regression-test chain for the end-to-end benchmarks: coinbase-only
// blocks until the first coinbases mature, then blocks of one-input, two-output
// pay-to-public-key-hash transactions, every other one signed with Schnorr, and a set
// of further valid transactions that spend the chain's outputs for a memory pool.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vornbench {

struct ChainShape {
    // Blocks above the genesis block, coinbase-only ones included.
    int Blocks = 0;
    // Spending transactions in all blocks together.
    int64_t Txs = 0;
    // Outputs of each coinbase that funds the first spending blocks (those of the
    // first CoinbaseMaturity blocks); the spends double from there.
    int CoinbaseOutputs = 0;
    // Transactions written beside the chain for a memory pool; each spends an
    // output the chain leaves unspent.
    int PoolTxs = 0;
};

// The two shapes the benchmarks keep: "small" (1,121 blocks, 249,093 transactions)
// and "big" (about 100 blocks of 5,000 transactions).
base::Result<ChainShape> ShapeByName(const std::string& name);

// What Generate wrote.
struct ChainSummary {
    int Blocks = 0;
    int64_t Txs = 0;
    int64_t Inputs = 0;  // spending inputs, coinbases left out
    int64_t Schnorr = 0;
    int64_t ECDSA = 0;
    int64_t PoolTxs = 0;
    std::string TipHash;
    std::string MiningAddress;  // a regtest address of the chain's first key
};

// Writes dir/blocks.bin (each block as a 4-byte little-endian length and its bytes,
// in height order), dir/pool.bin (the pool transactions in the same framing) and
// dir/chain.txt (the summary as "key value" lines). The same shape always gives the
// same bytes; signing runs on `threads` threads.
base::Result<ChainSummary> Generate(const ChainShape& shape, const std::string& dir,
                                    unsigned threads);

}  // namespace vornbench
