// TLS 1.3 record protection (RFC 8446 section 5.2): the header is the additional data, and
// the inner plaintext is the content, its type and any zero padding.
#include "lib/tls/record.hpp"

#include <algorithm>

#include "lib/bytes.hpp"
#include "lib/crypto/aes_128_gcm.hpp"
#include "lib/debug.hpp"

namespace lib::tls::record {

namespace gcm = crypto::aes_128_gcm;

// The smallest record: header, one inner byte (the type), tag.
constexpr std::size_t min_record_size = header_size + 1 + tag_size;

std::size_t protect(std::span<std::uint8_t> out, Key key, Iv write_iv,
                    std::uint64_t sequence_number, std::uint8_t content_type,
                    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > max_plaintext_size) {
        debug::fail("tls record plaintext too large");
    }
    const std::size_t inner_length = plaintext.size() + 1;
    const std::size_t encrypted_length = inner_length + tag_size;
    const std::size_t record_length = encrypted_length + header_size;
    if (out.size() < record_length) {
        debug::fail("tls record protect output too small");
    }
    out[0] = content_type_application_data;
    out[1] = 3;
    out[2] = 3;
    bytes::writeBeU16(out.subspan(3, 2), static_cast<std::uint16_t>(encrypted_length));

    std::uint8_t inner[max_inner_size];
    std::copy(plaintext.begin(), plaintext.end(), inner);
    inner[plaintext.size()] = content_type;
    std::uint8_t nonce[iv_size];
    buildNonce(nonce, write_iv, sequence_number);
    std::uint8_t tag[tag_size];
    gcm::seal(out.subspan(header_size, inner_length), tag, key, nonce,
              std::span<const std::uint8_t>(inner, inner_length), out.first(header_size));
    std::copy(tag, tag + tag_size, out.begin() + static_cast<std::ptrdiff_t>(header_size + inner_length));
    return record_length;
}

std::optional<std::size_t> unprotect(std::span<std::uint8_t> plaintext_out,
                                     std::uint8_t* content_type_out, Key key, Iv write_iv,
                                     std::uint64_t sequence_number,
                                     std::span<const std::uint8_t> record_bytes) {
    if (record_bytes.size() < min_record_size || record_bytes[0] != content_type_application_data ||
        record_bytes[1] != 3 || record_bytes[2] != 3) {
        return std::nullopt;
    }
    const std::size_t encrypted_length = bytes::readBeU16(record_bytes.subspan(3, 2));
    if (encrypted_length < 1 + tag_size || record_bytes.size() != encrypted_length + header_size) {
        return std::nullopt;
    }
    const std::size_t ciphertext_length = encrypted_length - tag_size;
    if (ciphertext_length > max_inner_size) {
        return std::nullopt;
    }
    std::uint8_t nonce[iv_size];
    buildNonce(nonce, write_iv, sequence_number);
    std::uint8_t inner[max_inner_size];
    const auto tag = record_bytes.subspan(header_size + ciphertext_length).first<tag_size>();
    if (!gcm::open(std::span<std::uint8_t>(inner, ciphertext_length), key, nonce,
                   record_bytes.subspan(header_size, ciphertext_length), tag,
                   record_bytes.first(header_size))) {
        return std::nullopt;
    }
    std::size_t end = ciphertext_length;
    while (end > 0 && inner[end - 1] == 0) {
        --end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    const std::size_t plaintext_length = end - 1;
    if (plaintext_out.size() < plaintext_length) {
        return std::nullopt;
    }
    std::copy(inner, inner + plaintext_length, plaintext_out.begin());
    *content_type_out = inner[plaintext_length];
    return plaintext_length;
}

void buildNonce(std::span<std::uint8_t, iv_size> out, Iv write_iv,
                std::uint64_t sequence_number) {
    std::copy(write_iv.begin(), write_iv.end(), out.begin());
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 + i] ^= static_cast<std::uint8_t>(sequence_number >> (56 - 8 * i));
    }
}

std::uint16_t peekPayloadLength(std::span<const std::uint8_t, header_size> header) {
    return bytes::readBeU16(std::span<const std::uint8_t>(header).subspan(3, 2));
}

} // namespace lib::tls::record
