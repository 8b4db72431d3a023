// The per-stream transaction filter of the subscriptions: what a client watches, and
// the outpoints its matches created, so that their spends match too.
#pragma once

#include <array>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "blockchain/utxoviewpoint.h"
#include "chaincfg/chainhash/chainhash.h"
#include "chaincfg/params.h"
#include "vornrpc/pb/vornrpc.pb.h"
#include "vornutil/address.h"
#include "vornutil/tx.h"
#include "wire/msgtx.h"

namespace vornrpc {

struct bytesHasher {
    template <size_t N>
    size_t operator()(const std::array<uint8_t, N>& a) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(a.data()), N));
    }
};

// Used by one stream's task only.
class txFilter {
  public:
    void AddAddress(const vornutil::Address& a);
    void RemoveAddress(const vornutil::Address& a);
    // Items before a failing one stay applied.
    base::Error AddRPCFilter(const pb::TransactionFilter* f, const chaincfg::Params& params);
    // A removal with all_transactions set switches match-all off; without it,
    // match-all stays as it is.
    base::Error RemoveRPCFilter(const pb::TransactionFilter* f, const chaincfg::Params& params);
    // Whether tx matches; spent watched outpoints leave the filter and matching
    // outputs join it.
    bool MatchAndUpdate(const vornutil::Tx& tx, const chaincfg::Params& params);

    void AddOutpoint(const wire::OutPoint& op) { outpoints.insert(op); }
    void RemoveOutpoint(const wire::OutPoint& op) { outpoints.erase(op); }
    void AddDataElement(base::ByteSpan data);
    void RemoveDataElement(base::ByteSpan data);
    void AddSlpTokenID(const chainhash::Hash& id) { slpTokenIds.insert(id); }
    void RemoveSlpTokenID(const chainhash::Hash& id) { slpTokenIds.erase(id); }

    std::unordered_set<wire::OutPoint, blockchain::OutPointHasher> outpoints;
    std::unordered_set<std::array<uint8_t, 20>, bytesHasher> pubKeyHashes;
    std::unordered_set<std::array<uint8_t, 20>, bytesHasher> scriptHashes;
    std::unordered_set<std::array<uint8_t, 33>, bytesHasher> compressedPubKeys;
    std::unordered_set<std::array<uint8_t, 65>, bytesHasher> uncompressedPubKeys;
    std::unordered_set<std::string> dataElements;
    std::unordered_set<std::string> fallbacks;
    bool matchAll = false;
    bool matchAllSlp = false;
    std::unordered_set<chainhash::Hash, chainhash::Hasher> slpTokenIds;
};

// The first 32 bytes of a token id, zero-padded when shorter.
chainhash::Hash tokenIDFromBytes(base::ByteSpan b);

}  // namespace vornrpc
