// Fixed-width unsigned integers for field, scalar and RSA arithmetic: N 64-bit words,
// least significant first, exact results, no heap. Every operation is variable-time.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <x86intrin.h>

#include "lib/debug.hpp"

namespace lib::crypto::wide_integer {

using Word = std::uint64_t;
using DoubleWord = unsigned __int128;

inline constexpr std::size_t word_bits = 64;

template <std::size_t N>
struct UInt {
    static_assert(N >= 1, "an integer has at least one word");
    static constexpr std::size_t word_count = N;
    static constexpr std::size_t bit_count = N * word_bits;

    std::array<Word, N> words{};  // least significant first

    static constexpr UInt fromWord(Word value) {
        UInt result;
        result.words[0] = value;
        return result;
    }

    friend constexpr bool operator==(const UInt&, const UInt&) = default;
    friend constexpr std::strong_ordering operator<=>(const UInt& a, const UInt& b) {
        for (std::size_t i = N; i-- > 0;) {
            if (a.words[i] != b.words[i]) {
                return a.words[i] < b.words[i] ? std::strong_ordering::less : std::strong_ordering::greater;
            }
        }
        return std::strong_ordering::equal;
    }
};

// Count of words up to and including the most significant non-zero one (0 for zero).
template <std::size_t N>
constexpr std::size_t significantWords(const UInt<N>& a) {
    std::size_t count = N;
    while (count > 0 && a.words[count - 1] == 0) {
        --count;
    }
    return count;
}

template <std::size_t N>
constexpr bool isZero(const UInt<N>& a) {
    return significantWords(a) == 0;
}

template <std::size_t N>
constexpr bool isOdd(const UInt<N>& a) {
    return (a.words[0] & 1) != 0;
}

// Bit `index` (0 = least significant); bits at or above the width read as 0.
template <std::size_t N>
constexpr bool bit(const UInt<N>& a, std::size_t index) {
    if (index >= UInt<N>::bit_count) {
        return false;
    }
    return ((a.words[index / word_bits] >> (index % word_bits)) & 1) != 0;
}

// Position of the highest set bit plus one (0 for zero).
template <std::size_t N>
constexpr std::size_t bitLength(const UInt<N>& a) {
    const std::size_t words = significantWords(a);
    if (words == 0) {
        return 0;
    }
    return (words - 1) * word_bits + (word_bits - static_cast<std::size_t>(std::countl_zero(a.words[words - 1])));
}

// out = a + b modulo 2^(64N); returns the carry out (0 or 1). `out` may alias a or b.
template <std::size_t N>
constexpr Word add(UInt<N>& out, const UInt<N>& a, const UInt<N>& b) {
    Word carry = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        const Word sum = a.words[i] + carry;
        const Word carry_a = sum < carry ? 1 : 0;
        const Word total = sum + b.words[i];
        carry = carry_a + (total < sum ? 1 : 0);
        out.words[i] = total;
    }
    return carry;
}

// out = a - b modulo 2^(64N); returns the borrow out (1 when a < b). `out` may alias a or b.
template <std::size_t N>
constexpr Word sub(UInt<N>& out, const UInt<N>& a, const UInt<N>& b) {
    Word borrow = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        const Word ai = a.words[i];
        const Word bi = b.words[i];
        const Word difference = ai - bi;
        const Word borrow_a = ai < bi ? 1 : 0;
        out.words[i] = difference - borrow;
        borrow = borrow_a + (difference < borrow ? 1 : 0);
    }
    return borrow;
}

// a << bits modulo 2^(64N); any shift count, those of the width or more give 0.
template <std::size_t N>
constexpr UInt<N> shiftLeft(const UInt<N>& a, std::size_t bits) {
    UInt<N> result;
    if (bits >= UInt<N>::bit_count) {
        return result;
    }
    const std::size_t word_shift = bits / word_bits;
    const unsigned bit_shift = static_cast<unsigned>(bits % word_bits);
    for (std::size_t i = N; i-- > word_shift;) {
        Word value = a.words[i - word_shift] << bit_shift;
        if (bit_shift != 0 && i - word_shift > 0) {
            value |= a.words[i - word_shift - 1] >> (word_bits - bit_shift);
        }
        result.words[i] = value;
    }
    return result;
}

// a >> bits; any shift count, those of the width or more give 0.
template <std::size_t N>
constexpr UInt<N> shiftRight(const UInt<N>& a, std::size_t bits) {
    UInt<N> result;
    if (bits >= UInt<N>::bit_count) {
        return result;
    }
    const std::size_t word_shift = bits / word_bits;
    const unsigned bit_shift = static_cast<unsigned>(bits % word_bits);
    for (std::size_t i = 0; i + word_shift < N; ++i) {
        Word value = a.words[i + word_shift] >> bit_shift;
        if (bit_shift != 0 && i + word_shift + 1 < N) {
            value |= a.words[i + word_shift + 1] << (word_bits - bit_shift);
        }
        result.words[i] = value;
    }
    return result;
}

// The same value in M words: zero-extended. Narrowing requires that the value fits.
template <std::size_t M, std::size_t N>
constexpr UInt<M> resize(const UInt<N>& a) {
    UInt<M> result;
    for (std::size_t i = 0; i < N; ++i) {
        if (i < M) {
            result.words[i] = a.words[i];
        } else if (a.words[i] != 0) {
            lib::debug::fail("wide_integer.resize: value does not fit");
        }
    }
    return result;
}

// The low M words of a, that is a modulo 2^(64M).
template <std::size_t M, std::size_t N>
constexpr UInt<M> lowWords(const UInt<N>& a) {
    static_assert(M <= N, "lowWords narrows");
    UInt<M> result;
    for (std::size_t i = 0; i < M; ++i) {
        result.words[i] = a.words[i];
    }
    return result;
}

// Forms a[0..a_words) × b[0..b_words) in `result`, which holds zero on entry.
template <std::size_t N, std::size_t M>
constexpr void multiplyWords(UInt<N + M>& result, const UInt<N>& a, std::size_t a_words, const UInt<M>& b,
                             std::size_t b_words) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < a_words; ++i) {
        Word carry = 0;
        const Word ai = a.words[i];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < b_words; ++j) {
            const DoubleWord product =
                static_cast<DoubleWord>(ai) * b.words[j] + result.words[i + j] + carry;
            result.words[i + j] = static_cast<Word>(product);
            carry = static_cast<Word>(product >> word_bits);
        }
        result.words[i + b_words] = carry;
    }
}

// The exact product of an N-word and an M-word integer, N + M words.
template <std::size_t N, std::size_t M>
constexpr UInt<N + M> multiply(const UInt<N>& a, const UInt<M>& b) {
    UInt<N + M> result;
    multiplyWords(result, a, N, b, M);
    return result;
}

// The exact product like multiply, but only the significant words of each factor take
// part: a wide type holding a narrower value (an RSA key below 4096 bits) costs its size.
template <std::size_t N, std::size_t M>
constexpr UInt<N + M> multiplySignificant(const UInt<N>& a, const UInt<M>& b) {
    UInt<N + M> result;
    multiplyWords(result, a, significantWords(a), b, significantWords(b));
    return result;
}

// The exact square over the significant words, 2N words: each cross product is formed once
// and doubled, which nearly halves the word products of multiply(a, a).
template <std::size_t N>
constexpr UInt<2 * N> square(const UInt<N>& a) {
    UInt<2 * N> result;
    const std::size_t words = significantWords(a);
    for (std::size_t i = 0; i + 1 < words; ++i) {
        Word carry = 0;
        const Word ai = a.words[i];
#pragma GCC unroll 4
        for (std::size_t j = i + 1; j < words; ++j) {
            const DoubleWord product =
                static_cast<DoubleWord>(ai) * a.words[j] + result.words[i + j] + carry;
            result.words[i + j] = static_cast<Word>(product);
            carry = static_cast<Word>(product >> word_bits);
        }
        result.words[i + words] = carry;
    }
    // Double the cross products, then add the squares of the words on the diagonal.
    Word top_bit = 0;
    for (std::size_t i = 0; i < 2 * words; ++i) {
        const Word value = result.words[i];
        result.words[i] = (value << 1) | top_bit;
        top_bit = value >> (word_bits - 1);
    }
    Word carry = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const DoubleWord diagonal = static_cast<DoubleWord>(a.words[i]) * a.words[i];
        const DoubleWord low = static_cast<DoubleWord>(result.words[2 * i]) + static_cast<Word>(diagonal) + carry;
        result.words[2 * i] = static_cast<Word>(low);
        const DoubleWord high = static_cast<DoubleWord>(result.words[2 * i + 1]) +
                                static_cast<Word>(diagonal >> word_bits) + static_cast<Word>(low >> word_bits);
        result.words[2 * i + 1] = static_cast<Word>(high);
        carry = static_cast<Word>(high >> word_bits);
    }
    return result;
}

// (high·2^64 + low) / divisor in one hardware division; requires high < divisor, so the
// quotient fits a word. A generic 128-bit division would be a library call per digit.
constexpr void divideWide(Word high, Word low, Word divisor, Word& quotient, Word& remainder) {
    if consteval {
        const DoubleWord value = (static_cast<DoubleWord>(high) << word_bits) | low;
        quotient = static_cast<Word>(value / divisor);
        remainder = static_cast<Word>(value % divisor);
    } else {
        asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor));
    }
}

// window[0..n] -= digit × divisor[0..n), the window one word longer than the divisor; true
// when the result went below zero (the digit was one too high). The product's carries and
// the subtraction's borrows run as two separate chains, so neither waits on the other.
[[gnu::noinline]] inline bool multiplySubtract(Word* window, const Word* divisor, std::size_t n, Word digit) {
    Word product_carry = 0;
    unsigned char borrow = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < n; ++i) {
        const DoubleWord product = static_cast<DoubleWord>(digit) * divisor[i] + product_carry;
        product_carry = static_cast<Word>(product >> word_bits);
        unsigned long long difference = 0;
        borrow = _subborrow_u64(borrow, window[i], static_cast<Word>(product), &difference);
        window[i] = difference;
    }
    unsigned long long top = 0;
    borrow = _subborrow_u64(borrow, window[n], product_carry, &top);
    window[n] = top;
    return borrow != 0;
}

template <std::size_t N, std::size_t M>
struct Division {
    UInt<N> quotient;
    UInt<M> remainder;
};

// Exact quotient and remainder of an N-word numerator by an M-word divisor, by word-level
// long division (Knuth's algorithm D) over the significant words only. A zero divisor is
// a programming error and stops the process.
template <std::size_t N, std::size_t M>
constexpr Division<N, M> divide(const UInt<N>& numerator, const UInt<M>& divisor) {
    Division<N, M> result;
    const std::size_t n = significantWords(divisor);
    const std::size_t u_len = significantWords(numerator);
    if (n == 0) {
        lib::debug::fail("wide_integer.divide: division by zero");
    }
    if (u_len < n) {
        for (std::size_t i = 0; i < u_len; ++i) {
            result.remainder.words[i] = numerator.words[i];
        }
        return result;
    }
    if (n == 1) {
        // Short division by one word.
        const Word d = divisor.words[0];
        Word remainder = 0;
        for (std::size_t i = u_len; i-- > 0;) {
            const DoubleWord current = (static_cast<DoubleWord>(remainder) << word_bits) | numerator.words[i];
            result.quotient.words[i] = static_cast<Word>(current / d);
            remainder = static_cast<Word>(current % d);
        }
        result.remainder.words[0] = remainder;
        return result;
    }

    // Normalize so that the divisor's top word has its high bit set; the quotient digit
    // estimate is then at most two too high.
    const unsigned shift = static_cast<unsigned>(std::countl_zero(divisor.words[n - 1]));
    std::array<Word, M> v{};
    std::array<Word, N + 1> u{};
    for (std::size_t i = n; i-- > 0;) {
        v[i] = divisor.words[i] << shift;
        if (shift != 0 && i > 0) {
            v[i] |= divisor.words[i - 1] >> (word_bits - shift);
        }
    }
    u[u_len] = shift != 0 ? numerator.words[u_len - 1] >> (word_bits - shift) : 0;
    for (std::size_t i = u_len; i-- > 0;) {
        u[i] = numerator.words[i] << shift;
        if (shift != 0 && i > 0) {
            u[i] |= numerator.words[i - 1] >> (word_bits - shift);
        }
    }

    const Word v_top = v[n - 1];
    const Word v_next = v[n - 2];
    for (std::size_t j = u_len - n + 1; j-- > 0;) {
        // Estimate the digit from the top two words, then correct it with the next divisor
        // word: afterwards it is exact or one too high. The window's top word never exceeds
        // v_top; when equal, the estimate is the largest digit.
        const Word top = u[j + n];
        const Word next = u[j + n - 1];
        Word q_hat = 0;
        Word r_hat = 0;
        bool r_hat_overflowed = false;
        if (top >= v_top) {
            q_hat = ~Word{0};
            r_hat = next + v_top;
            r_hat_overflowed = r_hat < next;
        } else {
            divideWide(top, next, v_top, q_hat, r_hat);
        }
        while (!r_hat_overflowed &&
               static_cast<DoubleWord>(q_hat) * v_next > ((static_cast<DoubleWord>(r_hat) << word_bits) | u[j + n - 2])) {
            --q_hat;
            r_hat += v_top;
            r_hat_overflowed = r_hat < v_top;
        }

        // Multiply and subtract q_hat times the divisor from the current window.
        const bool negative = multiplySubtract(&u[j], v.data(), n, q_hat);

        Word digit = static_cast<Word>(q_hat);
        if (negative) {
            // The estimate was one too high: add the divisor back once.
            --digit;
            Word add_carry = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const DoubleWord sum = static_cast<DoubleWord>(u[i + j]) + v[i] + add_carry;
                u[i + j] = static_cast<Word>(sum);
                add_carry = static_cast<Word>(sum >> word_bits);
            }
            u[j + n] += add_carry;
        }
        result.quotient.words[j] = digit;
    }

    // Undo the normalization on the remainder, which sits in the low n words.
    for (std::size_t i = 0; i < n; ++i) {
        Word value = u[i] >> shift;
        if (shift != 0) {
            value |= u[i + 1] << (word_bits - shift);
        }
        result.remainder.words[i] = value;
    }
    return result;
}

template <std::size_t N, std::size_t M>
constexpr UInt<M> remainder(const UInt<N>& numerator, const UInt<M>& divisor) {
    return divide(numerator, divisor).remainder;
}

// a * b mod m, for a and b of the modulus' width.
template <std::size_t N>
constexpr UInt<N> mulMod(const UInt<N>& a, const UInt<N>& b, const UInt<N>& modulus) {
    return remainder(multiply(a, b), modulus);
}

// Big-endian bytes (most significant first) to an integer. At most 8N bytes.
template <std::size_t N>
constexpr UInt<N> fromBigEndian(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > N * 8) {
        lib::debug::fail("wide_integer.fromBigEndian: too many bytes");
    }
    UInt<N> result;
    const std::size_t size = bytes.size();
    // A word at a time from the end (the compiler makes each a load and a byte swap), then the
    // leading bytes that do not fill a word.
    const std::size_t whole = size / 8;
    for (std::size_t w = 0; w < whole; ++w) {
        const std::size_t first = size - 8 * (w + 1);
        Word value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            value = (value << 8) | bytes[first + i];
        }
        result.words[w] = value;
    }
    for (std::size_t i = 0; i < size % 8; ++i) {
        result.words[whole] = (result.words[whole] << 8) | bytes[i];
    }
    return result;
}

// Little-endian bytes (least significant first) to an integer. At most 8N bytes.
template <std::size_t N>
constexpr UInt<N> fromLittleEndian(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > N * 8) {
        lib::debug::fail("wide_integer.fromLittleEndian: too many bytes");
    }
    UInt<N> result;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        result.words[i / 8] |= static_cast<Word>(bytes[i]) << (8 * (i % 8));
    }
    return result;
}

// Number of bytes needed to write the value (0 for zero).
template <std::size_t N>
constexpr std::size_t byteLength(const UInt<N>& a) {
    return (bitLength(a) + 7) / 8;
}

// Byte `index` of the value (0 = least significant); bytes beyond the width are 0.
template <std::size_t N>
constexpr std::uint8_t byteAt(const UInt<N>& a, std::size_t index) {
    const std::size_t word = index / 8;
    if (word >= N) {
        return 0;
    }
    return static_cast<std::uint8_t>(a.words[word] >> (8 * (index % 8)));
}

// Writes the value big-endian into all of `out`, zero-padded on the left. The value must
// fit (byteLength(a) <= out.size()); callers that take outside sizes check first.
template <std::size_t N>
constexpr void toBigEndian(const UInt<N>& a, std::span<std::uint8_t> out) {
    if (byteLength(a) > out.size()) {
        lib::debug::fail("wide_integer.toBigEndian: value does not fit");
    }
    const std::size_t size = out.size();
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = byteAt(a, size - 1 - i);
    }
}

// Writes the value little-endian into all of `out`, zero-padded at the end. The value
// must fit.
template <std::size_t N>
constexpr void toLittleEndian(const UInt<N>& a, std::span<std::uint8_t> out) {
    if (byteLength(a) > out.size()) {
        lib::debug::fail("wide_integer.toLittleEndian: value does not fit");
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = byteAt(a, i);
    }
}

} // namespace lib::crypto::wide_integer
