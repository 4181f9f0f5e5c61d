// Arithmetic modulo p = 2^255 - 19 shared by X25519 and Ed25519: the one inversion chain, the
// portable 51-bit limb form, and the four-word form whose products use MULX/ADX.
#pragma once

#include <cstdint>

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
// below 2^256 but not necessarily below p. None of these branches on a value.
namespace words {
Element add(const Element& a, const Element& b);
Element subtract(const Element& a, const Element& b);
Element multiply(const Element& a, const Element& b);
Element square(const Element& a);
Element multiplySmall(const Element& a, Word small);  // small below 2^32
Element toCanonical(const Element& a);                // the value below p
void swap(Word bit, Element& a, Element& b);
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
