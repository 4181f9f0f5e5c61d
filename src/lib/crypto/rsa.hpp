// What the two RSA signature verifiers share: 4096-bit integers read from and written to
// big-endian bytes, the modular product through the exact 8192-bit product, the public-key
// exponentiation (Montgomery products for odd moduli), and the byte comparison that does not stop at the first difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/crypto/wide_integer.hpp"

namespace lib::crypto::rsa {

using u4096 = wide_integer::UInt<64>;
using u8192 = wide_integer::UInt<128>;

// The widest modulus, exponent and signature, in bytes.
inline constexpr std::size_t max_integer_bytes = u4096::bit_count / 8;

// The big-endian value of `bytes` modulo 2^4096: a longer string counts by its last 512 bytes.
u4096 bytesToIntModulo(std::span<const std::uint8_t> bytes);

// (left × right) mod modulus, reduced as a whole from the exact 8192-bit product. A zero
// modulus stops the process.
u4096 multiplyModulo(const u4096& left, const u4096& right, const u4096& modulus);

// base^exponent mod modulus. Odd moduli (every RSA key) go left to right over the exponent in
// Montgomery form, even ones right to left through multiplyModulo; an exponent of zero gives
// 1 unreduced. A zero modulus stops the process.
u4096 modularExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus);

// Writes `value` big-endian into all of `out`: its low out.size() bytes, zero bytes in front
// where `out` is longer than the integer.
void intToBytes(const u4096& value, std::span<std::uint8_t> out);

} // namespace lib::crypto::rsa
