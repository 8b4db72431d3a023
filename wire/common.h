// The bottom layer of the codec: fixed-size elements, CompactSize integers,
// length-prefixed strings and bytes, and the process-wide size bound every message
// limit derives from.
//
// Every read is a template over the reader so that the in-memory BytesReader takes a
// non-virtual path; any base::Reader works too. Errors of the reader or writer pass
// through unchanged; the codec's own failures are MessageError values.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/error.h"
#include "wire/protocol.h"

namespace wire {

static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");

inline constexpr uint32_t MaxVarIntPayload = 9;

// The excessive-size bound: 4 x the configured excessive block size (128,000,000 by
// default). Set once at start-up before any peer connects, read by every codec.
uint32_t Ebs();

// Sets the bound to 4 x excessiveBlockSize. The product is taken in 64 bits and capped
// at the largest 32-bit value so a huge setting cannot wrap to a tiny bound.
void SetLimits(uint64_t excessiveBlockSize);

// The largest payload of any message: (Ebs() / 1,000,000) x 2 MiB, taken in 64 bits and
// capped at the largest length the header's 32-bit length field can carry.
uint32_t MaxMessagePayload();

// A time as whole seconds since 1970 (UTC); the zone matters only when printing.
using Timestamp = std::chrono::sys_seconds;

// A cryptographically random 64-bit value, taken as big-endian.
base::Result<uint64_t> RandomUint64();

namespace detail {

// Read exactly p.size() bytes: ErrEOF when none arrived, ErrUnexpectedEOF when some.
// The in-memory case inline: the codec reads many small fields.
inline base::Error readFull(base::BytesReader& r, std::span<uint8_t> p) {
    if (p.size() <= r.Remaining()) {
        std::memcpy(p.data(), r.Rest().data(), p.size());
        r.Skip(p.size());
        return {};
    }
    return r.ReadFull(p);
}
inline base::Error readFull(base::Reader& r, std::span<uint8_t> p) { return base::ReadFull(r, p); }

// Largest up-front reservation for data whose size only a peer vouches for; anything
// larger grows as the bytes actually arrive.
inline constexpr size_t kMaxTrustedReserve = 64 * 1024;

// Reads exactly n bytes into a new vector without letting n alone size an
// allocation: in memory, a count beyond what is left fails as the read would; from a
// stream the buffer grows as bytes arrive.
base::Error readBytes(base::BytesReader& r, size_t n, base::Bytes& out);
base::Error readBytes(base::Reader& r, size_t n, base::Bytes& out);

base::Error nonCanonicalVarInt(uint64_t v, uint8_t disc, uint64_t min);

template <class T>
T loadLE(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace detail

// ---- fixed-size elements (little-endian) ----

template <class R>
base::Error ReadUint8(R& r, uint8_t& v) {
    return detail::readFull(r, std::span<uint8_t>(&v, 1));
}

template <class T, class R>
requires std::is_integral_v<T> base::Error ReadIntLE(R& r, T& v) {
    std::array<uint8_t, sizeof(T)> b;
    if (auto err = detail::readFull(r, b)) {
        v = 0;
        return err;
    }
    v = detail::loadLE<T>(b.data());
    return {};
}

template <class T, class W>
requires std::is_integral_v<T> base::Error WriteIntLE(W& w, T v) {
    std::array<uint8_t, sizeof(T)> b;
    std::memcpy(b.data(), &v, sizeof(T));
    return w.Write(b);
}

// One element of a known kind; the kind decides width and order.
template <class R>
base::Error readElement(R& r, int32_t& v) {
    return ReadIntLE(r, v);
}
template <class R>
base::Error readElement(R& r, uint32_t& v) {
    return ReadIntLE(r, v);
}
template <class R>
base::Error readElement(R& r, int64_t& v) {
    return ReadIntLE(r, v);
}
template <class R>
base::Error readElement(R& r, uint64_t& v) {
    return ReadIntLE(r, v);
}
template <class R>
base::Error readElement(R& r, uint8_t& v) {
    return ReadUint8(r, v);
}
// Any non-zero byte is true.
template <class R>
base::Error readElement(R& r, bool& v) {
    uint8_t b = 0;
    auto err = ReadUint8(r, b);
    v = b != 0;
    return err;
}
template <class R, size_t N>
base::Error readElement(R& r, std::array<uint8_t, N>& v) {
    return detail::readFull(r, v);
}
template <class R>
base::Error readElement(R& r, chainhash::Hash& v) {
    return detail::readFull(r, v.bytes);
}
template <class R, class E>
requires std::is_enum_v<E> base::Error readElement(R& r, E& v) {
    std::underlying_type_t<E> u;
    auto err = readElement(r, u);
    v = static_cast<E>(u);
    return err;
}

template <class W>
base::Error writeElement(W& w, int32_t v) {
    return WriteIntLE(w, v);
}
template <class W>
base::Error writeElement(W& w, uint32_t v) {
    return WriteIntLE(w, v);
}
template <class W>
base::Error writeElement(W& w, int64_t v) {
    return WriteIntLE(w, v);
}
template <class W>
base::Error writeElement(W& w, uint64_t v) {
    return WriteIntLE(w, v);
}
template <class W>
base::Error writeElement(W& w, uint8_t v) {
    return w.Write(std::span<const uint8_t>(&v, 1));
}
template <class W>
base::Error writeElement(W& w, bool v) {
    return writeElement(w, static_cast<uint8_t>(v ? 1 : 0));
}
template <class W, size_t N>
base::Error writeElement(W& w, const std::array<uint8_t, N>& v) {
    return w.Write(v);
}
template <class W>
base::Error writeElement(W& w, const chainhash::Hash& v) {
    return w.Write(v.bytes);
}
template <class W, class E>
requires std::is_enum_v<E> base::Error writeElement(W& w, E v) {
    return writeElement(w, static_cast<std::underlying_type_t<E>>(v));
}

// A time stored as 32-bit unsigned seconds since 1970 (never negative).
template <class R>
base::Error readUint32Time(R& r, Timestamp& t) {
    uint32_t s = 0;
    auto err = ReadIntLE(r, s);
    t = Timestamp(std::chrono::seconds(s));
    return err;
}

// A time stored as 64-bit signed seconds since 1970.
template <class R>
base::Error readInt64Time(R& r, Timestamp& t) {
    int64_t s = 0;
    auto err = ReadIntLE(r, s);
    t = Timestamp(std::chrono::seconds(s));
    return err;
}

// Applies readElement to each value in order; stops at the first error.
template <class R, class... T>
base::Error readElements(R& r, T&... v) {
    base::Error err;
    ((err = err ? err : readElement(r, v)), ...);
    return err;
}

template <class W, class... T>
base::Error writeElements(W& w, const T&... v) {
    base::Error err;
    ((err = err ? err : writeElement(w, v)), ...);
    return err;
}

// ---- CompactSize ----

constexpr int VarIntSerializeSize(uint64_t v) {
    if (v < 0xfd) return 1;
    if (v <= 0xffff) return 3;
    if (v <= 0xffffffff) return 5;
    return 9;
}

// Accepts only the shortest form of each value.
template <class R>
base::Result<uint64_t> ReadVarInt(R& r, uint32_t /*pver*/) {
    uint8_t disc = 0;
    if (auto err = ReadUint8(r, disc)) return base::Fail(err);
    uint64_t v;
    uint64_t min;
    switch (disc) {
        case 0xff: {
            if (auto err = ReadIntLE(r, v)) return base::Fail(err);
            min = 0x100000000;
            break;
        }
        case 0xfe: {
            uint32_t u = 0;
            if (auto err = ReadIntLE(r, u)) return base::Fail(err);
            v = u;
            min = 0x10000;
            break;
        }
        case 0xfd: {
            uint16_t u = 0;
            if (auto err = ReadIntLE(r, u)) return base::Fail(err);
            v = u;
            min = 0xfd;
            break;
        }
        default:
            return uint64_t{disc};
    }
    if (v < min) return base::Fail(detail::nonCanonicalVarInt(v, disc, min));
    return v;
}

// Writes the shortest form.
template <class W>
base::Error WriteVarInt(W& w, uint32_t /*pver*/, uint64_t v) {
    std::array<uint8_t, MaxVarIntPayload> b;
    size_t n;
    if (v < 0xfd) {
        b[0] = static_cast<uint8_t>(v);
        n = 1;
    } else if (v <= 0xffff) {
        b[0] = 0xfd;
        uint16_t u = static_cast<uint16_t>(v);
        std::memcpy(&b[1], &u, 2);
        n = 3;
    } else if (v <= 0xffffffff) {
        b[0] = 0xfe;
        uint32_t u = static_cast<uint32_t>(v);
        std::memcpy(&b[1], &u, 4);
        n = 5;
    } else {
        b[0] = 0xff;
        std::memcpy(&b[1], &v, 8);
        n = 9;
    }
    return w.Write(std::span<const uint8_t>(b.data(), n));
}

// ---- length-prefixed data ----

base::Error varStringTooLong(uint64_t count, uint32_t max);
base::Error varBytesTooLong(std::string_view fieldName, uint64_t count, uint32_t max);

template <class R>
base::Result<std::string> ReadVarString(R& r, uint32_t pver) {
    auto count = ReadVarInt(r, pver);
    if (!count) return base::Fail(count.error());
    uint32_t max = MaxMessagePayload();
    if (*count > max) return base::Fail(varStringTooLong(*count, max));
    base::Bytes b;
    if (auto err = detail::readBytes(r, *count, b)) return base::Fail(err);
    return std::string(b.begin(), b.end());
}

template <class W>
base::Error WriteVarString(W& w, uint32_t pver, std::string_view s) {
    if (auto err = WriteVarInt(w, pver, s.size())) return err;
    return w.Write(base::AsBytes(s));
}

// Fails before reading any payload byte when the count exceeds maxAllowed.
template <class R>
base::Result<base::Bytes> ReadVarBytes(R& r, uint32_t pver, uint32_t maxAllowed,
                                       std::string_view fieldName) {
    auto count = ReadVarInt(r, pver);
    if (!count) return base::Fail(count.error());
    if (*count > maxAllowed) return base::Fail(varBytesTooLong(fieldName, *count, maxAllowed));
    base::Bytes b;
    if (auto err = detail::readBytes(r, *count, b)) return base::Fail(err);
    return b;
}

template <class W>
base::Error WriteVarBytes(W& w, uint32_t pver, base::ByteSpan b) {
    if (auto err = WriteVarInt(w, pver, b.size())) return err;
    return w.Write(b);
}

}  // namespace wire
