// AES-128-GCM against FIPS 197, the GCM reference vectors, Wycheproof and python3-cryptography;
// every rejection must leave the caller's buffer as it was.
#include "lib/crypto/aes_128_gcm.hpp"

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include "lib/crypto/python_oracle.hpp"
#include "lib/crypto/wycheproof.hpp"

namespace gcm = lib::crypto::aes_128_gcm;
using Bytes = std::vector<std::uint8_t>;
using test_oracle::fromHex;
using test_oracle::toHex;

namespace {

template <std::size_t N> std::span<const std::uint8_t, N> fixed(const Bytes& bytes) {
    if (bytes.size() != N) {
        throw std::invalid_argument("wrong size for a fixed-size argument");
    }
    return std::span<const std::uint8_t, N>(bytes.data(), N);
}

struct Sealed {
    Bytes ciphertext;
    std::array<std::uint8_t, gcm::tag_size> tag;
};

Sealed seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    Sealed sealed{Bytes(plaintext.size()), {}};
    gcm::seal(sealed.ciphertext, sealed.tag, fixed<16>(key), fixed<12>(nonce), plaintext, aad);
    return sealed;
}

// Opens into a buffer pre-filled with a marker pattern and reports whether the marker survived
// when the call refused, so that a partial write on a failure shows.
struct Opened {
    bool ok;
    Bytes plaintext;
    bool untouched;
};

Bytes marker(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
    }
    return bytes;
}

Opened open(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext, const Bytes& tag,
            const Bytes& aad, std::size_t plaintext_size) {
    Opened opened{false, marker(plaintext_size), false};
    opened.ok = gcm::open(opened.plaintext, fixed<16>(key), fixed<12>(nonce), ciphertext,
                          fixed<16>(tag), aad);
    opened.untouched = opened.plaintext == marker(plaintext_size);
    return opened;
}

Opened open(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext, const Bytes& tag,
            const Bytes& aad) {
    return open(key, nonce, ciphertext, tag, aad, ciphertext.size());
}

Bytes bytesOf(const std::array<std::uint8_t, 16>& array) {
    return Bytes(array.begin(), array.end());
}

} // namespace

TEST(Aes128GcmCipher, KeyExpansionGivesTheFipsRoundKeys) {
    const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const char* expected[11] = {
        "2b7e151628aed2a6abf7158809cf4f3c", "a0fafe1788542cb123a339392a6c7605",
        "f2c295f27a96b9435935807a7359f67f", "3d80477d4716fe3e1e237e446d7a883b",
        "ef44a541a8525b7fb671253bdb0bad00", "d4d1c6f87c839d87caf2b8bc11f915bc",
        "6d88a37a110b3efddbf98641ca0093fd", "4e54f70e5f5fc9f384a64fb24ea6dc4f",
        "ead27321b58dbad2312bf5607f8d292f", "ac7766f319fadc2128d12941575c006e",
        "d014f9a8c9ee2589e13f0cc8b6630ca6",
    };
    gcm::RoundKeys round_keys;
    gcm::expandKey(round_keys, fixed<16>(key));
    for (int round = 0; round < 11; ++round) {
        EXPECT_EQ(toHex(round_keys[round]), expected[round]) << "round " << round;
    }
}

TEST(Aes128GcmCipher, EncryptBlockGivesTheFipsExamples) {
    struct Case {
        const char* name;
        const char* key;
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"cipher example", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {"AES-128 example vector", "000102030405060708090a0b0c0d0e0f",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    };
    for (const auto& c : cases) {
        gcm::RoundKeys round_keys;
        gcm::expandKey(round_keys, fixed<16>(fromHex(c.key)));
        const Bytes input = fromHex(c.input);
        std::array<std::uint8_t, 16> output{};
        gcm::encryptBlock(output, round_keys, fixed<16>(input));
        EXPECT_EQ(toHex(output), c.output) << c.name;
    }
}

TEST(Aes128GcmCipher, CounterStartsAtOneAndWrapsInItsLastFourBytesOnly) {
    const Bytes nonce = fromHex("ffffffffffffffffffffffff");
    auto counter = gcm::makeCounterBlock(fixed<12>(nonce));
    EXPECT_EQ(toHex(counter), "ffffffffffffffffffffffff00000001");

    struct Case {
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"ffffffffffffffffffffffff00000001", "ffffffffffffffffffffffff00000002"},
        {"ffffffffffffffffffffffff000000ff", "ffffffffffffffffffffffff00000100"},
        {"ffffffffffffffffffffffff00ffffff", "ffffffffffffffffffffffff01000000"},
        // Wraps modulo 2^32 without carrying into the nonce.
        {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffff00000000"},
        {"000000000000000000000000ffffffff", "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        Bytes block = fromHex(c.before);
        gcm::incrementCounter(std::span<std::uint8_t, 16>(block.data(), 16));
        EXPECT_EQ(toHex(block), c.after) << c.before;
    }
}

TEST(Aes128GcmCipher, GaloisMultiplyUsesTheReflectedBitOrder) {
    // The field's one is the block 80 00 .. 00: bit 0 of the bit string is the top bit.
    const gcm::U128 one = static_cast<gcm::U128>(1) << 127;
    const Bytes h = fromHex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    const gcm::U128 values[] = {0, 1, one, gcm::readBeU128(fixed<16>(h)), ~static_cast<gcm::U128>(0)};
    for (const auto value : values) {
        EXPECT_TRUE(gcm::gfMultiply(value, one) == value);
        EXPECT_TRUE(gcm::gfMultiply(one, value) == value);
        EXPECT_TRUE(gcm::gfMultiply(value, 0) == 0);
    }
    // x times x is x^2: the block 40 00 .. 00 squared is 20 00 .. 00.
    EXPECT_TRUE(gcm::gfMultiply(one >> 1, one >> 1) == (one >> 2));
    // x^127 times x reduces: x^128 = 1 + x + x^2 + x^7, the block E1 00 .. 00.
    EXPECT_TRUE(gcm::gfMultiply(1, one >> 1) == (static_cast<gcm::U128>(0xe1) << 120));
}

TEST(Aes128Gcm, ReferenceVectorsSealAndOpen) {
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* aad;
        const char* ciphertext;
        const char* tag;
    };
    const Case cases[] = {
        {"empty plaintext", "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {"one block", "00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"four blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"partial last block with additional data", "feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.key), nonce = fromHex(c.nonce);
        const Bytes plaintext = fromHex(c.plaintext), aad = fromHex(c.aad);
        const Sealed sealed = seal(key, nonce, plaintext, aad);
        EXPECT_EQ(toHex(sealed.ciphertext), c.ciphertext) << c.name;
        EXPECT_EQ(toHex(sealed.tag), c.tag) << c.name;

        const Opened opened = open(key, nonce, fromHex(c.ciphertext), fromHex(c.tag), aad);
        EXPECT_TRUE(opened.ok) << c.name;
        EXPECT_EQ(opened.plaintext, plaintext) << c.name;
    }
}

TEST(Aes128Gcm, SealAndOpenWorkInPlace) {
    // The record layer may encrypt and decrypt a record inside one buffer.
    const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
    const Bytes aad = fromHex("1703030035");
    Bytes plaintext(53);
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
        plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const Sealed expected = seal(key, nonce, plaintext, aad);

    Bytes buffer = plaintext;
    std::array<std::uint8_t, 16> tag{};
    gcm::seal(buffer, tag, fixed<16>(key), fixed<12>(nonce), buffer, aad);
    EXPECT_EQ(buffer, expected.ciphertext);
    EXPECT_EQ(tag, expected.tag);

    ASSERT_TRUE(gcm::open(buffer, fixed<16>(key), fixed<12>(nonce), buffer, tag, aad));
    EXPECT_EQ(buffer, plaintext);
}

TEST(Aes128Gcm, WycheproofVectorsWith96BitNoncesAndFullTags) {
    const auto suite = wycheproof::load("aes_gcm_test.json");
    int valid = 0, invalid = 0;
    for (const auto& group : suite["testGroups"]) {
        if (group["keySize"] != 128 || group["ivSize"] != 96 || group["tagSize"] != 128) {
            continue;
        }
        for (const auto& test : group["tests"]) {
            const std::string id = "tcId " + std::to_string(test["tcId"].get<int>());
            const Bytes key = fromHex(test["key"]), nonce = fromHex(test["iv"]);
            const Bytes aad = fromHex(test["aad"]), message = fromHex(test["msg"]);
            const Bytes ciphertext = fromHex(test["ct"]), tag = fromHex(test["tag"]);
            const Opened opened = open(key, nonce, ciphertext, tag, aad);
            if (test["result"] == "valid") {
                ++valid;
                const Sealed sealed = seal(key, nonce, message, aad);
                EXPECT_EQ(sealed.ciphertext, ciphertext) << id;
                EXPECT_EQ(bytesOf(sealed.tag), tag) << id;
                EXPECT_TRUE(opened.ok) << id;
                EXPECT_EQ(opened.plaintext, message) << id;
            } else {
                ++invalid;
                EXPECT_FALSE(opened.ok) << id;
                EXPECT_TRUE(opened.untouched) << id;
            }
        }
    }
    // The filter must have left both kinds in, or this test proves nothing.
    EXPECT_GT(valid, 20);
    EXPECT_GT(invalid, 10);
}

class Aes128GcmTamper : public ::testing::Test {
protected:
    // A record-like fixture: a TLS header as additional data and a plaintext with a partial
    // last block.
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes nonce = fromHex("101112131415161718191a1b");
    const Bytes aad = fromHex("1703030025");
    const Bytes plaintext = Bytes(37, 0x42);
    const Sealed sealed = seal(key, nonce, plaintext, aad);
};

TEST_F(Aes128GcmTamper, EveryFlippedBitIsRefusedAndNothingIsWritten) {
    enum Target { ciphertext, tag, additional_data, key_bits, nonce_bits };
    struct Case {
        const char* name;
        Target target;
    };
    const Case cases[] = {
        {"ciphertext", ciphertext}, {"tag", tag}, {"additional data", additional_data},
        {"key", key_bits},          {"nonce", nonce_bits},
    };
    ASSERT_TRUE(open(key, nonce, sealed.ciphertext, bytesOf(sealed.tag), aad).ok);
    for (const auto& c : cases) {
        Bytes original;
        switch (c.target) {
        case ciphertext: original = sealed.ciphertext; break;
        case tag: original = bytesOf(sealed.tag); break;
        case additional_data: original = aad; break;
        case key_bits: original = key; break;
        case nonce_bits: original = nonce; break;
        }
        for (std::size_t bit = 0; bit < original.size() * 8; ++bit) {
            Bytes flipped = original;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const Opened opened =
                open(c.target == key_bits ? flipped : key, c.target == nonce_bits ? flipped : nonce,
                     c.target == ciphertext ? flipped : sealed.ciphertext,
                     c.target == tag ? flipped : bytesOf(sealed.tag),
                     c.target == additional_data ? flipped : aad);
            EXPECT_FALSE(opened.ok) << c.name << " bit " << bit;
            EXPECT_TRUE(opened.untouched) << c.name << " bit " << bit;
        }
    }
}

TEST_F(Aes128GcmTamper, ChangedLengthsAreRefusedAndNothingIsWritten) {
    const Bytes tag = bytesOf(sealed.tag);
    Bytes longer_aad = aad;
    longer_aad.push_back(0);
    Bytes truncated = sealed.ciphertext;
    truncated.pop_back();
    struct Case {
        const char* name;
        Bytes ciphertext;
        Bytes aad;
        std::size_t plaintext_size;
    };
    const Case cases[] = {
        {"plaintext buffer one byte short", sealed.ciphertext, aad, 36},
        {"plaintext buffer one byte long", sealed.ciphertext, aad, 38},
        {"empty plaintext buffer", sealed.ciphertext, aad, 0},
        {"ciphertext cut by one byte", truncated, aad, 36},
        {"additional data grown by a zero byte", sealed.ciphertext, longer_aad, 37},
        {"additional data dropped", sealed.ciphertext, {}, 37},
    };
    for (const auto& c : cases) {
        const Opened opened = open(key, nonce, c.ciphertext, tag, c.aad, c.plaintext_size);
        EXPECT_FALSE(opened.ok) << c.name;
        EXPECT_TRUE(opened.untouched) << c.name;
    }
}

TEST(Aes128GcmDeathTest, SealWithUnequalLengthsStops) {
    const Bytes key(16), nonce(12), plaintext(20);
    Bytes ciphertext(19);
    std::array<std::uint8_t, 16> tag{};
    EXPECT_DEATH(gcm::seal(ciphertext, tag, fixed<16>(key), fixed<12>(nonce), plaintext, {}), "");
}

TEST(Aes128Gcm, AgreesWithPythonCryptographyOnRandomInputs) {
    // Lengths around the block edges first (a TLS header is 5 bytes of additional data),
    // then random ones.
    std::vector<std::pair<std::size_t, std::size_t>> lengths = {
        {0, 0}, {0, 5}, {1, 0}, {15, 5}, {16, 5}, {17, 5}, {31, 13}, {32, 16}, {33, 17}, {48, 0},
    };
    std::mt19937 random(20261212);
    for (int i = 0; i < 50; ++i) {
        lengths.emplace_back(random() % 2000, random() % 70);
    }
    struct Case {
        Bytes key, nonce, plaintext, aad;
    };
    std::vector<Case> cases;
    std::ostringstream input;
    auto randomBytes = [&](std::size_t size) {
        Bytes bytes(size);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    for (const auto& [plaintext_size, aad_size] : lengths) {
        Case c{randomBytes(16), randomBytes(12), randomBytes(plaintext_size), randomBytes(aad_size)};
        input << toHex(c.key) << ' ' << toHex(c.nonce) << ' ' << toHex(c.plaintext) << "- "
              << toHex(c.aad) << "-\n";
        cases.push_back(std::move(c));
    }
    const std::string program = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin:
    key, nonce, plaintext, aad = (bytes.fromhex(f.rstrip('-')) for f in line.split())
    print(AESGCM(key).encrypt(nonce, plaintext, aad).hex())
)";
    const auto lines = test_oracle::runPython(program, input.str());
    ASSERT_EQ(lines.size(), cases.size()) << "python oracle did not answer every case";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Bytes expected_bytes = fromHex(lines[i]);
        const Bytes expected_ciphertext(expected_bytes.begin(), expected_bytes.end() - 16);
        const Bytes expected_tag(expected_bytes.end() - 16, expected_bytes.end());
        const std::string name = "plaintext " + std::to_string(c.plaintext.size()) + " aad " +
                                 std::to_string(c.aad.size());

        const Sealed sealed = seal(c.key, c.nonce, c.plaintext, c.aad);
        EXPECT_EQ(sealed.ciphertext, expected_ciphertext) << name;
        EXPECT_EQ(bytesOf(sealed.tag), expected_tag) << name;
        const Opened opened = open(c.key, c.nonce, expected_ciphertext, expected_tag, c.aad);
        EXPECT_TRUE(opened.ok) << name;
        EXPECT_EQ(opened.plaintext, c.plaintext) << name;
    }
}

namespace {

// AES-NI/PCLMULQDQ against the portable code on every plaintext length from 0 to three blocks
// past three groups of eight (from the second group on, a group's GHASH runs beside the next
// group's AES rounds), with additional data around the same edges; both in place.
TEST(Aes128Gcm, AcceleratedAndPortablePathsAgreeOnEveryLength) {
    std::mt19937 random(7);
    auto randomBytes = [&](std::size_t size) {
        Bytes bytes(size);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    for (std::size_t length = 0; length <= 27 * gcm::block_size; ++length) {
        for (std::size_t aad_length : {0u, 5u, 16u, 17u, 127u, 128u, 129u, 176u, 256u, 273u}) {
            const Bytes key = randomBytes(16), nonce = randomBytes(12), plaintext = randomBytes(length),
                        aad = randomBytes(aad_length);
            const std::string name = "plaintext " + std::to_string(length) + " aad " + std::to_string(aad_length);
            Sealed ours = seal(key, nonce, plaintext, aad);
            const Sealed portable = test_paths::onPortablePath([&] { return seal(key, nonce, plaintext, aad); });
            ASSERT_EQ(ours.ciphertext, portable.ciphertext) << name;
            ASSERT_EQ(bytesOf(ours.tag), bytesOf(portable.tag)) << name;

            Bytes buffer = portable.ciphertext;
            ASSERT_TRUE(gcm::open(buffer, fixed<16>(key), fixed<12>(nonce), buffer,
                                  fixed<16>(bytesOf(portable.tag)), aad)) << name;
            ASSERT_EQ(buffer, plaintext) << name;
            gcm::seal(buffer, ours.tag, fixed<16>(key), fixed<12>(nonce), buffer, aad);
            ASSERT_EQ(buffer, portable.ciphertext) << name;
            ASSERT_EQ(bytesOf(ours.tag), bytesOf(portable.tag)) << name;
        }
    }
}

} // namespace
