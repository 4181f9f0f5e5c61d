// The TLS 1.3 client: one full handshake over a caller-supplied byte stream, the server
// authenticated by an RSA chain up to one trust anchor, then protected application data.
// TLS_AES_128_GCM_SHA256 on x25519 only; no resumption, no client certificate, no alerts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/tls/handshake.hpp"
#include "lib/tls/key_schedule.hpp"

namespace lib::tls::client {

inline constexpr std::size_t receive_buffer_size = 24576;
inline constexpr std::size_t application_pending_size = 20480;
inline constexpr std::size_t max_flight_size = 20480;
inline constexpr std::size_t max_certificates = 4;
inline constexpr std::size_t handshake_record_buffer_size = 517;
// Protected records in a row that carry nothing (empty content, or a change_cipher_spec
// inside protection) after which a read fails: a server that sends only such records
// would otherwise hold the caller until its own time limit.
inline constexpr std::uint32_t max_records_without_data = 8;

using Bytes = std::span<const std::uint8_t>;

// The byte stream: `send_fn` sends every byte or gives false; `receive_fn` reads at most the
// buffer's length and gives the count, absent (or 0) on failure or end of stream.
struct Transport {
    void* context;
    bool (*send_fn)(void* context, Bytes data);
    std::optional<std::size_t> (*receive_fn)(void* context, std::span<std::uint8_t> buffer);
};

struct HandshakeOptions {
    Bytes hostname;
    Bytes trust_anchor_der;
    std::int64_t epoch_seconds;
    // Both drawn from the system random source when null.
    const std::array<std::uint8_t, 32>* client_random;
    const std::array<std::uint8_t, 32>* x25519_private_key;
};

struct Client {
    std::uint64_t client_sequence;
    std::uint64_t server_sequence;
    std::size_t receive_length;
    std::size_t application_pending_length;
    key_schedule::Schedule schedule;
    std::array<std::uint8_t, 32> client_handshake_traffic_secret;
    std::array<std::uint8_t, 32> server_handshake_traffic_secret;
    std::array<std::uint8_t, 32> client_application_traffic_secret;
    std::array<std::uint8_t, 32> server_application_traffic_secret;
    std::array<std::uint8_t, 16> client_write_key;
    std::array<std::uint8_t, 12> client_write_iv;
    std::array<std::uint8_t, 16> server_write_key;
    std::array<std::uint8_t, 12> server_write_iv;
    bool application_ready;
    // Set when readApplicationData met the server's close_notify alert: the one clean end
    // of a stream, which the caller must tell apart from a failure.
    bool close_notify_received;
    // The one change_cipher_spec a server may send for middlebox compatibility was read.
    bool change_cipher_spec_received;
    // Protected records without data read in a row (see max_records_without_data).
    std::uint32_t records_without_data;
    std::array<std::uint8_t, receive_buffer_size> receive_buffer;
    std::array<std::uint8_t, application_pending_size> application_pending;
};

void initialize(Client& client);
// True when the handshake, the chain, the host name and the validity period all passed.
bool handshake(Client& client, Transport transport, const HandshakeOptions& options);
// One protected record of at most 16384 bytes; empty data sends nothing and gives true.
bool writeApplicationData(Client& client, Transport transport, Bytes plaintext);
// Bytes of application data placed in `out`; 0 when a record carried none (a post-handshake
// message); absent on an alert (close_notify included), end of stream or any failure.
std::optional<std::size_t> readApplicationData(Client& client, Transport transport,
                                               std::span<std::uint8_t> out);

// Internals.
bool ensureBuffered(Client& client, Transport transport, std::size_t needed);
std::optional<std::array<std::uint8_t, 5>> peekRecordHeader(Client& client, Transport transport);
bool consumeRecordPayload(Client& client, Transport transport, std::uint16_t payload_length,
                          std::span<std::uint8_t> out);
void consumeBytes(Client& client, std::size_t count);
bool sendPlainHandshakeRecord(Transport transport, Bytes handshake_message);
std::optional<std::size_t> readPlainHandshakeMessage(Client& client, Transport transport,
                                                     std::span<std::uint8_t> out);
bool sendProtectedHandshakeRecord(Client& client, Transport transport, Bytes handshake_message);
std::optional<std::size_t> readProtectedRecord(Client& client, Transport transport,
                                               std::span<std::uint8_t> plaintext_out,
                                               std::uint8_t* content_type_out);
bool flightContainsFinished(Bytes flight);
bool verifyCertificateVerify(Bytes leaf_certificate_der,
                             const handshake::CertificateVerifyInfo& info,
                             std::span<const std::uint8_t, 32> transcript_hash);
bool constantTimeEqual(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);
// True when all 32 bytes are zero, read in full whatever they hold.
bool isAllZero(std::span<const std::uint8_t, 32> value);

} // namespace lib::tls::client
