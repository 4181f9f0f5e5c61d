// Arithmetic modulo 2^255 - 19. The four-word form is written in assembly: the two carry chains
// of a product row (ADCX and ADOX) cannot be asked of the compiler, and assembly also keeps
// the carries of the secret-dependent steps in the flags, where no branch can appear.
#include "lib/crypto/field25519.hpp"

#include "lib/crypto/constant_time.hpp"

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

void swap(Word bit, Limbs& a, Limbs& b) {
    const Word mask = constant_time::valueBarrier(0 - bit);
#pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
        const Word difference = mask & (a.h[i] ^ b.h[i]);
        a.h[i] ^= difference;
        b.h[i] ^= difference;
    }
}

} // namespace limbs

namespace words {

// Folds a top word t (below 2^58) of a value t·2^256 + [r0..r3] back in as 38·t; a carry out
// of that wraps to a value below 2^12, so its 38 cannot carry again. Uses %[t] and %[m].
#define FIELD25519_FOLD_TOP                                                                       \
    "imulq $38, %[t], %[t]\n\t"                                                               \
    "addq %[t], %[r0]\n\t"                                                                    \
    "adcq $0, %[r1]\n\t"                                                                      \
    "adcq $0, %[r2]\n\t"                                                                      \
    "adcq $0, %[r3]\n\t"                                                                      \
    "sbbq %[m], %[m]\n\t"                                                                     \
    "andq $38, %[m]\n\t"                                                                      \
    "addq %[m], %[r0]\n\t"

// One row of the schoolbook product: [c0..c4] += rdx·b with c4 arriving as a fresh word, the
// low halves on the CF chain and the high halves on the OF chain.
#define FIELD25519_ROW(c0, c1, c2, c3, c4)                                                        \
    "xorl %k[z], %k[z]\n\t"                                                                   \
    "mulxq 0(%[b]), %[lo], %[hi]\n\t"                                                         \
    "adcxq %[lo], %[" c0 "]\n\t"                                                              \
    "adoxq %[hi], %[" c1 "]\n\t"                                                              \
    "mulxq 8(%[b]), %[lo], %[hi]\n\t"                                                         \
    "adcxq %[lo], %[" c1 "]\n\t"                                                              \
    "adoxq %[hi], %[" c2 "]\n\t"                                                              \
    "mulxq 16(%[b]), %[lo], %[hi]\n\t"                                                        \
    "adcxq %[lo], %[" c2 "]\n\t"                                                              \
    "adoxq %[hi], %[" c3 "]\n\t"                                                              \
    "mulxq 24(%[b]), %[lo], %[" c4 "]\n\t"                                                    \
    "adcxq %[lo], %[" c3 "]\n\t"                                                              \
    "adoxq %[z], %[" c4 "]\n\t"                                                               \
    "adcxq %[z], %[" c4 "]\n\t"

Element multiply(const Element& a, const Element& b) {
    Word low[4];
    Word r0, r1, r2, r3, r4, lo, hi, z;
    // Rows 0 to 3 leave product words 0 to 3 in `low` and 4 to 7 in r4, r0, r1, r2; then
    // low + 38·high, with its top word folded the same way.
    asm("movq 0(%[a]), %%rdx\n\t"
        "mulxq 0(%[b]), %[r0], %[r1]\n\t"
        "mulxq 8(%[b]), %[lo], %[r2]\n\t"
        "addq %[lo], %[r1]\n\t"
        "mulxq 16(%[b]), %[lo], %[r3]\n\t"
        "adcq %[lo], %[r2]\n\t"
        "mulxq 24(%[b]), %[lo], %[r4]\n\t"
        "adcq %[lo], %[r3]\n\t"
        "adcq $0, %[r4]\n\t"
        "movq %[r0], 0(%[low])\n\t"
        "movq 8(%[a]), %%rdx\n\t"  //
        FIELD25519_ROW("r1", "r2", "r3", "r4", "r0")
        "movq %[r1], 8(%[low])\n\t"
        "movq 16(%[a]), %%rdx\n\t"  //
        FIELD25519_ROW("r2", "r3", "r4", "r0", "r1")
        "movq %[r2], 16(%[low])\n\t"
        "movq 24(%[a]), %%rdx\n\t"  //
        FIELD25519_ROW("r3", "r4", "r0", "r1", "r2")
        "movq %[r3], 24(%[low])\n\t"
        // high = [r4 r0 r1 r2]; the sum goes to r4 (word 0), r3, r0, r1 with r2 as the top.
        "movl $38, %%edx\n\t"
        "xorl %k[z], %k[z]\n\t"
        "mulxq %[r4], %[lo], %[hi]\n\t"
        "movq 0(%[low]), %[r4]\n\t"
        "adcxq %[lo], %[r4]\n\t"
        "movq 8(%[low]), %[r3]\n\t"
        "adoxq %[hi], %[r3]\n\t"
        "mulxq %[r0], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[r3]\n\t"
        "movq 16(%[low]), %[r0]\n\t"
        "adoxq %[hi], %[r0]\n\t"
        "mulxq %[r1], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[r0]\n\t"
        "movq 24(%[low]), %[r1]\n\t"
        "adoxq %[hi], %[r1]\n\t"
        "mulxq %[r2], %[lo], %[r2]\n\t"
        "adcxq %[lo], %[r1]\n\t"
        "adoxq %[z], %[r2]\n\t"
        "adcxq %[z], %[r2]\n\t"
        // Fold the top word: t = r2, result words r4, r3, r0, r1.
        "imulq $38, %[r2], %[r2]\n\t"
        "addq %[r2], %[r4]\n\t"
        "adcq $0, %[r3]\n\t"
        "adcq $0, %[r0]\n\t"
        "adcq $0, %[r1]\n\t"
        "sbbq %[lo], %[lo]\n\t"
        "andq $38, %[lo]\n\t"
        "addq %[lo], %[r4]\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo),
          [hi] "=&r"(hi), [z] "=&r"(z), "=m"(low)
        : [a] "r"(a.words.data()), [b] "r"(b.words.data()), [low] "r"(low), "m"(a.words), "m"(b.words)
        : "rdx", "cc");
    return Element{{r4, r3, r0, r1}};
}

Element square(const Element& a) {
    return multiply(a, a);
}

Element multiplySmall(const Element& a, Word small) {
    Word r0, r1, r2, r3, t, h, m;
    asm("mulxq 0(%[a]), %[r0], %[h]\n\t"
        "mulxq 8(%[a]), %[r1], %[m]\n\t"
        "addq %[h], %[r1]\n\t"
        "mulxq 16(%[a]), %[r2], %[h]\n\t"
        "adcq %[m], %[r2]\n\t"
        "mulxq 24(%[a]), %[r3], %[t]\n\t"
        "adcq %[h], %[r3]\n\t"
        "adcq $0, %[t]\n\t"  //
        FIELD25519_FOLD_TOP
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t), [h] "=&r"(h),
          [m] "=&r"(m)
        : [a] "r"(a.words.data()), "d"(small), "m"(a.words)
        : "cc");
    return Element{{r0, r1, r2, r3}};
}

Element add(const Element& a, const Element& b) {
    Word r0 = a.words[0], r1 = a.words[1], r2 = a.words[2], r3 = a.words[3], m;
    // A carry out is 2^256 = 38; adding that may carry once more, to a value below 38.
    asm("addq 0(%[b]), %[r0]\n\t"
        "adcq 8(%[b]), %[r1]\n\t"
        "adcq 16(%[b]), %[r2]\n\t"
        "adcq 24(%[b]), %[r3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "andq $38, %[m]\n\t"
        "addq %[m], %[r0]\n\t"
        "adcq $0, %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "adcq $0, %[r3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "andq $38, %[m]\n\t"
        "addq %[m], %[r0]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
        : [b] "r"(b.words.data()), "m"(b.words)
        : "cc");
    return Element{{r0, r1, r2, r3}};
}

Element subtract(const Element& a, const Element& b) {
    Word r0 = a.words[0], r1 = a.words[1], r2 = a.words[2], r3 = a.words[3], m;
    // A borrow is -2^256 = -38; taking that off may borrow once more, from at least 2^256 - 76.
    asm("subq 0(%[b]), %[r0]\n\t"
        "sbbq 8(%[b]), %[r1]\n\t"
        "sbbq 16(%[b]), %[r2]\n\t"
        "sbbq 24(%[b]), %[r3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "andq $38, %[m]\n\t"
        "subq %[m], %[r0]\n\t"
        "sbbq $0, %[r1]\n\t"
        "sbbq $0, %[r2]\n\t"
        "sbbq $0, %[r3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "andq $38, %[m]\n\t"
        "subq %[m], %[r0]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
        : [b] "r"(b.words.data()), "m"(b.words)
        : "cc");
    return Element{{r0, r1, r2, r3}};
}

Element toCanonical(const Element& a) {
    Word r0 = a.words[0], r1 = a.words[1], r2 = a.words[2], r3 = a.words[3], t, s0, s1, s2, s3;
    // Bit 255 folds in as 19, leaving below 2^255 + 19; then q = 1 exactly when adding 19
    // reaches 2^255, that is when the value is p or more, and adding 19q with bit 255 cleared
    // takes p off.
    asm("movq %[r3], %[t]\n\t"
        "shrq $63, %[t]\n\t"
        "btrq $63, %[r3]\n\t"
        "imulq $19, %[t], %[t]\n\t"
        "addq %[t], %[r0]\n\t"
        "adcq $0, %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "adcq $0, %[r3]\n\t"
        "movq %[r0], %[s0]\n\t"
        "movq %[r1], %[s1]\n\t"
        "movq %[r2], %[s2]\n\t"
        "movq %[r3], %[s3]\n\t"
        "addq $19, %[s0]\n\t"
        "adcq $0, %[s1]\n\t"
        "adcq $0, %[s2]\n\t"
        "adcq $0, %[s3]\n\t"
        "shrq $63, %[s3]\n\t"
        "imulq $19, %[s3], %[s3]\n\t"
        "addq %[s3], %[r0]\n\t"
        "adcq $0, %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "adcq $0, %[r3]\n\t"
        "btrq $63, %[r3]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [t] "=&r"(t), [s0] "=&r"(s0),
          [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3)
        :
        : "cc");
    return Element{{r0, r1, r2, r3}};
}

#undef FIELD25519_ROW
#undef FIELD25519_FOLD_TOP

void swap(Word bit, Element& a, Element& b) {
    const Word mask = constant_time::valueBarrier(0 - bit);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const Word difference = mask & (a.words[i] ^ b.words[i]);
        a.words[i] ^= difference;
        b.words[i] ^= difference;
    }
}

} // namespace words

} // namespace lib::crypto::field25519
