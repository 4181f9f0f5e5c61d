// The TLS 1.3 client state machine: plaintext hellos, the encrypted server flight walked
// message by message, the chain checked after the server Finished and before the client's.
#include "lib/tls/client.hpp"

#include <algorithm>

#include "lib/buffer.hpp"
#include "lib/bytes.hpp"
#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/rsa_pkcs1_sha256.hpp"
#include "lib/crypto/rsa_pss_sha256.hpp"
#include "lib/crypto/x25519.hpp"
#include "lib/crypto/x509.hpp"
#include "lib/linux/random.hpp"
#include "lib/tls/record.hpp"

namespace lib::tls::client {

namespace {
namespace hs = handshake;
namespace ks = key_schedule;

constexpr std::size_t header_size = record::header_size;
constexpr std::size_t plain_message_max = hs::client_hello_buffer_size;
static_assert(handshake_record_buffer_size == header_size + plain_message_max);
constexpr std::size_t pss_salt_length = 32;
constexpr std::uint8_t alert_close_notify = 0;
// The last sequence number is never used: counting past it would wrap to 0 and reuse a
// nonce under the same key, which GCM cannot survive. No rekeying, so the stream ends.
constexpr std::uint64_t sequence_exhausted = ~std::uint64_t{0};

// A handshake message of the flight starting at `offset`: its whole length with header, when
// it lies wholly inside `flight`.
std::optional<std::size_t> messageLengthAt(Bytes flight, std::size_t offset) {
    if (flight.size() - offset < hs::message_header_size) {
        return std::nullopt;
    }
    const std::size_t length =
        hs::readUint24(flight.subspan(offset + 1).first<3>()) + hs::message_header_size;
    if (flight.size() - offset < length) {
        return std::nullopt;
    }
    return length;
}

// Both directions switch to the keys of new traffic secrets, counting records afresh.
void installKeys(Client& client, const std::array<std::uint8_t, 32>& client_secret,
                 const std::array<std::uint8_t, 32>& server_secret) {
    ks::deriveTrafficKeys(client.client_write_key, client.client_write_iv, client_secret);
    ks::deriveTrafficKeys(client.server_write_key, client.server_write_iv, server_secret);
    client.client_sequence = 0;
    client.server_sequence = 0;
}

// Steps 14 to 16 of the handshake once the handshake keys are in place: reads and checks
// the encrypted flight, then sends the client Finished and switches to application keys.
bool finishHandshake(Client& client, Transport transport, const HandshakeOptions& options,
                     hs::Transcript& transcript) {
    std::uint8_t flight[max_flight_size];
    std::size_t flight_length = 0;
    bool saw_finished = false;
    {
        std::uint8_t plaintext[max_flight_size];
        while (!saw_finished) {
            std::uint8_t content_type = 0;
            const std::optional<std::size_t> length =
                readProtectedRecord(client, transport, plaintext, &content_type);
            if (!length) {
                return false;
            }
            if (content_type == record::content_type_change_cipher_spec) {
                continue;
            }
            if (content_type != record::content_type_handshake ||
                *length > max_flight_size - flight_length) {
                return false;
            }
            std::copy_n(plaintext, *length, flight + flight_length);
            flight_length += *length;
            saw_finished = flightContainsFinished(Bytes(flight, flight_length));
        }
    }
    const Bytes whole(flight, flight_length);
    Bytes certificates[max_certificates];
    std::size_t certificate_count = 0;
    bool saw_encrypted_extensions = false;
    bool saw_certificate = false;
    bool saw_certificate_verify = false;
    std::array<std::uint8_t, 32> transcript_digest;
    for (std::size_t message_offset = 0;;) {
        const std::optional<std::size_t> length = messageLengthAt(whole, message_offset);
        if (!length) {
            return false;
        }
        const Bytes message = whole.subspan(message_offset, *length);
        message_offset += *length;
        switch (message[0]) {
        case hs::handshake_type_encrypted_extensions:
            if (saw_encrypted_extensions) {
                return false;
            }
            saw_encrypted_extensions = true;
            break;
        case hs::handshake_type_certificate: {
            if (!saw_encrypted_extensions || saw_certificate) {
                return false;
            }
            const std::optional<std::size_t> count = hs::parseCertificateMessage(message, certificates);
            if (!count) {
                return false;
            }
            certificate_count = *count;
            saw_certificate = true;
            break;
        }
        case hs::handshake_type_certificate_verify: {
            hs::CertificateVerifyInfo info{};
            if (!saw_certificate || saw_certificate_verify || !hs::parseCertificateVerify(message, info)) {
                return false;
            }
            hs::transcriptHash(transcript, transcript_digest);
            if (!verifyCertificateVerify(certificates[0], info, transcript_digest)) {
                return false;
            }
            saw_certificate_verify = true;
            break;
        }
        case hs::handshake_type_finished: {
            std::array<std::uint8_t, 32> actual;
            std::array<std::uint8_t, 32> expected;
            if (!saw_certificate_verify || !hs::parseFinished(message, actual)) {
                return false;
            }
            hs::transcriptHash(transcript, transcript_digest);
            ks::computeFinishedVerifyData(expected, client.server_handshake_traffic_secret,
                                          transcript_digest);
            if (!constantTimeEqual(expected, actual)) {
                return false;
            }
            hs::updateTranscript(transcript, message);
            // Bytes after the server Finished (a NewSessionTicket, say) are dropped.
            if (!crypto::x509::verifyCertificateChain(
                    options.hostname, std::span<const Bytes>(certificates, certificate_count),
                    options.trust_anchor_der, options.epoch_seconds)) {
                return false;
            }
            hs::transcriptHash(transcript, transcript_digest);
            std::array<std::uint8_t, 32> client_verify;
            ks::computeFinishedVerifyData(client_verify, client.client_handshake_traffic_secret,
                                          transcript_digest);
            std::uint8_t finished_message[hs::finished_message_size];
            hs::buildFinishedMessage(finished_message, client_verify);
            if (!sendProtectedHandshakeRecord(client, transport, finished_message)) {
                return false;
            }
            hs::updateTranscript(transcript, finished_message);
            ks::extractMasterSecret(client.schedule);
            ks::deriveSecret(client.client_application_traffic_secret, client.schedule.master_secret,
                             "c ap traffic", transcript_digest);
            ks::deriveSecret(client.server_application_traffic_secret, client.schedule.master_secret,
                             "s ap traffic", transcript_digest);
            installKeys(client, client.client_application_traffic_secret,
                        client.server_application_traffic_secret);
            client.application_ready = true;
            return true;
        }
        default:
            return false;
        }
        // Every message before the Finished joins the transcript as it is accepted.
        hs::updateTranscript(transcript, message);
    }
}
} // namespace

void initialize(Client& client) {
    client.client_sequence = 0;
    client.server_sequence = 0;
    client.receive_length = 0;
    client.application_pending_length = 0;
    client.client_handshake_traffic_secret = {};
    client.server_handshake_traffic_secret = {};
    client.client_application_traffic_secret = {};
    client.server_application_traffic_secret = {};
    client.client_write_key = {};
    client.client_write_iv = {};
    client.server_write_key = {};
    client.server_write_iv = {};
    client.application_ready = false;
    client.close_notify_received = false;
    client.change_cipher_spec_received = false;
    client.records_without_data = 0;
}

bool handshake(Client& client, Transport transport, const HandshakeOptions& options) {
    if (options.hostname.empty() || options.trust_anchor_der.empty()) {
        return false;
    }
    initialize(client);
    std::array<std::uint8_t, 32> client_random;
    std::array<std::uint8_t, 32> x25519_private;
    if (options.client_random != nullptr) {
        client_random = *options.client_random;
    } else if (!linux::random::fill(client_random)) {
        return false;
    }
    if (options.x25519_private_key != nullptr) {
        x25519_private = *options.x25519_private_key;
    } else if (!linux::random::fill(x25519_private)) {
        return false;
    }
    std::array<std::uint8_t, 32> x25519_public;
    crypto::x25519::derivePublicKey(x25519_public, x25519_private);

    std::uint8_t client_hello[hs::client_hello_buffer_size];
    const std::size_t client_hello_length =
        hs::buildClientHello(client_hello, client_random, x25519_public, options.hostname);
    if (client_hello_length == 0) {
        return false;
    }
    const Bytes hello(client_hello, client_hello_length);
    hs::Transcript transcript;
    hs::initializeTranscript(transcript);
    hs::updateTranscript(transcript, hello);
    if (!sendPlainHandshakeRecord(transport, hello)) {
        return false;
    }
    std::uint8_t server_hello_message[plain_message_max];
    const std::optional<std::size_t> server_hello_length =
        readPlainHandshakeMessage(client, transport, server_hello_message);
    if (!server_hello_length) {
        return false;
    }
    const Bytes server_hello_bytes(server_hello_message, *server_hello_length);
    hs::ServerHelloInfo server_hello;
    if (!hs::parseServerHello(server_hello_bytes, server_hello)) {
        return false;
    }
    hs::updateTranscript(transcript, server_hello_bytes);

    std::array<std::uint8_t, 32> shared_secret;
    crypto::x25519::computeSharedSecret(shared_secret, x25519_private,
                                        std::span<const std::uint8_t, 32>(server_hello.x25519_public_key));
    // A low-order server share gives the all-zero secret, which RFC 8446 section 7.4.2
    // requires a client to refuse: it would make the keys known to anyone.
    if (isAllZero(shared_secret)) {
        return false;
    }
    ks::initializeEmptyPsk(client.schedule);
    ks::extractHandshakeSecret(client.schedule, shared_secret);
    std::array<std::uint8_t, 32> hello_hash;
    hs::transcriptHash(transcript, hello_hash);
    ks::deriveSecret(client.client_handshake_traffic_secret, client.schedule.handshake_secret,
                     "c hs traffic", hello_hash);
    ks::deriveSecret(client.server_handshake_traffic_secret, client.schedule.handshake_secret,
                     "s hs traffic", hello_hash);
    installKeys(client, client.client_handshake_traffic_secret, client.server_handshake_traffic_secret);
    return finishHandshake(client, transport, options, transcript);
}

bool writeApplicationData(Client& client, Transport transport, Bytes plaintext) {
    if (!client.application_ready) {
        return false;
    }
    if (plaintext.empty()) {
        return true;
    }
    if (plaintext.size() > record::max_plaintext_size || client.client_sequence == sequence_exhausted) {
        return false;
    }
    std::uint8_t wire[record::max_record_size];
    const std::size_t length =
        record::protect(wire, client.client_write_key, client.client_write_iv, client.client_sequence,
                        record::content_type_application_data, plaintext);
    ++client.client_sequence;
    return transport.send_fn(transport.context, Bytes(wire, length));
}

std::optional<std::size_t> readApplicationData(Client& client, Transport transport,
                                               std::span<std::uint8_t> out) {
    if (!client.application_ready) {
        return std::nullopt;
    }
    const auto hand_over = [&](std::span<const std::uint8_t> data) {
        const std::size_t count = std::min(data.size(), out.size());
        std::copy_n(data.begin(), count, out.begin());
        return count;
    };
    if (client.application_pending_length > 0) {
        const std::span<std::uint8_t> pending(client.application_pending.data(),
                                              client.application_pending_length);
        const std::size_t count = hand_over(pending);
        client.application_pending_length = buffer::compact(pending, count);
        return count;
    }
    std::uint8_t plaintext[application_pending_size];
    std::uint8_t content_type = 0;
    const std::optional<std::size_t> length =
        readProtectedRecord(client, transport, plaintext, &content_type);
    if (!length) {
        return std::nullopt;
    }
    if (content_type == record::content_type_handshake) {
        return 0;
    }
    if (content_type == record::content_type_alert) {
        client.close_notify_received = *length == 2 && plaintext[1] == alert_close_notify;
        return std::nullopt;
    }
    if (content_type != record::content_type_application_data) {
        return std::nullopt;
    }
    const std::size_t count = hand_over(Bytes(plaintext, *length));
    std::copy(plaintext + count, plaintext + *length, client.application_pending.begin());
    client.application_pending_length = *length - count;
    return count;
}

bool ensureBuffered(Client& client, Transport transport, std::size_t needed) {
    while (client.receive_length < needed) {
        const std::span<std::uint8_t> free_tail =
            std::span<std::uint8_t>(client.receive_buffer).subspan(client.receive_length);
        if (free_tail.empty()) {
            return false;
        }
        const std::optional<std::size_t> received = transport.receive_fn(transport.context, free_tail);
        if (!received || *received == 0) {
            return false;
        }
        client.receive_length += std::min(*received, free_tail.size());
    }
    return true;
}

std::optional<std::array<std::uint8_t, 5>> peekRecordHeader(Client& client, Transport transport) {
    if (!ensureBuffered(client, transport, header_size)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 5> header;
    std::copy_n(client.receive_buffer.begin(), header_size, header.begin());
    consumeBytes(client, header_size);
    return header;
}

bool consumeRecordPayload(Client& client, Transport transport, std::uint16_t payload_length,
                          std::span<std::uint8_t> out) {
    if (payload_length == 0) {
        return true;
    }
    if (!ensureBuffered(client, transport, payload_length)) {
        return false;
    }
    if (!out.empty()) {
        if (out.size() < payload_length) {
            return false;
        }
        std::copy_n(client.receive_buffer.begin(), payload_length, out.begin());
    }
    consumeBytes(client, payload_length);
    return true;
}

void consumeBytes(Client& client, std::size_t count) {
    client.receive_length = buffer::compact(
        std::span<std::uint8_t>(client.receive_buffer.data(), client.receive_length), count);
}

bool sendPlainHandshakeRecord(Transport transport, Bytes handshake_message) {
    if (handshake_message.size() > plain_message_max) {
        return false;
    }
    std::uint8_t wire[handshake_record_buffer_size];
    wire[0] = record::content_type_handshake;
    wire[1] = 3;
    wire[2] = 1;
    bytes::writeBeU16(std::span<std::uint8_t>(wire + 3, 2),
                      static_cast<std::uint16_t>(handshake_message.size()));
    std::copy(handshake_message.begin(), handshake_message.end(), wire + header_size);
    return transport.send_fn(transport.context, Bytes(wire, header_size + handshake_message.size()));
}

namespace {

// The header of the next record that is not a change_cipher_spec. A server may send one,
// the single byte 1, before its Finished (RFC 8446 section 5); any other is refused, so a
// stream of them cannot hold the caller.
std::optional<std::array<std::uint8_t, 5>> peekRecordHeaderPastChangeCipherSpec(
    Client& client, Transport transport) {
    for (;;) {
        const std::optional<std::array<std::uint8_t, 5>> header = peekRecordHeader(client, transport);
        if (!header || (*header)[0] != record::content_type_change_cipher_spec) {
            return header;
        }
        if (client.change_cipher_spec_received || client.application_ready ||
            record::peekPayloadLength(*header) != 1) {
            return std::nullopt;
        }
        std::uint8_t value = 0;
        if (!consumeRecordPayload(client, transport, 1, std::span<std::uint8_t>(&value, 1)) ||
            value != 1) {
            return std::nullopt;
        }
        client.change_cipher_spec_received = true;
    }
}

} // namespace

std::optional<std::size_t> readPlainHandshakeMessage(Client& client, Transport transport,
                                                     std::span<std::uint8_t> out) {
    const std::optional<std::array<std::uint8_t, 5>> header =
        peekRecordHeaderPastChangeCipherSpec(client, transport);
    if (!header) {
        return std::nullopt;
    }
    const std::uint16_t payload_length = record::peekPayloadLength(*header);
    if ((*header)[0] != record::content_type_handshake || payload_length > out.size() ||
        !consumeRecordPayload(client, transport, payload_length, out)) {
        return std::nullopt;
    }
    if (payload_length < hs::message_header_size ||
        hs::readUint24(std::span<const std::uint8_t>(out).subspan<1, 3>()) +
                hs::message_header_size != payload_length) {
        return std::nullopt;
    }
    return payload_length;
}

bool sendProtectedHandshakeRecord(Client& client, Transport transport, Bytes handshake_message) {
    if (client.client_sequence == sequence_exhausted) {
        return false;
    }
    std::uint8_t wire[handshake_record_buffer_size];
    const std::size_t length = record::protect(wire, client.client_write_key, client.client_write_iv,
                                               client.client_sequence,
                                               record::content_type_handshake, handshake_message);
    ++client.client_sequence;
    return transport.send_fn(transport.context, Bytes(wire, length));
}

std::optional<std::size_t> readProtectedRecord(Client& client, Transport transport,
                                               std::span<std::uint8_t> plaintext_out,
                                               std::uint8_t* content_type_out) {
    if (client.server_sequence == sequence_exhausted) {
        return std::nullopt;
    }
    const std::optional<std::array<std::uint8_t, 5>> header =
        peekRecordHeaderPastChangeCipherSpec(client, transport);
    if (!header) {
        return std::nullopt;
    }
    const std::uint16_t payload_length = record::peekPayloadLength(*header);
    if ((*header)[0] != record::content_type_alert &&
        (*header)[0] != record::content_type_application_data) {
        return std::nullopt;
    }
    const std::size_t record_length = std::size_t{payload_length} + header_size;
    if (record_length > receive_buffer_size) {
        return std::nullopt;
    }
    std::uint8_t wire[receive_buffer_size];
    std::copy(header->begin(), header->end(), wire);
    if (!consumeRecordPayload(client, transport, payload_length,
                              std::span<std::uint8_t>(wire + header_size, payload_length))) {
        return std::nullopt;
    }
    const std::optional<std::size_t> length =
        record::unprotect(plaintext_out, content_type_out, client.server_write_key,
                          client.server_write_iv, client.server_sequence, Bytes(wire, record_length));
    if (!length) {
        return std::nullopt;
    }
    ++client.server_sequence;
    if (*length == 0 || *content_type_out == record::content_type_change_cipher_spec) {
        if (++client.records_without_data == max_records_without_data) {
            return std::nullopt;
        }
    } else {
        client.records_without_data = 0;
    }
    return length;
}

bool flightContainsFinished(Bytes flight) {
    for (std::size_t offset = 0;;) {
        const std::optional<std::size_t> length = messageLengthAt(flight, offset);
        if (!length) {
            return false;
        }
        if (flight[offset] == hs::handshake_type_finished) {
            return true;
        }
        offset += *length;
    }
}

bool verifyCertificateVerify(Bytes leaf_certificate_der, const hs::CertificateVerifyInfo& info,
                             std::span<const std::uint8_t, 32> transcript_hash) {
    const std::optional<crypto::x509::RsaPublicKey> key =
        crypto::x509::getRsaPublicKey(leaf_certificate_der);
    if (!key) {
        return false;
    }
    std::uint8_t signed_content[160];
    const std::size_t length =
        hs::buildCertificateVerifySignedContent(signed_content, transcript_hash, true);
    if (length == 0) {
        return false;
    }
    const Bytes content(signed_content, length);
    switch (info.signature_scheme) {
    case hs::signature_rsa_pss_rsae_sha256:
        return crypto::rsa_pss_sha256::verify(content, info.signature, key->modulus,
                                              key->public_exponent, pss_salt_length);
    case hs::signature_rsa_pkcs1_sha256:
        return crypto::rsa_pkcs1_sha256::verify(content, info.signature, key->modulus,
                                                key->public_exponent);
    default:
        return false;
    }
}

bool constantTimeEqual(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    return crypto::constant_time::equal(a, b);
}

bool isAllZero(std::span<const std::uint8_t, 32> value) {
    std::uint8_t accumulated = 0;
    for (const std::uint8_t byte : value) {
        accumulated = static_cast<std::uint8_t>(accumulated | byte);
    }
    return crypto::constant_time::valueBarrier(accumulated) == 0;
}

} // namespace lib::tls::client
