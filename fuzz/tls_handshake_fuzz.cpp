// The TLS handshake message parsers and record opening on arbitrary bytes: no read or write
// outside the message, and what a parser accepts must be consistent with its input.
#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/tls/handshake.hpp"
#include "lib/tls/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace hs = lib::tls::handshake;
    namespace record = lib::tls::record;
    const hs::Bytes message(data, size);

    hs::ServerHelloInfo hello{};
    hs::parseServerHello(message, hello);

    std::array<hs::Bytes, 4> certificates{};
    if (const auto count = hs::parseCertificateMessage(message, certificates)) {
        if (*count == 0 || *count > certificates.size()) __builtin_trap();
        for (std::size_t i = 0; i < *count; ++i) {
            if (certificates[i].empty() || certificates[i].data() < data ||
                certificates[i].data() + certificates[i].size() > data + size) {
                __builtin_trap();
            }
        }
    }
    hs::CertificateVerifyInfo verify{};
    if (hs::parseCertificateVerify(message, verify) && verify.signature.size() + 8 != size) {
        __builtin_trap();
    }
    std::array<std::uint8_t, 32> finished{};
    if (hs::parseFinished(message, finished) && size != 36) {
        __builtin_trap();
    }

    // The same bytes as a protected record under a fixed key.
    static const std::array<std::uint8_t, 16> key{1, 2, 3};
    static const std::array<std::uint8_t, 12> iv{4, 5, 6};
    static std::array<std::uint8_t, record::max_inner_size> plaintext;
    std::uint8_t type = 0;
    if (const auto length = record::unprotect(plaintext, &type, key, iv, 0, message)) {
        if (*length + 22 > size || type == 0) __builtin_trap();
    }
    return 0;
}
