// RSASSA-PKCS1-v1_5 signature verification with SHA-256 (RFC 8017 sections 8.2.2 and 9.2),
// for certificate signatures and CertificateVerify, over moduli of up to 4096 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/crypto/rsa.hpp"

namespace lib::crypto::rsa_pkcs1_sha256 {

using u4096 = rsa::u4096;
using u8192 = rsa::u8192;

// DER of the SHA-256 AlgorithmIdentifier (with NULL parameters) and the OCTET STRING header
// that precede the hash in the DigestInfo.
inline constexpr std::array<std::uint8_t, 19> digest_info_prefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
inline constexpr std::size_t digest_info_length = 51;

// True when `signature` is a valid signature of `message` under (modulus, public_exponent),
// all three big-endian. The signature must be exactly as long as the modulus slice.
bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> public_exponent);

// Compares an encoded message of k bytes against the one encoding of `message` allowed.
bool encodedMessageMatches(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> message);

u4096 modularExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus);

// The low out.size() bytes of `value`, big-endian.
void intToBytes(const u4096& value, std::span<std::uint8_t> out);

// The big-endian value of at most 512 bytes; no value for a longer string.
std::optional<u4096> bytesToInt(std::span<const std::uint8_t> bytes);

// (left × right) mod modulus from the exact 8192-bit product; a zero modulus stops the process.
u4096 multiplyModulo(const u4096& left, const u4096& right, const u4096& modulus);

} // namespace lib::crypto::rsa_pkcs1_sha256
