// Protected records: the RFC 8448 records byte for byte, the framing limits, and every
// refusal of unprotect.
#include "lib/tls/record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "lib/crypto/aes_128_gcm.hpp"
#include "tls_test_support.hpp"

namespace {

namespace record = lib::tls::record;
using namespace tls_test;

// Result of one unprotect: length is empty on refusal. When the record opens, type and content
// hold the inner type and plaintext.
struct Opened {
    std::optional<std::size_t> length;
    std::uint8_t type = 0;
    Bytes content;
};

// Prefills the output with 0xEE so a test can tell whether unprotect wrote anything; out_size sets
// how much room it gets. On success the content is cut to the returned length.
Opened open(const std::string& key, const std::string& iv, std::uint64_t sequence, const Bytes& wire,
            std::size_t out_size = 20000) {
    const Rfc8448& v = Rfc8448::get();
    Opened result;
    result.content.assign(out_size, 0xEE);
    result.length = record::unprotect(result.content, &result.type, v.fixed<16>(key), v.fixed<12>(iv),
                                      sequence, wire);
    if (result.length) {
        result.content.resize(*result.length);
    }
    return result;
}

Bytes protect(const std::string& key, const std::string& iv, std::uint64_t sequence,
              std::uint8_t type, const Bytes& plaintext) {
    const Rfc8448& v = Rfc8448::get();
    Bytes out(record::max_record_size);
    // Sized to the largest record, then cut to the length protect returns.
    out.resize(record::protect(out, v.fixed<16>(key), v.fixed<12>(iv), sequence, type, plaintext));
    return out;
}

// A record sealed by hand, so the inner plaintext can carry padding or be all zeros.
Bytes sealInner(const Bytes& inner, std::uint64_t sequence) {
    const Rfc8448& v = Rfc8448::get();
    // Outer type 23 and version 0303. The length is filled in next as the inner size plus the
    // 16-byte tag.
    Bytes wire = {23, 3, 3, 0, 0};
    const std::uint16_t length = static_cast<std::uint16_t>(inner.size() + 16);
    wire[3] = static_cast<std::uint8_t>(length >> 8);
    wire[4] = static_cast<std::uint8_t>(length);
    std::uint8_t nonce[12];
    // The same nonce unprotect will build from this IV and sequence.
    record::buildNonce(nonce, v.fixed<12>("server_application_iv"), sequence);
    Bytes ciphertext(inner.size());
    std::uint8_t tag[16];
    // The five-byte header is the additional data, so a header changed after sealing fails
    // authentication.
    lib::crypto::aes_128_gcm::seal(ciphertext, tag, v.fixed<16>("server_application_key"), nonce, inner,
                                   std::span<const std::uint8_t>(wire.data(), 5));
    wire.insert(wire.end(), ciphertext.begin(), ciphertext.end());
    wire.insert(wire.end(), tag, tag + 16);
    return wire;
}

TEST(Rfc8448Records, ClientRecordsAreTheRfcBytes) {
    const Rfc8448& v = Rfc8448::get();
    // Type 22 at sequence 0 under the client handshake keys.
    EXPECT_EQ(toHex(protect("client_handshake_key", "client_handshake_iv", 0, 22, v["client_finished"])),
              toHex(v["record_client_finished"]));
    EXPECT_EQ(toHex(protect("client_application_key", "client_application_iv", 0, 23,
                            v["application_data"])),
              toHex(v["record_client_data"]));
    // The alert body {1, 0} follows the data record under the same keys, so it takes sequence 1.
    EXPECT_EQ(toHex(protect("client_application_key", "client_application_iv", 1, 21, {1, 0})),
              toHex(v["record_client_alert"]));
}

TEST(Rfc8448Records, ServerRecordsOpenToTheRfcMessages) {
    const Rfc8448& v = Rfc8448::get();
    // The whole server flight, four handshake messages, opens from one record.
    const Opened flight = open("server_handshake_key", "server_handshake_iv", 0, v["record_server_flight"]);
    ASSERT_TRUE(flight.length);
    EXPECT_EQ(flight.type, 22);
    EXPECT_EQ(flight.content, concat({v["encrypted_extensions"], v["certificate"],
                                      v["certificate_verify"], v["server_finished"]}));
    const Opened ticket = open("server_application_key", "server_application_iv", 0, v["record_ticket"]);
    ASSERT_TRUE(ticket.length);
    EXPECT_EQ(ticket.type, 22);
    EXPECT_EQ(ticket.content, v["ticket"]);
    const Opened data = open("server_application_key", "server_application_iv", 1, v["record_server_data"]);
    ASSERT_TRUE(data.length);
    EXPECT_EQ(data.type, 23);
    EXPECT_EQ(data.content, v["application_data"]);
    // Ticket, data and alert share the server application keys at sequences 0, 1 and 2.
    const Opened alert = open("server_application_key", "server_application_iv", 2, v["record_server_alert"]);
    ASSERT_TRUE(alert.length);
    EXPECT_EQ(alert.type, 21);
    EXPECT_EQ(alert.content, (Bytes{1, 0}));
}

TEST(RecordProtect, SizesAtTheLimits) {
    const Bytes empty = protect("client_application_key", "client_application_iv", 5, 23, {});
    // 22 = 5 header + 1 type byte + 16 tag, and the header length 0x11 is 17.
    ASSERT_EQ(empty.size(), 22u);
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 5), (Bytes{0x17, 3, 3, 0, 0x11}));
    const Bytes full = protect("client_application_key", "client_application_iv", 0, 23, Bytes(16384, 0x41));
    // 16406 = 5 + 16384 + 1 + 16, and the payload length 16401 is 0x4011.
    ASSERT_EQ(full.size(), 16406u);
    EXPECT_EQ(record::peekPayloadLength(std::span<const std::uint8_t, 5>(full.data(), 5)), 0x4011);
}

TEST(RecordProtectDeathTest, MisuseStops) {
    const Rfc8448& v = Rfc8448::get();
    // 16385 bytes is one more than the largest plaintext protect accepts.
    const Bytes too_long(16385, 0);
    Bytes out(record::max_record_size + 1);
    EXPECT_DEATH(record::protect(out, v.fixed<16>("client_handshake_key"), v.fixed<12>("client_handshake_iv"),
                                 0, 23, too_long),
                 "");
    // 21 bytes is one short of the 22 an empty record needs.
    Bytes small(21);
    EXPECT_DEATH(record::protect(small, v.fixed<16>("client_handshake_key"), v.fixed<12>("client_handshake_iv"),
                                 0, 23, Bytes{}),
                 "");
}

TEST(RecordNonce, SequenceIsXoredIntoTheLastBytes) {
    const Bytes iv = fromHex("000102030405060708090a0b");
    std::uint8_t nonce[12];
    record::buildNonce(nonce, std::span<const std::uint8_t, 12>(iv.data(), 12), 1);
    // The sequence is XORed big-endian into the last eight bytes: 0x0b ^ 0x01 = 0x0a.
    EXPECT_EQ(toHex(nonce), "000102030405060708090a0a");
    record::buildNonce(nonce, std::span<const std::uint8_t, 12>(iv.data(), 12), 0x0102030405060708ull);
    // IV bytes 04..0b XOR 01..08 give 05 07 05 03 0d 0f 0d 03; the first four IV bytes are
    // untouched.
    EXPECT_EQ(toHex(nonce), "00010203050705030d0f0d03");
}

TEST(RecordUnprotect, PaddingIsStrippedAndAllZeroIsRefused) {
    // Content hi, type 23, then 100 zero padding bytes. Unprotect strips the trailing zeros and
    // takes the last non-zero byte as the type.
    Bytes inner = {'h', 'i', 23};
    inner.resize(inner.size() + 100, 0);
    const Opened padded = open("server_application_key", "server_application_iv", 4, sealInner(inner, 4));
    ASSERT_TRUE(padded.length);
    EXPECT_EQ(padded.content, (Bytes{'h', 'i'}));
    EXPECT_EQ(padded.type, 23);
    // An inner plaintext of only zeros has no type byte and is refused.
    EXPECT_FALSE(open("server_application_key", "server_application_iv", 4, sealInner(Bytes(40, 0), 4)).length);
    // Content, type and padding beyond 16385 bytes: refused even though it authenticates.
    Bytes over(16386, 0);
    over[0] = 23;
    EXPECT_FALSE(open("server_application_key", "server_application_iv", 4, sealInner(over, 4)).length);
}

TEST(RecordUnprotect, Refusals) {
    // Opens at sequence 1 under the server application keys; each case changes one thing.
    const Bytes good = Rfc8448::get()["record_server_data"];
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::uint64_t sequence = 1;
        std::size_t out_size = 20000;
    };
    // Flips the low bit of the byte at the given index.
    const auto flip = [](std::size_t at) { return [at](Bytes& r) { r[at] ^= 0x01; }; };
    // The outer type must be 23, the version 0303, and the length must match the bytes present and
    // be at least 17, one more than the tag. This record opens into 50 bytes of output but not 49.
    const Case cases[] = {
        {"untouched", [](Bytes&) {}},
        {"outer type 22", [](Bytes& r) { r[0] = 22; }},
        {"outer type 21", [](Bytes& r) { r[0] = 21; }},
        {"version 03 01", [](Bytes& r) { r[2] = 1; }},
        {"length field one more", [](Bytes& r) { r[4] += 1; }},
        {"one byte missing", [](Bytes& r) { r.pop_back(); }},
        {"one byte extra", [](Bytes& r) { r.push_back(0); }},
        {"header only", [](Bytes& r) { r.resize(5); }},
        {"length below 17", [](Bytes& r) { r.resize(21); r[3] = 0; r[4] = 16; }},
        {"flipped tag byte", flip(good.size() - 1)},
        {"flipped ciphertext byte", flip(10)},
        {"next sequence number", [](Bytes&) {}, 2},
        {"output one byte short", [](Bytes&) {}, 1, 49},
        {"output exactly long enough", [](Bytes&) {}, 1, 50},
    };
    for (const Case& c : cases) {
        Bytes wire = good;
        c.change(wire);
        const Opened result = open("server_application_key", "server_application_iv", c.sequence, wire, c.out_size);
        // Only these two cases are expected to open.
        const bool expect_open = std::string(c.name) == "untouched" ||
                                 std::string(c.name) == "output exactly long enough";
        EXPECT_EQ(result.length.has_value(), expect_open) << c.name;
        // A refused record leaves every output byte as prefilled.
        if (!expect_open) {
            // Nothing is written on a refusal.
            EXPECT_EQ(result.content, Bytes(c.out_size, 0xEE)) << c.name;
        }
    }
}

TEST(RecordRoundTrip, ProtectThenUnprotect) {
    // Sizes from empty up to the 16384-byte maximum.
    for (std::size_t size : {0u, 1u, 100u, 16384u}) {
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31);
        const Bytes wire = protect("server_application_key", "server_application_iv", 9, 22, plaintext);
        const Opened back = open("server_application_key", "server_application_iv", 9, wire);
        ASSERT_TRUE(back.length) << size;
        EXPECT_EQ(back.content, plaintext);
        EXPECT_EQ(back.type, 22);
        // The next sequence gives another nonce, so the same record fails to authenticate.
        EXPECT_FALSE(open("server_application_key", "server_application_iv", 10, wire).length);
    }
}

} // namespace
