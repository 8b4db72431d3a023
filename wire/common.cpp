/*
 * Holds the process-wide size bound and the out-of-line parts of the codec. SetLimits stores the
 * bound, and MaxMessagePayload derives the message limit from it on each call, so a change applies
 * to later reads. The readBytes pair serves the length-prefixed readers once they have checked the
 * count.
 */
#include "wire/common.h"

#include <openssl/rand.h>

#include <atomic>

namespace wire {

namespace {

constexpr uint32_t kDefaultEbs = 128'000'000;
// Written once at start-up and read by every codec; relaxed is enough.
std::atomic<uint32_t> ebs{kDefaultEbs};

}  // namespace

uint32_t Ebs() { return ebs.load(std::memory_order_relaxed); }

void SetLimits(uint64_t excessiveBlockSize) {
    // Tests before multiplying, so the product cannot overflow: 32,000,000 gives 128,000,000,
    // while anything above 1,073,741,823 gives the cap.
    uint64_t bound = excessiveBlockSize > UINT32_MAX / 4 ? UINT32_MAX : excessiveBlockSize * 4;
    ebs.store(static_cast<uint32_t>(bound), std::memory_order_relaxed);
}

uint32_t MaxMessagePayload() {
    // Divides first, so a partial million is dropped: 128,000,000 gives 128 x 2,097,152 =
    // 268,435,456. The cap applies from a bound of 2,048,000,000.
    uint64_t max = (uint64_t{Ebs()} / 1'000'000) << 21;
    return max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
}

base::Result<uint64_t> RandomUint64() {
    std::array<uint8_t, 8> b;
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        return base::Fail(base::New("crypto/rand: reading random bytes failed"));
    }
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

namespace detail {

base::Error readBytes(base::BytesReader& r, size_t n, base::Bytes& out) {
    size_t left = r.Remaining();
    if (n > left) {
        // Exactly what reading would have reported, without the allocation.
        r.Skip(left);
        return left == 0 && n > 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    const uint8_t* p = r.Rest().data();
    out.assign(p, p + n);
    r.Skip(n);
    return {};
}

base::Error readBytes(base::Reader& r, size_t n, base::Bytes& out) {
    if (auto* br = dynamic_cast<base::BytesReader*>(&r)) return readBytes(*br, n, out);
    out.clear();
    out.reserve(std::min(n, kMaxTrustedReserve));
    while (out.size() < n) {
        size_t got = out.size();
        // Each chunk at most doubles what has arrived: 200,000 bytes are read as 65,536, 65,536
        // and 68,928.
        size_t chunk = std::min(n - got, std::max(got, kMaxTrustedReserve));
        out.resize(got + chunk);
        if (auto err = base::ReadFull(r, std::span<uint8_t>(out.data() + got, chunk))) {
            out.clear();
            // A later chunk may meet the end before its first byte, but earlier bytes did arrive,
            // so the end counts as unexpected.
            return got > 0 && err == base::ErrEOF ? base::ErrUnexpectedEOF : err;
        }
    }
    return {};
}

base::Error nonCanonicalVarInt(uint64_t v, uint8_t disc, uint64_t min) {
    return messageError("ReadVarInt",
                        fmt::format("non-canonical varint {:x} - discriminant {:x} must encode a "
                                    "value greater than {:x}",
                                    v, disc, min));
}

}  // namespace detail

base::Error varStringTooLong(uint64_t count, uint32_t max) {
    return messageError(
        "ReadVarString",
        fmt::format("variable length string is too long [count {}, max {}]", count, max));
}

base::Error varBytesTooLong(std::string_view fieldName, uint64_t count, uint32_t max) {
    return messageError("ReadVarBytes",
                        fmt::format("{} is larger than the max allowed size [count {}, max {}]",
                                    fieldName, count, max));
}

}  // namespace wire
