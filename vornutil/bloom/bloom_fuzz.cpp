// Bloom filters and merkle blocks on arbitrary input: received merkle blocks are
// decoded and checked, and blocks made from the input are filtered, proven and
// read back, which must give the matched transactions and the block's root.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/io.h"
#include "vornutil/block.h"
#include "vornutil/bloom/filter.h"
#include "vornutil/bloom/merkleblock.h"
#include "vornutil/merkleblock/merkleblock.h"
#include "wire/msgmerkleblock.h"
#include "wire/msgtx.h"
#include "wire/protocol.h"

namespace {

// A cursor over the fuzzer's bytes that yields zeros once they run out, so the builders below
// finish on input of any length. It is passed by value, and each consumer advances its own copy.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// Picks one of four script shapes and fills it with tag. The repeated byte lets filter items,
// built the same way, match a push: an item of twenty 7s equals the hash pushed by kind 0 with tag
// 7.
base::Bytes Script(uint8_t kind, uint8_t tag) {
    switch (kind % 4) {
        case 0: {  // pay-to-pubkey-hash
            base::Bytes s{0x76, 0xa9, 0x14};
            s.insert(s.end(), 20, tag);
            s.insert(s.end(), {0x88, 0xac});
            return s;
        }
        case 1: {  // pay-to-pubkey
            base::Bytes s{0x21, 0x02};
            s.insert(s.end(), 32, tag);
            s.push_back(0xac);
            return s;
        }
        case 2:
            return {0x6a, 0x01, tag};
        default:
            // The tag stands where the push's length belongs and nothing follows it: with tag 5
            // the script announces five bytes and has none.
            return {0x4c, tag};  // does not parse
    }
}

void ReceivedMerkleBlock(Input in) {
    wire::MsgMerkleBlock msg;
    base::BytesReader r(base::ByteSpan(in.p, in.n));
    if (msg.VornDecode(r, wire::ProtocolVersion, wire::BaseEncoding)) return;
    auto pb = merkleblock::NewMerkleBlockFromMsg(msg);
    auto root = pb.ExtractMatches();
    // Matches and items describe the same transactions, so an accepted proof must give equally
    // many of each. A proof without a root is simply refused.
    if (root && pb.GetMatches().size() != pb.GetItems().size()) std::abort();
}

void FilteredBlock(Input in) {
    auto load = std::make_shared<wire::MsgFilterLoad>();
    // From 0 to 63 bytes; zero reaches the filter that has no bits to index.
    load->Filter.resize(in.Next() % 64);
    for (auto& b : load->Filter) b = in.Next();
    load->HashFuncs = in.Next() % 51;
    load->Tweak = in.Next();
    // Values 0 to 3 go one past the defined update modes, which takes the default branch of the
    // filter's update switch.
    load->Flags = static_cast<wire::BloomUpdateType>(in.Next() % 4);
    bloom::Filter filter(load);
    for (int i = in.Next() % 4; i > 0; --i) {
        base::Bytes item(1 + in.Next() % 32, in.Next());
        filter.Add(item);
    }

    // At least one transaction, so the tree built below always has a root to compare.
    const size_t count = 1 + in.Next() % 24;
    std::vector<std::shared_ptr<wire::MsgTx>> made;
    for (size_t i = 0; i < count; ++i) {
        auto tx = std::make_shared<wire::MsgTx>();
        for (int k = in.Next() % 3; k > 0; --k) {
            wire::OutPoint op;
            // Spends an earlier transaction, which builds the chains that in-block matching has to
            // follow. The first transaction has nothing to spend and keeps the zero hash.
            if (!made.empty()) op.Hash = made[in.Next() % made.size()]->TxHash();
            op.Index = in.Next() % 3;
            tx->AddTxIn(wire::NewTxIn(op, Script(in.Next(), in.Next())));
        }
        for (int k = in.Next() % 3; k > 0; --k)
            tx->AddTxOut(wire::NewTxOut(1, Script(in.Next(), in.Next())));
        // Makes otherwise equal transactions differ, so no two in the block share an id.
        tx->LockTime = static_cast<uint32_t>(i);
        made.push_back(tx);
    }
    // Any block order: spenders may come before what they spend.
    for (size_t i = made.size(); i > 1; --i) std::swap(made[i - 1], made[in.Next() % i]);
    auto msgBlock = std::make_shared<wire::MsgBlock>();
    for (auto& t : made) msgBlock->AddTransaction(t);
    auto block = vornutil::NewBlock(msgBlock);

    auto [msg, matched] = bloom::NewMerkleBlock(*block, filter);
    auto pb = merkleblock::NewMerkleBlockFromMsg(msg);
    auto root = pb.ExtractMatches();
    merkleblock::MerkleBlock all;
    all.numTx = static_cast<uint32_t>(made.size());
    for (auto& t : block->Transactions()) all.allHashes.push_back(t->Hash());
    // With nothing marked as matched, the partial tree collapses to a single hash, so
    // finalHashes[0] is the root of the whole block.
    all.matchedBits.assign(made.size(), 0);
    all.Build();
    // The proof must yield a root even with no matches, it must be the block's own, and the
    // indexes read back must be those the filter selected.
    if (!root || *root != all.finalHashes[0] || pb.GetItems() != matched) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in{data + 1, size - 1};
    // The low bit of the first byte chooses the target, and the rest is its input.
    if (data[0] & 1) {
        ReceivedMerkleBlock(in);
    } else {
        FilteredBlock(in);
    }
    return 0;
}
