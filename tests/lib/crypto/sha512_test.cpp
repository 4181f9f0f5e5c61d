// SHA-512 against the published examples and hashlib, at the padding boundaries and the
// edges of the work buffer.
#include "lib/crypto/sha512.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include <string>
#include <vector>

#include "lib/crypto/python_oracle.hpp"

namespace {

namespace sha512 = lib::crypto::sha512;
using test_oracle::toHex;

// Each published example is checked through the one-shot hash only.
TEST(Sha512, PublishedExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                                                  c.message.size());
        EXPECT_EQ(toHex(sha512::hash(bytes)), c.digest) << c.message.size() << " bytes";
    }
}

// Boundaries of the one- and two-block padding, the largest message the verifier passes,
// the whole work buffer and just past it, and random lengths, all against hashlib.
TEST(Sha512, LengthsMatchHashlib) {
    // 111, 112 and 113 straddle the point where the marker and the 16-byte length field stop
    // fitting in one 128-byte block: 111 + 1 + 16 = 128. 239 and 240 repeat this one block later.
    std::vector<std::size_t> lengths = {0,    1,    111,  112,  113,  127,  128,   129,   239,   240,
                                        256,  1023, 1024, 1025, 10095, 10096, 10222, 10223, 10224,
                                        10240, 10241, 10351, 20000, 65536 + 17};
    // Adds 60 lengths spread below 10300: (i·104729) mod 10300. For i = 1 that is 1729.
    for (std::size_t i = 0; i < 60; ++i) {
        lengths.push_back((i * 104729) % 10300);
    }
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Each message gets its own seed, 500 + i, so no two share content.
        messages.push_back(test_oracle::pseudoRandomBytes(lengths[i], 500 + i));
    }
    const auto digests = test_oracle::hashlibDigests("sha512", messages);
    ASSERT_EQ(digests.size(), messages.size()) << "python3 oracle did not run";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(toHex(sha512::hash(messages[i])), digests[i]) << messages[i].size() << " bytes";
    }
}

TEST(Sha512, RotrTakesTheCountModulo64) {
    struct Case {
        std::uint64_t x;
        std::uint32_t n;
        std::uint64_t expected;
    };
    // Counts 64 and 65 must act like 0 and 1. Rotating 0x0123456789abcdef right by 8 moves the low
    // byte ef to the top.
    for (const Case c : {Case{0x8000000000000001, 0, 0x8000000000000001},
                         Case{0x8000000000000001, 64, 0x8000000000000001},
                         Case{0x8000000000000001, 1, 0xc000000000000000},
                         Case{0x8000000000000001, 65, 0xc000000000000000},
                         Case{0x0123456789abcdef, 8, 0xef0123456789abcd}}) {
        EXPECT_EQ(sha512::rotr(c.x, c.n), c.expected) << c.x << " " << c.n;
    }
}

} // namespace
