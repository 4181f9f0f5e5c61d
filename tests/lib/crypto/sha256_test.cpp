// SHA-256 against the published examples and Python's hashlib; the streaming form must not
// depend on how the data is split, and a copied hasher forks the hash.
#include "lib/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/python_oracle.hpp"

namespace {

namespace sha256 = lib::crypto::sha256;
using test_oracle::toHex;

// Views the string's characters as bytes without copying, so the span is valid only while text
// lives.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hashes data in pieces split at the offsets in cuts, then the remainder, and returns the hex
// digest. cuts must be nondecreasing and no larger than the data size. For 100 bytes with {3, 70},
// the pieces are 0–3, 3–70 and 70–100. A repeated cut gives an empty piece.
std::string streamed(std::span<const std::uint8_t> data, const std::vector<std::size_t>& cuts) {
    sha256::Hasher hasher;
    sha256::initialize(hasher);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        sha256::update(hasher, data.subspan(at, cut - at));
        at = cut;
    }
    sha256::update(hasher, data.subspan(at));
    sha256::Digest digest;
    sha256::finalize(hasher, digest);
    return toHex(digest);
}

// Each published example is checked both one-shot and through a single streamed update. The
// million-byte case spans many blocks.
TEST(Sha256, PublishedExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(sha256::hash(bytesOf(c.message))), c.digest) << c.message.size() << " bytes";
        // No cuts means one update with the whole message and then finalize.
        EXPECT_EQ(streamed(bytesOf(c.message), {}), c.digest);
    }
}

// 130 bytes are two full 64-byte blocks plus 2. The splits cover one byte at a time and cuts
// beside the 64-byte boundary. They also include {0, 0, 64, 64, 130}, which feeds empty pieces,
// among them an empty final remainder.
TEST(Sha256, DigestDoesNotDependOnHowDataIsSplit) {
    const auto message = test_oracle::pseudoRandomBytes(130, 1);
    const std::string whole = toHex(sha256::hash(message));
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < message.size(); ++i) {
        every_byte.push_back(i);
    }
    const std::vector<std::vector<std::size_t>> splits = {
        {}, every_byte, {1}, {63}, {64}, {65}, {0, 0, 64, 64, 130}, {1, 64, 127}, {63, 65}, {64, 128}};
    for (const auto& cuts : splits) {
        EXPECT_EQ(streamed(message, cuts), whole) << "first cut " << (cuts.empty() ? 0 : cuts[0]);
    }
}

// After 70 bytes, 6 stay buffered. Comparing the whole hasher byte for byte shows an empty update
// writes nothing anywhere in it.
TEST(Sha256, EmptyUpdateChangesNothing) {
    const auto message = test_oracle::pseudoRandomBytes(70, 2);
    sha256::Hasher hasher;
    sha256::initialize(hasher);
    sha256::update(hasher, std::span(message).first(70));
    sha256::Hasher before;
    std::memcpy(&before, &hasher, sizeof hasher);
    sha256::update(hasher, {});
    EXPECT_EQ(std::memcmp(&before, &hasher, sizeof hasher), 0);
}

// The finished hasher keeps its last padded block, which shows where the padding went.
TEST(Sha256, PaddingPlacesMarkerAndLength) {
    // length is the message size, data_in_last_block is how many message bytes stay in the final
    // block, and marker_at is where the 0x80 byte lands.
    struct Case {
        std::size_t length;
        std::size_t data_in_last_block;
        int marker_at;  // -1: the marker went into the block before, which was compressed too
    };
    // A 55-byte message fits data, marker and 8-byte length in one block. At 56 bytes the marker
    // takes byte 56 and the length no longer fits, so the final block is zeros plus the length. At
    // 64, the full block is compressed during update and the marker opens a fresh block. 119 and
    // 120 repeat 55 and 56 one block later.
    for (const Case c : {Case{55, 55, 55}, Case{56, 0, -1}, Case{64, 0, 0}, Case{0, 0, 0}, Case{119, 55, 55},
                         Case{120, 0, -1}}) {
        const auto message = test_oracle::pseudoRandomBytes(c.length, 3);
        sha256::Hasher hasher;
        sha256::initialize(hasher);
        sha256::update(hasher, message);
        // Before finalize, the buffer holds length mod 64 bytes.
        EXPECT_EQ(hasher.block_length, c.length % 64) << c.length;
        sha256::Digest digest;
        sha256::finalize(hasher, digest);
        const auto& block = hasher.block;
        const std::uint64_t bits = c.length * 8;
        for (std::size_t i = 0; i < 8; ++i) {
            // The bit count is stored big-endian in bytes 56 to 63. For 55 bytes, 440 bits = 0x1b8
            // gives block[62] = 0x01 and block[63] = 0xb8.
            EXPECT_EQ(block[56 + i], static_cast<std::uint8_t>(bits >> (56 - 8 * i))) << c.length;
        }
        for (std::size_t i = 0; i < 56; ++i) {
            // Message bytes are read from the start of the last partial block, at offset length −
            // length % 64.
            const std::uint8_t expected = i < c.data_in_last_block ? message[c.length - c.length % 64 + i]
                                          : static_cast<int>(i) == c.marker_at ? 0x80 : 0;
            ASSERT_EQ(block[i], expected) << c.length << " at " << i;
        }
        EXPECT_EQ(toHex(digest), toHex(sha256::hash(message)));
    }
}

// A copy of the running hasher is finalized at each prefix while the original keeps absorbing. Its
// digest must equal the one-shot hash of that prefix. The final check shows finalizing the copies
// never touched the original.
TEST(Sha256, FinalizingACopyForksTheHash) {
    const auto message = test_oracle::pseudoRandomBytes(300, 4);
    sha256::Hasher running;
    sha256::initialize(running);
    for (std::size_t cut : {0u, 1u, 64u, 100u, 200u}) {
        sha256::Hasher copy = running;  // the transcript takes digests this way
        sha256::Digest prefix_digest;
        sha256::finalize(copy, prefix_digest);
        EXPECT_EQ(toHex(prefix_digest), toHex(sha256::hash(std::span(message).first(cut)))) << cut;
        // Maps each cut to the next one: 0→1, 1→64, 64→100, 100→200 and 200→300.
        const std::size_t next = cut == 200 ? 300 : cut == 0 ? 1 : cut == 1 ? 64 : cut == 64 ? 100 : 200;
        sha256::update(running, std::span(message).subspan(cut, next - cut));
    }
    sha256::Digest whole;
    sha256::finalize(running, whole);
    EXPECT_EQ(toHex(whole), toHex(sha256::hash(message)));
}

TEST(Sha256, RandomLengthsMatchHashlib) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::size_t i = 0; i < 200; ++i) {
        // The first 140 messages cover lengths 0 to 139. The rest are (i·7919) mod 5000 plus 0,
        // 65536 or 131072 depending on i mod 3. For i = 140 that gives 3660 + 131072 = 134732.
        const std::size_t length = i < 140 ? i : (i * 7919) % 5000 + (i % 3) * 65536;
        messages.push_back(test_oracle::pseudoRandomBytes(length, 100 + i));
    }
    const auto digests = test_oracle::hashlibDigests("sha256", messages);
    ASSERT_EQ(digests.size(), messages.size()) << "python3 oracle did not run";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(toHex(sha256::hash(messages[i])), digests[i]) << messages[i].size() << " bytes";
        // Uneven streaming of the same data.
        std::vector<std::size_t> cuts;
        // Cuts start at byte 7 to 56 and advance by 1 + (at·31) mod 97, a step of 1 to 97 bytes.
        // From 7, the step is 1 + 217 mod 97 = 24, so the next cut is 31.
        for (std::size_t at = 7 + i % 50; at < messages[i].size(); at += 1 + (at * 31) % 97) {
            cuts.push_back(at);
        }
        EXPECT_EQ(streamed(messages[i], cuts), digests[i]) << messages[i].size() << " bytes";
    }
}

TEST(Sha256, RotateRightTakesTheCountModulo32) {
    struct Case {
        std::uint32_t x, n, expected;
    };
    // Counts 32 and 33 must act like 0 and 1. Rotating 0x80000001 right by 1 carries the low bit
    // to the top, giving 0xc0000000.
    for (const Case c : {Case{0x80000001, 0, 0x80000001}, Case{0x80000001, 32, 0x80000001},
                         Case{0x80000001, 1, 0xc0000000}, Case{0x80000001, 33, 0xc0000000},
                         Case{0x12345678, 8, 0x78123456}, Case{0x12345678, 31, 0x2468acf0}}) {
        EXPECT_EQ(sha256::rotateRight(c.x, c.n), c.expected) << c.x << " " << c.n;
    }
}

} // namespace

// The SHA extensions and the portable steps on every length up to a few blocks, whole and
// streamed in uneven pieces (runs of blocks straight from the caller's data, and single
// buffered blocks).
TEST(Sha256, AcceleratedAndPortablePathsAgreeOnEveryLength) {
    // Covers every length from 0 through six blocks, each with its own seed. Only messages over 70
    // bytes are split at 3 and 70. Both the default digest and the streamed digest must equal the
    // portable one.
    for (std::size_t length = 0; length <= 6 * sha256::block_size; ++length) {
        const auto message = test_oracle::pseudoRandomBytes(length, 500 + length);
        const std::vector<std::size_t> cuts = length > 70 ? std::vector<std::size_t>{3, 70} : std::vector<std::size_t>{};
        const std::string ours = toHex(sha256::hash(message));
        const std::string portable = test_paths::onPortablePath([&] { return toHex(sha256::hash(message)); });
        EXPECT_EQ(ours, portable) << length;
        EXPECT_EQ(streamed(message, cuts), portable) << length;
    }
}
