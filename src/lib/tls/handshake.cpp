// Writers and strict parsers of the TLS 1.3 handshake messages; every length is tested
// against the bytes present before it is used.
#include "lib/tls/handshake.hpp"

#include <algorithm>
#include <string_view>

#include "lib/bytes.hpp"

namespace lib::tls::handshake {

namespace {
using bytes::readBeU16;
using bytes::writeBeU16;

// Writes big-endian into the first three bytes of `out`. Bits above 24 are dropped, so 0x012345
// becomes 01 23 45 and 0x1000000 becomes 00 00 00.
void writeU24(std::span<std::uint8_t> out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 16);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value);
}

// Copies the listed bytes to `out` at offset `at` without a bounds check and gives their count,
// which callers add to their write cursor. The caller must size `out` to hold them.
std::size_t put(std::span<std::uint8_t> out, std::size_t at, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return values.size();
}

std::size_t putBytes(std::span<std::uint8_t> out, std::size_t at, Bytes values) {
    std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return values.size();
}

// The body of a message of `type` whose 24-bit length matches its size exactly.
std::optional<Bytes> messageBody(Bytes message, std::uint8_t type) {
    // The size test comes first so that reading bytes 1 to 3 stays in bounds. The declared length
    // must then cover every byte, so a message headed 02 00 00 28 passes only at exactly 44 bytes,
    // neither truncated nor followed by extra data.
    if (message.size() < message_header_size || message[0] != type ||
        readUint24(message.subspan<1, 3>()) + message_header_size != message.size()) {
        return std::nullopt;
    }
    return message.subspan(message_header_size);
}

// Both strings have the same length, so buildCertificateVerifySignedContent can use one set of
// fixed offsets for either side.
constexpr std::string_view server_context = "TLS 1.3, server CertificateVerify";
constexpr std::string_view client_context = "TLS 1.3, client CertificateVerify";
// 64 spaces, the context, a zero byte, the transcript hash (written at 64, 97 and 98).
static_assert(server_context.size() == client_context.size() && 64 + server_context.size() == 97);
// The 130-byte total comes from these parts: 64 spaces, 33 context bytes, one separator and a
// 32-byte hash.
static_assert(signed_content_size == 64 + server_context.size() + 1 + 32);
} // namespace

std::size_t buildClientHello(std::span<std::uint8_t> out, Bytes32 client_random,
                             Bytes32 x25519_public_key, Bytes hostname) {
    // Capping the host at 255 keeps the 16-bit lengths in writeServerNameExtension in range. It
    // also keeps the whole message at most 123 + 255 = 378 bytes, inside the 512-byte `out`
    // required here.
    if (hostname.empty() || hostname.size() > max_hostname_length ||
        out.size() < client_hello_buffer_size) {
        return 0;
    }
    // Type, a zero 24-bit length patched at the end, and legacy_version 0x0303. The random then
    // fills bytes 6 to 37.
    std::size_t at = put(out, 0, {handshake_type_client_hello, 0, 0, 0, 3, 3});
    at += putBytes(out, at, client_random);
    // An empty legacy session id, a cipher-suite list holding only 0x1301, one null compression
    // method, and two zero bytes at offsets 45 and 46 for the extensions length, so extensions
    // start at 47.
    at += put(out, at, {0, 0, 2, 0x13, 0x01, 1, 0, 0, 0});
    at += writeServerNameExtension(out.subspan(at), hostname);
    at += writeSupportedGroupsExtension(out.subspan(at));
    at += writeSignatureAlgorithmsExtension(out.subspan(at));
    at += writeKeyShareExtension(out.subspan(at), x25519_public_key);
    at += writeSupportedVersionsExtension(out.subspan(at));
    // Both lengths are patched after every extension is written. With a 3-byte host the message is
    // 126 bytes: extensions length 126 - 47 = 79 and body length 126 - 4 = 122.
    writeBeU16(out.subspan(45, 2), static_cast<std::uint16_t>(at - 47));
    writeU24(out.subspan(1, 3), static_cast<std::uint32_t>(at - message_header_size));
    return at;
}

std::size_t writeServerNameExtension(std::span<std::uint8_t> out, Bytes hostname) {
    // Layout: type, extension length h + 5, list length h + 3, name type 0, name length h, then
    // the name. An 11-byte host gives 00 00 00 10 00 0e 00 00 0b and 20 bytes in all.
    const auto h = static_cast<std::uint16_t>(hostname.size());
    writeBeU16(out, extension_server_name);
    writeBeU16(out.subspan(2), static_cast<std::uint16_t>(h + 5));
    writeBeU16(out.subspan(4), static_cast<std::uint16_t>(h + 3));
    out[6] = 0;
    writeBeU16(out.subspan(7), h);
    return 9 + putBytes(out, 9, hostname);
}

std::size_t writeSupportedGroupsExtension(std::span<std::uint8_t> out) {
    // Type 10, length 4, then a 2-byte list holding only x25519 (0x001d), so the server has no
    // other group to choose.
    return put(out, 0, {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});
}

std::size_t writeSignatureAlgorithmsExtension(std::span<std::uint8_t> out) {
    // Type 13, length 6, then a 4-byte list offering rsa_pss_rsae_sha256 (0x0804) followed by
    // rsa_pkcs1_sha256 (0x0401).
    return put(out, 0, {0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x08, 0x04, 0x04, 0x01});
}

std::size_t writeKeyShareExtension(std::span<std::uint8_t> out, Bytes32 public_key) {
    // Type 51, length 38, then a 36-byte share list with one entry: group x25519, key length 32,
    // and the key. That makes 42 bytes in all.
    const std::size_t at = put(out, 0, {0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
    return at + putBytes(out, at, public_key);
}

std::size_t writeSupportedVersionsExtension(std::span<std::uint8_t> out) {
    // Type 43, length 3, then a 2-byte version list holding only 0x0304.
    return put(out, 0, {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04});
}

bool parseServerHello(Bytes message, ServerHelloInfo& info) {
    const std::optional<Bytes> found = messageBody(message, handshake_type_server_hello);
    // 40 bytes is the smallest possible body: version 2, random 32, session-id length 1, suite 2,
    // compression 1 and extensions length 2. This minimum also makes body[34] safe to read.
    if (!found || found->size() < 40) {
        return false;
    }
    const Bytes body = *found;
    if (readBeU16(body.first(2)) != 0x0303) {
        return false;
    }
    // The random is copied before the remaining checks run, so `info` can be partly written when
    // the function returns false.
    std::copy_n(body.begin() + 2, random_size, info.server_random);
    // body[34] is the echoed session-id length, and the cursor skips past it (35 for an empty id).
    // The first comparison in the next test guards the unsigned subtraction after it.
    std::size_t cursor = 35 + body[34];
    if (body.size() < cursor || body.size() - cursor < 3) {
        return false;
    }
    // The suite must be 0x1301 and the compression method must be 0.
    if (readBeU16(body.subspan(cursor, 2)) != cipher_suite_aes_128_gcm_sha256 || body[cursor + 2] != 0) {
        return false;
    }
    cursor += 3;
    if (body.size() - cursor < 2) {
        return false;
    }
    const std::size_t extensions_length = readBeU16(body.subspan(cursor, 2));
    cursor += 2;
    // The extensions must end exactly at the end of the body.
    if (cursor + extensions_length != body.size()) {
        return false;
    }
    const std::size_t extensions_end = body.size();
    bool saw_supported_versions = false;
    bool saw_key_share = false;
    // Unknown extension types are skipped by their length, and a repeated key_share overwrites the
    // earlier key. A tail of 1 to 3 bytes leaves the loop and then fails the final cursor check.
    while (extensions_end - cursor >= 4) {
        const std::uint16_t extension_type = readBeU16(body.subspan(cursor, 2));
        const std::size_t extension_length = readBeU16(body.subspan(cursor + 2, 2));
        cursor += 4;
        if (extensions_end - cursor < extension_length) {
            return false;
        }
        const Bytes data = body.subspan(cursor, extension_length);
        if (extension_type == extension_supported_versions) {
            if (extension_length != 2 || readBeU16(data) != tls_version_1_3) {
                return false;
            }
            saw_supported_versions = true;
        } else if (extension_type == extension_key_share) {
            // The 36-byte minimum (group 2, key length 2, key 32) keeps the reads below in bounds.
            // The next check then demands exactly that size.
            if (extension_length < 36 || readBeU16(data) != named_group_x25519) {
                return false;
            }
            const std::size_t key_length = readBeU16(data.subspan(2, 2));
            if (key_length != key_share_size || key_length + 4 != extension_length) {
                return false;
            }
            std::copy_n(data.begin() + 4, key_share_size, info.x25519_public_key);
            saw_key_share = true;
        }
        cursor += extension_length;
    }
    return cursor == extensions_end && saw_key_share && saw_supported_versions;
}

std::optional<std::size_t> parseCertificateMessage(Bytes message, std::span<Bytes> certificates_out) {
    const std::optional<Bytes> found = messageBody(message, handshake_type_certificate);
    // The request-context length must be 0, and 4 bytes are needed for it plus the 24-bit list
    // length. Emptiness is tested before body[0] is read.
    if (!found || found->empty() || (*found)[0] != 0 || found->size() < 4) {
        return std::nullopt;
    }
    const Bytes body = *found;
    std::size_t cursor = 4;
    // The certificate list must fill the rest of the body exactly.
    if (cursor + readUint24(body.subspan<1, 3>()) != body.size()) {
        return std::nullopt;
    }
    const std::size_t list_end = body.size();
    std::size_t count = 0;
    // Each entry is a nonzero 24-bit DER length, the DER, then a 16-bit extensions length and the
    // extensions, which are skipped unread.
    while (cursor < list_end) {
        if (list_end - cursor < 3) {
            return std::nullopt;
        }
        const std::size_t cert_length = readUint24(body.subspan(cursor).first<3>());
        cursor += 3;
        if (cert_length == 0 || list_end - cursor < cert_length) {
            return std::nullopt;
        }
        // A chain longer than `certificates_out` fails rather than being cut short. Slices stored
        // before the failure stay written.
        if (count == certificates_out.size()) {
            return std::nullopt;
        }
        certificates_out[count++] = body.subspan(cursor, cert_length);
        cursor += cert_length;
        if (list_end - cursor < 2) {
            return std::nullopt;
        }
        const std::size_t extensions_length = readBeU16(body.subspan(cursor, 2));
        cursor += 2;
        if (list_end - cursor < extensions_length) {
            return std::nullopt;
        }
        cursor += extensions_length;
    }
    if (count == 0) {
        return std::nullopt;
    }
    return count;
}

bool parseCertificateVerify(Bytes message, CertificateVerifyInfo& info) {
    const std::optional<Bytes> body = messageBody(message, handshake_type_certificate_verify);
    if (!body || body->size() < 4) {
        return false;
    }
    // Body layout: 2-byte scheme, 2-byte signature length, then the signature filling the rest
    // exactly. The scheme is returned without being checked here.
    const std::size_t signature_length = readBeU16(body->subspan(2, 2));
    if (signature_length + 4 != body->size()) {
        return false;
    }
    info.signature_scheme = readBeU16(body->first(2));
    info.signature = body->subspan(4);
    return true;
}

std::size_t buildCertificateVerifySignedContent(std::span<std::uint8_t> out,
                                                Bytes32 transcript_hash, bool is_server) {
    if (out.size() < signed_content_size) {
        return 0;
    }
    // Only bytes 64 to 96 differ between the two sides, so content built for one side never
    // matches the other's.
    const std::string_view context = is_server ? server_context : client_context;
    std::fill_n(out.begin(), 64, std::uint8_t{0x20});
    std::copy(context.begin(), context.end(), out.begin() + 64);
    out[97] = 0;
    std::copy(transcript_hash.begin(), transcript_hash.end(), out.begin() + 98);
    return signed_content_size;
}

bool parseFinished(Bytes message, std::span<std::uint8_t, verify_data_size> verify_data_out) {
    const std::optional<Bytes> body = messageBody(message, handshake_type_finished);
    // The body must be exactly 32 bytes.
    if (!body || body->size() != verify_data_size) {
        return false;
    }
    std::copy(body->begin(), body->end(), verify_data_out.begin());
    return true;
}

std::size_t buildFinishedMessage(std::span<std::uint8_t> out, Bytes32 verify_data) {
    if (out.size() < finished_message_size) {
        return 0;
    }
    // Type 20 and a 24-bit length of 32, which fits in the low byte; 36 bytes in all.
    std::size_t at = put(out, 0, {handshake_type_finished, 0, 0, verify_data_size});
    return at + putBytes(out, at, verify_data);
}

void initializeTranscript(Transcript& transcript) { crypto::sha256::initialize(transcript.hasher); }

void updateTranscript(Transcript& transcript, Bytes handshake_message) {
    // The digest covers exactly the bytes passed, in the order passed, so messages must be fed in
    // the order they were exchanged.
    crypto::sha256::update(transcript.hasher, handshake_message);
}

void transcriptHash(const Transcript& transcript, std::span<std::uint8_t, 32> out) {
    crypto::sha256::Hasher copy = transcript.hasher;
    crypto::sha256::finalize(copy, out);
}

std::uint32_t readUint24(std::span<const std::uint8_t, 3> bytes) {
    // Big-endian: 00 01 00 gives 256.
    return (static_cast<std::uint32_t>(bytes[0]) << 16) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           bytes[2];
}

std::uint32_t readHandshakeMessageLength(std::span<const std::uint8_t, message_header_size> header) {
    // Reads header bytes 1 to 3; the type byte at 0 is not checked.
    return readUint24(std::span<const std::uint8_t>(header).subspan<1, 3>());
}

} // namespace lib::tls::handshake
