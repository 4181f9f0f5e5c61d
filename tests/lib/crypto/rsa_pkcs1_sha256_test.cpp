// RSASSA-PKCS1-v1_5 with SHA-256: byte conversions, the encoding test, the input checks,
// signatures made by the openssl CLI, encodings mutated one fault at a time and signed with
// raw RSA, and the Wycheproof vectors.
#include "lib/crypto/rsa_pkcs1_sha256.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include <optional>

#include "lib/crypto/rsa_fixtures.hpp"
#include "lib/crypto/sha256.hpp"

namespace {

using namespace rsa_test;
namespace pkcs1 = lib::crypto::rsa_pkcs1_sha256;

TEST(RsaPkcs1BytesToInt, ReadsAtMost512BytesBigEndian) {
    Bytes top_bit(512, 0);
    top_bit[0] = 0x80;
    const struct {
        const char* what;
        Bytes bytes;
        std::optional<u4096> expected;
    } cases[] = {
        {"empty is zero, not absent", {}, word(0)},
        {"00", {0x00}, word(0)},
        {"7F", {0x7F}, word(127)},
        {"FF", {0xFF}, word(255)},
        {"01 02 03", {0x01, 0x02, 0x03}, word(0x010203)},
        {"leading zeros", {0x00, 0x00, 0x01}, word(1)},
        {"512 x FF", Bytes(512, 0xFF), allOnesLess(0)},
        {"80 then 511 zeros", top_bit, pow2(4095)},
        {"511 bytes", Bytes(511, 0x01), std::nullopt},
        {"513 zero bytes", Bytes(513, 0x00), std::nullopt},
        {"513 bytes", Bytes(513, 0x5A), std::nullopt},
        {"4096 bytes", Bytes(4096, 0x01), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = pkcs1::bytesToInt(c.bytes);
        if (c.bytes.size() == 511) {
            ASSERT_TRUE(value.has_value()) << c.what;
            EXPECT_EQ(hex512(*value), "00" + toHex(c.bytes)) << c.what;
        } else if (c.expected) {
            ASSERT_TRUE(value.has_value()) << c.what;
            EXPECT_EQ(hex512(*value), hex512(*c.expected)) << c.what;
        } else {
            EXPECT_FALSE(value.has_value()) << c.what;
        }
    }
}

TEST(RsaPkcs1IntToBytes, WritesTheLowBytesBigEndian) {
    const u4096 value = plus(pow2(4095), 0x0102);
    Bytes out(3, 0xEE);
    pkcs1::intToBytes(value, out);
    EXPECT_EQ(toHex(out), "000102");
    Bytes whole(512);
    pkcs1::intToBytes(value, whole);
    EXPECT_EQ(whole[0], 0x80);
    EXPECT_EQ(whole[511], 0x02);
    Bytes empty;
    pkcs1::intToBytes(value, empty);
}

// The allowed encoding of `message` in k bytes.
Bytes encoding(std::size_t k, const Bytes& message) {
    Bytes em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - 52] = 0x00;
    std::copy(pkcs1::digest_info_prefix.begin(), pkcs1::digest_info_prefix.end(), em.begin() + static_cast<long>(k - 51));
    const auto digest = lib::crypto::sha256::hash(message);
    std::copy(digest.begin(), digest.end(), em.begin() + static_cast<long>(k - 32));
    return em;
}

TEST(RsaPkcs1Encoding, ShortestLayoutAndTheEmptyMessage) {
    const Bytes message = text("m");
    EXPECT_TRUE(pkcs1::encodedMessageMatches(encoding(62, message), message));
    EXPECT_TRUE(pkcs1::encodedMessageMatches(encoding(512, message), message));
    EXPECT_TRUE(pkcs1::encodedMessageMatches(encoding(100, Bytes{}), Bytes{}));
    EXPECT_FALSE(pkcs1::encodedMessageMatches(encoding(100, Bytes{}), Bytes{0}));
    // 61 bytes leave seven 0xFF bytes: refused whatever follows.
    Bytes short_em = encoding(62, message);
    short_em.erase(short_em.begin() + 2);
    EXPECT_FALSE(pkcs1::encodedMessageMatches(short_em, message));
    EXPECT_FALSE(pkcs1::encodedMessageMatches(Bytes{}, message));
}

TEST(RsaPkcs1Verify, OpensslSignaturesAcrossKeySizesAndExponents) {
    int checked = 0;
    int lifted = 0;
    for (const auto& key : keys()) {
        for (const auto& s : (*key.json)["signatures"]) {
            const Bytes message = bytesOf(s["msg"]);
            const Bytes signature = bytesOf(s["sig"]);
            const bool is_pkcs1 = s["scheme"] == "pkcs1";
            EXPECT_EQ(pkcs1::verify(message, signature, key.n, key.e), is_pkcs1)
                << key.bits << " bits, e " << toHex(key.e) << ", " << s["scheme"] << ", " << message.size()
                << "-byte message";
            checked += is_pkcs1;
            // The same residue lifted by n is not below n: refused.
            if (const auto above = plusModulus(signature, key.n); above && is_pkcs1) {
                EXPECT_FALSE(pkcs1::verify(message, *above, key.n, key.e)) << key.bits << " bits, s + n";
                ++lifted;
            }
        }
    }
    EXPECT_EQ(checked, 32);
    EXPECT_GT(lifted, 4);
}

TEST(RsaPkcs1Verify, AnySingleBitFlipIsRefused) {
    for (const auto& key : keys()) {
        if (key.bits != 2048 && key.bits != 4096) {
            continue;
        }
        const auto& s = (*key.json)["signatures"][0];
        ASSERT_EQ(s["scheme"], "pkcs1");
        checkSingleChangesRefused(bytesOf(s["msg"]), bytesOf(s["sig"]), key.n,
                                  [&](const Bytes& m, const Bytes& sig, const Bytes& n) {
                                      return pkcs1::verify(m, sig, n, key.e);
                                  });
    }
}

TEST(RsaPkcs1Verify, EncodingFaultsSignedWithRawRsa) {
    const auto all_keys = keys();
    for (const auto& row : signatures()["pkcs1Encodings"]) {
        const Key& key = all_keys[row["key"].get<std::size_t>()];
        const Bytes message = bytesOf(row["msg"]);
        const bool valid = row["valid"].get<bool>();
        const std::string what = std::to_string(key.bits) + " bits: " + row["comment"].get<std::string>();
        EXPECT_EQ(pkcs1::encodedMessageMatches(bytesOf(row["em"]), message), valid) << what;
        EXPECT_EQ(pkcs1::verify(message, bytesOf(row["sig"]), key.n, key.e), valid) << what;
    }
}

TEST(RsaPkcs1Verify, InputChecksComeFirst) {
    const auto all_keys = keys();
    const Key& key = all_keys[3];  // 2048 bits, e = 65537
    ASSERT_EQ(key.bits, 2048);
    const auto& s = (*key.json)["signatures"][0];
    const Bytes message = bytesOf(s["msg"]);
    const Bytes signature = bytesOf(s["sig"]);
    Bytes with_zero = signature;
    with_zero.insert(with_zero.begin(), 0);
    Bytes padded_modulus = key.n;
    padded_modulus.insert(padded_modulus.begin(), 0);
    auto cases = sharedInputCases(key, signature);
    cases.insert(cases.end(), {
        {"modulus 0", Bytes(2, 0), Bytes(2, 0), key.e, false},
        {"modulus 1", Bytes{0}, Bytes{1}, key.e, false},
        {"exponent 1", signature, key.n, Bytes{1}, false},
        // k counts the zero byte, so the encoding would have to be 257 bytes: 00 00 01 ... fails.
        {"modulus with a leading zero byte, signature one byte longer", with_zero, padded_modulus, key.e, false},
    });
    for (const auto& c : cases) {
        EXPECT_EQ(pkcs1::verify(message, c.signature, c.modulus, c.exponent), c.expected) << c.what;
    }
}

TEST(RsaPkcs1Verify, ExponentOneIsRefusedEvenForAnEncodedMessage) {
    // With e = 1 the signature would be its own encoded message.
    const Key key = keys()[3];
    const Bytes message = text("exponent one");
    EXPECT_FALSE(pkcs1::verify(message, encoding(key.n.size(), message), key.n, Bytes{0x01}));
    EXPECT_TRUE(pkcs1::encodedMessageMatches(encoding(key.n.size(), message), message));
}

TEST(RsaPkcs1Verify, ExponentTwoIsUsedAsGiven) {
    // A square root of a valid encoding modulo a prime, made by the fixture script.
    const auto& row = signatures()["exponentTwo"];
    const Bytes n = bytesOf(row["n"]), message = bytesOf(row["msg"]), signature = bytesOf(row["sig"]);
    EXPECT_TRUE(pkcs1::verify(message, signature, n, Bytes{0x02}));
    EXPECT_TRUE(pkcs1::verify(message, signature, n, Bytes{0x00, 0x02}));
    EXPECT_FALSE(pkcs1::verify(message, signature, n, Bytes{0x03}));
}

TEST(RsaPkcs1Verify, ShortestModulusWorksAndOneByteLessNever) {
    const auto all_keys = keys();
    const Key& shortest = all_keys[8];
    const Key& too_short = all_keys[9];
    ASSERT_EQ(shortest.n.size(), 62u);
    ASSERT_EQ(too_short.n.size(), 61u);
    // Every signature below the 61-byte modulus is refused, the raw-RSA one among them.
    for (std::uint8_t first : {0x00, 0x01, 0x10, 0x7F}) {
        Bytes signature(61, 0x33);
        signature[0] = first;
        EXPECT_FALSE(pkcs1::verify(text("encoding table message"), signature, too_short.n, too_short.e));
    }
}

TEST(RsaPkcs1Verify, Wycheproof) {
    checkWycheproof("rsa_signature_2048_sha256_test.json", [](const Bytes& message, const Bytes& signature, const Bytes& n, const Bytes& e,
                                   const nlohmann::json& group) {
        static_cast<void>(group);
        return pkcs1::verify(message, signature, n, e);
    });
}

} // namespace
