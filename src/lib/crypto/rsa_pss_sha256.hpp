// RSASSA-PSS signature verification (RFC 8017 section 8.1.2) with SHA-256 and MGF1-SHA-256,
// for the TLS CertificateVerify, over moduli of up to 4096 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/crypto/rsa.hpp"

namespace lib::crypto::rsa_pss_sha256 {

using u4096 = rsa::u4096;

// True when `signature` is a valid signature of `message` under (modulus, public_exponent),
// both big-endian, with a salt of `salt_length` bytes.
bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> public_exponent,
            std::size_t salt_length);

// EMSA-PSS-VERIFY: the last ceil(em_bits / 8) bytes of `encoded_message` are the encoding,
// and every byte ahead of them must be zero.
bool emsaPssVerify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> encoded_message,
                   std::size_t em_bits, std::size_t salt_length);

// Fills all of `out` with base^exponent mod modulus, big-endian. A zero modulus stops the process.
void modExpBigEndian(std::span<std::uint8_t> out, std::span<const std::uint8_t> base_bytes,
                     std::span<const std::uint8_t> exponent_bytes, std::span<const std::uint8_t> modulus_bytes);

// Writes `value` big-endian into all of `out` (its low bytes when `out` is shorter).
void intToBytes(std::span<std::uint8_t> out, const u4096& value);

// a · b mod modulus from the exact 8192-bit product; a zero modulus stops the process.
u4096 modMul(const u4096& a, const u4096& b, const u4096& modulus);

// The big-endian value of `bytes` modulo 2^4096 (a longer string counts by its last 512 bytes).
u4096 bytesToInt(std::span<const std::uint8_t> bytes);

// MGF1 with SHA-256: fills all of `out` from `seed`.
void mgf1(std::span<std::uint8_t> out, std::span<const std::uint8_t> seed);

// −1, 0 or 1 as the big-endian integer `a` is below, equal to or above `b`.
std::int8_t compareBigEndian(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The number of significant bits of a big-endian integer (0 for zero).
std::uint64_t bitLength(std::span<const std::uint8_t> big_endian);

} // namespace lib::crypto::rsa_pss_sha256
