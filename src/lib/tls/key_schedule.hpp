// The TLS 1.3 key schedule (RFC 8446 section 7.1) for TLS_AES_128_GCM_SHA256 on a full
// (EC)DHE handshake without a pre-shared key. Pure computation over caller buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lib::tls::key_schedule {

inline constexpr std::size_t secret_size = 32;
inline constexpr std::size_t key_size = 16;
inline constexpr std::size_t iv_size = 12;
inline constexpr std::size_t label_buffer_size = 256;

using Secret = std::span<const std::uint8_t, secret_size>;
using SecretOut = std::span<std::uint8_t, secret_size>;

struct Schedule {
    std::array<std::uint8_t, secret_size> early_secret;
    std::array<std::uint8_t, secret_size> handshake_secret;
    std::array<std::uint8_t, secret_size> master_secret;
};

// HkdfLabel: length, "tls13 " + label, context; gives the encoded length. A label over 249
// bytes, a context over 255 or an encoding beyond the buffer stops the process.
std::size_t encodeHkdfLabel(std::span<std::uint8_t, label_buffer_size> out, std::uint16_t length,
                            std::string_view label, std::span<const std::uint8_t> context);
// HKDF-Expand-Label filling all of `out`.
void hkdfExpandLabel(std::span<std::uint8_t> out, Secret secret, std::string_view label,
                     std::span<const std::uint8_t> context);
void deriveSecret(SecretOut out, Secret secret, std::string_view label,
                  std::span<const std::uint8_t, secret_size> messages_hash);
void deriveTrafficKeys(std::span<std::uint8_t, key_size> key_out,
                       std::span<std::uint8_t, iv_size> iv_out, Secret traffic_secret);
void deriveFinishedKey(SecretOut out, Secret traffic_secret);
// HMAC-SHA-256 under the finished key of `traffic_secret` over the transcript hash.
void computeFinishedVerifyData(SecretOut out, Secret traffic_secret,
                               std::span<const std::uint8_t, secret_size> transcript_hash);

void initializeEmptyPsk(Schedule& schedule);
void extractHandshakeSecret(Schedule& schedule, Secret ecdhe_shared_secret);
void extractMasterSecret(Schedule& schedule);

// SHA-256 of no bytes, the context of every "derived" secret.
std::span<const std::uint8_t, secret_size> emptySha256();

} // namespace lib::tls::key_schedule
