// RSASSA-PKCS1-v1_5 with SHA-256: RSAVP1, then the encoded message compared whole against the
// single encoding allowed, so no DigestInfo is ever parsed.
#include "lib/crypto/rsa_pkcs1_sha256.hpp"

#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/sha256.hpp"

namespace lib::crypto::rsa_pkcs1_sha256 {

namespace {

// 00 01, eight 0xFF bytes at least, 00, then the DigestInfo.
constexpr std::size_t min_encoded_length = 2 + 8 + 1 + digest_info_length;

} // namespace

std::optional<u4096> bytesToInt(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > rsa::max_integer_bytes) {
        return std::nullopt;
    }
    return rsa::bytesToIntModulo(bytes);
}

u4096 multiplyModulo(const u4096& left, const u4096& right, const u4096& modulus) {
    return rsa::multiplyModulo(left, right, modulus);
}

u4096 modularExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus) {
    return rsa::modularExponentiate(base, exponent, modulus);
}

void intToBytes(const u4096& value, std::span<std::uint8_t> out) { rsa::intToBytes(value, out); }

bool encodedMessageMatches(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> message) {
    const std::size_t k = encoded.size();
    if (k < min_encoded_length) {
        return false;
    }
    if (encoded[0] != 0x00 || encoded[1] != 0x01) {
        return false;
    }
    const std::size_t separator = k - digest_info_length - 1;
    if (encoded[separator] != 0x00) {
        return false;
    }
    for (std::size_t i = 2; i < separator; ++i) {
        if (encoded[i] != 0xFF) {
            return false;
        }
    }
    const auto digest_info = encoded.subspan(separator + 1);
    if (!constant_time::equal(digest_info.first(digest_info_prefix.size()), digest_info_prefix)) {
        return false;
    }
    const sha256::Digest digest = sha256::hash(message);
    return constant_time::equal(digest_info.subspan(digest_info_prefix.size()), digest);
}

bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> public_exponent) {
    if (modulus.empty() || modulus.size() > rsa::max_integer_bytes) {
        return false;
    }
    if (public_exponent.empty() || public_exponent.size() > rsa::max_integer_bytes) {
        return false;
    }
    const std::size_t k = modulus.size();
    if (signature.size() != k) {
        return false;
    }
    const u4096 two = u4096::fromWord(2);
    const std::optional<u4096> n = bytesToInt(modulus);
    if (!n || *n < two) {
        return false;
    }
    const std::optional<u4096> e = bytesToInt(public_exponent);
    if (!e || *e < two) {
        return false;
    }
    const std::optional<u4096> s = bytesToInt(signature);
    if (!s || *s >= *n) {
        return false;
    }
    const u4096 m = modularExponentiate(*s, *e, *n);
    std::array<std::uint8_t, rsa::max_integer_bytes> encoded;
    const auto encoded_slice = std::span(encoded).first(k);
    intToBytes(m, encoded_slice);
    return encodedMessageMatches(encoded_slice, message);
}

} // namespace lib::crypto::rsa_pkcs1_sha256
