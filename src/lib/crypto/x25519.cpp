// X25519: the field steps over exact 256- and 512-bit integers, and the ladder itself over five
// 51-bit limbs whose carries wait until a product (the exact form is only entered and left at
// the ends). Both take the same steps for every scalar: reductions always fold the same number
// of times and subtract p under a mask, so timing does not follow the private key.
#include "lib/crypto/x25519.hpp"

#include <x86intrin.h>

#include "lib/crypto/constant_time.hpp"

namespace lib::crypto::x25519 {

const std::uint8_t base_point[key_size] = {9};

namespace {

using wide_integer::DoubleWord;
using wide_integer::Word;

// All ones when `bit` is 1, zero when it is 0.
Word maskOf(Word bit) {
    return constant_time::valueBarrier(0 - bit);
}

// a and b combined word by word, the carry or borrow of each word feeding the next through
// the flags (adc/sbb) and the last one given back. A carry made by comparing words lets the
// compiler branch on it, and here the carries follow the private key.
template <std::size_t N, typename WordStep>
Word chainWords(wide_integer::UInt<N>& out, const wide_integer::UInt<N>& a, const wide_integer::UInt<N>& b,
                WordStep step) {
    unsigned char chain = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) {
        unsigned long long word = 0;
        chain = step(chain, a.words[i], b.words[i], &word);
        out.words[i] = word;
    }
    return chain;
}

// out = a + b modulo 2^(64N), giving the carry out.
template <std::size_t N>
Word addWords(wide_integer::UInt<N>& out, const wide_integer::UInt<N>& a, const wide_integer::UInt<N>& b) {
    return chainWords(out, a, b, [](unsigned char carry, unsigned long long x, unsigned long long y,
                                    unsigned long long* sum) { return _addcarry_u64(carry, x, y, sum); });
}

// out = a - b modulo 2^(64N), giving the borrow out.
template <std::size_t N>
Word subtractWords(wide_integer::UInt<N>& out, const wide_integer::UInt<N>& a, const wide_integer::UInt<N>& b) {
    return chainWords(out, a, b, [](unsigned char borrow, unsigned long long x, unsigned long long y,
                                    unsigned long long* difference) { return _subborrow_u64(borrow, x, y, difference); });
}

// `when_set` where mask is all ones, `when_clear` where it is zero.
FieldElement select(Word mask, const FieldElement& when_set, const FieldElement& when_clear) {
    FieldElement result;
    for (std::size_t i = 0; i < FieldElement::word_count; ++i) {
        result.words[i] = (when_set.words[i] & mask) | (when_clear.words[i] & ~mask);
    }
    return result;
}

// value - p when value >= p, else value; `value` must be below 2p.
FieldElement subtractPOnce(const FieldElement& value) {
    FieldElement reduced;
    const Word borrow = subtractWords(reduced, value, p);
    return select(maskOf(borrow), value, reduced);
}

wide_integer::UInt<4> readLittleEndian(Bytes bytes) {
    return wide_integer::fromLittleEndian<4>(bytes);
}

// Byte by byte from the words: no length scan over the (secret) value.
void writeLittleEndian(Output out, const FieldElement& value) {
    for (std::size_t i = 0; i < key_size; ++i) {
        out[i] = static_cast<std::uint8_t>(value.words[i / 8] >> (8 * (i % 8)));
    }
}

// A field element as h0 + h1·2^51 + h2·2^102 + h3·2^153 + h4·2^204, limbs not necessarily
// reduced: a product leaves them below 2^52, a sum or difference of two products below 2^54,
// and products take factors of up to 2^54 per limb without overflowing 128 bits.
struct Limbs {
    Word h[5];
};

constexpr Word limb_mask = (Word{1} << 51) - 1;

Limbs limbsFromElement(const FieldElement& a) {
    const auto& w = a.words;
    return {{w[0] & limb_mask, ((w[0] >> 51) | (w[1] << 13)) & limb_mask,
             ((w[1] >> 38) | (w[2] << 26)) & limb_mask, ((w[2] >> 25) | (w[3] << 39)) & limb_mask,
             w[3] >> 12}};
}

Limbs limbsAdd(const Limbs& a, const Limbs& b) {
    return {{a.h[0] + b.h[0], a.h[1] + b.h[1], a.h[2] + b.h[2], a.h[3] + b.h[3], a.h[4] + b.h[4]}};
}

// a - b + 4p, limb by limb: every limb stays positive for b's limbs below 2^53.
Limbs limbsSubtract(const Limbs& a, const Limbs& b) {
    constexpr Word four_p_low = (Word{1} << 53) - 76;
    constexpr Word four_p = (Word{1} << 53) - 4;
    return {{a.h[0] + four_p_low - b.h[0], a.h[1] + four_p - b.h[1], a.h[2] + four_p - b.h[2],
             a.h[3] + four_p - b.h[3], a.h[4] + four_p - b.h[4]}};
}

// Carries the five 128-bit column sums into limbs below 2^52 (2^255 = 19 mod p for the top).
Limbs limbsCarry(const DoubleWord (&r)[5]) {
    Limbs out;
    DoubleWord carry = r[0] >> 51;
    out.h[0] = static_cast<Word>(r[0]) & limb_mask;
    #pragma GCC unroll 8
    for (int i = 1; i < 5; ++i) {
        const DoubleWord column = r[i] + carry;
        out.h[i] = static_cast<Word>(column) & limb_mask;
        carry = column >> 51;
    }
    // In 128 bits: with factors near 2^54 the top carry reaches 2^60, and 19 times it would
    // not fit a word.
    const DoubleWord folded = out.h[0] + 19 * carry;
    out.h[0] = static_cast<Word>(folded) & limb_mask;
    out.h[1] += static_cast<Word>(folded >> 51);
    return out;
}

Limbs limbsMultiply(const Limbs& a, const Limbs& b) {
    using D = DoubleWord;
    const Word* x = a.h;
    const Word* y = b.h;
    const Word y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    const DoubleWord r[5] = {
        D{x[0]} * y[0] + D{x[1]} * y4 + D{x[2]} * y3 + D{x[3]} * y2 + D{x[4]} * y1,
        D{x[0]} * y[1] + D{x[1]} * y[0] + D{x[2]} * y4 + D{x[3]} * y3 + D{x[4]} * y2,
        D{x[0]} * y[2] + D{x[1]} * y[1] + D{x[2]} * y[0] + D{x[3]} * y4 + D{x[4]} * y3,
        D{x[0]} * y[3] + D{x[1]} * y[2] + D{x[2]} * y[1] + D{x[3]} * y[0] + D{x[4]} * y4,
        D{x[0]} * y[4] + D{x[1]} * y[3] + D{x[2]} * y[2] + D{x[3]} * y[1] + D{x[4]} * y[0],
    };
    return limbsCarry(r);
}

Limbs limbsSquare(const Limbs& a) {
    using D = DoubleWord;
    const Word* x = a.h;
    const Word d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2], d3 = 2 * x[3];
    const Word x3_19 = 19 * x[3], x4_19 = 19 * x[4];
    const DoubleWord r[5] = {
        D{x[0]} * x[0] + D{d1} * x4_19 + D{d2} * x3_19,
        D{d0} * x[1] + D{d2} * x4_19 + D{x[3]} * x3_19,
        D{d0} * x[2] + D{x[1]} * x[1] + D{d3} * x4_19,
        D{d0} * x[3] + D{d1} * x[2] + D{x[4]} * x4_19,
        D{d0} * x[4] + D{d1} * x[3] + D{x[2]} * x[2],
    };
    return limbsCarry(r);
}

Limbs limbsMultiplySmall(const Limbs& a, Word small) {
    const DoubleWord r[5] = {DoubleWord{a.h[0]} * small, DoubleWord{a.h[1]} * small, DoubleWord{a.h[2]} * small,
                             DoubleWord{a.h[3]} * small, DoubleWord{a.h[4]} * small};
    return limbsCarry(r);
}

Limbs limbsSquareRepeatedly(Limbs a, int count) {
    for (int i = 0; i < count; ++i) {
        a = limbsSquare(a);
    }
    return a;
}

// a^(p - 2) by the fixed addition chain for 2^255 - 21 (254 squarings, 11 products).
Limbs limbsInverse(const Limbs& z) {
    const Limbs z2 = limbsSquare(z);
    const Limbs z9 = limbsMultiply(limbsSquareRepeatedly(z2, 2), z);
    const Limbs z11 = limbsMultiply(z9, z2);
    const Limbs e5 = limbsMultiply(limbsSquare(z11), z9);                       // 2^5 - 1
    const Limbs e10 = limbsMultiply(limbsSquareRepeatedly(e5, 5), e5);          // 2^10 - 1
    const Limbs e20 = limbsMultiply(limbsSquareRepeatedly(e10, 10), e10);       // 2^20 - 1
    const Limbs e40 = limbsMultiply(limbsSquareRepeatedly(e20, 20), e20);       // 2^40 - 1
    const Limbs e50 = limbsMultiply(limbsSquareRepeatedly(e40, 10), e10);       // 2^50 - 1
    const Limbs e100 = limbsMultiply(limbsSquareRepeatedly(e50, 50), e50);      // 2^100 - 1
    const Limbs e200 = limbsMultiply(limbsSquareRepeatedly(e100, 100), e100);   // 2^200 - 1
    const Limbs e250 = limbsMultiply(limbsSquareRepeatedly(e200, 50), e50);     // 2^250 - 1
    return limbsMultiply(limbsSquareRepeatedly(e250, 5), z11);                  // 2^255 - 21
}

// The one canonical value below p, packed into four words.
FieldElement limbsToElement(const Limbs& a) {
    Word h[5];
    #pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
        h[i] = a.h[i];
    }
    // Two carry passes: below 2^255 + 2^52·19 after the first, below 2^255 + 19·2 after the second.
    #pragma GCC unroll 8
    for (int pass = 0; pass < 2; ++pass) {
        #pragma GCC unroll 8
        for (int i = 0; i < 4; ++i) {
            h[i + 1] += h[i] >> 51;
            h[i] &= limb_mask;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= limb_mask;
    }
    // q = 1 exactly when the value is p or more: adding 19 then reaches 2^255.
    Word q = (h[0] + 19) >> 51;
    #pragma GCC unroll 8
    for (int i = 1; i < 5; ++i) {
        q = (h[i] + q) >> 51;
    }
    h[0] += 19 * q;
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= limb_mask;
    }
    h[4] &= limb_mask;
    FieldElement out;
    out.words[0] = h[0] | (h[1] << 51);
    out.words[1] = (h[1] >> 13) | (h[2] << 38);
    out.words[2] = (h[2] >> 26) | (h[3] << 25);
    out.words[3] = (h[3] >> 39) | (h[4] << 12);
    return out;
}

void limbsSwap(Word swap, Limbs& a, Limbs& b) {
    const Word mask = maskOf(swap);
    #pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
        const Word difference = mask & (a.h[i] ^ b.h[i]);
        a.h[i] ^= difference;
        b.h[i] ^= difference;
    }
}

} // namespace

Scalar decodeScalar(Bytes scalar) {
    std::uint8_t clamped[key_size];
    for (std::size_t i = 0; i < key_size; ++i) {
        clamped[i] = scalar[i];
    }
    clamped[0] &= 0xf8;
    clamped[31] &= 0x7f;
    clamped[31] |= 0x40;
    return readLittleEndian(clamped);
}

FieldElement decodeUCoordinate(Bytes point) {
    std::uint8_t masked[key_size];
    for (std::size_t i = 0; i < key_size; ++i) {
        masked[i] = point[i];
    }
    masked[31] &= 0x7f;
    // Below 2^255 < 2p, so one subtraction gives the residue of a non-canonical value.
    return subtractPOnce(readLittleEndian(masked));
}

void conditionalSwap(std::uint64_t swap, FieldElement& a, FieldElement& b) {
    const Word mask = maskOf(swap);
    for (std::size_t i = 0; i < FieldElement::word_count; ++i) {
        const Word difference = mask & (a.words[i] ^ b.words[i]);
        a.words[i] ^= difference;
        b.words[i] ^= difference;
    }
}

FieldElement fieldReduce(const Product& value) {
    using wide_integer::UInt;
    // 2^256 = 38 (mod p). Fold the high half: low + 38 * high < 39 * 2^256, five words.
    const auto low = wide_integer::lowWords<4>(value);
    FieldElement high;
    for (std::size_t i = 0; i < 4; ++i) {
        high.words[i] = value.words[4 + i];
    }
    UInt<5> folded = wide_integer::multiply(high, UInt<1>::fromWord(38));
    UInt<5> low_5;
    for (std::size_t i = 0; i < 4; ++i) {
        low_5.words[i] = low.words[i];
    }
    addWords(folded, folded, low_5);

    // Fold the fifth word (at most 38): the sum may carry once more, and that carry folds
    // into a value so small that it cannot carry again.
    FieldElement result = wide_integer::lowWords<4>(folded);
    const Word carry = addWords(result, result, FieldElement::fromWord(38 * folded.words[4]));
    addWords(result, result, FieldElement::fromWord(38 * carry));

    // 2^255 = 19 (mod p): fold the top bit, leaving less than 2^255 + 19 < 2p.
    const Word top = result.words[3] >> 63;
    result.words[3] &= 0x7fffffffffffffff;
    addWords(result, result, FieldElement::fromWord(19 * top));
    return subtractPOnce(result);
}

FieldElement fieldAdd(const FieldElement& a, const FieldElement& b) {
    // Both below p < 2^255, so the sum fits and is below 2p.
    FieldElement sum;
    addWords(sum, a, b);
    return subtractPOnce(sum);
}

FieldElement fieldSubtract(const FieldElement& a, const FieldElement& b) {
    // a - b, plus p when that borrowed: the same as p - (b - a).
    FieldElement difference;
    const Word borrow = subtractWords(difference, a, b);
    FieldElement corrected;
    addWords(corrected, difference, p);
    return select(maskOf(borrow), corrected, difference);
}

FieldElement fieldMultiply(const FieldElement& a, const FieldElement& b) {
    return fieldReduce(wide_integer::multiply(a, b));
}

FieldElement fieldSquare(const FieldElement& a) {
    return fieldMultiply(a, a);
}

FieldElement fieldInverse(const FieldElement& a) {
    // a^(p - 2); the exponent is fixed, so the steps are the same for every a (0 gives 0).
    FieldElement result = FieldElement::fromWord(1);
    FieldElement base = a;
    FieldElement exponent;
    wide_integer::sub(exponent, p, FieldElement::fromWord(2));
    while (!wide_integer::isZero(exponent)) {
        if (wide_integer::isOdd(exponent)) {
            result = fieldMultiply(result, base);
        }
        base = fieldSquare(base);
        exponent = wide_integer::shiftRight(exponent, 1);
    }
    return result;
}

void computeSharedSecret(Output out, Bytes scalar, Bytes point) {
    const Scalar k = decodeScalar(scalar);
    const FieldElement u = decodeUCoordinate(point);

    const Limbs u_limbs = limbsFromElement(u);
    Limbs x_2 = {{1, 0, 0, 0, 0}};
    Limbs z_2 = {{0, 0, 0, 0, 0}};
    Limbs x_3 = u_limbs;
    Limbs z_3 = {{1, 0, 0, 0, 0}};
    Word swap = 0;
    for (std::uint32_t bit_index = scalar_bits; bit_index > 0;) {
        --bit_index;
        const Word scalar_bit = (k.words[bit_index / 64] >> (bit_index % 64)) & 1;
        swap ^= scalar_bit;
        limbsSwap(swap, x_2, x_3);
        limbsSwap(swap, z_2, z_3);
        swap = scalar_bit;

        const Limbs a = limbsAdd(x_2, z_2);
        const Limbs aa = limbsSquare(a);
        const Limbs b = limbsSubtract(x_2, z_2);
        const Limbs bb = limbsSquare(b);
        const Limbs e = limbsSubtract(aa, bb);
        const Limbs c = limbsAdd(x_3, z_3);
        const Limbs d = limbsSubtract(x_3, z_3);
        const Limbs da = limbsMultiply(d, a);
        const Limbs cb = limbsMultiply(c, b);
        x_3 = limbsSquare(limbsAdd(da, cb));
        z_3 = limbsMultiply(u_limbs, limbsSquare(limbsSubtract(da, cb)));
        x_2 = limbsMultiply(aa, bb);
        z_2 = limbsMultiply(e, limbsAdd(aa, limbsMultiplySmall(e, a24.words[0])));
    }
    limbsSwap(swap, x_2, x_3);
    limbsSwap(swap, z_2, z_3);

    // Written only now, after both inputs were read: `out` may alias either.
    writeLittleEndian(out, limbsToElement(limbsMultiply(x_2, limbsInverse(z_2))));
}

void derivePublicKey(Output out, Bytes secret_key) {
    computeSharedSecret(out, secret_key, base_point);
}

} // namespace lib::crypto::x25519
