// X25519 against RFC 7748, Wycheproof and python3-cryptography, with the input forms the function
// must absorb (clamped scalar bits, bit 255 and non-canonical u-coordinates) and aliased output.
#include "lib/crypto/x25519.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"

#include "lib/crypto/python_oracle.hpp"
#include "lib/crypto/wycheproof.hpp"

namespace x25519 = lib::crypto::x25519;
using Bytes = std::vector<std::uint8_t>;
using test_oracle::fromHex;
using test_oracle::toHex;

namespace {

using Key = std::array<std::uint8_t, 32>;

Key keyOf(const std::string& hex) {
    const Bytes bytes = fromHex(hex);
    if (bytes.size() != 32) {
        throw std::invalid_argument("not 32 bytes: " + hex);
    }
    Key key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string shared(const Key& scalar, const Key& point) {
    Key out{};
    x25519::computeSharedSecret(out, scalar, point);
    return toHex(out);
}

std::string publicKey(const Key& secret) {
    Key out{};
    x25519::derivePublicKey(out, secret);
    return toHex(out);
}

const std::string zeros(64, '0');

template <std::size_t N> std::string bigEndianHex(const lib::crypto::wide_integer::UInt<N>& value) {
    std::string hex;
    for (std::size_t i = N; i-- > 0;) {
        char word[17];
        std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(value.words[i]));
        hex += word;
    }
    return hex;
}

template <std::size_t N> lib::crypto::wide_integer::UInt<N> fromBigEndianHex(const std::string& hex) {
    return lib::crypto::wide_integer::fromBigEndian<N>(fromHex(hex));
}

} // namespace

TEST(X25519Field, ArithmeticAgreesWithPythonIntegersAtTheEdges) {
    // Operands near p, 2^255 and 2^256, whose folds and final subtractions carry or land on p,
    // then random ones; Python's integers give the residues.
    const std::string p = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
    const std::string p_minus_1 = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec";
    const std::string edges_512[] = {
        "0", "1", p_minus_1, p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee",
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "8000000000000000000000000000000000000000000000000000000000000000",
        "8000000000000000000000000000000000000000000000000000000000000012",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffda",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "10000000000000000000000000000000000000000000000000000000000000000",
        "25ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd9",
        std::string(128, 'f'),
    };
    const std::string edges_field[] = {"0", "1", "2", "13", "26", p_minus_1,
                                       "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb",
                                       "4000000000000000000000000000000000000000000000000000000000000000"};
    struct Case {
        std::string operation, a, b;
    };
    std::vector<Case> cases;
    for (const auto& value : edges_512) {
        cases.push_back({"reduce", value, "0"});
    }
    for (const auto& a : edges_field) {
        cases.push_back({"inverse", a, "0"});
        for (const auto& b : edges_field) {
            for (const char* operation : {"add", "subtract", "multiply"}) {
                cases.push_back({operation, a, b});
            }
        }
    }
    std::mt19937_64 random(25519);
    auto randomHex = [&](int words) {
        std::string hex;
        for (int i = 0; i < words; ++i) {
            char word[17];
            std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(random()));
            hex += word;
        }
        return hex;
    };
    for (int i = 0; i < 200; ++i) {
        cases.push_back({"reduce", randomHex(8), "0"});
    }
    std::ostringstream input;
    for (auto& c : cases) {
        for (auto* operand : {&c.a, &c.b}) {
            operand->insert(0, 128 - operand->size(), '0');
        }
        input << c.operation << ' ' << c.a << ' ' << c.b << '\n';
    }
    const std::string program = R"(
import sys
p = 2**255 - 19
for line in sys.stdin:
    operation, a, b = line.split()
    a, b = int(a, 16), int(b, 16)
    result = {'reduce': a % p, 'add': (a + b) % p, 'subtract': (a - b) % p,
              'multiply': a * b % p, 'inverse': pow(a, p - 2, p)}[operation]
    print('%064x' % result)
)";
    const auto lines = test_oracle::runPython(program, input.str());
    ASSERT_EQ(lines.size(), cases.size()) << "python oracle did not answer every case";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string& expected = lines[i];
        const auto wide = fromBigEndianHex<8>(c.a);
        const auto a = fromBigEndianHex<4>(c.a.substr(64));
        const auto b = fromBigEndianHex<4>(c.b.substr(64));
        x25519::FieldElement result;
        if (c.operation == "reduce") {
            result = x25519::fieldReduce(wide);
        } else if (c.operation == "add") {
            result = x25519::fieldAdd(a, b);
        } else if (c.operation == "subtract") {
            result = x25519::fieldSubtract(a, b);
        } else if (c.operation == "multiply") {
            result = x25519::fieldMultiply(a, b);
        } else {
            result = x25519::fieldInverse(a);
        }
        EXPECT_EQ(bigEndianHex(result), expected) << c.operation << ' ' << c.a << ' ' << c.b;
    }
}

TEST(X25519Field, UCoordinatesDecodeFullyReduced) {
    // Little-endian in, big-endian hex out; bit 255 is dropped and p is subtracted once.
    struct Case {
        const char* point;
        const char* value;
    };
    const Case cases[] = {
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0000000000000000000000000000000000000000000000000000000000000001"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0000000000000000000000000000000000000000000000000000000000000012"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "0000000000000000000000000000000000000000000000000000000000000012"},
        {"0900000000000000000000000000000000000000000000000000000000000080",
         "0000000000000000000000000000000000000000000000000000000000000009"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bigEndianHex(x25519::decodeUCoordinate(keyOf(c.point))), c.value) << c.point;
    }
}

TEST(X25519, RfcScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* point;
        const char* output;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // This u-coordinate has bit 255 set, which must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shared(keyOf(c.scalar), keyOf(c.point)), c.output) << c.scalar;
    }
}

TEST(X25519, RfcIteratedVectors) {
    // k and u start as the base point; each round sets (k, u) = (X25519(k, u), k).
    Key k = keyOf("0900000000000000000000000000000000000000000000000000000000000000");
    Key u = k;
    for (int round = 1; round <= 1000; ++round) {
        Key next{};
        x25519::computeSharedSecret(next, k, u);
        u = k;
        k = next;
        if (round == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, RfcKeyAgreementBothSides) {
    const Key alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const std::string alice_public =
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const std::string bob_public =
        "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string secret = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(publicKey(alice), alice_public);
    EXPECT_EQ(publicKey(bob), bob_public);
    EXPECT_EQ(shared(alice, keyOf(bob_public)), secret);
    EXPECT_EQ(shared(bob, keyOf(alice_public)), secret);
}

TEST(X25519, WycheproofVectors) {
    // Every case has a defined output: low-order and zero results are delivered, not refused.
    const auto suite = wycheproof::load("x25519_test.json");
    int count = 0;
    for (const auto& group : suite["testGroups"]) {
        ASSERT_EQ(group["curve"], "curve25519");
        for (const auto& test : group["tests"]) {
            ++count;
            EXPECT_EQ(shared(keyOf(test["private"]), keyOf(test["public"])),
                      test["shared"].get<std::string>())
                << "tcId " << test["tcId"];
        }
    }
    EXPECT_GT(count, 500);
}

TEST(X25519, ClampedScalarBitsDoNotChangeTheResult) {
    const Key scalar = keyOf("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const Key point = keyOf("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    const std::string expected = shared(scalar, point);
    for (const int bit : {0, 1, 2, 254, 255}) {
        Key flipped = scalar;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(shared(flipped, point), expected) << "bit " << bit;
    }
    // A bit the clamping keeps does change it.
    Key flipped = scalar;
    flipped[0] ^= 8;
    EXPECT_NE(shared(flipped, point), expected);
}

TEST(X25519, UCoordinateFormsThatReduceToTheSameValue) {
    const Key scalar = keyOf("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
    struct Case {
        const char* name;
        const char* point;
        const char* same_as;
    };
    const Case cases[] = {
        {"bit 255 set", "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a413"},
        {"p + 1 is 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0100000000000000000000000000000000000000000000000000000000000000"},
        {"p is 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"2^255 - 1 is 18", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "1200000000000000000000000000000000000000000000000000000000000000"},
        {"2^256 - 1 is 18", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "1200000000000000000000000000000000000000000000000000000000000000"},
        {"p + 9 is the base point", "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0900000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shared(scalar, keyOf(c.point)), shared(scalar, keyOf(c.same_as))) << c.name;
    }
}

TEST(X25519, DegeneratePointsGiveZeros) {
    const Key scalar = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // A point of order 8.
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (const auto* point : points) {
        EXPECT_EQ(shared(scalar, keyOf(point)), zeros) << point;
    }
}

TEST(X25519, OutputMayBeEitherInput) {
    const Key scalar = keyOf("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const Key point = keyOf("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    const std::string expected = "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552";

    Key buffer = scalar;
    x25519::computeSharedSecret(buffer, buffer, point);
    EXPECT_EQ(toHex(buffer), expected) << "output over the scalar";

    buffer = point;
    x25519::computeSharedSecret(buffer, scalar, buffer);
    EXPECT_EQ(toHex(buffer), expected) << "output over the point";

    buffer = scalar;
    x25519::computeSharedSecret(buffer, buffer, buffer);
    EXPECT_EQ(toHex(buffer), shared(scalar, scalar)) << "output over both";

    const Key secret = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    buffer = secret;
    x25519::derivePublicKey(buffer, buffer);
    EXPECT_EQ(toHex(buffer), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
        << "public key over the secret";
}

// The 51-bit-limb ladder against RFC 7748's ladder in plain Python integers, on u-coordinates
// at the limb and reduction edges (limbs all ones, single limb bits, p - 1 to 2^255 - 1, bit 255
// set) and scalars at the clamping edges, and on many random pairs; all-zero results included,
// which python3-cryptography refuses to produce.
TEST(X25519, LadderAgreesWithPythonIntegersAtLimbEdges) {
    const auto lines = test_oracle::runPython(R"(
import random
p = 2**255 - 19
rng = random.Random(51)
def ladder(k_bytes, u_bytes):
    k = bytearray(k_bytes); k[0] &= 248; k[31] &= 127; k[31] |= 64
    k = int.from_bytes(k, 'little')
    u = (int.from_bytes(u_bytes, 'little') & (2**255 - 1)) % p
    x2, z2, x3, z3, swap = 1, 0, u, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        swap ^= bit
        if swap: x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a = (x2 + z2) % p; aa = a * a % p; b = (x2 - z2) % p; bb = b * b % p; e = (aa - bb) % p
        c = (x3 + z3) % p; d = (x3 - z3) % p; da = d * a % p; cb = c * b % p
        x3 = (da + cb) ** 2 % p; z3 = u * (da - cb) ** 2 % p; x2 = aa * bb % p; z2 = e * (aa + 121665 * e) % p
    if swap: x2, x3, z2, z3 = x3, x2, z3, z2
    return (x2 * pow(z2, p - 2, p) % p).to_bytes(32, 'little')
limb = 2**51 - 1
us = [0, 1, 2, 9, p - 1, p, p + 1, p + 18, 2**255 - 1, 2**255 - 2, 2**254, 2**255 + 5, 2**256 - 1,
      sum(limb << (51 * i) for i in range(5)), sum(limb << (51 * i) for i in (0, 2, 4)),
      sum(limb << (51 * i) for i in (1, 3)), sum(1 << (51 * i) for i in range(5)),
      sum(1 << (51 * i + 50) for i in range(5)), 2**204 - 1, 2**102, 2**153 - 19, p - 2**51,
      39382357235489614581723060781553021112529911719440698176882885853963445705823]
ks = [bytes(32), bytes([255]) * 32, bytes([0x55]) * 32, bytes([0xaa]) * 32, bytes([1] + [0] * 31)]
cases = [(k, u.to_bytes(32, 'little')) for u in us for k in ks]
cases += [(rng.randbytes(32), rng.randbytes(32)) for _ in range(300)]
for k, u in cases:
    print(k.hex(), u.hex(), ladder(k, u).hex())
)", "");
    ASSERT_GT(lines.size(), 400u) << "python3 oracle did not run";
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string scalar, point, expected;
        fields >> scalar >> point >> expected;
        EXPECT_EQ(shared(keyOf(scalar), keyOf(point)), expected) << line;
    }
}

TEST(X25519, AgreesWithPythonCryptographyOnRandomKeys) {
    std::mt19937_64 random(7748);
    auto randomKey = [&] {
        Key key;
        for (auto& byte : key) {
            byte = static_cast<std::uint8_t>(random());
        }
        return key;
    };
    struct Case {
        Key scalar, point;
    };
    std::vector<Case> cases;
    std::ostringstream input;
    for (int i = 0; i < 40; ++i) {
        Case c{randomKey(), randomKey()};
        input << toHex(c.scalar) << ' ' << toHex(c.point) << '\n';
        cases.push_back(c);
    }
    const std::string program = R"(
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
for line in sys.stdin:
    scalar, point = (bytes.fromhex(f) for f in line.split())
    key = X25519PrivateKey.from_private_bytes(scalar)
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(public.hex(), key.exchange(X25519PublicKey.from_public_bytes(point)).hex())
)";
    const auto lines = test_oracle::runPython(program, input.str());
    ASSERT_EQ(lines.size(), cases.size()) << "python oracle did not answer every case";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string expected_public = lines[i].substr(0, 64);
        const std::string expected_shared = lines[i].substr(65);
        EXPECT_EQ(publicKey(c.scalar), expected_public) << toHex(c.scalar);
        EXPECT_EQ(shared(c.scalar, c.point), expected_shared) << toHex(c.scalar);
    }
}

namespace {

struct ConditionalJump {
    std::uint64_t at;
    std::uint64_t target;
    std::string text;
};

// The conditional jumps of every x25519 and shared field function as compiled into this very
// program, by short name ("fieldReduce", "words::multiply", "ladder"); a function without any
// maps to an empty list.
std::map<std::string, std::vector<ConditionalJump>> x25519ConditionalJumps() {
    std::map<std::string, std::vector<ConditionalJump>> jumps;
    // Resolved here: inside the child, /proc/self/exe would be objdump itself.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE* pipe = popen(("objdump -d --no-show-raw-insn -C '" + program + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return jumps;
    }
    const std::string prefixes[] = {"lib::crypto::x25519::", "lib::crypto::field25519::"};
    const std::string anonymous = "(anonymous namespace)::";
    std::string current;  // empty while outside an x25519 function
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::string line(buffer);
        const auto open_angle = line.find(" <");
        if (!line.empty() && line[0] != ' ' && open_angle != std::string::npos && line.find(">:") != std::string::npos) {
            std::string name = line.substr(open_angle + 2);
            current.clear();
            for (const std::string& prefix : prefixes) {
                // A template's name comes after its return type.
                const auto at = name.find(prefix);
                if (at == std::string::npos || (at != 0 && name[at - 1] != ' ') || at > name.find('(')) {
                    continue;
                }
                name = name.substr(at + prefix.size());
                for (auto at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous)) {
                    name.erase(at, anonymous.size());
                }
                current = name.substr(0, name.find_first_of("(<"));
                jumps[current];
            }
            continue;
        }
        if (current.empty()) {
            continue;
        }
        // "  401234:\tjb     4012a0 <...>"
        const auto colon = line.find(":\t");
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 2));
        std::string mnemonic, target;
        fields >> mnemonic >> target;
        if (mnemonic.size() > 1 && mnemonic[0] == 'j' && mnemonic != "jmp") {
            jumps[current].push_back({std::stoull(line.substr(0, colon), nullptr, 16),
                                      std::stoull(target, nullptr, 16), line});
        }
    }
    pclose(pipe);
    return jumps;
}

} // namespace

// The carries, borrows and reductions of the field follow the private key, so the field
// steps must not branch at all; the ladder and the swap may only close their fixed-count
// loops (backward jumps). Checked on the optimised code that ships; unoptimised and
// sanitized builds add branches of their own.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr bool shipped_code = true;
#else
constexpr bool shipped_code = false;
#endif

TEST(X25519, FieldStepsCompileWithoutDataBranches) {
    if (!shipped_code) {
        GTEST_SKIP() << "only the optimised, uninstrumented build is checked";
    }
    const auto jumps = x25519ConditionalJumps();
    ASSERT_TRUE(jumps.contains("fieldReduce")) << "objdump did not show this program's x25519 code";
    for (const char* name : {"fieldReduce", "fieldAdd", "fieldSubtract", "fieldMultiply", "fieldSquare",
                             "subtractPOnce", "select", "maskOf", "chainWords", "addWords", "subtractWords",
                             "limbs::fromElement", "limbs::add", "limbs::subtract", "limbs::carry",
                             "limbs::multiply", "limbs::square", "limbs::multiplySmall", "limbs::toElement",
                             "words::add", "words::subtract", "words::multiply", "words::square",
                             "words::multiplySmall", "words::toCanonical"}) {
        const auto found = jumps.find(name);
        if (found == jumps.end()) {
            continue;  // inlined everywhere: its callers are checked
        }
        for (const auto& jump : found->second) {
            ADD_FAILURE() << name << " branches: " << jump.text;
        }
    }
    for (const char* name : {"conditionalSwap", "decodeScalar", "computeSharedSecret", "ladder"}) {
        const auto found = jumps.find(name);
        ASSERT_NE(found, jumps.end()) << name;
        for (const auto& jump : found->second) {
            EXPECT_LT(jump.target, jump.at) << name << " branches forward: " << jump.text;
        }
    }
    // Fixed-count loops, wherever the compiler kept them out of line.
    for (const char* name : {"limbs::swap", "words::swap", "invert", "chainTo250"}) {
        const auto found = jumps.find(name);
        if (found == jumps.end()) {
            continue;
        }
        for (const auto& jump : found->second) {
            EXPECT_LT(jump.target, jump.at) << name << " branches forward: " << jump.text;
        }
    }
}
