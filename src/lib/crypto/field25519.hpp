// Arithmetic modulo p = 2^255 - 19 shared by X25519 and Ed25519: the one inversion chain, the
// portable 51-bit limb form, and the four-word form whose products use MULX/ADX.
#pragma once

#include <cstdint>

#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/wide_integer.hpp"

namespace lib::crypto::field25519 {

using wide_integer::Word;
// Four little-endian words; which range a value keeps is said by each function.
using Element = wide_integer::UInt<4>;

// A value as h0 + h1·2^51 + h2·2^102 + h3·2^153 + h4·2^204, limbs not necessarily reduced: a
// product leaves them below 2^52, a sum or difference of two products below 2^54, and
// products take factors of up to 2^54 per limb without overflowing 128 bits.
struct Limbs {
    Word h[5];
};

// Exchanges the `count` words of a and b when bit is 1, under a mask the compiler cannot turn
// back into a branch on the bit.
inline void swapWords(Word bit, Word* a, Word* b, int count) {
    const Word mask = constant_time::valueBarrier(0 - bit);
#pragma GCC unroll 8
    for (int i = 0; i < count; ++i) {
        const Word difference = mask & (a[i] ^ b[i]);
        a[i] ^= difference;
        b[i] ^= difference;
    }
}

// The portable form. None of these branches on or indexes by a value.
namespace limbs {
Limbs fromElement(const Element& a);  // a below 2^255
Element toElement(const Limbs& a);    // the canonical value, below p
Limbs add(const Limbs& a, const Limbs& b);
Limbs subtract(const Limbs& a, const Limbs& b);  // b's limbs below 2^53
Limbs multiply(const Limbs& a, const Limbs& b);
Limbs square(const Limbs& a);
Limbs multiplySmall(const Limbs& a, Word small);
void swap(Word bit, Limbs& a, Limbs& b);  // exchanges a and b when bit is 1
} // namespace limbs

// The four-word form with products by MULX/ADX: call only where cpu_features says mulx_adx.
// Every value is any 256-bit number standing for its residue (2^256 = 38 mod p); results are
// below 2^256 but not necessarily below p. Written in assembly, inline so the ladder keeps no
// call per step: the two carry chains of a product row (ADCX and ADOX) cannot be asked of the
// compiler, and assembly keeps the carries of these secret-dependent steps in the flags, where
// no branch can appear. multiplySmall takes `small` below 2^32.
// Every word is an operand of its own ("rm" in, "=m" for the scratch): an offset written onto
// an "m" operand ("8+(%rcx)") is refused by some assemblers, and "rm" lets an unoptimised
// build, short of registers, leave a word in memory.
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
    "mulxq %[b0], %[lo], %[hi]\n\t"                                                         \
    "adcxq %[lo], %[" c0 "]\n\t"                                                              \
    "adoxq %[hi], %[" c1 "]\n\t"                                                              \
    "mulxq %[b1], %[lo], %[hi]\n\t"                                                         \
    "adcxq %[lo], %[" c1 "]\n\t"                                                              \
    "adoxq %[hi], %[" c2 "]\n\t"                                                              \
    "mulxq %[b2], %[lo], %[hi]\n\t"                                                        \
    "adcxq %[lo], %[" c2 "]\n\t"                                                              \
    "adoxq %[hi], %[" c3 "]\n\t"                                                              \
    "mulxq %[b3], %[lo], %[" c4 "]\n\t"                                                    \
    "adcxq %[lo], %[" c3 "]\n\t"                                                              \
    "adoxq %[z], %[" c4 "]\n\t"                                                               \
    "adcxq %[z], %[" c4 "]\n\t"

[[gnu::always_inline]] inline Element multiply(const Element& a, const Element& b) {
    Word low[4];
    Word r0, r1, r2, r3, r4, lo, hi, z;
    // Rows 0 to 3 leave product words 0 to 3 in `low` and 4 to 7 in r4, r0, r1, r2; then
    // low + 38·high, with its top word folded the same way.
    asm("movq %[a0], %%rdx\n\t"
        "mulxq %[b0], %[r0], %[r1]\n\t"
        "mulxq %[b1], %[lo], %[r2]\n\t"
        "addq %[lo], %[r1]\n\t"
        "mulxq %[b2], %[lo], %[r3]\n\t"
        "adcq %[lo], %[r2]\n\t"
        "mulxq %[b3], %[lo], %[r4]\n\t"
        "adcq %[lo], %[r3]\n\t"
        "adcq $0, %[r4]\n\t"
        "movq %[r0], %[low0]\n\t"
        "movq %[a1], %%rdx\n\t"  //
        FIELD25519_ROW("r1", "r2", "r3", "r4", "r0")
        "movq %[r1], %[low1]\n\t"
        "movq %[a2], %%rdx\n\t"  //
        FIELD25519_ROW("r2", "r3", "r4", "r0", "r1")
        "movq %[r2], %[low2]\n\t"
        "movq %[a3], %%rdx\n\t"  //
        FIELD25519_ROW("r3", "r4", "r0", "r1", "r2")
        "movq %[r3], %[low3]\n\t"
        // high = [r4 r0 r1 r2]; the sum goes to r4 (word 0), r3, r0, r1 with r2 as the top.
        "movl $38, %%edx\n\t"
        "xorl %k[z], %k[z]\n\t"
        "mulxq %[r4], %[lo], %[hi]\n\t"
        "movq %[low0], %[r4]\n\t"
        "adcxq %[lo], %[r4]\n\t"
        "movq %[low1], %[r3]\n\t"
        "adoxq %[hi], %[r3]\n\t"
        "mulxq %[r0], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[r3]\n\t"
        "movq %[low2], %[r0]\n\t"
        "adoxq %[hi], %[r0]\n\t"
        "mulxq %[r1], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[r0]\n\t"
        "movq %[low3], %[r1]\n\t"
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
          [hi] "=&r"(hi), [z] "=&r"(z),
          [low0] "=m"(low[0]), [low1] "=m"(low[1]), [low2] "=m"(low[2]), [low3] "=m"(low[3])
        : [a0] "rm"(a.words[0]), [a1] "rm"(a.words[1]), [a2] "rm"(a.words[2]), [a3] "rm"(a.words[3]),
          [b0] "rm"(b.words[0]), [b1] "rm"(b.words[1]), [b2] "rm"(b.words[2]), [b3] "rm"(b.words[3])
        : "rdx", "cc");
    return Element{{r4, r3, r0, r1}};
}

[[gnu::always_inline]] inline Element square(const Element& a) {
    Word t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, z;
    // The six cross products once (CF and OF chains), doubled on the CF chain while the four
    // squares join on the OF chain, then low + 38·high as in the product.
    asm("xorl %k[z], %k[z]\n\t"
        "movq %[a0], %%rdx\n\t"
        "mulxq %[a1], %[t1], %[t2]\n\t"
        "mulxq %[a2], %[lo], %[t3]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "mulxq %[a3], %[lo], %[t4]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "movq %[a1], %%rdx\n\t"
        "mulxq %[a2], %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq %[a3], %[lo], %[t5]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[z], %[t5]\n\t"
        "movq %[a2], %%rdx\n\t"
        "mulxq %[a3], %[lo], %[t6]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adoxq %[z], %[t6]\n\t"
        // Double and add the squares.
        "xorl %k[z], %k[z]\n\t"
        "movq %[a0], %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "adcxq %[t1], %[t1]\n\t"
        "adoxq %[hi], %[t1]\n\t"
        "movq %[a1], %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcxq %[t2], %[t2]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[t3], %[t3]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "movq %[a2], %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcxq %[t4], %[t4]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[t5], %[t5]\n\t"
        "adoxq %[hi], %[t5]\n\t"
        "movq %[a3], %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[t7]\n\t"
        "adcxq %[t6], %[t6]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[z], %[t7]\n\t"
        "adoxq %[z], %[t7]\n\t"
        // Reduce.
        "movl $38, %%edx\n\t"
        "xorl %k[z], %k[z]\n\t"
        "mulxq %[t4], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t0]\n\t"
        "adoxq %[hi], %[t1]\n\t"
        "mulxq %[t5], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t1]\n\t"
        "adoxq %[hi], %[t2]\n\t"
        "mulxq %[t6], %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t2]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "mulxq %[t7], %[lo], %[t4]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "adoxq %[z], %[t4]\n\t"
        "adcxq %[z], %[t4]\n\t"
        "imulq $38, %[t4], %[t4]\n\t"
        "addq %[t4], %[t0]\n\t"
        "adcq $0, %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        "sbbq %[lo], %[lo]\n\t"
        "andq $38, %[lo]\n\t"
        "addq %[lo], %[t0]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z)
        : [a0] "rm"(a.words[0]), [a1] "rm"(a.words[1]), [a2] "rm"(a.words[2]), [a3] "rm"(a.words[3])
        : "rdx", "cc");
    return Element{{t0, t1, t2, t3}};
}

inline Element multiplySmall(const Element& a, Word small) {
    Word r0, r1, r2, r3, t, h, m;
    asm("mulxq %[a0], %[r0], %[h]\n\t"
        "mulxq %[a1], %[r1], %[m]\n\t"
        "addq %[h], %[r1]\n\t"
        "mulxq %[a2], %[r2], %[h]\n\t"
        "adcq %[m], %[r2]\n\t"
        "mulxq %[a3], %[r3], %[t]\n\t"
        "adcq %[h], %[r3]\n\t"
        "adcq $0, %[t]\n\t"  //
        FIELD25519_FOLD_TOP
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t), [h] "=&r"(h),
          [m] "=&r"(m)
        : [a0] "r"(a.words[0]), [a1] "r"(a.words[1]), [a2] "r"(a.words[2]), [a3] "r"(a.words[3]), "d"(small)
        : "cc");
    return Element{{r0, r1, r2, r3}};
}

// a + b when `op`/`op_carry` are add/adc, a - b when they are sub/sbb: a carry out is
// 2^256 = 38 and a borrow -38, and applying that may carry or borrow once more, after which the
// value is within 76 of 0 or of 2^256 and the second 38 cannot.
#define FIELD25519_ADD_OR_SUBTRACT(op, op_carry)                                                  \
    Word r0 = a.words[0], r1 = a.words[1], r2 = a.words[2], r3 = a.words[3], m;                    \
    asm(op "q %[b0], %[r0]\n\t" op_carry "q %[b1], %[r1]\n\t" op_carry "q %[b2], %[r2]\n\t"   \
        op_carry "q %[b3], %[r3]\n\t"                                                          \
        "sbbq %[m], %[m]\n\t"                                                                     \
        "andq $38, %[m]\n\t" op "q %[m], %[r0]\n\t" op_carry "q $0, %[r1]\n\t" op_carry "q $0, %[r2]\n\t" \
        op_carry "q $0, %[r3]\n\t"                                                                \
        "sbbq %[m], %[m]\n\t"                                                                     \
        "andq $38, %[m]\n\t" op "q %[m], %[r0]\n\t"                                               \
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)              \
        : [b0] "r"(b.words[0]), [b1] "r"(b.words[1]), [b2] "r"(b.words[2]), [b3] "r"(b.words[3])       \
        : "cc");                                                                        \
    return Element{{r0, r1, r2, r3}};

inline Element add(const Element& a, const Element& b) { FIELD25519_ADD_OR_SUBTRACT("add", "adc") }

inline Element subtract(const Element& a, const Element& b) { FIELD25519_ADD_OR_SUBTRACT("sub", "sbb") }

inline Element toCanonical(const Element& a) {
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
#undef FIELD25519_ADD_OR_SUBTRACT

inline void swap(Word bit, Element& a, Element& b) { swapWords(bit, a.words.data(), b.words.data(), 4); }

} // namespace words

// z^(2^250 - 1) and z^11: the shared start of the fixed addition chains for p - 2 and
// (p + 3) / 8 (254 squarings and 11 products for the inverse, against about 380 operations
// of the binary method).
template <typename Value> struct ChainStart {
    Value e250;
    Value z11;
};

template <typename Value, typename Multiply, typename Square>
ChainStart<Value> chainTo250(const Value& z, Multiply multiply, Square square) {
    const auto squareTimes = [&](Value x, int count) {
        for (int i = 0; i < count; ++i) {
            x = square(x);
        }
        return x;
    };
    const Value z2 = square(z);
    const Value z9 = multiply(squareTimes(z2, 2), z);
    const Value z11 = multiply(z9, z2);
    const Value e5 = multiply(square(z11), z9);                  // 2^5 - 1
    const Value e10 = multiply(squareTimes(e5, 5), e5);          // 2^10 - 1
    const Value e20 = multiply(squareTimes(e10, 10), e10);       // 2^20 - 1
    const Value e40 = multiply(squareTimes(e20, 20), e20);       // 2^40 - 1
    const Value e50 = multiply(squareTimes(e40, 10), e10);       // 2^50 - 1
    const Value e100 = multiply(squareTimes(e50, 50), e50);      // 2^100 - 1
    const Value e200 = multiply(squareTimes(e100, 100), e100);   // 2^200 - 1
    return {multiply(squareTimes(e200, 50), e50), z11};          // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21), the inverse of z (0 gives 0); the same steps for every z.
template <typename Value, typename Multiply, typename Square>
Value invert(const Value& z, Multiply multiply, Square square) {
    const ChainStart<Value> start = chainTo250(z, multiply, square);
    Value x = start.e250;
    for (int i = 0; i < 5; ++i) {
        x = square(x);
    }
    return multiply(x, start.z11);
}

// z^((p + 3) / 8) = z^(2^252 - 2), the candidate square root of z.
template <typename Value, typename Multiply, typename Square>
Value powP3Over8(const Value& z, Multiply multiply, Square square) {
    const Value e250 = chainTo250(z, multiply, square).e250;
    return multiply(square(square(e250)), square(z));
}

} // namespace lib::crypto::field25519
