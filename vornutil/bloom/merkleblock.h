// Filtered blocks: the merkle block a light client gets for a block, holding the
// transactions its bloom filter selects.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "vornutil/block.h"
#include "vornutil/bloom/filter.h"
#include "wire/msgmerkleblock.h"

namespace bloom {

// The positions of the block's transactions that match the filter. A transaction
// that spends one that matched is checked again once that one matched, so matches
// that the update flag makes possible are found whatever the block order. Matching
// may add outpoints to the filter.
std::set<uint32_t> GetMatchedIndices(const vornutil::Block& block, Filter& filter);

// The merkle block of the matched transactions, and their positions ascending. The
// block must hold at least one transaction.
std::pair<wire::MsgMerkleBlock, std::vector<uint32_t>> NewMerkleBlock(const vornutil::Block& block,
                                                                      Filter& filter);

}  // namespace bloom
