#pragma once

// Arbitrary-precision integers at the package's edges: import and export of
// big-endian bytes, the modular inverse and the Jacobi symbol.

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace vornec {

using BigInt = boost::multiprecision::cpp_int;

// The non-negative value of big-endian bytes (zero for none).
BigInt BigFromBytes(base::ByteSpan b);
// Minimal big-endian bytes of a non-negative value; empty for zero.
base::Bytes BigBytes(const BigInt& v);
// The low len bytes of a non-negative value, big-endian, zero-padded in front.
void BigPutBytes(const BigInt& v, uint8_t* out, size_t len);
// a^-1 mod m for m > 1, or nothing when gcd(a, m) != 1.
std::optional<BigInt> BigModInverse(const BigInt& a, const BigInt& m);
// The Jacobi symbol (a / n) for odd positive n: -1, 0 or 1.
int BigJacobi(BigInt a, BigInt n);

}  // namespace vornec
