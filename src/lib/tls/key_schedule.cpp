// HKDF-Expand-Label and the early, handshake and master secrets of a TLS 1.3 handshake.
#include "lib/tls/key_schedule.hpp"

#include <algorithm>

#include "lib/bytes.hpp"
#include "lib/crypto/hkdf_sha256.hpp"
#include "lib/crypto/hmac_sha256.hpp"
#include "lib/debug.hpp"

namespace lib::tls::key_schedule {

namespace {
// Added before every label by encodeHkdfLabel, which adds 6 to the label-length byte.
constexpr std::string_view label_prefix = "tls13 ";
// Thirty-two zero bytes, used as the input key material for the early secret and the master
// secret. They are also the value of those later secrets until they are extracted.
constexpr std::array<std::uint8_t, secret_size> zeros{};
// The fixed digest that emptySha256 returns, used as the context of each "derived" step.
constexpr std::array<std::uint8_t, secret_size> empty_sha256 = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// Reinterprets the characters as bytes without copying. The result is valid only while `text` is,
// which holds for the literals passed here.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Extract with the "derived" secret of `previous` as salt.
void extractAfter(SecretOut out, Secret previous, std::span<const std::uint8_t> input_key_material) {
    // Derive-Secret of `previous` with label "derived" becomes the salt. Each stage therefore
    // needs the one before it to have run first.
    std::array<std::uint8_t, secret_size> derived;
    deriveSecret(derived, previous, "derived", emptySha256());
    crypto::hkdf_sha256::extract(out, derived, input_key_material);
}
} // namespace

std::size_t encodeHkdfLabel(std::span<std::uint8_t, label_buffer_size> out, std::uint16_t length,
                            std::string_view label, std::span<const std::uint8_t> context) {
    // The label-length byte holds the prefix plus the label, so the label can be at most 249
    // bytes.
    if (label.size() + label_prefix.size() > 255) {
        debug::fail("tls hkdf label too long");
    }
    if (context.size() > 255) {
        debug::fail("tls hkdf context too long");
    }
    // The total is 2 length bytes, 1 label-length byte, 6 prefix bytes and 1 context-length byte,
    // plus label and context. For "key" with no context and length 16 that is 13 bytes. The buffer
    // limit allows a label plus context of at most 246.
    const std::size_t total = 10 + label.size() + context.size();
    if (total > label_buffer_size) {
        debug::fail("tls hkdf label too long");
    }
    bytes::writeBeU16(out, length);
    std::size_t at = 2;
    out[at++] = static_cast<std::uint8_t>(label_prefix.size() + label.size());
    at += bytes::writeBytes(out, at, asBytes(label_prefix));
    at += bytes::writeBytes(out, at, asBytes(label));
    out[at++] = static_cast<std::uint8_t>(context.size());
    at += bytes::writeBytes(out, at, context);
    return at;
}

void hkdfExpandLabel(std::span<std::uint8_t> out, Secret secret, std::string_view label,
                     std::span<const std::uint8_t> context) {
    // The length field in the label is 16 bits wide.
    if (out.size() > 0xFFFF) {
        debug::fail("tls hkdf output too long");
    }
    // Only the encoded prefix of this buffer is passed to expand.
    std::uint8_t info[label_buffer_size];
    const std::size_t info_length =
        encodeHkdfLabel(info, static_cast<std::uint16_t>(out.size()), label, context);
    crypto::hkdf_sha256::expand(out, secret, std::span<const std::uint8_t>(info, info_length));
}

void deriveSecret(SecretOut out, Secret secret, std::string_view label,
                  std::span<const std::uint8_t, secret_size> messages_hash) {
    hkdfExpandLabel(out, secret, label, messages_hash);
}

void deriveTrafficKeys(std::span<std::uint8_t, key_size> key_out,
                       std::span<std::uint8_t, iv_size> iv_out, Secret traffic_secret) {
    // Key and IV come from the same secret with different labels and an empty context, giving 16
    // and 12 bytes.
    hkdfExpandLabel(key_out, traffic_secret, "key", {});
    hkdfExpandLabel(iv_out, traffic_secret, "iv", {});
}

void deriveFinishedKey(SecretOut out, Secret traffic_secret) {
    hkdfExpandLabel(out, traffic_secret, "finished", {});
}

void computeFinishedVerifyData(SecretOut out, Secret traffic_secret,
                               std::span<const std::uint8_t, secret_size> transcript_hash) {
    // The finished key is derived first and then serves as the HMAC key over the transcript hash.
    std::array<std::uint8_t, secret_size> finished_key;
    deriveFinishedKey(finished_key, traffic_secret);
    crypto::hmac_sha256::authenticate(out, finished_key, transcript_hash);
}

void initializeEmptyPsk(Schedule& schedule) {
    // HKDF-Extract with an empty salt over 32 zero bytes. The other two secrets stay zero until
    // extractHandshakeSecret and then extractMasterSecret run, in that order, after this call.
    crypto::hkdf_sha256::extract(schedule.early_secret, {}, zeros);
    schedule.handshake_secret = zeros;
    schedule.master_secret = zeros;
}

void extractHandshakeSecret(Schedule& schedule, Secret ecdhe_shared_secret) {
    // Needs the early secret from initializeEmptyPsk; the x25519 shared secret is the input key
    // material.
    extractAfter(schedule.handshake_secret, schedule.early_secret, ecdhe_shared_secret);
}

void extractMasterSecret(Schedule& schedule) {
    // Needs the handshake secret set first. It uses zero input key material because no further
    // secret is mixed in.
    extractAfter(schedule.master_secret, schedule.handshake_secret, zeros);
}

std::span<const std::uint8_t, secret_size> emptySha256() { return empty_sha256; }

} // namespace lib::tls::key_schedule
