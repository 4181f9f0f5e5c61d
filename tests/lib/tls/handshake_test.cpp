// Handshake messages: the ClientHello byte for byte, the parsers on the RFC 8448 messages and
// on tables of mutations, the CertificateVerify content and the transcript.
#include "lib/tls/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "lib/crypto/sha256.hpp"
#include "lib/crypto/x25519.hpp"
#include "lib/tls/client.hpp"
#include "tls_test_support.hpp"

namespace {

namespace hs = lib::tls::handshake;
using namespace tls_test;

// Encodes the low 16 bits of v as four big-endian hex digits. For example, 91 becomes "005b", the
// form of the two-byte length fields in the expected hello.
std::string hex16(std::size_t v) { return toHex(Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}); }

// Builds a ClientHello from the RFC 8448 client random and from a public key derived from the RFC
// private key. The buffer holds 512 bytes prefilled with 0xEE and is cut to the length the builder
// returns, so a refusal comes back empty.
Bytes clientHello(const std::string& host) {
    const Rfc8448& v = Rfc8448::get();
    std::array<std::uint8_t, 32> public_key;
    // Deriving the key, rather than reading client_public_key, also checks x25519 against the RFC,
    // because the expected bytes embed the RFC public key.
    lib::crypto::x25519::derivePublicKey(public_key, v.fixed<32>("client_private_key"));
    Bytes out(512, 0xEE);
    out.resize(hs::buildClientHello(out, v.fixed<32>("client_random"), public_key, bytesOfText(host)));
    return out;
}

TEST(ClientHello, ByteForByteWithTheRfcRandomAndKey) {
    const Rfc8448& v = Rfc8448::get();
    const std::string host = "content.example";  // 15 bytes
    const std::size_t h = host.size();
    // Lengths for the 15-byte host: the body is 2 version + 32 random + 1 session length + 4 suite
    // list + 2 compression + 2 extensions length + 91 extensions = 134. The extensions are 24
    // bytes for the server name (h + 9), then 8, 10, 42 for the entry carrying the 32-byte public
    // key, and 7, which sum to 91.
    const std::string expected =
        "01" + toHex(Bytes{0, 0, 134}) + "0303" + toHex(v["client_random"]) + "00" + "0002" + "1301" +
        "01" + "00" + hex16(91) +
        "0000" + hex16(h + 5) + hex16(h + 3) + "00" + hex16(h) + toHex(bytesOfText(host)) +
        "000a00040002001d" + "000d0006000408040401" + "00330026002400" + "1d0020" +
        toHex(v["client_public_key"]) + "002b0003020304";
    const Bytes hello = clientHello(host);
    // 134 bytes of body plus the 4-byte type and length header.
    EXPECT_EQ(hello.size(), 138u);
    EXPECT_EQ(toHex(hello), expected);
}

TEST(ClientHello, HostLengthLimitsAndBuffer) {
    // Host names of 1 to 255 bytes are accepted. An empty name and a 256-byte name make the
    // builder return 0, which clientHello turns into an empty result.
    EXPECT_EQ(clientHello("").size(), 0u);
    EXPECT_EQ(clientHello(std::string(256, 'a')).size(), 0u);
    // 378 = 138 - 15 + 255, so only the host bytes change the size.
    EXPECT_EQ(clientHello(std::string(255, 'a')).size(), 378u);
    // Written as given: case kept, bytes unexamined.
    const Bytes mixed = clientHello("LocalHost");
    // The name starts at offset 56: the 4-byte header, 43 body bytes up to the extensions, then 9
    // bytes of server-name headers. Its case is kept exactly as given.
    EXPECT_EQ(Bytes(mixed.begin() + 56, mixed.begin() + 65), bytesOfText("LocalHost"));
    const Rfc8448& v = Rfc8448::get();
    // 511 bytes is refused even for a one-byte host whose hello would need only 124 bytes, so the
    // builder wants at least 512 bytes whatever the host. The comparison after the call shows it
    // writes nothing when it refuses.
    Bytes small(511, 0xEE);
    EXPECT_EQ(hs::buildClientHello(small, v.fixed<32>("client_random"), v.fixed<32>("client_public_key"),
                                   bytesOfText("a")),
              0u);
    EXPECT_EQ(small, Bytes(511, 0xEE));
}

// Builds a ServerHello body from its pieces so the cases read as what they change.
Bytes serverHello(const Bytes& session_id, const Bytes& extensions, std::uint16_t suite = 0x1301) {
    // Legacy version 0x0303, then the resize to 34 appends 32 bytes of 0x5A as the server random.
    Bytes body = {3, 3};
    body.resize(34, 0x5A);
    // The echo's length is a single byte, so echoes longer than 255 bytes cannot be built here.
    body.push_back(static_cast<std::uint8_t>(session_id.size()));
    body.insert(body.end(), session_id.begin(), session_id.end());
    body.push_back(static_cast<std::uint8_t>(suite >> 8));
    body.push_back(static_cast<std::uint8_t>(suite));
    // Compression method byte. With an empty echo it sits at body offset 37, which is message
    // offset 41.
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
    // Type 2 with a three-byte length whose high byte is always zero, so bodies must stay under
    // 65536 bytes.
    Bytes message = {2, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// A versions extension listing one two-byte value. The variant carrying 0303 in its place is
// refused.
const Bytes versions = fromHex("002b00020304");
// Four header bytes, a two-byte group, a two-byte key length, then key_length bytes of 0x42. The
// extension length byte is key_length + 4, so a key_length above 251 would wrap.
Bytes keyShare(std::uint16_t group = 0x1d, std::size_t key_length = 32) {
    Bytes e = {0, 0x33, 0, static_cast<std::uint8_t>(key_length + 4), 0, static_cast<std::uint8_t>(group),
               0, static_cast<std::uint8_t>(key_length)};
    // The initializer put only the group's low byte at index 5 and a zero at index 4; this writes
    // the high byte.
    e[4] = static_cast<std::uint8_t>(group >> 8);
    e.resize(e.size() + key_length, 0x42);
    return e;
}

TEST(ServerHello, RfcMessage) {
    const Rfc8448& v = Rfc8448::get();
    hs::ServerHelloInfo info{};
    ASSERT_TRUE(hs::parseServerHello(v["server_hello"], info));
    EXPECT_EQ(toHex(info.x25519_public_key), toHex(v["server_public_key"]));
    // The random sits at offsets 6 to 37, after the 4-byte header and the 2-byte legacy version.
    EXPECT_EQ(toHex(info.server_random), toHex(Bytes(v["server_hello"].begin() + 6, v["server_hello"].begin() + 38)));
}

TEST(ServerHello, Variants) {
    // An extension with three data bytes, which the parser has to step over when it sits between
    // the others.
    const Bytes other = fromHex("00100003020068");
    // A share whose data holds only a two-byte group and no key.
    const Bytes retry_share = fromHex("00330002001d");
    struct Case {
        const char* name;
        Bytes message;
        bool accepted;
    };
    // The accepted baseline; the byte-level mutations below start from copies of it.
    const Bytes good = serverHello({}, concat({versions, keyShare()}));
    Bytes wrong_type = good;
    wrong_type[0] = 1;
    Bytes long_length = good;
    // Raises the low byte of the message length so it claims one byte more than follows.
    long_length[3] += 1;
    Bytes legacy_version = good;
    // Offset 5 is the second legacy version byte, turning 0303 into 0304.
    legacy_version[5] = 4;
    Bytes compression = serverHello({}, concat({versions, keyShare()}));
    // 4 header + 35 bytes through the session length + 2 suite bytes = 41, the compression byte
    // when the echo is empty.
    compression[4 + 35 + 2] = 1;
    const Case cases[] = {
        {"versions then key share", good, true},
        {"key share then versions", serverHello({}, concat({keyShare(), versions})), true},
        {"32-byte session echo and another extension between", serverHello(Bytes(32, 9), concat({versions, other, keyShare()})), true},
        {"repeated key share, the later wins", serverHello({}, concat({keyShare(0x17, 32), keyShare()})), false},
        {"versions only", serverHello({}, versions), false},
        {"key share only", serverHello({}, keyShare()), false},
        {"group 0x0017", serverHello({}, concat({versions, keyShare(0x17)})), false},
        {"65-byte key", serverHello({}, concat({versions, keyShare(0x1d, 65)})), false},
        {"retry request share", serverHello({}, concat({versions, retry_share})), false},
        {"TLS 1.2 in supported_versions", serverHello({}, concat({fromHex("002b00020303"), keyShare()})), false},
        {"another suite", serverHello({}, concat({versions, keyShare()}), 0x1302), false},
        {"compression 1", compression, false},
        {"two stray bytes", serverHello({}, concat({versions, keyShare(), Bytes{0, 0}})), false},
        {"extension past the end", serverHello({}, concat({versions, fromHex("0010ffff")})), false},
        {"wrong type", wrong_type, false},
        {"length field one more", long_length, false},
        {"legacy version 0304", legacy_version, false},
        {"header only", Bytes{2, 0, 0, 0}, false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        hs::ServerHelloInfo info{};
        EXPECT_EQ(hs::parseServerHello(c.message, info), c.accepted) << c.name;
    }
    // A later key share replaces an earlier one.
    Bytes second = keyShare();
    // The second share differs only in its last key byte, so the parsed key's last byte shows
    // which share was kept.
    second.back() = 0x43;
    hs::ServerHelloInfo info{};
    ASSERT_TRUE(hs::parseServerHello(serverHello({}, concat({versions, keyShare(), second})), info));
    EXPECT_EQ(info.x25519_public_key[31], 0x43);
    // Every truncation of the RFC message is refused without reading past it.
    const Bytes& rfc = Rfc8448::get()["server_hello"];
    // Every prefix, from empty to one byte short of the whole message, must be refused.
    for (std::size_t n = 0; n < rfc.size(); ++n) {
        EXPECT_FALSE(hs::parseServerHello(Bytes(rfc.begin(), rfc.begin() + static_cast<std::ptrdiff_t>(n)), info)) << n;
    }
}

// Each entry gets a zero high length byte, two length bytes, the data and a two-byte extensions
// length, but no extension bytes follow. Any nonzero extensions_length therefore claims bytes the
// list does not hold. A nonzero context_length adds that many zero bytes of request context.
Bytes certificateMessage(const std::vector<Bytes>& certificates, std::uint8_t context_length = 0,
                         std::size_t extensions_length = 0) {
    Bytes list;
    for (const Bytes& c : certificates) {
        list.push_back(0);
        list.push_back(static_cast<std::uint8_t>(c.size() >> 8));
        list.push_back(static_cast<std::uint8_t>(c.size()));
        list.insert(list.end(), c.begin(), c.end());
        list.push_back(static_cast<std::uint8_t>(extensions_length >> 8));
        list.push_back(static_cast<std::uint8_t>(extensions_length));
    }
    // Body: the context length and context, a three-byte list length with its high byte zero, then
    // the list.
    Bytes body = {context_length};
    body.resize(body.size() + context_length, 0);
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(list.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(list.size()));
    body.insert(body.end(), list.begin(), list.end());
    // Type 11 with a three-byte length.
    Bytes message = {11, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

TEST(CertificateMessage, RfcAndVariants) {
    const Rfc8448& v = Rfc8448::get();
    std::array<hs::Bytes, 4> slots{};
    // The parser returns the certificate count on success and no value on refusal; the RFC message
    // carries one certificate.
    ASSERT_EQ(hs::parseCertificateMessage(v["certificate"], slots), 1u);
    EXPECT_EQ(slots[0].size(), 432u);
    // 11 = 4 header + 1 context length + 3 list length + 3 certificate length. The slot points
    // into the message buffer itself, so it is valid only while that buffer is.
    EXPECT_EQ(slots[0].data(), v["certificate"].data() + 11);  // a slice, not a copy

    const Bytes a(3, 0xA1);
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::size_t> count;
    };
    // There are four slots, so four certificates fill them and a fifth is refused rather than
    // dropped. An empty entry, an empty list and a non-empty request context are each refused too.
    const Case cases[] = {
        {"four of four", certificateMessage({a, a, a, a}), 4},
        {"five of four", certificateMessage({a, a, a, a, a}), std::nullopt},
        {"one empty entry", certificateMessage({Bytes{}}), std::nullopt},
        {"no entries", certificateMessage({}), std::nullopt},
        {"request context", certificateMessage({a}, 1), std::nullopt},
        {"extensions overrun the list", certificateMessage({a}, 0, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hs::parseCertificateMessage(c.message, slots), c.count) << c.name;
    }
    const Bytes& rfc = v["certificate"];
    // Prefixes in steps of seven bytes; each must come back with no value.
    for (std::size_t n = 0; n < rfc.size(); n += 7) {
        EXPECT_FALSE(hs::parseCertificateMessage(Bytes(rfc.begin(), rfc.begin() + static_cast<std::ptrdiff_t>(n)), slots)) << n;
    }
}

TEST(CertificateVerifyMessage, RfcAndVariants) {
    const Rfc8448& v = Rfc8448::get();
    hs::CertificateVerifyInfo info{};
    ASSERT_TRUE(hs::parseCertificateVerify(v["certificate_verify"], info));
    // Offsets 4-5 carry the scheme and 6-7 the signature length, 128 here.
    EXPECT_EQ(info.signature_scheme, 0x0804);
    EXPECT_EQ(info.signature.size(), 128u);
    Bytes bad = v["certificate_verify"];
    // A signature length of 0xFFFF claims more than the message holds.
    bad[6] = 0xFF;
    bad[7] = 0xFF;
    EXPECT_FALSE(hs::parseCertificateVerify(bad, info));
    bad = v["certificate_verify"];
    // One less than the real length leaves a trailing byte, which is refused as well.
    bad[7] -= 1;
    EXPECT_FALSE(hs::parseCertificateVerify(bad, info));
    // A three-byte body holding the scheme and only one byte of the signature length.
    EXPECT_FALSE(hs::parseCertificateVerify(fromHex("0f000003080400"), info));
    // A four-byte body with scheme 0x0401 and length zero: the parser accepts any scheme and a
    // zero-length signature.
    EXPECT_TRUE(hs::parseCertificateVerify(fromHex("0f00000404010000"), info));  // empty signature parses
}

TEST(FinishedMessage, ParseAndBuild) {
    const Rfc8448& v = Rfc8448::get();
    std::array<std::uint8_t, 32> verify{};
    ASSERT_TRUE(hs::parseFinished(v["server_finished"], verify));
    // The verify data is everything after the 4-byte header.
    EXPECT_EQ(toHex(verify), toHex(Bytes(v["server_finished"].begin() + 4, v["server_finished"].end())));
    Bytes short_one = v["server_finished"];
    short_one.pop_back();
    Bytes long_one = v["server_finished"];
    long_one.push_back(0);
    Bytes field_31 = v["server_finished"];
    // A length of 31 where 32 bytes follow. Together with the short and long copies, this shows
    // the parser wants exactly 32 bytes after the header.
    field_31[3] = 0x1f;
    for (const Bytes& bad : {short_one, long_one, field_31}) {
        EXPECT_FALSE(hs::parseFinished(bad, verify));
    }
    // 36 = 4 header + 32. The expected bytes are type 0x14 and length 0x000020, followed by the
    // data.
    Bytes out(36);
    ASSERT_EQ(hs::buildFinishedMessage(out, v.fixed<32>("hello_hash")), 36u);
    EXPECT_EQ(toHex(out), "14000020" + toHex(v["hello_hash"]));
    // One byte short, so the builder returns 0.
    Bytes small(35);
    EXPECT_EQ(hs::buildFinishedMessage(small, v.fixed<32>("hello_hash")), 0u);
}

TEST(CertificateVerifyContent, RfcSignatureVerifiesWithTheLeafKey) {
    const Rfc8448& v = Rfc8448::get();
    // 160 bytes leaves spare room; the content needs 130.
    Bytes content(160);
    // Transcript hash through the Certificate message, the point at which the server signs.
    const auto hash = lib::crypto::sha256::hash(
        concat({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"]}));
    // 130 = 64 bytes of 0x20 + the 33-byte context string + one zero separator + the 32-byte hash.
    ASSERT_EQ(hs::buildCertificateVerifySignedContent(content, hash, true), 130u);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 64), Bytes(64, 0x20));
    EXPECT_EQ(std::string(content.begin() + 64, content.begin() + 97), "TLS 1.3, server CertificateVerify");
    EXPECT_EQ(content[97], 0);
    // false writes the client context string, which has the same length, so the layout stays the
    // same.
    hs::buildCertificateVerifySignedContent(content, hash, false);
    EXPECT_EQ(std::string(content.begin() + 64, content.begin() + 97), "TLS 1.3, client CertificateVerify");
    // 129 bytes, one short, gives 0.
    Bytes small(129);
    EXPECT_EQ(hs::buildCertificateVerifySignedContent(small, hash, true), 0u);

    std::array<hs::Bytes, 4> certificates{};
    ASSERT_TRUE(hs::parseCertificateMessage(v["certificate"], certificates));
    hs::CertificateVerifyInfo info{};
    ASSERT_TRUE(hs::parseCertificateVerify(v["certificate_verify"], info));
    // The leaf, in the first slot, verifies the RFC signature under its scheme 0x0804.
    EXPECT_TRUE(lib::tls::client::verifyCertificateVerify(certificates[0], info, hash));
    auto other_hash = hash;
    // One flipped bit of the hash must make the signature fail.
    other_hash[0] ^= 1;
    EXPECT_FALSE(lib::tls::client::verifyCertificateVerify(certificates[0], info, other_hash));
    // With the signature unchanged, either of the other two schemes makes verification fail.
    info.signature_scheme = 0x0401;
    EXPECT_FALSE(lib::tls::client::verifyCertificateVerify(certificates[0], info, hash));
    info.signature_scheme = 0x0403;
    EXPECT_FALSE(lib::tls::client::verifyCertificateVerify(certificates[0], info, hash));
}

// Single-field changes of the RFC 8448 messages, each refused by its parser.
TEST(Rfc8448Mutations, EachParserRefusesTheChangedMessage) {
    const Rfc8448& v = Rfc8448::get();
    // Picks a parser by message name. Any name other than the first three goes to parseFinished,
    // which is how server_finished is checked.
    const auto parses = [](const std::string& which, const Bytes& message) {
        hs::ServerHelloInfo hello{};
        std::array<hs::Bytes, 4> certificates{};
        hs::CertificateVerifyInfo verify{};
        std::array<std::uint8_t, 32> finished{};
        if (which == "server_hello") return hs::parseServerHello(message, hello);
        if (which == "certificate") return hs::parseCertificateMessage(message, certificates).has_value();
        if (which == "certificate_verify") return hs::parseCertificateVerify(message, verify);
        return hs::parseFinished(message, finished);
    };
    struct Case {
        const char* message;
        const char* what;
        std::size_t offset;
        std::uint8_t delta;  // added to the byte at offset
    };
    // ServerHello offsets: 38 is the echo length (4 + 2 + 32), the suite is at 39-40, the
    // extensions length at 42-43, and the key share fields at 44-51. The versions entry starts at
    // 84, after the 32-byte key. In the Certificate, 444 is the low byte of the entry extensions
    // length after the 432-byte certificate starting at 11.
    const Case cases[] = {
        {"server_hello", "message type", 0, 1},
        {"server_hello", "length low byte +1", 3, 1},
        {"server_hello", "length low byte -1", 3, 0xFF},
        {"server_hello", "session echo length", 38, 1},
        {"server_hello", "cipher suite", 40, 1},
        {"server_hello", "extensions length", 43, 1},
        {"server_hello", "key_share type", 45, 1},
        {"server_hello", "key_share length", 47, 1},
        {"server_hello", "key_share group", 49, 1},
        {"server_hello", "key length", 51, 1},
        {"server_hello", "supported_versions length", 87, 1},
        {"server_hello", "supported_versions value", 89, 1},
        {"certificate", "message type", 0, 1},
        {"certificate", "length low byte", 3, 1},
        {"certificate", "request context length", 4, 1},
        {"certificate", "list length", 7, 1},
        {"certificate", "certificate length", 10, 1},
        {"certificate", "entry extensions length", 444, 1},
        {"certificate_verify", "message type", 0, 1},
        {"certificate_verify", "length low byte", 3, 1},
        {"certificate_verify", "signature length", 7, 1},
        {"server_finished", "message type", 0, 1},
        {"server_finished", "length low byte", 3, 0xFF},
    };
    for (const Case& c : cases) {
        // The unchanged message must parse, so any refusal that follows comes from the single
        // change.
        ASSERT_TRUE(parses(c.message, v[c.message])) << c.message;
        Bytes changed = v[c.message];
        // Guards the offset before the write that follows.
        ASSERT_LT(c.offset, changed.size()) << c.message << " " << c.what;
        // The addition wraps in eight bits, so a delta of 0xFF subtracts one.
        changed[c.offset] = static_cast<std::uint8_t>(changed[c.offset] + c.delta);
        EXPECT_FALSE(parses(c.message, changed)) << c.message << ": " << c.what;
    }
}

// transcriptHash leaves the running state usable. Two digests in a row agree, and a later update
// still extends the same state, giving the hash of abcd.
TEST(Transcript, DigestOfACopy) {
    hs::Transcript transcript;
    hs::initializeTranscript(transcript);
    hs::updateTranscript(transcript, bytesOfText("abc"));
    std::array<std::uint8_t, 32> first;
    std::array<std::uint8_t, 32> second;
    hs::transcriptHash(transcript, first);
    hs::transcriptHash(transcript, second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(toHex(first), toHex(lib::crypto::sha256::hash(bytesOfText("abc"))));
    hs::updateTranscript(transcript, bytesOfText("d"));
    hs::transcriptHash(transcript, first);
    EXPECT_EQ(toHex(first), toHex(lib::crypto::sha256::hash(bytesOfText("abcd"))));
}

TEST(HandshakeLengths, Uint24) {
    const Bytes three = {0x01, 0x02, 0x03};
    // Big-endian: 01 02 03 reads as 0x010203.
    EXPECT_EQ(hs::readUint24(std::span<const std::uint8_t, 3>(three.data(), 3)), 0x010203u);
    const Bytes header = {0x0b, 0xff, 0xfe, 0xfd};
    // The message length is the three bytes after the type byte; the type 0x0b plays no part.
    EXPECT_EQ(hs::readHandshakeMessageLength(std::span<const std::uint8_t, 4>(header.data(), 4)), 0xfffefdu);
}

} // namespace
