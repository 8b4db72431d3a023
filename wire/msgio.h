// Helpers shared by the message codecs: the version-gate failure and the rule
// that bounds how much room a decoder makes for a list before its entries arrive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "wire/common.h"

namespace wire::msgio {

// Room to make for `count` list entries of at least `minEntry` encoded bytes
// each. Over an in-memory payload it never exceeds what the bytes left could
// hold; over any other reader it is capped, and the list grows as entries are
// actually read.
inline size_t reserveFor(const base::Reader& r, uint64_t count, size_t minEntry) {
    constexpr uint64_t kStreamCap = 1024;
    uint64_t room = std::min(count, kStreamCap);
    if (auto* br = dynamic_cast<const base::BytesReader*>(&r)) {
        room = std::min<uint64_t>(count, br->Remaining() / std::max<size_t>(minEntry, 1));
    }
    return static_cast<size_t>(room);
}

// The failure of a message used below the protocol version that introduced it.
inline base::Error versionError(std::string_view func, std::string_view cmd, uint32_t pver) {
    return messageError(func, fmt::format("{} message invalid for protocol version {}", cmd, pver));
}

}  // namespace wire::msgio
