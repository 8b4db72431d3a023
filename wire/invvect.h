// Inventory vectors: the kind and hash of one object a peer announces or asks for.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "chaincfg/chainhash/chainhash.h"
#include "wire/common.h"

namespace wire {

// The most entries an inventory message may hold.
inline constexpr size_t MaxInvPerMsg = 50000;
// Encoded size of one vector: the 4-byte type and the 32-byte hash.
inline constexpr size_t maxInvVectPayload = 4 + chainhash::HashSize;

enum InvType : uint32_t {
    InvTypeError = 0,
    InvTypeTx = 1,
    InvTypeBlock = 2,
    InvTypeFilteredBlock = 3,
    InvTypeCmpctBlock = 4,
};

// "MSG_TX", ...; any other value "Unknown InvType (%d)".
std::string String(InvType t);

struct InvVect {
    InvType Type = InvTypeError;
    chainhash::Hash Hash;

    friend bool operator==(const InvVect&, const InvVect&) = default;
};

inline InvVect NewInvVect(InvType type, const chainhash::Hash& hash) { return InvVect{type, hash}; }

template <class R>
base::Error readInvVect(R& r, uint32_t /*pver*/, InvVect& iv) {
    return readElements(r, iv.Type, iv.Hash);
}

template <class W>
base::Error writeInvVect(W& w, uint32_t /*pver*/, const InvVect& iv) {
    return writeElements(w, iv.Type, iv.Hash);
}

}  // namespace wire

template <>
struct fmt::formatter<wire::InvType> : fmt::formatter<std::string> {
    template <class Ctx>
    auto format(wire::InvType v, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(wire::String(v), ctx);
    }
};
