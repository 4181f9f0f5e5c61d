// Both RSA verifiers and the EMSA-PSS check on arbitrary keys, signatures and encodings: a
// server controls all of them before the certificate chain is checked. The public-key power
// comes out the same on the MULX/ADX rows and the portable ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/crypto/cpu_features.hpp"

#include "lib/crypto/rsa_pkcs1_sha256.hpp"
#include "lib/crypto/rsa_pss_sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    // Header: modulus length (0..519), exponent length (0..7: keeps each run short), a nudge of
    // the signature length around the modulus's, and the salt length.
    const std::size_t modulus_length = ((static_cast<std::size_t>(data[0]) << 8) | data[1]) % 520;
    const std::size_t exponent_length = data[2] % 8;
    const std::size_t salt_length = data[3] % 64;
    std::span<const std::uint8_t> rest(data + 4, size - 4);
    // The top two bits of data[2]: 01 one byte longer, 10 one byte shorter, else the same length.
    const unsigned nudge = data[2] >> 6;
    std::size_t signature_length = modulus_length + (nudge == 1 ? 1 : 0);
    if (nudge == 2 && signature_length > 0) {
        --signature_length;
    }
    if (rest.size() < modulus_length + exponent_length + signature_length) {
        return 0;
    }
    const auto modulus = rest.first(modulus_length);
    const auto exponent = rest.subspan(modulus_length, exponent_length);
    const auto signature = rest.subspan(modulus_length + exponent_length, signature_length);
    const auto message = rest.subspan(modulus_length + exponent_length + signature_length);

    lib::crypto::rsa_pkcs1_sha256::verify(message, signature, modulus, exponent);
    lib::crypto::rsa_pss_sha256::verify(message, signature, modulus, exponent, salt_length);
    const bool modulus_nonzero = std::any_of(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; });
    if (modulus_nonzero && modulus.size() <= 512) {
        std::uint8_t fast[512], portable[512];
        const std::span<std::uint8_t> fast_out(fast, modulus.size()), portable_out(portable, modulus.size());
        lib::crypto::rsa_pss_sha256::modExpBigEndian(fast_out, signature, exponent, modulus);
        lib::crypto::cpu_features::forcePortable(true);
        lib::crypto::rsa_pss_sha256::modExpBigEndian(portable_out, signature, exponent, modulus);
        lib::crypto::cpu_features::forcePortable(false);
        if (std::memcmp(fast, portable, modulus.size()) != 0) {
            std::abort();
        }
    }
    if (signature.size() <= 512) {
        const std::size_t em_bits = signature.size() * 8 - (data[3] >> 6);
        lib::crypto::rsa_pss_sha256::emsaPssVerify(message, signature, signature.size() == 0 ? 0 : em_bits,
                                                   salt_length);
        lib::crypto::rsa_pkcs1_sha256::encodedMessageMatches(signature, message);
    }
    return 0;
}
