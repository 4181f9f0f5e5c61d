// HMAC-SHA-256 and HKDF-SHA-256 against the RFC vectors, Wycheproof and Python's hmac.
#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lib/crypto/hkdf_sha256.hpp"
#include "lib/crypto/hmac_sha256.hpp"
#include "lib/crypto/python_oracle.hpp"

namespace {

namespace hmac = lib::crypto::hmac_sha256;
namespace hkdf = lib::crypto::hkdf_sha256;
using Bytes = std::vector<std::uint8_t>;
using test_oracle::fromHex;
using test_oracle::toHex;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes counting(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

std::string mac(const Bytes& key, const Bytes& message) {
    std::array<std::uint8_t, 32> out;
    hmac::authenticate(out, key, message);
    return toHex(out);
}

nlohmann::json loadWycheproof(const char* name) {
    std::ifstream file(std::string(GAME_TEST_DATA_DIR) + "/wycheproof/" + name);
    return nlohmann::json::parse(file);
}

TEST(HmacSha256, Rfc4231Cases) {
    struct Case {
        Bytes key;
        Bytes message;
        std::string tag;  // case 5 publishes only the first 16 bytes
    };
    const Case cases[] = {
        {repeated(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting(1, 25), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int number = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(mac(c.key, c.message).substr(0, c.tag.size()), c.tag) << "case " << number;
        ++number;
    }
}

TEST(HmacSha256, Wycheproof) {
    const auto suite = loadWycheproof("hmac_sha256_test.json");
    int checked = 0;
    for (const auto& group : suite["testGroups"]) {
        const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
        for (const auto& test : group["tests"]) {
            const std::string computed =
                mac(fromHex(test["key"]), fromHex(test["msg"])).substr(0, 2 * tag_bytes);
            const bool matches = computed == test["tag"].get<std::string>();
            EXPECT_EQ(matches, test["result"] == "valid") << "tcId " << test["tcId"];
            ++checked;
        }
    }
    EXPECT_EQ(checked, suite["numberOfTests"].get<int>());
}

// Keys on both sides of the block size (64 used as is, 65 hashed first), the empty key
// and message, and long messages, against Python's hmac.
TEST(HmacSha256, KeyAndMessageLengthsMatchPython) {
    const std::size_t key_lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 100, 128, 131, 200};
    const std::size_t message_lengths[] = {0, 1, 55, 56, 64, 119, 1000};
    std::vector<std::pair<Bytes, Bytes>> cases;
    std::string input;
    for (std::size_t k : key_lengths) {
        for (std::size_t m : message_lengths) {
            cases.emplace_back(test_oracle::pseudoRandomBytes(k, k * 31 + 1), test_oracle::pseudoRandomBytes(m, m + 7));
            input += toHex(cases.back().first) + " " + toHex(cases.back().second) + "\n";
        }
    }
    const auto tags = test_oracle::runPython(
        "import hmac, hashlib, sys\n"
        "for line in sys.stdin:\n"
        "    k, m = (line.rstrip('\\n').split(' ') + [''])[:2]\n"
        "    print(hmac.new(bytes.fromhex(k), bytes.fromhex(m), hashlib.sha256).hexdigest())\n",
        input);
    ASSERT_EQ(tags.size(), cases.size()) << "python3 oracle did not run";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(mac(cases[i].first, cases[i].second), tags[i])
            << "key " << cases[i].first.size() << " message " << cases[i].second.size();
    }
    // A 65-byte key and its digest are the same key; a 64-byte key is not replaced.
    const Bytes key65 = test_oracle::pseudoRandomBytes(65, 9);
    const auto digest65 = lib::crypto::sha256::hash(key65);
    EXPECT_EQ(mac(key65, text("m")), mac(Bytes(digest65.begin(), digest65.end()), text("m")));
    const Bytes key64 = test_oracle::pseudoRandomBytes(64, 9);
    const auto digest64 = lib::crypto::sha256::hash(key64);
    EXPECT_NE(mac(key64, text("m")), mac(Bytes(digest64.begin(), digest64.end()), text("m")));
}

struct HkdfCase {
    Bytes ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
};

std::string derive(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length,
                   std::string* prk_hex = nullptr) {
    std::array<std::uint8_t, 32> prk;
    hkdf::extract(prk, salt, ikm);
    if (prk_hex != nullptr) {
        *prk_hex = toHex(prk);
    }
    Bytes okm(length);
    hkdf::expand(okm, prk, info);
    return toHex(okm);
}

TEST(HkdfSha256, Rfc5869Cases) {
    const HkdfCase cases[] = {
        {repeated(0x0b, 22), counting(0, 13), counting(0xf0, 10), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {counting(0, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
         "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeated(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    int number = 1;
    for (const HkdfCase& c : cases) {
        std::string prk;
        EXPECT_EQ(derive(c.ikm, c.salt, c.info, c.length, &prk), c.okm) << "case " << number;
        EXPECT_EQ(prk, c.prk) << "case " << number;
        ++number;
    }
}

TEST(HkdfSha256, Wycheproof) {
    const auto suite = loadWycheproof("hkdf_sha256_test.json");
    int valid = 0;
    int too_large = 0;
    for (const auto& group : suite["testGroups"]) {
        for (const auto& test : group["tests"]) {
            const std::size_t size = test["size"];
            if (test["result"] == "valid") {
                EXPECT_EQ(derive(fromHex(test["ikm"]), fromHex(test["salt"]), fromHex(test["info"]), size),
                          test["okm"].get<std::string>())
                    << "tcId " << test["tcId"];
                ++valid;
            } else {
                // The only invalid cases ask for more than 255 blocks: a caller's error here.
                EXPECT_GT(size, hkdf::max_output_length) << "tcId " << test["tcId"];
                ++too_large;
            }
        }
    }
    EXPECT_EQ(valid + too_large, suite["numberOfTests"].get<int>());
    EXPECT_GT(too_large, 0);
}

TEST(HkdfSha256, ExtractTreatsEmptySaltAsZeros) {
    const Bytes ikm = test_oracle::pseudoRandomBytes(32, 11);
    std::array<std::uint8_t, 32> with_empty, with_zeros, with_short_zeros;
    hkdf::extract(with_empty, {}, ikm);
    hkdf::extract(with_zeros, Bytes(32, 0), ikm);
    hkdf::extract(with_short_zeros, Bytes(1, 0), ikm);
    EXPECT_EQ(with_empty, with_zeros);
    EXPECT_EQ(with_empty, with_short_zeros);  // zero padding of the HMAC key, not a special case
}

// Output lengths around block edges up to the largest, against Python's own HKDF; every
// shorter output is a prefix of the longer one.
TEST(HkdfSha256, ExpandLengthsMatchPython) {
    const Bytes prk_bytes = test_oracle::pseudoRandomBytes(32, 12);
    std::array<std::uint8_t, 32> prk;
    std::copy(prk_bytes.begin(), prk_bytes.end(), prk.begin());
    const Bytes info = text("tls13 derived");
    const auto lines = test_oracle::runPython(
        "import hmac, hashlib, sys\n"
        "prk, info = (bytes.fromhex(x) for x in sys.stdin.read().split())\n"
        "t, out = b'', b''\n"
        "for i in range(1, 256):\n"
        "    t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()\n"
        "    out += t\n"
        "print(out.hex())\n",
        toHex(prk_bytes) + " " + toHex(info) + "\n");
    ASSERT_EQ(lines.size(), 1u) << "python3 oracle did not run";
    const std::string& longest = lines[0];
    ASSERT_EQ(longest.size(), 2 * hkdf::max_output_length);
    for (std::size_t length : {1u, 12u, 16u, 31u, 32u, 33u, 64u, 65u, 1000u, 8128u, 8159u, 8160u}) {
        Bytes okm(length, 0xee);
        hkdf::expand(okm, prk, info);
        EXPECT_EQ(toHex(okm), longest.substr(0, 2 * length)) << length;
    }
    // Zero length writes nothing.
    Bytes sentinel(8, 0xee);
    hkdf::expand(std::span(sentinel).first(0), prk, info);
    EXPECT_EQ(sentinel, Bytes(8, 0xee));
    // The first block is HMAC(prk, info | 1); later blocks chain the previous one.
    std::array<std::uint8_t, 32> t1, t2;
    hkdf::authenticateExpandBlock(t1, prk, {}, info, 1);
    Bytes first_message = info;
    first_message.push_back(1);
    EXPECT_EQ(toHex(t1), mac(prk_bytes, first_message));
    hkdf::authenticateExpandBlock(t2, prk, t1, info, 2);
    EXPECT_EQ(toHex(t1) + toHex(t2), longest.substr(0, 128));
}

TEST(HkdfSha256DeathTest, ExpandBeyond255BlocksStops) {
    std::array<std::uint8_t, 32> prk{};
    Bytes okm(hkdf::max_output_length + 1, 0);
    EXPECT_DEATH(hkdf::expand(okm, prk, {}), "");
}

} // namespace
