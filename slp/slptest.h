// Builds token message scripts for tests, fuzz targets and benchmarks; the node itself
// only parses them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "slp/slp.h"

namespace slp::slptest {

// Appends one push of `data`, the shortest form that the format accepts (an empty
// push is 0x4c 0x00).
inline void Push(base::Bytes& script, base::ByteSpan data) {
    size_t n = data.size();
    if (n >= 1 && n < 0x4c) {
        script.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xff) {
        script.push_back(0x4c);
        script.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        script.push_back(0x4d);
        script.push_back(static_cast<uint8_t>(n));
        script.push_back(static_cast<uint8_t>(n >> 8));
    } else {
        script.push_back(0x4e);
        for (int i = 0; i < 4; ++i) script.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    script.insert(script.end(), data.begin(), data.end());
}

// OP_RETURN followed by one push per chunk.
inline base::Bytes Script(const std::vector<base::Bytes>& chunks) {
    base::Bytes s{0x6a};
    for (const auto& c : chunks) Push(s, c);
    return s;
}

inline base::Bytes Str(std::string_view s) { return base::ToBytes(s); }

inline base::Bytes U64(uint64_t v) {
    base::Bytes b(8);
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
}

inline base::Bytes Byte(uint8_t v) { return base::Bytes{v}; }

inline base::Bytes HashBytes(const chainhash::Hash& h) { return h.CloneBytes(); }

// The chunks of a message: lokad id, one-byte token type, transaction type, fields.
inline std::vector<base::Bytes> Chunks(const Message& m) {
    std::vector<base::Bytes> c{Str(std::string_view("SLP\0", 4)),
                               Byte(static_cast<uint8_t>(m.TokenType()))};
    auto baton = [](uint32_t v) { return v ? Byte(static_cast<uint8_t>(v)) : base::Bytes{}; };
    if (auto* g = m.AsGenesis()) {
        c.insert(c.end(), {Str("GENESIS"), g->Ticker, g->Name, g->DocumentURI, g->DocumentHash,
                           Byte(g->Decimals), baton(g->MintBatonVout), U64(g->Quantity)});
    } else if (auto* mi = m.AsMint()) {
        c.insert(c.end(), {Str("MINT"), HashBytes(mi->TokenID), baton(mi->MintBatonVout),
                           U64(mi->Quantity)});
    } else if (auto* s = m.AsSend()) {
        c.push_back(Str("SEND"));
        c.push_back(HashBytes(s->TokenID));
        for (uint64_t a : s->Amounts) c.push_back(U64(a));
    }
    return c;
}

inline base::Bytes Encode(const Message& m) { return Script(Chunks(m)); }

}  // namespace slp::slptest
