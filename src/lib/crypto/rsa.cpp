// Shared arithmetic of the RSA verifiers on the project's fixed-width integer.
#include "lib/crypto/rsa.hpp"

#include "lib/debug.hpp"

namespace lib::crypto::rsa {

namespace wi = wide_integer;

namespace {

using wi::DoubleWord;
using wi::Word;

// An odd modulus of k significant words with -modulus^-1 mod 2^64, for Montgomery products
// x·y·2^(-64k) mod modulus: a word-by-word reduction in place of a long division.
struct Montgomery {
    const u4096& modulus;
    std::size_t words;
    Word negated_inverse;
};

Word negatedInverse(Word odd) {
    // Newton's iteration doubles the correct low bits each time: 3 (odd·odd = 1 mod 8) to 96.
    Word inverse = odd;
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - odd * inverse;
    }
    return 0 - inverse;
}

// t · 2^(-64k) mod modulus for t < modulus · 2^(64k), held in 2k + 1 words (the top one 0).
u4096 montgomeryReduce(Word* t, const Montgomery& m) {
    const std::size_t k = m.words;
    const Word* n = m.modulus.words.data();
    for (std::size_t i = 0; i < k; ++i) {
        const Word q = t[i] * m.negated_inverse;
        Word carry = 0;
#pragma GCC unroll 8
        for (std::size_t j = 0; j < k; ++j) {
            const DoubleWord sum = static_cast<DoubleWord>(q) * n[j] + t[i + j] + carry;
            t[i + j] = static_cast<Word>(sum);
            carry = static_cast<Word>(sum >> wi::word_bits);
        }
        for (std::size_t j = i + k; carry != 0 && j <= 2 * k; ++j) {
            const DoubleWord sum = static_cast<DoubleWord>(t[j]) + carry;
            t[j] = static_cast<Word>(sum);
            carry = static_cast<Word>(sum >> wi::word_bits);
        }
    }
    // Now below 2·modulus, in words k to 2k: one subtraction at most.
    u4096 result;
    for (std::size_t i = 0; i <= k && i < u4096::word_count; ++i) {
        result.words[i] = t[k + i];
    }
    const bool beyond = k == u4096::word_count && t[2 * k] != 0;
    if (beyond || result >= m.modulus) {
        wi::sub(result, result, m.modulus);
    }
    return result;
}

u4096 montgomeryProduct(const u8192& product, const Montgomery& m) {
    Word t[2 * u4096::word_count + 1];
    for (std::size_t i = 0; i < 2 * m.words; ++i) {
        t[i] = product.words[i];
    }
    t[2 * m.words] = 0;
    return montgomeryReduce(t, m);
}

// Left to right over the exponent's bits, in Montgomery form; needs an odd modulus and a
// non-zero exponent.
u4096 montgomeryExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus) {
    const Montgomery m{modulus, wi::significantWords(modulus), negatedInverse(modulus.words[0])};
    // base · 2^(64k) mod modulus: the one long division left.
    const u4096 base_form = wi::remainder(wi::shiftLeft(wi::resize<u8192::word_count>(base), 64 * m.words), modulus);
    u4096 power = base_form;
    for (std::size_t index = wi::bitLength(exponent) - 1; index-- > 0;) {
        power = montgomeryProduct(wi::square(power), m);
        if (wi::bit(exponent, index)) {
            power = montgomeryProduct(wi::multiplySignificant(power, base_form), m);
        }
    }
    // Out of Montgomery form: times 2^(-64k).
    return montgomeryProduct(wi::resize<u8192::word_count>(power), m);
}

} // namespace

u4096 bytesToIntModulo(std::span<const std::uint8_t> bytes) {
    // Shifting every byte in would push the leading ones out past bit 4095; reading only the
    // last 512 bytes gives the same value in one pass.
    if (bytes.size() > max_integer_bytes) {
        bytes = bytes.last(max_integer_bytes);
    }
    return wi::fromBigEndian<u4096::word_count>(bytes);
}

u4096 multiplyModulo(const u4096& left, const u4096& right, const u4096& modulus) {
    if (wi::isZero(modulus)) {
        lib::debug::fail("division by zero");
    }
    const u8192 product = &left == &right ? wi::square(left) : wi::multiplySignificant(left, right);
    return wi::remainder(product, modulus);
}

u4096 modularExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus) {
    if (wi::isZero(modulus)) {
        lib::debug::fail("division by zero");
    }
    if (wi::isOdd(modulus) && !wi::isZero(exponent)) {
        return montgomeryExponentiate(base, exponent, modulus);
    }
    u4096 power = wi::remainder(base, modulus);
    u4096 result = u4096::fromWord(1);
    // Walking the bits up to the highest set one is the same as shifting the exponent right
    // until it is zero. The squaring after the last bit is not needed by the result.
    const std::size_t bits = wi::bitLength(exponent);
    for (std::size_t index = 0; index < bits; ++index) {
        if (wi::bit(exponent, index)) {
            result = multiplyModulo(result, power, modulus);
        }
        if (index + 1 < bits) {
            power = multiplyModulo(power, power, modulus);
        }
    }
    // An exponent of zero leaves the 1 unreduced, modulus 1 included.
    return result;
}

void intToBytes(const u4096& value, std::span<std::uint8_t> out) {
    const std::size_t size = out.size();
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = wi::byteAt(value, size - 1 - i);
    }
}

bool constantTimeEqual(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
    if (left.size() != right.size()) {
        return false;
    }
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        difference = static_cast<std::uint8_t>(difference | (left[i] ^ right[i]));
    }
    return difference == 0;
}

} // namespace lib::crypto::rsa
