// The RSA modular arithmetic, through every name it is called by: the worked tables, thousands
// of products and powers against Python's integers aimed at the corners of long division, and
// the zero modulus that stops the process.
#include "lib/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "lib/crypto/both_paths.hpp"
#include "lib/crypto/rsa_fixtures.hpp"
#include "lib/crypto/rsa_pkcs1_sha256.hpp"
#include "lib/crypto/rsa_pss_sha256.hpp"

namespace {

using namespace rsa_test;
namespace pkcs1 = lib::crypto::rsa_pkcs1_sha256;
namespace pss = lib::crypto::rsa_pss_sha256;

// One row of the product table: a label printed on failure, the two factors, the modulus and the
// expected product reduced by that modulus.
struct ProductCase {
    const char* what;
    u4096 left, right, modulus, expected;
};

// Each row must give the same result from pkcs1::multiplyModulo and pss::modMul. Worked row:
// (2^64+1)^2 = 2^128 + 2^65 + 1, and reducing mod 2^127 drops the 2^128 term, leaving 2^65+1. In
// "largest square mod 2^4095+1", 2^4096 ≡ -2, so 2^4096-1 ≡ -3 and its square is 9.
TEST(RsaArithmetic, ModularProductTable) {
    // Per the row labels, allOnesLess(k) stands for 2^4096-1-k, so this is the largest 4096-bit
    // value.
    const u4096 all_ones = allOnesLess(0);
    std::vector<ProductCase> cases = {
        {"3 x 5 mod 7", word(3), word(5), word(7), word(1)},
        {"(2^64+1)^2 mod 2^127", plus(pow2(64), 1), plus(pow2(64), 1), pow2(127), plus(pow2(65), 1)},
        {"product below the modulus", word(2), word(3), word(1000), word(6)},
        {"product equal to the modulus", word(3), word(5), word(15), word(0)},
        {"factors and modulus of one bit length", word(3), word(5), word(9), word(6)},
        {"zero left factor", word(0), all_ones, plus(pow2(4095), 1), word(0)},
        {"zero right factor", all_ones, word(0), word(7), word(0)},
        {"unreduced factor", plus(pow2(100), 5), word(3), word(97), word(63)},
        {"factors above the modulus", word(1000), word(1000), word(7), word(1)},
        {"modulus 1, every product bit significant", all_ones, all_ones, word(1), word(0)},
        {"largest square mod 2^4096-1", all_ones, all_ones, all_ones, word(0)},
        {"largest square mod 2^4095+1", all_ones, all_ones, plus(pow2(4095), 1), word(9)},
        {"largest square mod 2^4095", all_ones, all_ones, pow2(4095), word(1)},
        {"largest square mod 2^4096-2", all_ones, all_ones, allOnesLess(1), word(1)},
        {"(2^4096-1)(2^4096-3) mod 2^64", all_ones, allOnesLess(2), pow2(64), word(3)},
        {"(2^4096-1) x 12345 mod 2", all_ones, word(12345), word(2), word(1)},
        {"1 x modulus", word(1), all_ones, all_ones, word(0)},
        {"square below the modulus", pow2(2000), pow2(2000), plus(pow2(4095), 1), pow2(4000)},
        {"smallest PSS modulus", word(127), word(127), word(128), word(1)},
    };
    // A modulus with one set bit counts as nonzero in any of its words: (2^4096-1)^2 is 1 below
    // every power of two up to 2^4097.
    for (std::size_t bit = 1; bit < 4096; bit += 61) {
        // The stride of 61 puts the lone set bit at a different position inside a 64-bit word on
        // most steps. It runs from bit 1 up to bit 4088.
        cases.push_back({"single-bit modulus", all_ones, all_ones, pow2(bit), word(1)});
    }
    for (const auto& c : cases) {
        // Results are compared as hex text, so a failing row prints both values in full along with
        // its label.
        EXPECT_EQ(hex512(pkcs1::multiplyModulo(c.left, c.right, c.modulus)), hex512(c.expected)) << c.what;
        EXPECT_EQ(hex512(pss::modMul(c.left, c.right, c.modulus)), hex512(c.expected)) << c.what;
        // The same factor on both sides takes the squaring path.
        if (c.left == c.right) {
            // Only rows whose factors are equal go through rsa::multiplyModulo, and it is called
            // with the same value twice.
            EXPECT_EQ(hex512(lib::crypto::rsa::multiplyModulo(c.left, c.left, c.modulus)), hex512(c.expected))
                << c.what << " (square)";
        }
    }
}

// Odd-length hex gets a leading zero so fromHex sees whole bytes: "abc" becomes "0abc", which is
// two bytes.
u4096 fromHexValue(const std::string& hex) {
    return pss::bytesToInt(fromHex(hex.size() % 2 ? "0" + hex : hex));
}

// Left-pads to 1024 hex digits, which is 512 bytes or 4096 bits, the width the results are
// compared at.
std::string padded(const std::string& hex) { return std::string(1024 - hex.size(), '0') + hex; }

// Runs the oracle script with a fixed seed argument so the same case set comes back each run. Each
// output line holds kind, a, b, m, expected and an optional flags field.
TEST(RsaArithmetic, ProductsAndPowersMatchPythonIntegers) {
    const auto lines = test_oracle::runPython(
        "import runpy, sys\n"
        "sys.argv = ['cases', '20261212']\n"
        "runpy.run_path('" GAME_SOURCE_DIR "/tools/oracles/rsa_arithmetic_cases.py', run_name='__main__')\n",
        "");
    // Fewer than 3000 lines means the script did not run or stopped early, and a near-empty loop
    // would pass on nothing.
    ASSERT_GT(lines.size(), 3000u) << "python3 oracle did not run";
    // Counts each flag letter the oracle attaches to product cases, plus how many moduli fit in
    // one word.
    std::map<std::string, int> corners;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        std::string kind, a, b, m, expected, flags;
        fields >> kind >> a >> b >> m >> expected >> flags;
        const u4096 left = fromHexValue(a), right = fromHexValue(b), modulus = fromHexValue(m);
        // For a "mulmod" line, a and b are the factors. For any other kind, a is the base and b
        // the exponent.
        if (kind == "mulmod") {
            for (char flag : flags) {
                ++corners[std::string(1, flag)];
            }
            corners["one-word modulus"] += lib::crypto::wide_integer::significantWords(modulus) == 1;
            ASSERT_EQ(hex512(pkcs1::multiplyModulo(left, right, modulus)), padded(expected)) << line;
            if (left == right) {
                ASSERT_EQ(hex512(lib::crypto::rsa::multiplyModulo(left, left, modulus)), padded(expected)) << line;
            }
        } else {
            // Every power is checked twice: once on the 4096-bit integer path and once through the
            // byte-string form. For the byte form each hex field is re-padded to whole bytes on
            // its own, and the 512-byte output lines up with the 1024-digit padded expectation.
            ASSERT_EQ(hex512(pkcs1::modularExponentiate(left, right, modulus)), padded(expected)) << line;
            Bytes out(512);
            const std::string mh = m.size() % 2 ? "0" + m : m;
            const std::string bh = a.size() % 2 ? "0" + a : a;
            const std::string eh = b.size() % 2 ? "0" + b : b;
            pss::modExpBigEndian(out, fromHex(bh), fromHex(eh), fromHex(mh));
            ASSERT_EQ(toHex(out), padded(expected)) << line;
        }
    }
    // The generator aims at these corners; a case set that misses them proves little.
    EXPECT_GE(corners["a"], 50) << "divisor added back";
    EXPECT_GE(corners["c"], 500) << "digit estimate corrected";
    EXPECT_GE(corners["one-word modulus"], 300);
}

// Odd moduli take Montgomery products, even ones long division: the powers must agree with
// square-and-multiply over multiplyModulo (long division) for odd moduli of every word
// count, with a full or a nearly empty top word, including 2^4096 - 1 where the reduction's
// carry reaches past the 4096 bits.
TEST(RsaArithmetic, MontgomeryPowersAgreeWithLongDivision) {
    // A fixed seed makes the moduli, bases and random exponents the same on every run.
    std::mt19937_64 random(4096);
    // Right-to-left square-and-multiply built only on rsa::multiplyModulo. Multiplying by 1 first
    // reduces a base that lies above the modulus. For e = 3 (binary 11), result becomes b, then
    // b·b², while power steps through b, b², b⁴.
    auto reference = [](const u4096& base, const u4096& exponent, const u4096& modulus) {
        u4096 result = word(1);
        u4096 power = lib::crypto::rsa::multiplyModulo(base, word(1), modulus);
        for (std::size_t i = 0; i < lib::crypto::wide_integer::bitLength(exponent); ++i) {
            if (lib::crypto::wide_integer::bit(exponent, i)) {
                result = lib::crypto::rsa::multiplyModulo(result, power, modulus);
            }
            power = lib::crypto::rsa::multiplyModulo(power, power, modulus);
        }
        return result;
    };
    // Fixed moduli: 1, 3, 2^4096-1, 2^4096-3 and 2^4095+1.
    std::vector<u4096> moduli = {word(1), word(3), allOnesLess(0), allOnesLess(2), plus(pow2(4095), 1)};
    // Two random moduli for each word count from 1 to 64. One has the top bit of its top word set;
    // the other has a top word between 1 and 256. Both keep the top word nonzero, so the word
    // count is exact.
    for (std::size_t words = 1; words <= 64; ++words) {
        for (const bool full_top : {true, false}) {
            u4096 modulus;
            for (std::size_t i = 0; i < words; ++i) {
                modulus.words[i] = random();
            }
            modulus.words[words - 1] = full_top ? modulus.words[words - 1] | (1ull << 63) : 1 + (random() & 0xff);
            modulus.words[0] |= 1;
            moduli.push_back(modulus);
        }
    }
    for (const u4096& modulus : moduli) {
        u4096 base;
        for (auto& w : base.words) {
            w = random();  // mostly above the modulus
        }
        // below is modulus − 1, the largest already-reduced base. For modulus 1 it is 0.
        u4096 below = modulus;
        lib::crypto::wide_integer::sub(below, below, word(1));
        for (const u4096& b : {base, below, word(0), word(1), word(2)}) {
            // Exponents: 1, 2, 3, 65537, one random 64-bit word and the full 4096-bit value
            // 2^4096-1.
            for (const u4096& e : {word(1), word(2), word(3), word(65537), word(random()), allOnesLess(0)}) {
                const std::size_t words = lib::crypto::wide_integer::significantWords(modulus);
                if (words > 8 && e == allOnesLess(0)) {
                    continue;  // 4096 squarings per case: kept to the small moduli
                }
                ASSERT_EQ(hex512(lib::crypto::rsa::modularExponentiate(b, e, modulus)), hex512(reference(b, e, modulus)))
                    << words << "-word modulus " << hex512(modulus);
            }
        }
    }
}

// Each call with a zero modulus must end the process, including exponent 0, which must not return
// 1. The byte form must die both for four zero bytes and for an empty modulus.
TEST(RsaArithmeticDeathTest, ZeroModulusStopsTheProcess) {
    const u4096 zero = word(0);
    EXPECT_DEATH(pkcs1::multiplyModulo(zero, zero, zero), "");
    EXPECT_DEATH(pkcs1::multiplyModulo(word(3), word(5), zero), "");
    EXPECT_DEATH(pss::modMul(word(3), word(5), zero), "");
    EXPECT_DEATH(pkcs1::modularExponentiate(word(3), word(0), zero), "");
    const Bytes zero_bytes(4, 0);
    Bytes out(4);
    EXPECT_DEATH(pss::modExpBigEndian(out, Bytes{2}, Bytes{3}, zero_bytes), "");
    EXPECT_DEATH(pss::modExpBigEndian(out, Bytes{2}, Bytes{3}, Bytes{}), "");
}

} // namespace
