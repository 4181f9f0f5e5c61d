// Test support for the RSA verifiers: the committed keys and signatures (made by
// tools/fixtures/rsa_signature_fixtures.py with the openssl CLI), Wycheproof files and small builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/rsa.hpp"
#include "lib/crypto/python_oracle.hpp"

namespace rsa_test {

using Bytes = std::vector<std::uint8_t>;
using lib::crypto::rsa::u4096;
using test_oracle::fromHex;
using test_oracle::toHex;

inline nlohmann::json loadJson(const std::string& relative) {
    std::ifstream file(std::string(GAME_TEST_DATA_DIR) + "/" + relative);
    EXPECT_TRUE(file.good()) << relative;
    return nlohmann::json::parse(file);
}

inline const nlohmann::json& signatures() {
    static const nlohmann::json fixture = loadJson("rsa/rsa_signatures.json");
    return fixture;
}

inline Bytes bytesOf(const nlohmann::json& value) { return fromHex(value.get<std::string>()); }

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One key of the signature fixture: modulus, exponent and its openssl signatures.
struct Key {
    int bits;
    Bytes n, e;
    const nlohmann::json* json;
};

inline std::vector<Key> keys() {
    std::vector<Key> out;
    for (const auto& key : signatures()["keys"]) {
        out.push_back({key["bits"].get<int>(), bytesOf(key["n"]), bytesOf(key["e"]), &key});
    }
    return out;
}

// A key and a good signature bent one way at a time: the input checks that both verifiers
// make in the same way, before any arithmetic.
struct InputCase {
    std::string what;
    Bytes signature, modulus, exponent;
    bool expected;
};

inline std::vector<InputCase> sharedInputCases(const Key& key, const Bytes& signature) {
    Bytes modulus_less_one = key.n;
    modulus_less_one.back() -= 1;  // n is odd
    Bytes with_zero = signature;
    with_zero.insert(with_zero.begin(), 0);
    Bytes padded_exponent = key.e;
    padded_exponent.insert(padded_exponent.begin(), 512 - key.e.size(), 0);
    // The key's own exponent in 513 bytes: only the length bound can refuse it.
    Bytes long_exponent = padded_exponent;
    long_exponent.insert(long_exponent.begin(), 0);
    return {
        {"the signature as made", signature, key.n, key.e, true},
        {"empty modulus", {}, {}, key.e, false},
        {"513-byte modulus", Bytes(513, 0), Bytes(513, 0xFF), key.e, false},
        {"empty exponent", signature, key.n, {}, false},
        {"513-byte exponent", signature, key.n, Bytes(513, 0x01), false},
        {"513-byte exponent holding the key's exponent", signature, key.n, long_exponent, false},
        {"512-byte exponent, leading zeros", signature, key.n, padded_exponent, true},
        {"signature one byte short", Bytes(signature.begin() + 1, signature.end()), key.n, key.e, false},
        {"signature with an extra zero byte", with_zero, key.n, key.e, false},
        {"exponent 0", signature, key.n, Bytes{0}, false},
        {"signature equal to the modulus", key.n, key.n, key.e, false},
        {"signature modulus - 1", modulus_less_one, key.n, key.e, false},
    };
}

// s + n when it still fits in the modulus's k bytes: the same residue as s, so nothing but
// the range test s < n tells it from the signature itself.
inline std::optional<Bytes> plusModulus(const Bytes& signature, const Bytes& modulus) {
    Bytes sum(modulus.size());
    unsigned carry = 0;
    for (std::size_t i = modulus.size(); i-- > 0;) {
        const unsigned total = unsigned{signature[i]} + modulus[i] + carry;
        sum[i] = static_cast<std::uint8_t>(total);
        carry = total >> 8;
    }
    if (carry != 0) {
        return std::nullopt;
    }
    return sum;
}

// Wycheproof writes moduli as DER integers with a leading zero byte; keys reach the verifiers
// in their minimal length, as the certificate parser hands them over.
inline Bytes stripLeadingZeros(Bytes bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) {
        ++first;
    }
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
}

// Starting from a signature that verifies, flipping one bit of the signature or the
// modulus, lengthening the message or changing its last byte must each be refused.
// `verify(message, signature, modulus)` runs the verifier under test with the key's exponent.
template <typename Verify>
void checkSingleChangesRefused(const Bytes& message, const Bytes& signature, const Bytes& modulus,
                               Verify verify) {
    ASSERT_TRUE(verify(message, signature, modulus));
    for (std::size_t bit :
         {0ul, 7ul, 9ul, 100ul, 8 * modulus.size() / 2, 8 * modulus.size() - 1}) {
        Bytes flipped_signature = signature;
        flipped_signature[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(verify(message, flipped_signature, modulus)) << "signature bit " << bit;
        Bytes flipped_modulus = modulus;
        flipped_modulus[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(verify(message, signature, flipped_modulus)) << "modulus bit " << bit;
    }
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(verify(longer, signature, modulus)) << "message one byte longer";
    if (!message.empty()) {
        Bytes flipped = message;
        flipped.back() ^= 0x01;
        EXPECT_FALSE(verify(flipped, signature, modulus)) << "last message byte flipped";
    }
}

// Runs `verify(message, signature, n, e, group)` on every case of a Wycheproof file; every
// verdict but "acceptable" must match, and some case must verify.
template <typename Verify>
void checkWycheproof(const std::string& file_name, Verify verify) {
    const auto file = loadJson("wycheproof/" + file_name);
    int valid = 0;
    for (const auto& group : file["testGroups"]) {
        const Bytes n = stripLeadingZeros(bytesOf(group["publicKey"]["modulus"]));
        const Bytes e = bytesOf(group["publicKey"]["publicExponent"]);
        for (const auto& test : group["tests"]) {
            const bool got = verify(bytesOf(test["msg"]), bytesOf(test["sig"]), n, e, group);
            const std::string result = test["result"];
            if (result == "acceptable") {
                continue;
            }
            EXPECT_EQ(got, result == "valid") << "tcId " << test["tcId"] << ": " << test["comment"];
            valid += got;
        }
    }
    EXPECT_GT(valid, 0);
}

// 2^bit.
inline u4096 pow2(std::size_t bit) {
    u4096 value;
    value.words[bit / 64] = std::uint64_t{1} << (bit % 64);
    return value;
}

inline u4096 word(std::uint64_t value) { return u4096::fromWord(value); }

// 2^4096 - 1 - below.
inline u4096 allOnesLess(std::uint64_t below) {
    u4096 value;
    value.words.fill(~std::uint64_t{0});
    value.words[0] = ~below;
    return value;
}

inline u4096 plus(u4096 value, std::uint64_t small) {
    const u4096 addend = word(small);
    lib::crypto::wide_integer::add(value, value, addend);
    return value;
}

// Big-endian hex of the whole 512-byte value, for readable failures.
inline std::string hex512(const u4096& value) {
    Bytes out(512);
    for (std::size_t i = 0; i < 512; ++i) {
        out[511 - i] = lib::crypto::wide_integer::byteAt(value, i);
    }
    return toHex(out);
}

} // namespace rsa_test
