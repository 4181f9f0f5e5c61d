// The key schedule against RFC 8448 section 3 and the HkdfLabel layout.
#include "lib/tls/key_schedule.hpp"

#include <gtest/gtest.h>

#include <array>

#include "lib/crypto/sha256.hpp"
#include "tls_test_support.hpp"

namespace {

namespace ks = lib::tls::key_schedule;
using namespace tls_test;

// Encodes an HkdfLabel into a 256-byte buffer and returns the n written bytes as hex, two
// characters per byte.
std::string encoded(std::uint16_t length, const std::string& label, const Bytes& context) {
    std::array<std::uint8_t, 256> out{};
    const std::size_t n = ks::encodeHkdfLabel(out, length, label, context);
    return toHex(std::span<const std::uint8_t>(out.data(), n));
}

TEST(HkdfLabel, Layouts) {
    const Bytes empty_hash(ks::emptySha256().begin(), ks::emptySha256().end());
    EXPECT_EQ(toHex(empty_hash), toHex(lib::crypto::sha256::hash({})));
    // Layout: two-byte output length, a one-byte label length that counts the six-byte "tls13 "
    // prefix (13 for derived), the label, then a one-byte context length (0x20 for the 32-byte
    // hash) and the context.
    EXPECT_EQ(encoded(32, "derived", empty_hash),
              "00200d" + toHex(bytesOfText("tls13 derived")) + "20" + toHex(empty_hash));
    // An empty context still writes its zero length byte; 9 = 6 + 3.
    EXPECT_EQ(encoded(16, "key", {}), "001009" + toHex(bytesOfText("tls13 key")) + "00");
    EXPECT_EQ(encoded(12, "iv", {}), "000c08" + toHex(bytesOfText("tls13 iv")) + "00");
    // 10 + 100 + 146 = 256 bytes: the largest encoding that fits.
    EXPECT_EQ(encoded(1, std::string(100, 'l'), Bytes(146, 7)).size(), 512u);
}

TEST(HkdfLabelDeathTest, OverlongLabelOrContextStops) {
    // A 250-byte label reaches 256 with the prefix, past its one-byte length. A 256-byte context
    // overflows its own length byte. 10 + 101 + 146 = 257 is one byte past the buffer.
    EXPECT_DEATH(encoded(1, std::string(250, 'l'), {}), "");
    EXPECT_DEATH(encoded(1, "l", Bytes(256, 0)), "");
    EXPECT_DEATH(encoded(1, std::string(101, 'l'), Bytes(146, 0)), "");
}

TEST(Rfc8448KeySchedule, EverySecretKeyAndFinished) {
    const Rfc8448& v = Rfc8448::get();
    ks::Schedule schedule;
    // The steps must run in this order, because each extraction reads the secret the previous one
    // left in the schedule.
    ks::initializeEmptyPsk(schedule);
    EXPECT_EQ(toHex(schedule.early_secret), toHex(v["early_secret"]));
    // Before extraction the handshake secret is 32 zero bytes.
    EXPECT_EQ(toHex(schedule.handshake_secret), std::string(64, '0'));
    ks::extractHandshakeSecret(schedule, v.fixed<32>("shared_secret"));
    EXPECT_EQ(toHex(schedule.handshake_secret), toHex(v["handshake_secret"]));

    // The handshake traffic secrets come from the hash of ClientHello and ServerHello only.
    const auto hello_hash = lib::crypto::sha256::hash(concat({v["client_hello"], v["server_hello"]}));
    EXPECT_EQ(toHex(hello_hash), toHex(v["hello_hash"]));
    std::array<std::uint8_t, 32> secret;
    ks::deriveSecret(secret, schedule.handshake_secret, "c hs traffic", hello_hash);
    EXPECT_EQ(toHex(secret), toHex(v["client_handshake_traffic_secret"]));
    ks::deriveSecret(secret, schedule.handshake_secret, "s hs traffic", hello_hash);
    EXPECT_EQ(toHex(secret), toHex(v["server_handshake_traffic_secret"]));

    ks::extractMasterSecret(schedule);
    EXPECT_EQ(toHex(schedule.master_secret), toHex(v["master_secret"]));
    // The application secrets use the transcript through the server Finished.
    const auto through_finished = lib::crypto::sha256::hash(
        concat({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"],
                v["certificate_verify"], v["server_finished"]}));
    ks::deriveSecret(secret, schedule.master_secret, "c ap traffic", through_finished);
    EXPECT_EQ(toHex(secret), toHex(v["client_application_traffic_secret"]));
    ks::deriveSecret(secret, schedule.master_secret, "s ap traffic", through_finished);
    EXPECT_EQ(toHex(secret), toHex(v["server_application_traffic_secret"]));

    struct KeyCase {
        const char* secret;
        const char* key;
        const char* iv;
    };
    for (const KeyCase& c : {KeyCase{"server_handshake_traffic_secret", "server_handshake_key", "server_handshake_iv"},
                             KeyCase{"client_handshake_traffic_secret", "client_handshake_key", "client_handshake_iv"},
                             KeyCase{"server_application_traffic_secret", "server_application_key", "server_application_iv"},
                             KeyCase{"client_application_traffic_secret", "client_application_key", "client_application_iv"}}) {
        std::array<std::uint8_t, 16> key;
        std::array<std::uint8_t, 12> iv;
        // Each traffic secret yields a 16-byte key and a 12-byte IV.
        ks::deriveTrafficKeys(key, iv, v.fixed<32>(c.secret));
        EXPECT_EQ(toHex(key), toHex(v[c.key])) << c.secret;
        EXPECT_EQ(toHex(iv), toHex(v[c.iv])) << c.secret;
    }

    ks::deriveFinishedKey(secret, v.fixed<32>("server_handshake_traffic_secret"));
    EXPECT_EQ(toHex(secret), toHex(v["server_finished_key"]));
    ks::deriveFinishedKey(secret, v.fixed<32>("client_handshake_traffic_secret"));
    EXPECT_EQ(toHex(secret), toHex(v["client_finished_key"]));
    // The server's verify data covers the transcript through CertificateVerify. The client's
    // covers it through the server Finished, which is through_finished.
    const auto through_verify = lib::crypto::sha256::hash(
        concat({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"],
                v["certificate_verify"]}));
    ks::computeFinishedVerifyData(secret, v.fixed<32>("server_handshake_traffic_secret"), through_verify);
    // The comparison skips the four-byte Finished header.
    EXPECT_EQ(toHex(secret), toHex(Bytes(v["server_finished"].begin() + 4, v["server_finished"].end())));
    ks::computeFinishedVerifyData(secret, v.fixed<32>("client_handshake_traffic_secret"), through_finished);
    EXPECT_EQ(toHex(secret), toHex(Bytes(v["client_finished"].begin() + 4, v["client_finished"].end())));
}

} // namespace
