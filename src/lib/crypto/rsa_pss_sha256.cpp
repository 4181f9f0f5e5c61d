// RSASSA-PSS with SHA-256: the key and length checks, RSAVP1, then EMSA-PSS-VERIFY.
#include "lib/crypto/rsa_pss_sha256.hpp"

#include <array>

#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/debug.hpp"

namespace lib::crypto::rsa_pss_sha256 {

namespace {

constexpr std::size_t hash_length = sha256::digest_length;
// The masked DB fits the 512-byte buffers; past this the caller broke its own limits.
constexpr std::size_t max_masked_db_length = 512;
constexpr std::size_t max_em_length = max_masked_db_length + hash_length + 1;

std::size_t checkedAdd(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        lib::debug::fail("rsa_pss_sha256: length overflow");
    }
    return sum;
}

} // namespace

u4096 bytesToInt(std::span<const std::uint8_t> bytes) { return rsa::bytesToIntModulo(bytes); }

u4096 modMul(const u4096& a, const u4096& b, const u4096& modulus) { return rsa::multiplyModulo(a, b, modulus); }

void intToBytes(std::span<std::uint8_t> out, const u4096& value) { rsa::intToBytes(value, out); }

void modExpBigEndian(std::span<std::uint8_t> out, std::span<const std::uint8_t> base_bytes,
                     std::span<const std::uint8_t> exponent_bytes, std::span<const std::uint8_t> modulus_bytes) {
    const u4096 modulus = bytesToInt(modulus_bytes);
    const u4096 base = bytesToInt(base_bytes);
    const u4096 exponent = bytesToInt(exponent_bytes);
    intToBytes(out, rsa::modularExponentiate(base, exponent, modulus));
}

void mgf1(std::span<std::uint8_t> out, std::span<const std::uint8_t> seed) {
    // The 32-bit block counter bounds the mask; a longer request is a caller's fault.
    constexpr std::uint64_t max_blocks = 0xFFFFFFFFull;
    if (out.size() / hash_length > max_blocks ||
        (out.size() / hash_length == max_blocks && out.size() % hash_length != 0)) {
        lib::debug::fail("rsa_pss_sha256.mgf1: mask too long");
    }
    std::size_t offset = 0;
    std::uint32_t counter = 0;
    while (offset < out.size()) {
        const std::array<std::uint8_t, 4> counter_bytes = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        sha256::Hasher hasher;
        sha256::initialize(hasher);
        sha256::update(hasher, seed);
        sha256::update(hasher, counter_bytes);
        sha256::Digest digest;
        sha256::finalize(hasher, digest);
        const std::size_t take = std::min(out.size() - offset, hash_length);
        for (std::size_t i = 0; i < take; ++i) {
            out[offset + i] = digest[i];
        }
        offset += take;
        ++counter;
    }
}

std::int8_t compareBigEndian(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t max_length = std::max(a.size(), b.size());
    const std::size_t a_pad = max_length - a.size();
    const std::size_t b_pad = max_length - b.size();
    for (std::size_t index = 0; index < max_length; ++index) {
        const std::uint8_t a_byte = index < a_pad ? 0 : a[index - a_pad];
        const std::uint8_t b_byte = index < b_pad ? 0 : b[index - b_pad];
        if (a_byte < b_byte) {
            return -1;
        }
        if (a_byte > b_byte) {
            return 1;
        }
    }
    return 0;
}

std::uint64_t bitLength(std::span<const std::uint8_t> big_endian) {
    std::size_t index = 0;
    while (index < big_endian.size() && big_endian[index] == 0) {
        ++index;
    }
    if (index == big_endian.size()) {
        return 0;
    }
    std::uint8_t top = big_endian[index];
    std::uint64_t bits = 8 * static_cast<std::uint64_t>(big_endian.size() - index);
    while ((top & 0x80) == 0) {
        top = static_cast<std::uint8_t>(top << 1);
        --bits;
    }
    return bits;
}

bool emsaPssVerify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> encoded_message,
                   std::size_t em_bits, std::size_t salt_length) {
    const std::size_t em_length = checkedAdd(em_bits, 7) / 8;
    if (em_length > max_em_length) {
        lib::debug::fail("rsa_pss_sha256.emsaPssVerify: em_bits beyond the buffers");
    }
    if (encoded_message.size() < em_length) {
        return false;
    }
    if (em_length < checkedAdd(salt_length, hash_length + 2)) {
        return false;
    }
    const std::size_t lead = encoded_message.size() - em_length;
    for (std::size_t i = 0; i < lead; ++i) {
        if (encoded_message[i] != 0) {
            return false;
        }
    }
    const auto em = encoded_message.subspan(lead);
    const sha256::Digest message_hash = sha256::hash(message);
    if (em[em_length - 1] != 0xBC) {
        return false;
    }
    const std::size_t masked_db_length = em_length - hash_length - 1;
    const auto masked_db = em.first(masked_db_length);
    const auto hash_from_em = em.subspan(masked_db_length, hash_length);

    const std::size_t unused_bits = 8 * em_length - em_bits;
    if (unused_bits != 0) {
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - unused_bits));
        if ((masked_db[0] & mask) != 0) {
            return false;
        }
    }
    std::array<std::uint8_t, max_masked_db_length> db_mask;
    mgf1(std::span(db_mask).first(masked_db_length), hash_from_em);
    std::array<std::uint8_t, max_masked_db_length> db;
    for (std::size_t index = 0; index < masked_db_length; ++index) {
        db[index] = masked_db[index] ^ db_mask[index];
    }
    if (unused_bits != 0) {
        db[0] = static_cast<std::uint8_t>(db[0] & (0xFF >> unused_bits));
    }
    const std::size_t ps_length = em_length - hash_length - salt_length - 2;
    for (std::size_t index = 0; index < ps_length; ++index) {
        if (db[index] != 0) {
            return false;
        }
    }
    if (db[ps_length] != 0x01) {
        return false;
    }
    const auto salt = std::span(db).subspan(ps_length + 1, salt_length);

    std::array<std::uint8_t, 8 + hash_length + max_masked_db_length> m_prime{};
    for (std::size_t i = 0; i < hash_length; ++i) {
        m_prime[8 + i] = message_hash[i];
    }
    for (std::size_t i = 0; i < salt_length; ++i) {
        m_prime[8 + hash_length + i] = salt[i];
    }
    sha256::Hasher hasher;
    sha256::initialize(hasher);
    sha256::update(hasher, std::span(m_prime).first(8 + hash_length + salt_length));
    sha256::Digest hash_prime;
    sha256::finalize(hasher, hash_prime);
    return constant_time::equal(hash_from_em, hash_prime);
}

bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> public_exponent,
            std::size_t salt_length) {
    if (modulus.empty() || modulus.size() > rsa::max_integer_bytes) {
        return false;
    }
    if (public_exponent.empty() || public_exponent.size() > rsa::max_integer_bytes) {
        return false;
    }
    if (signature.size() != modulus.size()) {
        return false;
    }
    if (modulus[0] == 0) {
        return false;
    }
    const std::uint64_t mod_bits = bitLength(modulus);
    if (mod_bits < 8) {
        return false;
    }
    if (compareBigEndian(signature, modulus) != -1) {
        return false;
    }
    std::array<std::uint8_t, rsa::max_integer_bytes> encoded_message;
    const auto encoded_slice = std::span(encoded_message).first(modulus.size());
    modExpBigEndian(encoded_slice, signature, public_exponent, modulus);
    return emsaPssVerify(message, encoded_slice, mod_bits - 1, salt_length);
}

} // namespace lib::crypto::rsa_pss_sha256
