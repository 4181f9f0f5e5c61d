// Ed25519 verification: constants against their definitions, the arithmetic against
// Python's integers, RFC 8032 and Wycheproof vectors, the range and decoding edges, and
// fresh signatures made by python3-cryptography.
#include "lib/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/both_paths.hpp"
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lib/crypto/python_oracle.hpp"

namespace {

namespace ed = lib::crypto::ed25519;
namespace wi = lib::crypto::wide_integer;
using Bytes = std::vector<std::uint8_t>;
using test_oracle::fromHex;
using test_oracle::toHex;

// Field elements as the usual big-endian hex, for comparing with Python.
std::string hex(const ed::U256& value) {
    // toBigEndian puts the most significant byte first, so the 64 hex digits line up with Python's
    // '%064x', leading zeros included.
    std::array<std::uint8_t, 32> bytes;
    wi::toBigEndian(value, bytes);
    return toHex(bytes);
}

// Callers pad the hex to 16·N digits first, so the byte count is 8·N and fills all N words.
template <std::size_t N>
wi::UInt<N> parse(const std::string& big_endian_hex) {
    const Bytes bytes = fromHex(big_endian_hex);
    return wi::fromBigEndian<N>(bytes);
}

// The callers pass 128 hex digits, filling all 64 bytes; the Wycheproof test checks the decoded
// length before relying on that.
std::array<std::uint8_t, 64> signatureOf(const std::string& hex_text) {
    const Bytes bytes = fromHex(hex_text);
    std::array<std::uint8_t, 64> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Like signatureOf for 32-byte keys; the Wycheproof test checks the key length before calling.
std::array<std::uint8_t, 32> keyOf(const std::string& hex_text) {
    const Bytes bytes = fromHex(hex_text);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Ed25519 point encoding: y in 32 little-endian bytes, with the parity of x in the top bit of the
// last byte. y must stay below 2^255, or its own bit 255 would read as the sign. encode(one,
// false) is 01 followed by 31 zero bytes, the neutral element (0, 1).
std::array<std::uint8_t, 32> encode(const ed::U256& y, bool x_odd) {
    std::array<std::uint8_t, 32> out;
    wi::toLittleEndian(y, out);
    out[31] = static_cast<std::uint8_t>(out[31] | (x_odd ? 0x80 : 0));
    return out;
}

const ed::U256 one = ed::U256::fromWord(1);

TEST(Ed25519, ConstantsMatchTheirDefinitions) {
    // The same constants computed by Python from their definitions.
    const auto lines = test_oracle::runPython(
        "p = 2**255 - 19\n"
        "d = -121665 * pow(121666, -1, p) % p\n"
        "l = 2**252 + 27742317777372353535851937790883648493\n"
        "I = pow(2, (p - 1) // 4, p)\n"
        "y = 4 * pow(5, -1, p) % p\n"
        "u = (y * y - 1) * pow(d * y * y + 1, -1, p) % p\n"
        "x = pow(u, (p + 3) // 8, p)\n"
        "x = x if (x * x - u) % p == 0 else x * I % p\n"
        "x = p - x if x & 1 else x\n"
        "for v in (p, d, l, I, x, y):\n"
        "    print('%064x' % v)\n",
        "");
    // There is one line per constant, in the loop's order. Fewer lines means python3 did not run,
    // and the indexing below would read past the end.
    ASSERT_EQ(lines.size(), 6u) << "python3 oracle did not run";
    EXPECT_EQ(hex(ed::p), lines[0]);
    EXPECT_EQ(hex(ed::d), lines[1]);
    EXPECT_EQ(hex(ed::l), lines[2]);
    EXPECT_EQ(hex(ed::I), lines[3]);
    EXPECT_EQ(hex(ed::base_x), lines[4]);
    EXPECT_EQ(hex(ed::base_y), lines[5]);

    // And by the module's own field arithmetic.
    EXPECT_EQ(ed::feMul(ed::d, ed::U256::fromWord(121666)), ed::feNeg(ed::U256::fromWord(121665)));
    EXPECT_EQ(ed::fePow2(ed::I), ed::feNeg(one));
    // base_y is 4/5, so multiplying it by 5 must give exactly 4.
    EXPECT_EQ(ed::feMul(ed::base_y, ed::U256::fromWord(5)), ed::U256::fromWord(4));
    EXPECT_FALSE(wi::isOdd(ed::base_x));
    const auto x2 = ed::fePow2(ed::base_x);
    const auto y2 = ed::fePow2(ed::base_y);
    EXPECT_EQ(ed::feSub(y2, x2), ed::feAdd(one, ed::feMul(ed::d, ed::feMul(x2, y2))))
        << "B is on -x^2 + y^2 = 1 + d x^2 y^2";
    // l is the order of B: [l]B is the neutral element, [l-1]B is -B.
    const std::array<std::uint8_t, 32> neutral = encode(one, false);
    EXPECT_EQ(ed::pointCompress(ed::basePointMul(ed::l)), neutral);
    ed::U256 l_minus_1;
    wi::sub(l_minus_1, ed::l, one);
    // [l-1]B is -B: it has the same y and a negated x, so only the sign bit differs from B's
    // encoding on the next line.
    EXPECT_EQ(ed::pointCompress(ed::basePointMul(l_minus_1)), encode(ed::base_y, true));
    EXPECT_EQ(ed::pointCompress(ed::basePointMul(one)), encode(ed::base_y, false));
}

// Field and scalar operations on edge and random operands, against Python.
TEST(Ed25519, ArithmeticMatchesPythonIntegers) {
    // The fixed seed gives the same 400 lines on every run. Each line holds a, b, w and e, then
    // the eight expected results in the order of the expect calls below.
    const auto lines = test_oracle::runPython(
        "import random\n"
        "p = 2**255 - 19\n"
        "l = 2**252 + 27742317777372353535851937790883648493\n"
        "rng = random.Random(25519)\n"
        "edges = [0, 1, 2, 18, 19, 20, p - 2, p - 1]\n"
        "wide_edges = [p, p + 1, 2**255 - 1, 2**255, 2**256 - 1, (p - 1)**2, 2**511, 2**512 - 1, l, l - 1,\n"
        "              l * (2**259 - 1), 19 * 2**255 - 1]\n"
        "def fe():\n"
        "    return rng.choice(edges) if rng.random() < 0.3 else rng.randrange(p)\n"
        "def wide():\n"
        "    return rng.choice(wide_edges) if rng.random() < 0.3 else rng.getrandbits(rng.choice([256, 300, 511, 512]))\n"
        "for _ in range(400):\n"
        "    a, b, w, e = fe(), fe(), wide(), rng.getrandbits(256)\n"
        "    print('%x %x %x %x' % (a, b, w, e), end=' ')\n"
        "    print('%x %x %x %x %x %x %x %x' % (w % p, (a + b) % p, (a - b) % p, a * b % p, pow(a, p - 2, p),\n"
        "          pow(a, e, p), (-a) % p, w % l))\n",
        "");
    ASSERT_EQ(lines.size(), 400u) << "python3 oracle did not run";
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string f[12];
        for (auto& field : f) {
            fields >> field;
        }
        // Python's %x drops leading zeros, so each field is padded to 64 digits (32 bytes), or to
        // 128 digits for w, which can reach 2^512 - 1. For example, a = 0x13 becomes 62 zeros
        // followed by 13.
        const auto a = parse<4>(std::string(64 - f[0].size(), '0') + f[0]);
        const auto b = parse<4>(std::string(64 - f[1].size(), '0') + f[1]);
        const auto w = parse<8>(std::string((128 - f[2].size()), '0') + f[2]);
        const auto e = parse<4>(std::string(64 - f[3].size(), '0') + f[3]);
        auto expect = [&](const ed::U256& got, const std::string& want, const char* what) {
            EXPECT_EQ(hex(got), std::string(64 - want.size(), '0') + want) << what << " of " << line;
        };
        // feReduce and scReduce take the 512-bit w and reduce it modulo p and modulo l
        // respectively.
        expect(ed::feReduce(w), f[4], "feReduce");
        expect(ed::feAdd(a, b), f[5], "feAdd");
        expect(ed::feSub(a, b), f[6], "feSub");
        expect(ed::feMul(a, b), f[7], "feMul");
        expect(ed::feInverse(a), f[8], "feInverse");  // 0 maps to 0
        expect(ed::fePow(a, e), f[9], "fePow");
        expect(ed::feNeg(a), f[10], "feNeg");
        expect(ed::scReduce(w), f[11], "scReduce");
        // HasFailure stays true once any check in this test has failed. The loop therefore stops
        // after the first bad line instead of repeating similar failures for the rest.
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

// The message is held as hex text, so the empty message of the first vector is just an empty
// string.
struct Vector {
    const char* public_key;
    std::string message_hex;
    const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc) (its message is the SHA-512 of "abc").
const Vector rfc_vectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9"
     "bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyFlippedBitFails) {
    for (const Vector& v : rfc_vectors) {
        const Bytes message = fromHex(v.message_hex);
        const auto signature = signatureOf(v.signature);
        const auto key = keyOf(v.public_key);
        // ASSERT, because the flipped-bit checks below only mean something once the untouched
        // signature passes.
        ASSERT_TRUE(ed::verify(message, signature, key)) << v.public_key;

        // Every bit of R, S and the key, and of the message (all of it for short ones).
        for (std::size_t bit = 0; bit < 512; ++bit) {
            auto changed = signature;
            // bit / 8 picks the byte and bit % 8 the bit within it, so bits 0-255 hit R and bits
            // 256-511 hit S. For example, bit 260 flips bit 4 of byte 32, S's lowest byte.
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(ed::verify(message, changed, key)) << v.public_key << " signature bit " << bit;
        }
        for (std::size_t bit = 0; bit < 256; ++bit) {
            auto changed = key;
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(ed::verify(message, signature, changed)) << v.public_key << " key bit " << bit;
        }
        // Messages of up to two bytes get every bit flipped; longer ones get every 37th bit. The
        // 64-byte SHA(abc) message therefore tries 14 of its 512 bits (0, 37, ..., 481), and an
        // empty message runs no iteration.
        for (std::size_t bit = 0; bit < message.size() * 8; bit += message.size() > 2 ? 37 : 1) {
            Bytes changed = message;
            changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(ed::verify(changed, signature, key)) << v.public_key << " message bit " << bit;
        }
        // A longer or shorter message is a different message.
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_FALSE(ed::verify(longer, signature, key));
        if (!message.empty()) {
            EXPECT_FALSE(ed::verify(std::span(message).first(message.size() - 1), signature, key));
        }
    }
}

// Every "valid" case verifies and every "invalid" one is refused, except the one valid
// case whose message (1023 bytes) exceeds what the verifier takes: refused by design.
TEST(Ed25519, Wycheproof) {
    std::ifstream file(std::string(GAME_TEST_DATA_DIR) + "/wycheproof/ed25519_test.json");
    const auto suite = nlohmann::json::parse(file);
    int checked = 0;
    int refused_long = 0;
    for (const auto& group : suite["testGroups"]) {
        const Bytes key_bytes = fromHex(group["publicKey"]["pk"]);
        // Checked before keyOf, whose copy into 32 bytes relies on this length.
        ASSERT_EQ(key_bytes.size(), 32u);
        const auto key = keyOf(group["publicKey"]["pk"]);
        for (const auto& test : group["tests"]) {
            // Counted before any skip, so the total can be matched against numberOfTests at the
            // end and no case goes missing unnoticed.
            ++checked;
            const Bytes message = fromHex(test["msg"]);
            const Bytes signature = fromHex(test["sig"]);
            const bool valid = test["result"] == "valid";
            // verify takes a 64-byte array, so a signature of any other length can only be a case
            // meant to fail. It is counted but never passed in.
            if (signature.size() != 64) {
                // The caller only ever hands over exactly 64 bytes.
                EXPECT_FALSE(valid) << "tcId " << test["tcId"];
                continue;
            }
            const bool result = ed::verify(message, signatureOf(test["sig"]), key);
            // Messages longer than max_message_length must be refused whatever the expected
            // result. They are counted, and the end of the test requires exactly one.
            if (message.size() > ed::max_message_length) {
                EXPECT_FALSE(result) << "tcId " << test["tcId"];
                ++refused_long;
                continue;
            }
            EXPECT_EQ(result, valid) << "tcId " << test["tcId"] << " " << test["comment"];
        }
    }
    EXPECT_EQ(checked, suite["numberOfTests"].get<int>());
    EXPECT_EQ(refused_long, 1);
}

// The range check of S, canonical key decoding and R compared as bytes, shown with the
// neutral element as the key: [h]A is then neutral for every h, so the equation is
// encode([S]B) == R and a signature can be built by hand.
TEST(Ed25519, ScalarRangeAndEncodingEdges) {
    const auto neutral_key = encode(one, false);
    const Bytes message = {'i', 'd', 'x'};
    ed::U256 l_minus_1, l_plus_1, l_plus_top;
    wi::sub(l_minus_1, ed::l, one);
    wi::add(l_plus_1, ed::l, one);
    // l lies between 2^252 and 2^253, so adding 2^253 sets bit 253.
    wi::add(l_plus_top, ed::l, wi::shiftLeft(one, 253));
    // R fills bytes 0-31 as given and S is written little-endian into bytes 32-63. This lets S
    // values of l and above be written, which a signer would not produce.
    auto signature = [](const std::array<std::uint8_t, 32>& r, const ed::U256& s) {
        std::array<std::uint8_t, 64> out;
        std::copy(r.begin(), r.end(), out.begin());
        wi::toLittleEndian(s, std::span(out).subspan(32));
        return out;
    };
    const auto b = encode(ed::base_y, false);
    const auto minus_b = encode(ed::base_y, true);
    ed::U256 p_plus_1;
    wi::add(p_plus_1, ed::p, one);
    struct Case {
        const char* what;
        std::array<std::uint8_t, 32> r;
        ed::U256 s;
        bool expected;
    };
    // With A neutral, the equation is encode([S]B) == R. Since [l-1]B = -B, [0]B is neutral and
    // [1]B = B, the first three rows pass. For S = l and S = l + 1, R is the very point [S]B
    // reaches, so only the range test refuses them.
    const Case cases[] = {
        {"S = l - 1 passes the range test", minus_b, l_minus_1, true},
        {"S = 0 with R the neutral element", neutral_key, ed::U256{}, true},
        {"S = 1 with R = B", b, one, true},
        {"S = l is refused although [l]B = R", neutral_key, ed::l, false},
        {"S = l + 1 is refused although [l+1]B = R", b, l_plus_1, false},
        {"S with a top bit set is refused", b, l_plus_top, false},
        {"R with y = p + 1 is not the neutral element's encoding", encode(p_plus_1, false), ed::U256{}, false},
        {"R with the other sign", encode(ed::base_y, true), one, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ed::verify(message, signature(c.r, c.s), neutral_key), c.expected) << c.what;
    }
    // Three top bits of S set: refused before anything else.
    for (int top_bit : {253, 254, 255}) {
        EXPECT_FALSE(ed::verify(message, signature(neutral_key, wi::shiftLeft(one, top_bit)), neutral_key)) << top_bit;
    }
    // S = 1 + k·l sets bit 253, 254 or 255 (k = 2, 4, 8) while [S]B is still B, so with R = B
    // only the range test stands between these and a pass.
    for (const auto& [k, top_bit] : {std::pair{2u, 253}, std::pair{4u, 254}, std::pair{8u, 255}}) {
        // k·l fits in four words because 8l < 2^256, so the low words hold it exactly. 2l, 4l and
        // 8l carry bits 253, 254 and 255, and adding 1 leaves those bits set, as the next line
        // asserts.
        ed::U256 s = wi::lowWords<4>(wi::multiply(ed::l, wi::UInt<1>::fromWord(k)));
        wi::add(s, s, one);
        ASSERT_TRUE(wi::bit(s, static_cast<std::size_t>(top_bit))) << k;
        // [1 + kl]B = B because [l]B is neutral, so R = B satisfies the equation.
        ASSERT_EQ(ed::pointCompress(ed::basePointMul(s)), b) << k;
        EXPECT_FALSE(ed::verify(message, signature(b, s), neutral_key)) << "S = 1 + " << k << "l";
    }
}

TEST(Ed25519, PublicKeyDecoding) {
    ed::U256 p_minus_1, p_plus_1, all_ones;
    wi::sub(p_minus_1, ed::p, one);
    wi::add(p_plus_1, ed::p, one);
    // Shifting 2^256 - 1 right by one gives 2^255 - 1, the largest y that encode can take without
    // touching the sign bit.
    all_ones = wi::shiftRight(wi::UInt<4>{{~0ull, ~0ull, ~0ull, ~0ull}}, 1);
    struct Case {
        const char* what;
        std::array<std::uint8_t, 32> key;
        bool decodes;
    };
    // y = 1 and y = p - 1 both make y^2 = 1, so u = 0 and x = 0, and that root has no odd form to
    // match a set sign bit. y >= p is refused as non-canonical rather than reduced.
    const Case cases[] = {
        {"y = 1, x = 0: the neutral element", encode(one, false), true},
        {"y = 1 with the sign bit: x = 0 has no negative", encode(one, true), false},
        {"y = p - 1, x = 0 with the sign bit", encode(p_minus_1, true), false},
        {"y = p - 1, x = 0", encode(p_minus_1, false), true},
        {"y = p", encode(ed::p, false), false},
        {"y = p + 1 (would reduce to 1)", encode(p_plus_1, false), false},
        {"y = 2^255 - 1", encode(all_ones, false), false},
        {"y = 2: no square root", encode(ed::U256::fromWord(2), false), false},
        {"the base point", encode(ed::base_y, false), true},
        {"the base point negated", encode(ed::base_y, true), true},
    };
    for (const Case& c : cases) {
        const auto point = ed::pointDecompress(c.key);
        ASSERT_EQ(point.has_value(), c.decodes) << c.what;
        if (point) {
            // A decoded key must compress back to exactly its input bytes, sign bit included.
            EXPECT_EQ(ed::pointCompress(*point), c.key) << c.what;
        }
    }
    const auto neutral = ed::pointDecompress(encode(one, false));
    EXPECT_EQ(neutral->x, ed::U256{});
    EXPECT_EQ(neutral->y, one);
    EXPECT_EQ(neutral->z, one);
    EXPECT_EQ(neutral->t, ed::U256{});
    EXPECT_FALSE(ed::xRecover(ed::U256::fromWord(2), 0).has_value());

    // A key that does not decode refuses an otherwise valid signature.
    const auto signature = signatureOf(rfc_vectors[0].signature);
    for (const Case& c : cases) {
        if (!c.decodes) {
            EXPECT_FALSE(ed::verify({}, signature, c.key)) << c.what;
        }
    }
}

// Fresh keys and signatures from python3-cryptography over random messages of 0 to 960
// bytes verify; past 960 bytes the same valid signatures are refused.
TEST(Ed25519, FreshSignaturesFromPython) {
    // The fixed seed, ten chosen lengths and 40 random ones below 961 give the 50 lines asserted
    // below. An empty message prints '-' so that splitting on whitespace still finds three fields.
    const auto lines = test_oracle::runPython(
        "import random\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
        "rng = random.Random(960)\n"
        "lengths = [0, 1, 63, 64, 65, 959, 960, 961, 1024, 5000] + [rng.randrange(961) for _ in range(40)]\n"
        "for n in lengths:\n"
        "    key = Ed25519PrivateKey.from_private_bytes(rng.randbytes(32))\n"
        "    message = rng.randbytes(n)\n"
        "    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)\n"
        "    print(public.hex(), key.sign(message).hex(), message.hex() or '-')\n",
        "");
    ASSERT_EQ(lines.size(), 50u) << "python3 oracle did not run";
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string key_hex, signature_hex, message_hex;
        fields >> key_hex >> signature_hex >> message_hex;
        const Bytes message = message_hex == "-" ? Bytes{} : fromHex(message_hex);
        const auto key = keyOf(key_hex);
        auto signature = signatureOf(signature_hex);
        const bool fits = message.size() <= ed::max_message_length;
        EXPECT_EQ(ed::verify(message, signature, key), fits) << message.size() << " bytes";
        // Byte 5 lies in R, so flipping its bit 4 breaks the signature regardless of message
        // length.
        signature[5] ^= 0x10;
        EXPECT_FALSE(ed::verify(message, signature, key)) << message.size() << " bytes, R changed";
    }
}

// The joint windowed multiplication, the dedicated doubling and the base-point table against
// verification worked out in plain Python integers, on keys and nonces with small-order parts
// (the windows then meet points outside the prime-order group), chosen S values over
// small-order keys, and S lifted by l.
TEST(Ed25519, AgreesWithPythonIntegersOnMixedOrderKeys) {
    // Runs the case script as a main program. Each line it prints holds a key, a signature, a
    // message ('-' when empty) and a flag that is 1 when the signature should be accepted.
    const auto lines = test_oracle::runPython(
        "import runpy\n"
        "runpy.run_path('" GAME_SOURCE_DIR "/tools/oracles/ed25519_cases.py', run_name='__main__')\n",
        "");
    ASSERT_GT(lines.size(), 200u) << "python3 oracle did not run";
    int accepted = 0;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string key_hex, signature_hex, message_hex, expected;
        fields >> key_hex >> signature_hex >> message_hex >> expected;
        const Bytes message = message_hex == "-" ? Bytes{} : fromHex(message_hex);
        const bool want = expected == "1";
        accepted += want ? 1 : 0;
        EXPECT_EQ(ed::verify(message, signatureOf(signature_hex), keyOf(key_hex)), want) << line;
    }
    // A verify that refuses everything would pass every rejecting line, so a floor on accepting
    // lines keeps the comparison meaningful.
    EXPECT_GT(accepted, 100) << "too few cases where the equation holds";
}

} // namespace
