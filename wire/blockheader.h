// The 80-byte block header; its double SHA-256 is the block hash.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"
#include "wire/protocol.h"

namespace wire {

inline constexpr size_t MaxBlockHeaderPayload = 80;
inline constexpr size_t blockHeaderLen = 80;

struct BlockHeader {
    int32_t Version = 0;
    chainhash::Hash PrevBlock;
    chainhash::Hash MerkleRoot;
    // Whole seconds; encoded as the low 32 bits of the seconds since 1970, so a time
    // before 1970 or after early 2106 does not survive encoding.
    wire::Timestamp Timestamp;
    uint32_t Bits = 0;
    uint32_t Nonce = 0;

    chainhash::Hash BlockHash() const;

    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc);
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const;
    base::Error Deserialize(base::Reader& r) { return VornDecode(r, 0, BaseEncoding); }
    base::Error Serialize(base::Writer& w) const { return VornEncode(w, 0, BaseEncoding); }

    friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

template <class R>
base::Error readBlockHeader(R& r, uint32_t /*pver*/, BlockHeader& h) {
    if (auto err = readElements(r, h.Version, h.PrevBlock, h.MerkleRoot)) return err;
    if (auto err = readUint32Time(r, h.Timestamp)) return err;
    return readElements(r, h.Bits, h.Nonce);
}

template <class W>
base::Error writeBlockHeader(W& w, uint32_t /*pver*/, const BlockHeader& h) {
    auto secs = static_cast<uint32_t>(h.Timestamp.time_since_epoch().count());
    return writeElements(w, h.Version, h.PrevBlock, h.MerkleRoot, secs, h.Bits, h.Nonce);
}

}  // namespace wire
