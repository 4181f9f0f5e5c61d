// Arithmetic modulo 2^255 - 19: the portable limb form (the word form is inline in the header).
#include "lib/crypto/field25519.hpp"

namespace lib::crypto::field25519 {

using wide_integer::DoubleWord;

namespace limbs {

namespace {

constexpr Word limb_mask = (Word{1} << 51) - 1;

// Carries the five 128-bit column sums into limbs below 2^52 (2^255 = 19 mod p for the top).
Limbs carry(const DoubleWord (&r)[5]) {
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

} // namespace

Limbs fromElement(const Element& a) {
    const auto& w = a.words;
    return {{w[0] & limb_mask, ((w[0] >> 51) | (w[1] << 13)) & limb_mask,
             ((w[1] >> 38) | (w[2] << 26)) & limb_mask, ((w[2] >> 25) | (w[3] << 39)) & limb_mask,
             w[3] >> 12}};
}

Element toElement(const Limbs& a) {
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
    Element out;
    out.words[0] = h[0] | (h[1] << 51);
    out.words[1] = (h[1] >> 13) | (h[2] << 38);
    out.words[2] = (h[2] >> 26) | (h[3] << 25);
    out.words[3] = (h[3] >> 39) | (h[4] << 12);
    return out;
}

Limbs add(const Limbs& a, const Limbs& b) {
    return {{a.h[0] + b.h[0], a.h[1] + b.h[1], a.h[2] + b.h[2], a.h[3] + b.h[3], a.h[4] + b.h[4]}};
}

// a - b + 4p, limb by limb: every limb stays positive for b's limbs below 2^53.
Limbs subtract(const Limbs& a, const Limbs& b) {
    constexpr Word four_p_low = (Word{1} << 53) - 76;
    constexpr Word four_p = (Word{1} << 53) - 4;
    return {{a.h[0] + four_p_low - b.h[0], a.h[1] + four_p - b.h[1], a.h[2] + four_p - b.h[2],
             a.h[3] + four_p - b.h[3], a.h[4] + four_p - b.h[4]}};
}

Limbs multiply(const Limbs& a, const Limbs& b) {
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
    return carry(r);
}

Limbs square(const Limbs& a) {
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
    return carry(r);
}

Limbs multiplySmall(const Limbs& a, Word small) {
    const DoubleWord r[5] = {DoubleWord{a.h[0]} * small, DoubleWord{a.h[1]} * small, DoubleWord{a.h[2]} * small,
                             DoubleWord{a.h[3]} * small, DoubleWord{a.h[4]} * small};
    return carry(r);
}

void swap(Word bit, Limbs& a, Limbs& b) { swapWords(bit, a.h, b.h, 5); }

} // namespace limbs

} // namespace lib::crypto::field25519
