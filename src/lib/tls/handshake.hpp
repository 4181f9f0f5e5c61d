// TLS 1.3 handshake messages the client exchanges (RFC 8446 section 4): the ClientHello
// and Finished it writes, the server messages it parses, and the running transcript hash.
// Pure functions; parsed slices point into the caller's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/crypto/sha256.hpp"

namespace lib::tls::handshake {

inline constexpr std::uint8_t handshake_type_client_hello = 1;
inline constexpr std::uint8_t handshake_type_server_hello = 2;
inline constexpr std::uint8_t handshake_type_encrypted_extensions = 8;
inline constexpr std::uint8_t handshake_type_certificate = 11;
inline constexpr std::uint8_t handshake_type_certificate_verify = 15;
inline constexpr std::uint8_t handshake_type_finished = 20;
inline constexpr std::uint16_t extension_server_name = 0;
inline constexpr std::uint16_t extension_supported_groups = 10;
inline constexpr std::uint16_t extension_signature_algorithms = 13;
inline constexpr std::uint16_t extension_supported_versions = 43;
inline constexpr std::uint16_t extension_key_share = 51;
inline constexpr std::uint16_t cipher_suite_aes_128_gcm_sha256 = 0x1301;
inline constexpr std::uint16_t tls_version_1_3 = 0x0304;
inline constexpr std::uint16_t named_group_x25519 = 0x001d;
inline constexpr std::uint16_t signature_rsa_pss_rsae_sha256 = 0x0804;
inline constexpr std::uint16_t signature_rsa_pkcs1_sha256 = 0x0401;
inline constexpr std::size_t max_hostname_length = 255;

inline constexpr std::size_t message_header_size = 4;
inline constexpr std::size_t random_size = 32;
inline constexpr std::size_t key_share_size = 32;
inline constexpr std::size_t verify_data_size = 32;
inline constexpr std::size_t finished_message_size = message_header_size + verify_data_size;
inline constexpr std::size_t client_hello_buffer_size = 512;
inline constexpr std::size_t signed_content_size = 130;

using Bytes = std::span<const std::uint8_t>;
using Bytes32 = std::span<const std::uint8_t, 32>;

struct ServerHelloInfo {
    std::uint8_t server_random[random_size];
    std::uint8_t x25519_public_key[key_share_size];
};

struct CertificateVerifyInfo {
    Bytes signature;
    std::uint16_t signature_scheme;
};

struct Transcript {
    crypto::sha256::Hasher hasher;
};

// The ClientHello for `hostname` (1 to 255 bytes) and gives its length, 123 + host length;
// 0 with nothing written for a host out of range or an `out` under 512 bytes.
std::size_t buildClientHello(std::span<std::uint8_t> out, Bytes32 client_random,
                             Bytes32 x25519_public_key, Bytes hostname);
std::size_t writeServerNameExtension(std::span<std::uint8_t> out, Bytes hostname);
std::size_t writeSupportedGroupsExtension(std::span<std::uint8_t> out);
std::size_t writeSignatureAlgorithmsExtension(std::span<std::uint8_t> out);
std::size_t writeKeyShareExtension(std::span<std::uint8_t> out, Bytes32 public_key);
std::size_t writeSupportedVersionsExtension(std::span<std::uint8_t> out);

// A TLS 1.3 ServerHello choosing TLS_AES_128_GCM_SHA256 with an x25519 key share.
bool parseServerHello(Bytes message, ServerHelloInfo& info);
// The certificate DER slices, leaf first; absent for a malformed message, no entries, or
// more entries than `certificates_out` holds.
std::optional<std::size_t> parseCertificateMessage(Bytes message, std::span<Bytes> certificates_out);
bool parseCertificateVerify(Bytes message, CertificateVerifyInfo& info);
// 64 spaces, the context string, a zero byte and the transcript hash; 0 when `out` is short.
std::size_t buildCertificateVerifySignedContent(std::span<std::uint8_t> out,
                                                Bytes32 transcript_hash, bool is_server);
bool parseFinished(Bytes message, std::span<std::uint8_t, verify_data_size> verify_data_out);
std::size_t buildFinishedMessage(std::span<std::uint8_t> out, Bytes32 verify_data);

void initializeTranscript(Transcript& transcript);
void updateTranscript(Transcript& transcript, Bytes handshake_message);
// The digest so far, from a copy: the transcript can keep growing.
void transcriptHash(const Transcript& transcript, std::span<std::uint8_t, 32> out);

std::uint32_t readUint24(std::span<const std::uint8_t, 3> bytes);
std::uint32_t readHandshakeMessageLength(std::span<const std::uint8_t, message_header_size> header);

} // namespace lib::tls::handshake
