// Arbitrary records through AES-128-GCM open: a refusal must leave the output untouched, and
// whatever is sealed must open again to the same bytes, and not once its tag is changed. The
// AES-NI path and the portable one must seal to the same bytes and tag.
#include "lib/crypto/aes_128_gcm.hpp"
#include "lib/crypto/cpu_features.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace gcm = lib::crypto::aes_128_gcm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Layout: additional-data length byte, key, nonce, tag, additional data, ciphertext;
    // missing fixed fields read as zeros.
    std::uint8_t header[1 + 16 + 12 + 16] = {};
    const std::size_t header_size = size < sizeof header ? size : sizeof header;
    std::memcpy(header, data, header_size);
    data += header_size;
    size -= header_size;
    const std::uint8_t* key = header + 1;
    const std::uint8_t* nonce = header + 17;
    const std::uint8_t* tag = header + 29;
    const std::size_t aad_size = header[0] < size ? header[0] : size;
    const std::span<const std::uint8_t> aad(data, aad_size);
    const std::span<const std::uint8_t> body(data + aad_size, size - aad_size);
    const std::span<const std::uint8_t, 16> key_span(key, 16);
    const std::span<const std::uint8_t, 12> nonce_span(nonce, 12);

    std::vector<std::uint8_t> output(body.size(), 0x5a);
    if (!gcm::open(output, key_span, nonce_span, body, std::span<const std::uint8_t, 16>(tag, 16),
                   aad)) {
        for (const auto byte : output) {
            if (byte != 0x5a) {
                std::abort();
            }
        }
    }

    std::vector<std::uint8_t> sealed(body.size());
    std::uint8_t sealed_tag[16];
    gcm::seal(sealed, sealed_tag, key_span, nonce_span, body, aad);
    std::vector<std::uint8_t> opened(body.size());
    if (!gcm::open(opened, key_span, nonce_span, sealed, sealed_tag, aad) ||
        !std::equal(opened.begin(), opened.end(), body.begin())) {
        std::abort();
    }
    std::vector<std::uint8_t> portable(body.size());
    std::uint8_t portable_tag[16];
    lib::crypto::cpu_features::forcePortable(true);
    gcm::seal(portable, portable_tag, key_span, nonce_span, body, aad);
    lib::crypto::cpu_features::forcePortable(false);
    if (portable != sealed || std::memcmp(portable_tag, sealed_tag, 16) != 0) {
        std::abort();
    }
    sealed_tag[0] ^= 1;
    if (gcm::open(opened, key_span, nonce_span, sealed, sealed_tag, aad)) {
        std::abort();
    }
    return 0;
}
