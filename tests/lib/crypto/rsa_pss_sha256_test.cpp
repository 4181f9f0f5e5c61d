// RSASSA-PSS with SHA-256: the byte-string helpers, MGF1 against Python's hashlib, the
// exponentiation over big-endian bytes, EMSA-PSS on its own, the input checks, openssl
// signatures with several salt lengths, faulty encodings signed with raw RSA, and Wycheproof.
#include "lib/crypto/rsa_pss_sha256.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include "lib/crypto/rsa_fixtures.hpp"
#include "lib/crypto/sha256.hpp"

namespace {

using namespace rsa_test;
namespace pss = lib::crypto::rsa_pss_sha256;

TEST(RsaPssBytesToInt, KeepsTheLast512Bytes) {
    Bytes shifted_out(513, 0);
    shifted_out[0] = 0xAB;
    const Bytes long_input = test_oracle::pseudoRandomBytes(700, 1);
    const struct {
        const char* what;
        Bytes bytes;
        u4096 expected;
    } cases[] = {
        {"empty", {}, word(0)},
        {"01", {0x01}, word(1)},
        {"FF", {0xFF}, word(255)},
        {"01 00", {0x01, 0x00}, word(256)},
        {"leading zeros", {0x00, 0x00, 0x01, 0x02}, word(258)},
        {"512 x FF", Bytes(512, 0xFF), allOnesLess(0)},
        {"512 zeros", Bytes(512, 0), word(0)},
        {"AB then 512 zeros", shifted_out, word(0)},
        {"700 bytes", long_input, pss::bytesToInt(std::span(long_input).last(512))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex512(pss::bytesToInt(c.bytes)), hex512(c.expected)) << c.what;
    }
    EXPECT_EQ(hex512(pss::bytesToInt(std::span(long_input).last(512))), toHex(std::span(long_input).last(512)));
}

TEST(RsaPssCompareBigEndian, OrdersByValue) {
    const struct {
        Bytes a, b;
        int expected;
    } cases[] = {
        {{}, {}, 0},
        {{}, {0x00, 0x00}, 0},
        {{}, {0x00, 0x01}, -1},
        {{0x01}, {}, 1},
        {{0x00}, {}, 0},
        {{0x00, 0x00, 0x05}, {0x05}, 0},
        {{0x05}, {0x00, 0x00, 0x05}, 0},
        {{0x01, 0x00}, {0xFF}, 1},
        {{0xFF}, {0x01, 0x00}, -1},
        {{0x00, 0xFF}, {0x01, 0x00}, -1},
        {{0x80}, {0x7F}, 1},
        {{0x7F}, {0x80}, -1},
        {{0x12, 0x34}, {0x12, 0x35}, -1},
        {{0x12, 0x35}, {0x12, 0x34}, 1},
        {{0x12, 0x34}, {0x12, 0x34}, 0},
        {{0x01}, {0x03}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pss::compareBigEndian(c.a, c.b), c.expected) << toHex(c.a) << " vs " << toHex(c.b);
    }
    Bytes a = test_oracle::pseudoRandomBytes(512, 2);
    Bytes b = a;
    EXPECT_EQ(pss::compareBigEndian(a, b), 0);
    b[511] = static_cast<std::uint8_t>(a[511] + 1);
    EXPECT_EQ(pss::compareBigEndian(a, b), a[511] < b[511] ? -1 : 1);
    EXPECT_EQ(pss::compareBigEndian(b, a), a[511] < b[511] ? 1 : -1);
}

TEST(RsaPssBitLength, CountsSignificantBits) {
    Bytes top_80(512, 0x11);
    top_80[0] = 0x80;
    Bytes top_01(512, 0xFF);
    top_01[0] = 0x01;
    const struct {
        Bytes bytes;
        std::uint64_t expected;
    } cases[] = {
        {{}, 0},           {{0x00}, 0},       {{0x00, 0x00, 0x00}, 0}, {{0x01}, 1},
        {{0x7F}, 7},       {{0x80}, 8},       {{0xFF}, 8},             {{0x00, 0x01}, 1},
        {{0x01, 0x00}, 9}, {{0x00, 0x80, 0x00}, 16}, {{0x40, 0x00, 0x00, 0x00}, 31},
        {top_80, 4096},    {top_01, 4089},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pss::bitLength(c.bytes), c.expected) << toHex(c.bytes);
    }
}

TEST(RsaPssMgf1, MatchesHashlibForEveryLengthTheVerifierAsks) {
    const Bytes seed = test_oracle::pseudoRandomBytes(32, 3);
    const std::size_t lengths[] = {0, 1, 31, 32, 33, 64, 65, 223, 479, 512};
    std::string input;
    for (std::size_t length : lengths) {
        input += toHex(seed) + " " + std::to_string(length) + "\n";
    }
    input += "- 70\n";  // empty seed
    const auto masks = test_oracle::runPython(
        "import hashlib, sys\n"
        "for line in sys.stdin:\n"
        "    seed_hex, length = line.split()\n"
        "    seed = b'' if seed_hex == '-' else bytes.fromhex(seed_hex)\n"
        "    out = b''.join(hashlib.sha256(seed + i.to_bytes(4, 'big')).digest() for i in range(int(length) // 32 + 1))\n"
        "    print(out[:int(length)].hex() or '-')\n",
        input);
    ASSERT_EQ(masks.size(), std::size(lengths) + 1) << "python3 oracle did not run";
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        // Whatever the buffer held before has no influence.
        Bytes out(lengths[i], static_cast<std::uint8_t>(0xA5 + i));
        pss::mgf1(out, seed);
        EXPECT_EQ(out.empty() ? "-" : toHex(out), masks[i]) << lengths[i] << " bytes";
    }
    Bytes out(70);
    pss::mgf1(out, Bytes{});
    EXPECT_EQ(toHex(out), masks.back()) << "empty seed";
}

std::string modExp(std::size_t out_length, const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
    Bytes out(out_length, 0xEE);
    pss::modExpBigEndian(out, base, exponent, modulus);
    return toHex(out);
}

TEST(RsaPssModExpBigEndian, FillsTheWholeBuffer) {
    Bytes long_base(513, 0);
    long_base[0] = 0x07;  // shifted out: the base is 0
    long_base[512] = 0x02;
    const Bytes m = {0x01, 0x00, 0x01};  // 65537
    EXPECT_EQ(modExp(1, {2}, {3}, {13}), "08");
    EXPECT_EQ(modExp(4, {2}, {3}, {13}), "00000008");
    EXPECT_EQ(modExp(2, {9}, {}, {13}), "0001");
    EXPECT_EQ(modExp(2, {9}, {0, 0, 0}, {13}), "0001");
    EXPECT_EQ(modExp(2, {0}, {0}, {1}), "0001") << "a zero exponent leaves 1 unreduced";
    EXPECT_EQ(modExp(2, {9}, {5}, {1}), "0000");
    EXPECT_EQ(modExp(2, {13}, {5}, {13}), "0000") << "base equal to the modulus";
    EXPECT_EQ(modExp(2, {0}, {5}, {13}), "0000");
    EXPECT_EQ(modExp(2, {20}, {1}, {13}), "0007") << "exponent 1 reduces the base";
    EXPECT_EQ(modExp(3, {3}, m, {0x01, 0x00, 0x03}), modExp(3, {0, 0, 3}, {0, 1, 0, 1}, {0, 1, 0, 3}));
    EXPECT_EQ(modExp(2, long_base, {5}, {13}), "0006") << "513-byte base counts by its last 512 bytes";
    // 65539 is prime, so 3^65537 mod 65539 is the inverse of 3, 43693 = 0xAAAD.
    EXPECT_EQ(modExp(3, {3}, m, {0x01, 0x00, 0x03}), "00aaad");
    EXPECT_EQ(modExp(1, {1, 0x02, 0x03}, {1}, {0x7F, 0xFF, 0xFF}), "03") << "low byte only";
    Bytes empty;
    pss::modExpBigEndian(empty, Bytes{2}, Bytes{3}, Bytes{13});
    const std::string longer = modExp(600, {2}, {3}, {13});
    EXPECT_EQ(longer, std::string(1198, '0') + "08");
}

TEST(RsaPssIntToBytes, ZeroPadsBeyondTheInteger) {
    Bytes out(520, 0xEE);
    pss::intToBytes(out, allOnesLess(0));
    EXPECT_EQ(toHex(out), std::string(16, '0') + std::string(1024, 'f'));
    Bytes two(2);
    pss::intToBytes(two, plus(pow2(4000), 0x1234));
    EXPECT_EQ(toHex(two), "1234");
}

TEST(RsaPssVerify, OpensslSignaturesWithTheirSaltLengths) {
    int checked = 0;
    int lifted = 0;
    for (const auto& key : keys()) {
        for (const auto& s : (*key.json)["signatures"]) {
            const Bytes message = bytesOf(s["msg"]);
            const Bytes signature = bytesOf(s["sig"]);
            const std::string what = std::to_string(key.bits) + " bits, e " + toHex(key.e) + ", " +
                                     s["scheme"].get<std::string>() + ", " + std::to_string(message.size()) +
                                     "-byte message";
            if (s["scheme"] == "pkcs1") {
                EXPECT_FALSE(pss::verify(message, signature, key.n, key.e, 32)) << what;
                continue;
            }
            const std::size_t salt = s["saltLength"];
            EXPECT_TRUE(pss::verify(message, signature, key.n, key.e, salt)) << what << ", salt " << salt;
            EXPECT_FALSE(pss::verify(message, signature, key.n, key.e, salt == 32 ? 20 : 32)) << what;
            EXPECT_FALSE(pss::verify(message, signature, key.n, key.e, salt + 1)) << what;
            ++checked;
            // The same residue lifted by n is not below n: refused.
            if (const auto above = plusModulus(signature, key.n)) {
                EXPECT_FALSE(pss::verify(message, *above, key.n, key.e, salt)) << what << ", s + n";
                ++lifted;
            }
        }
    }
    EXPECT_EQ(checked, 96);
    EXPECT_GT(lifted, 10);
}

TEST(RsaPssVerify, AnySingleBitFlipIsRefused) {
    for (const auto& key : keys()) {
        if (key.bits != 2048 && key.bits != 4096) {
            continue;
        }
        const auto& s = (*key.json)["signatures"][1];
        ASSERT_EQ(s["scheme"], "pss");
        ASSERT_EQ(s["saltLength"], 32);
        checkSingleChangesRefused(bytesOf(s["msg"]), bytesOf(s["sig"]), key.n,
                                  [&](const Bytes& m, const Bytes& sig, const Bytes& n) {
                                      return pss::verify(m, sig, n, key.e, 32);
                                  });
    }
}

TEST(RsaPssVerify, EncodingFaultsAloneAndSignedWithRawRsa) {
    const auto all_keys = keys();
    int signed_rows = 0;
    for (const auto& row : signatures()["pssEncodings"]) {
        const Key& key = all_keys[row["key"].get<std::size_t>()];
        const Bytes message = bytesOf(row["msg"]);
        const bool valid = row["valid"].get<bool>();
        const std::size_t salt = row["saltLength"];
        const std::string what = std::to_string(key.bits) + " bits: " + row["comment"].get<std::string>();
        EXPECT_EQ(pss::emsaPssVerify(message, bytesOf(row["em"]), row["emBits"], salt), valid) << what;
        const Bytes signature = bytesOf(row["sig"]);
        if (!signature.empty()) {
            EXPECT_EQ(pss::verify(message, signature, key.n, key.e, salt), valid) << what;
            ++signed_rows;
        }
    }
    EXPECT_GE(signed_rows, 16);
}

// A well-formed encoding built here from the layout, for checks of the lengths around it.
Bytes encodeForTest(const Bytes& message, std::size_t em_bits, const Bytes& salt) {
    const std::size_t em_length = (em_bits + 7) / 8;
    const auto m_hash = lib::crypto::sha256::hash(message);
    Bytes m_prime(8, 0);
    m_prime.insert(m_prime.end(), m_hash.begin(), m_hash.end());
    m_prime.insert(m_prime.end(), salt.begin(), salt.end());
    const auto h = lib::crypto::sha256::hash(m_prime);
    Bytes db(em_length - 32 - 1 - salt.size() - 1, 0);
    db.push_back(0x01);
    db.insert(db.end(), salt.begin(), salt.end());
    Bytes mask(db.size());
    pss::mgf1(mask, h);
    for (std::size_t i = 0; i < db.size(); ++i) {
        db[i] ^= mask[i];
    }
    db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_length - em_bits));
    db.insert(db.end(), h.begin(), h.end());
    db.push_back(0xBC);
    return db;
}

TEST(RsaPssEmsa, LengthLimitsAndSaltLengths) {
    const Bytes message = text("m");
    const Bytes salt = test_oracle::pseudoRandomBytes(32, 4);
    // em_length 66 is the least that holds a 32-byte salt (PS empty); 65 cannot.
    const Bytes shortest = encodeForTest(message, 66 * 8, salt);
    EXPECT_TRUE(pss::emsaPssVerify(message, shortest, 66 * 8, 32));
    EXPECT_FALSE(pss::emsaPssVerify(message, Bytes(65, 0), 65 * 8, 32));
    EXPECT_FALSE(pss::emsaPssVerify(message, std::span(shortest).subspan(1), 66 * 8, 32)) << "one byte short";
    // Seven unused top bits.
    const Bytes odd = encodeForTest(message, 8 * 80 - 7, salt);
    EXPECT_TRUE(pss::emsaPssVerify(message, odd, 8 * 80 - 7, 32));
    Bytes odd_top = odd;
    odd_top[0] |= 0x02;
    EXPECT_FALSE(pss::emsaPssVerify(message, odd_top, 8 * 80 - 7, 32));
    // Salt 0: M' is the eight zeros and the message hash.
    const Bytes no_salt = encodeForTest(message, 2047, {});
    EXPECT_TRUE(pss::emsaPssVerify(message, no_salt, 2047, 0));
    EXPECT_FALSE(pss::emsaPssVerify(message, no_salt, 2047, 32));
    // The empty message is hashed like any other.
    EXPECT_TRUE(pss::emsaPssVerify(Bytes{}, encodeForTest(Bytes{}, 2047, salt), 2047, 32));
    // A longer encoded message is fine while its extra front bytes are zero.
    Bytes padded = shortest;
    padded.insert(padded.begin(), 3, 0);
    EXPECT_TRUE(pss::emsaPssVerify(message, padded, 66 * 8, 32));
    padded[1] = 1;
    EXPECT_FALSE(pss::emsaPssVerify(message, padded, 66 * 8, 32));
    // A salt too long for the encoding fails the length test, not an index.
    EXPECT_FALSE(pss::emsaPssVerify(message, shortest, 66 * 8, 33));
    EXPECT_FALSE(pss::emsaPssVerify(message, shortest, 66 * 8, 4000));
}

TEST(RsaPssVerify, InputChecksComeFirst) {
    const auto all_keys = keys();
    const Key& key = all_keys[3];  // 2048 bits, e = 65537
    ASSERT_EQ(key.bits, 2048);
    const auto& s = (*key.json)["signatures"][1];
    const Bytes message = bytesOf(s["msg"]);
    const Bytes signature = bytesOf(s["sig"]);
    Bytes with_zero = signature;
    with_zero.insert(with_zero.begin(), 0);
    Bytes padded_modulus = key.n;
    padded_modulus.insert(padded_modulus.begin(), 0);
    auto cases = sharedInputCases(key, signature);
    cases.insert(cases.end(), {
        {"modulus with a zero first byte", with_zero, padded_modulus, key.e, false},
        {"signature 0", Bytes(256, 0), key.n, key.e, false},
        {"exponent 0 in several bytes", signature, key.n, Bytes{0, 0, 0}, false},
    });
    for (const auto& c : cases) {
        EXPECT_EQ(pss::verify(message, c.signature, c.modulus, c.exponent, 32), c.expected) << c.what;
    }
    // One-byte moduli: 01 to 7F are refused by their size, 80 to FF by the encoding's.
    for (unsigned n = 1; n < 256; ++n) {
        for (unsigned sig : {0u, 1u, n - 1}) {
            EXPECT_FALSE(pss::verify(message, Bytes{static_cast<std::uint8_t>(sig)},
                                     Bytes{static_cast<std::uint8_t>(n)}, Bytes{3}, 32))
                << n << " " << sig;
        }
    }
}

TEST(RsaPssVerify, ExponentOneMakesTheSignatureItsOwnEncoding) {
    // No lower bound on e here: with e = 1 a signature that is a valid encoding verifies.
    const Key key = keys()[3];
    const Bytes message = text("exponent one");
    const Bytes em = encodeForTest(message, key.bits - 1, test_oracle::pseudoRandomBytes(32, 5));
    ASSERT_EQ(em.size(), key.n.size());
    EXPECT_TRUE(pss::verify(message, em, key.n, Bytes{0x01}, 32));
    EXPECT_FALSE(pss::verify(message, em, key.n, Bytes{0x03}, 32));
}

TEST(RsaPssVerify, Wycheproof) {
    checkWycheproof("rsa_pss_2048_sha256_mgf1_32_test.json", [](const Bytes& message, const Bytes& signature, const Bytes& n, const Bytes& e,
                                   const nlohmann::json& group) {
        static_cast<void>(group);
        return pss::verify(message, signature, n, e, group["sLen"].get<std::size_t>());
    });
}

} // namespace

namespace {

TEST(RsaPssEmsaDeathTest, LengthsBeyondTheBuffersAreCallerFaults) {
    const Bytes em(600, 0);
    // 4360 bits (545 bytes) is the most the fixed buffers take.
    EXPECT_FALSE(pss::emsaPssVerify(Bytes{}, em, 4360, 32));
    EXPECT_DEATH(pss::emsaPssVerify(Bytes{}, em, 4361, 32), "");
    EXPECT_DEATH(pss::emsaPssVerify(Bytes{}, em, SIZE_MAX, 32), "");
    EXPECT_DEATH(pss::emsaPssVerify(Bytes{}, em, 2047, SIZE_MAX - 10), "");
}

} // namespace
