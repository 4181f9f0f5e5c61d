// X25519: the field steps over exact 256- and 512-bit integers, and the ladder itself over the
// shared field module's lazily reduced forms (MULX/ADX words where the CPU has them, else 51-bit
// limbs); the exact form is only entered and left at the ends. Both take the same steps for every scalar: reductions always fold the same number
// of times and subtract p under a mask, so timing does not follow the private key.
#include "lib/crypto/x25519.hpp"

#include <x86intrin.h>

#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/cpu_features.hpp"
#include "lib/crypto/field25519.hpp"

namespace lib::crypto::x25519 {

const std::uint8_t base_point[key_size] = {9};

namespace {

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

namespace limbs = field25519::limbs;
namespace words = field25519::words;

// The portable form: five 51-bit limbs.
struct LimbForm {
    using Value = field25519::Limbs;
    static Value fromElement(const FieldElement& a) { return limbs::fromElement(a); }
    static FieldElement toElement(const Value& a) { return limbs::toElement(a); }
    static Value add(const Value& a, const Value& b) { return limbs::add(a, b); }
    static Value subtract(const Value& a, const Value& b) { return limbs::subtract(a, b); }
    static Value multiply(const Value& a, const Value& b) { return limbs::multiply(a, b); }
    static Value square(const Value& a) { return limbs::square(a); }
    static Value multiplySmall(const Value& a, Word small) { return limbs::multiplySmall(a, small); }
    static void swap(Word bit, Value& a, Value& b) { limbs::swap(bit, a, b); }
};

// Four 64-bit words with MULX/ADX products, inline in the ladder.
struct WordForm {
    using Value = field25519::Element;
    [[gnu::always_inline]] static Value fromElement(const FieldElement& a) { return a; }
    [[gnu::always_inline]] static FieldElement toElement(const Value& a) { return words::toCanonical(a); }
    [[gnu::always_inline]] static Value add(const Value& a, const Value& b) { return words::add(a, b); }
    [[gnu::always_inline]] static Value subtract(const Value& a, const Value& b) { return words::subtract(a, b); }
    [[gnu::always_inline]] static Value multiply(const Value& a, const Value& b) { return words::multiply(a, b); }
    [[gnu::always_inline]] static Value square(const Value& a) { return words::square(a); }
    [[gnu::always_inline]] static Value multiplySmall(const Value& a, Word small) { return words::multiplySmall(a, small); }
    [[gnu::always_inline]] static void swap(Word bit, Value& a, Value& b) { words::swap(bit, a, b); }
};

// The ladder of RFC 7748, the same steps for every scalar. Kept out of line so that each form's
// ladder can be checked on its own for branches.
template <typename Form> [[gnu::noinline]] FieldElement ladder(const Scalar& k, const FieldElement& u) {
    using Value = typename Form::Value;
    const Value u_value = Form::fromElement(u);
    Value x_2 = Form::fromElement(FieldElement::fromWord(1));
    Value z_2 = Form::fromElement(FieldElement{});
    Value x_3 = u_value;
    Value z_3 = x_2;
    Word swap = 0;
    for (std::uint32_t bit_index = scalar_bits; bit_index > 0;) {
        --bit_index;
        const Word scalar_bit = (k.words[bit_index / 64] >> (bit_index % 64)) & 1;
        swap ^= scalar_bit;
        Form::swap(swap, x_2, x_3);
        Form::swap(swap, z_2, z_3);
        swap = scalar_bit;

        const Value a = Form::add(x_2, z_2);
        const Value aa = Form::square(a);
        const Value b = Form::subtract(x_2, z_2);
        const Value bb = Form::square(b);
        const Value e = Form::subtract(aa, bb);
        const Value c = Form::add(x_3, z_3);
        const Value d = Form::subtract(x_3, z_3);
        const Value da = Form::multiply(d, a);
        const Value cb = Form::multiply(c, b);
        x_3 = Form::square(Form::add(da, cb));
        z_3 = Form::multiply(u_value, Form::square(Form::subtract(da, cb)));
        x_2 = Form::multiply(aa, bb);
        z_2 = Form::multiply(e, Form::add(aa, Form::multiplySmall(e, a24.words[0])));
    }
    Form::swap(swap, x_2, x_3);
    Form::swap(swap, z_2, z_3);
    // Lambdas rather than function pointers, so the chain's products inline too.
    const Value z_inverse = field25519::invert(
        z_2, [](const Value& x, const Value& y) { return Form::multiply(x, y); },
        [](const Value& x) { return Form::square(x); });
    return Form::toElement(Form::multiply(x_2, z_inverse));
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
    field25519::words::swap(swap, a, b);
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
    return field25519::invert(a, fieldMultiply, fieldSquare);
}

void computeSharedSecret(Output out, Bytes scalar, Bytes point) {
    const Scalar k = decodeScalar(scalar);
    const FieldElement u = decodeUCoordinate(point);
    // The form follows the CPU, never the key; picked as a pointer so no branch sits here.
    using Ladder = FieldElement (*)(const Scalar&, const FieldElement&);
    const Ladder run = cpu_features::current().mulx_adx ? &ladder<WordForm> : &ladder<LimbForm>;
    const FieldElement shared = run(k, u);
    // Written only now, after both inputs were read: `out` may alias either.
    writeLittleEndian(out, shared);
}

void derivePublicKey(Output out, Bytes secret_key) {
    computeSharedSecret(out, secret_key, base_point);
}

} // namespace lib::crypto::x25519
