// Protected TLS 1.3 records with AES-128-GCM: building, opening and the per-record nonce.
// Pure functions over caller buffers; the caller owns keys and sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lib::tls::record {

inline constexpr std::size_t header_size = 5;
inline constexpr std::size_t max_plaintext_size = 16384;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::uint8_t content_type_change_cipher_spec = 20;
inline constexpr std::uint8_t content_type_alert = 21;
inline constexpr std::uint8_t content_type_handshake = 22;
inline constexpr std::uint8_t content_type_application_data = 23;

inline constexpr std::size_t key_size = 16;
inline constexpr std::size_t iv_size = 12;
// Content plus the real type byte: the largest inner plaintext accepted.
inline constexpr std::size_t max_inner_size = max_plaintext_size + 1;
// Header, inner plaintext and tag of the largest record this system writes.
inline constexpr std::size_t max_record_size = header_size + max_inner_size + tag_size;

using Key = std::span<const std::uint8_t, key_size>;
using Iv = std::span<const std::uint8_t, iv_size>;

// Writes one record carrying `plaintext` of `content_type` (no padding) at the start of
// `out` and gives its length, plaintext length + 22. More than 16384 bytes of plaintext,
// or an `out` too small, stops the process.
std::size_t protect(std::span<std::uint8_t> out, Key key, Iv write_iv,
                    std::uint64_t sequence_number, std::uint8_t content_type,
                    std::span<const std::uint8_t> plaintext);

// Opens exactly one record. The content length, with the content at the start of
// `plaintext_out` and its type in `content_type_out`; absent for any malformed, oversized
// or unauthentic record or a `plaintext_out` too small, with nothing written.
std::optional<std::size_t> unprotect(std::span<std::uint8_t> plaintext_out,
                                     std::uint8_t* content_type_out, Key key, Iv write_iv,
                                     std::uint64_t sequence_number,
                                     std::span<const std::uint8_t> record_bytes);

// The write IV with the big-endian sequence number XORed into its last 8 bytes.
void buildNonce(std::span<std::uint8_t, iv_size> out, Iv write_iv,
                std::uint64_t sequence_number);

// The record length field of a header: the bytes that follow it.
std::uint16_t peekPayloadLength(std::span<const std::uint8_t, header_size> header);

} // namespace lib::tls::record
