// Shared arithmetic of the RSA verifiers on the project's fixed-width integer; the public-key
// exponentiation reduces by Montgomery rows, on MULX/ADX where the CPU has them.
#include "lib/crypto/rsa.hpp"

#include <x86intrin.h>

#include "lib/crypto/cpu_features.hpp"
#include "lib/debug.hpp"

namespace lib::crypto::rsa {

namespace wi = wide_integer;

namespace {

using wi::DoubleWord;
using wi::Word;

constexpr std::size_t max_words = u4096::word_count;

// t[0..count) += q·n[0..count) + carry; gives the word carried out of the top.
using RowStep = Word (*)(Word* t, const Word* n, std::size_t count, Word q, Word carry);

[[gnu::always_inline]] inline Word multiplyAddRowPortable(Word* t, const Word* n, std::size_t count, Word q, Word carry) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < count; ++j) {
        const DoubleWord sum = static_cast<DoubleWord>(q) * n[j] + t[j] + carry;
        t[j] = static_cast<Word>(sum);
        carry = static_cast<Word>(sum >> wi::word_bits);
    }
    return carry;
}

// The first word adds the incoming carry on the OF chain; every later word adds the high half
// left by the word before it. The tail folds both chains' last carries into the high half.
#define GAME_ADX_FIRST_WORD                                                                  \
    "xorl %k[zero], %k[zero]\n\t"                                                            \
    "movq 0(%[t]), %[acc]\n\t"                                                               \
    "mulxq 0(%[n]), %[low], %[high]\n\t"                                                     \
    "adoxq %[carry], %[acc]\n\t"                                                             \
    "adcxq %[low], %[acc]\n\t"                                                               \
    "movq %[acc], 0(%[t])\n\t"
#define GAME_ADX_WORD(offset)                                                                \
    "movq " #offset "(%[t]), %[acc]\n\t"                                                     \
    "adoxq %[high], %[acc]\n\t"                                                              \
    "mulxq " #offset "(%[n]), %[low], %[high]\n\t"                                           \
    "adcxq %[low], %[acc]\n\t"                                                               \
    "movq %[acc], " #offset "(%[t])\n\t"
#define GAME_ADX_TAIL                                                                        \
    "adoxq %[zero], %[high]\n\t"                                                             \
    "adcxq %[zero], %[high]\n\t"
#define GAME_ADX_OPERANDS                                                                    \
    : [acc] "=&r"(acc), [low] "=&r"(low), [high] "=&r"(high), [zero] "=&r"(zero)             \
    : [t] "r"(t), [n] "r"(n), [carry] "r"(carry), "d"(q)                                     \
    : "cc", "memory"

// Words of a row in blocks: the low halves of the products ride the CF chain (adcx) and the
// high halves the OF chain (adox), so the two carry chains run side by side. The carry out
// fits a word: t + q·n + carry < 2^(64(Words+1)).
// Plain assembly, no target attribute: the rows inline into the exponentiation that uses them.
template <int Words>
inline Word multiplyAddBlockAdx(Word* t, const Word* n, Word q, Word carry) {
    static_assert(Words == 4 || Words == 8);
    Word acc, low, high, zero;
    if constexpr (Words == 8) {
        asm(GAME_ADX_FIRST_WORD GAME_ADX_WORD(8) GAME_ADX_WORD(16) GAME_ADX_WORD(24)
            GAME_ADX_WORD(32) GAME_ADX_WORD(40) GAME_ADX_WORD(48) GAME_ADX_WORD(56)
            GAME_ADX_TAIL GAME_ADX_OPERANDS);
    } else {
        asm(GAME_ADX_FIRST_WORD GAME_ADX_WORD(8) GAME_ADX_WORD(16) GAME_ADX_WORD(24)
            GAME_ADX_TAIL GAME_ADX_OPERANDS);
    }
    return high;
}

#undef GAME_ADX_FIRST_WORD
#undef GAME_ADX_WORD
#undef GAME_ADX_TAIL
#undef GAME_ADX_OPERANDS

[[gnu::always_inline]] inline Word multiplyAddRowAdx(Word* t, const Word* n, std::size_t count, Word q, Word carry) {
    std::size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        carry = multiplyAddBlockAdx<8>(t + j, n + j, q, carry);
    }
    if (j + 4 <= count) {
        carry = multiplyAddBlockAdx<4>(t + j, n + j, q, carry);
        j += 4;
    }
    return multiplyAddRowPortable(t + j, n + j, count - j, q, carry);
}

// An odd modulus of k significant words with -modulus^-1 mod 2^64, for Montgomery products
// x·y·2^(-64k) mod modulus: a word-by-word reduction in place of a long division. The row step
// is a template argument, chosen once per exponentiation, so every row is a direct call.
struct Montgomery {
    const u4096& modulus;
    std::size_t words;
    Word negated_inverse;
    Word shifted[max_words + 1];  // 0 then the modulus' words: word j is modulus word j - 1
};

// Two reduction rows in one pass: [t0..t3] += q0·n[0..4) + c0 and += q1·shifted[0..4) + c1,
// the words loaded and stored once for both rows; c0 and c1 become the rows' carries out.
// The multipliers are taken by value: as memory operands in this frame they need no register.
inline void reduceTwoRowsBlock(Word* t, const Word* n, const Word* shifted, Word q0, Word q1, Word& c0, Word& c1) {
    Word a0, a1, a2, a3, lo, hi, z;
    asm("movq 0(%[t]), %[a0]\n\t"
        "movq 8(%[t]), %[a1]\n\t"
        "movq 16(%[t]), %[a2]\n\t"
        "movq 24(%[t]), %[a3]\n\t"
        "movq %[q0], %%rdx\n\t"
        "xorl %k[z], %k[z]\n\t"
        "mulxq 0(%[n]), %[lo], %[hi]\n\t"
        "adoxq %[c0], %[a0]\n\t"
        "adcxq %[lo], %[a0]\n\t"
        "adoxq %[hi], %[a1]\n\t"
        "mulxq 8(%[n]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a1]\n\t"
        "adoxq %[hi], %[a2]\n\t"
        "mulxq 16(%[n]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a2]\n\t"
        "adoxq %[hi], %[a3]\n\t"
        "mulxq 24(%[n]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a3]\n\t"
        "adoxq %[z], %[hi]\n\t"
        "adcxq %[z], %[hi]\n\t"
        "movq %[hi], %[c0]\n\t"
        "movq %[q1], %%rdx\n\t"
        "xorl %k[z], %k[z]\n\t"
        "mulxq 0(%[s]), %[lo], %[hi]\n\t"
        "adoxq %[c1], %[a0]\n\t"
        "adcxq %[lo], %[a0]\n\t"
        "adoxq %[hi], %[a1]\n\t"
        "mulxq 8(%[s]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a1]\n\t"
        "adoxq %[hi], %[a2]\n\t"
        "mulxq 16(%[s]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a2]\n\t"
        "adoxq %[hi], %[a3]\n\t"
        "mulxq 24(%[s]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[a3]\n\t"
        "adoxq %[z], %[hi]\n\t"
        "adcxq %[z], %[hi]\n\t"
        "movq %[hi], %[c1]\n\t"
        "movq %[a0], 0(%[t])\n\t"
        "movq %[a1], 8(%[t])\n\t"
        "movq %[a2], 16(%[t])\n\t"
        "movq %[a3], 24(%[t])\n\t"
        : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [z] "=&r"(z), [c0] "+r"(c0), [c1] "+r"(c1)
        : [t] "r"(t), [n] "r"(n), [s] "r"(shifted), [q0] "m"(q0), [q1] "m"(q1)
        : "rdx", "cc", "memory");
}

// Rows i and i + 1 of the reduction together (MULX/ADX only): q1 is found from what row i
// leaves in word i + 1, then row i + 1 runs one word behind row i (over the shifted modulus)
// on the same loaded words. Takes and gives the carry pending at word i + k as in the single
// row loop, now at word i + k + 2.
inline Word reduceTwoRows(Word* t, const Montgomery& m, std::size_t k, Word pending) {
    const Word* n = m.modulus.words.data();
    const Word q0 = t[0] * m.negated_inverse;
    const DoubleWord first = static_cast<DoubleWord>(q0) * n[0];
    // t[0] + low(q0·n0) is 0 mod 2^64: it carries exactly when t[0] is not 0.
    const Word word1 = t[1] + static_cast<Word>(first >> wi::word_bits) + q0 * n[1] + (t[0] != 0 ? 1 : 0);
    const Word q1 = word1 * m.negated_inverse;
    Word c0 = 0, c1 = 0;
    std::size_t j = 0;
    for (; j + 4 <= k; j += 4) {
        reduceTwoRowsBlock(t + j, n + j, m.shifted + j, q0, q1, c0, c1);
    }
    for (; j < k; ++j) {
        const DoubleWord sum0 = static_cast<DoubleWord>(q0) * n[j] + t[j] + c0;
        c0 = static_cast<Word>(sum0 >> wi::word_bits);
        const DoubleWord sum1 = static_cast<DoubleWord>(q1) * m.shifted[j] + static_cast<Word>(sum0) + c1;
        t[j] = static_cast<Word>(sum1);
        c1 = static_cast<Word>(sum1 >> wi::word_bits);
    }
    // Word k: row i's carry, the pending carry, and row i + 1's last product, whose high half
    // goes to word k + 1.
    const DoubleWord last = static_cast<DoubleWord>(q1) * n[k - 1];
    const DoubleWord at_k = static_cast<DoubleWord>(t[k]) + c0 + pending + c1 + static_cast<Word>(last);
    t[k] = static_cast<Word>(at_k);
    const DoubleWord at_k1 =
        static_cast<DoubleWord>(t[k + 1]) + static_cast<Word>(last >> wi::word_bits) + static_cast<Word>(at_k >> wi::word_bits);
    t[k + 1] = static_cast<Word>(at_k1);
    return static_cast<Word>(at_k1 >> wi::word_bits);
}

Word negatedInverse(Word odd) {
    // Newton's iteration doubles the correct low bits each time: 3 (odd·odd = 1 mod 8) to 96.
    Word inverse = odd;
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - odd * inverse;
    }
    return 0 - inverse;
}

// t · 2^(-64k) mod modulus for t < modulus · 2^(64k), held in 2k + 1 words (the top one 0).
template <RowStep row> u4096 montgomeryReduce(Word* t, const Montgomery& m) {
    const std::size_t k = m.words;
    const Word* n = m.modulus.words.data();
    // Each row's carry joins word i + k together with what the row before left over there
    // (at most 1), so nothing runs further up.
    Word pending = 0;
    std::size_t i = 0;
    if constexpr (row == multiplyAddRowAdx) {
        for (; i + 2 <= k; i += 2) {
            pending = reduceTwoRows(t + i, m, k, pending);
        }
    }
    for (; i < k; ++i) {
        const Word carry = row(t + i, n, k, t[i] * m.negated_inverse, 0);
        const DoubleWord sum = static_cast<DoubleWord>(t[i + k]) + carry + pending;
        t[i + k] = static_cast<Word>(sum);
        pending = static_cast<Word>(sum >> wi::word_bits);
    }
    t[2 * k] += pending;
    // Now below 2·modulus, in words k to 2k (word 2k at most 1): one subtraction at most, over
    // those k + 1 words only; it stands when it does not borrow past word 2k.
    Word difference[max_words];
    unsigned char borrow = 0;
    for (std::size_t i = 0; i < k; ++i) {
        unsigned long long word = 0;
        borrow = _subborrow_u64(borrow, t[k + i], n[i], &word);
        difference[i] = word;
    }
    const Word* kept = t[2 * k] >= borrow ? difference : t + k;
    u4096 result;
    for (std::size_t i = 0; i < k; ++i) {
        result.words[i] = kept[i];
    }
    return result;
}

// a·b·2^(-64k) mod modulus for a, b below the modulus.
template <RowStep row> u4096 montgomeryMultiply(const u4096& a, const u4096& b, const Montgomery& m) {
    const std::size_t k = m.words;
    Word t[2 * max_words + 1];
    for (std::size_t i = 0; i <= 2 * k; ++i) {
        t[i] = 0;
    }
    for (std::size_t i = 0; i < k; ++i) {
        t[i + k] = row(t + i, b.words.data(), k, a.words[i], 0);
    }
    return montgomeryReduce<row>(t, m);
}

// a²·2^(-64k) mod modulus: each cross product formed once and doubled.
template <RowStep row> u4096 montgomerySquare(const u4096& a, const Montgomery& m) {
    const std::size_t k = m.words;
    Word t[2 * max_words + 1];
    for (std::size_t i = 0; i <= 2 * k; ++i) {
        t[i] = 0;
    }
    for (std::size_t i = 0; i + 1 < k; ++i) {
        t[i + k] = row(t + 2 * i + 1, a.words.data() + i + 1, k - i - 1, a.words[i], 0);
    }
    Word top_bit = 0;
    for (std::size_t i = 0; i < 2 * k; ++i) {
        const Word value = t[i];
        t[i] = (value << 1) | top_bit;
        top_bit = value >> (wi::word_bits - 1);
    }
    Word carry = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const DoubleWord diagonal = static_cast<DoubleWord>(a.words[i]) * a.words[i];
        const DoubleWord low = static_cast<DoubleWord>(t[2 * i]) + static_cast<Word>(diagonal) + carry;
        t[2 * i] = static_cast<Word>(low);
        const DoubleWord high = static_cast<DoubleWord>(t[2 * i + 1]) +
                                static_cast<Word>(diagonal >> wi::word_bits) + static_cast<Word>(low >> wi::word_bits);
        t[2 * i + 1] = static_cast<Word>(high);
        carry = static_cast<Word>(high >> wi::word_bits);
    }
    return montgomeryReduce<row>(t, m);
}

// Left to right over the exponent's bits, in Montgomery form; needs an odd modulus and a
// non-zero exponent.
template <RowStep row> u4096 montgomeryExponentiate(const u4096& base, const u4096& exponent, const u4096& modulus) {
    Montgomery m{modulus, wi::significantWords(modulus), negatedInverse(modulus.words[0]), {}};
    for (std::size_t i = 0; i < m.words; ++i) {
        m.shifted[i + 1] = modulus.words[i];
    }
    // base · 2^(64k) mod modulus: the one long division left.
    const u4096 base_form = wi::remainder(wi::shiftLeft(wi::resize<u8192::word_count>(base), 64 * m.words), modulus);
    u4096 power = base_form;
    const std::size_t top = wi::bitLength(exponent) - 1;
    for (std::size_t index = top; index-- > 1;) {
        power = montgomerySquare<row>(power, m);
        if (wi::bit(exponent, index)) {
            power = montgomeryMultiply<row>(power, base_form, m);
        }
    }
    if (top > 0) {
        power = montgomerySquare<row>(power, m);
        if (wi::isOdd(exponent)) {
            // The last product takes the plain base: x·2^(64k) · base · 2^(-64k) is the result
            // itself, with no conversion out of Montgomery form.
            return montgomeryMultiply<row>(power, base < modulus ? base : wi::remainder(base, modulus), m);
        }
    }
    // Out of Montgomery form: times 2^(-64k).
    Word t[2 * max_words + 1] = {};
    for (std::size_t i = 0; i < m.words; ++i) {
        t[i] = power.words[i];
    }
    return montgomeryReduce<row>(t, m);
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
        return cpu_features::current().mulx_adx ? montgomeryExponentiate<multiplyAddRowAdx>(base, exponent, modulus)
                                                : montgomeryExponentiate<multiplyAddRowPortable>(base, exponent, modulus);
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

} // namespace lib::crypto::rsa
