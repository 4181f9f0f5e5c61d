// Ed25519 verification: plain fixed-width arithmetic modulo 2^255 - 19, [S]B - [h]A in one
// joint run of doublings over signed windows, and the check encode([S]B - [h]A) == R on bytes. Variable-time: every
// input is public.
#include "lib/crypto/ed25519.hpp"

#include <algorithm>

#include "lib/crypto/sha512.hpp"

namespace lib::crypto::ed25519 {

namespace wi = wide_integer;

U256 readU256LE(std::span<const std::uint8_t> bytes) { return wi::fromLittleEndian<4>(bytes.first(32)); }

U512 readU512LE(std::span<const std::uint8_t> bytes) { return wi::fromLittleEndian<8>(bytes.first(64)); }

void writeU256LE(std::span<std::uint8_t> bytes, const U256& value) { wi::toLittleEndian(value, bytes.first(32)); }

namespace {

// a + b + carry_in, leaving the carry in `carry`.
inline wi::Word addCarry(wi::Word a, wi::Word b, wi::Word& carry) {
    const wi::DoubleWord sum = static_cast<wi::DoubleWord>(a) + b + carry;
    carry = static_cast<wi::Word>(sum >> 64);
    return static_cast<wi::Word>(sum);
}

// a * 19 + b + carry_in, leaving the carry in `carry`.
inline wi::Word mulAdd19(wi::Word a, wi::Word b, wi::Word& carry) {
    const wi::DoubleWord sum = static_cast<wi::DoubleWord>(a) * 19 + b + carry;
    carry = static_cast<wi::Word>(sum >> 64);
    return static_cast<wi::Word>(sum);
}

// For a value below 2p: takes off p once when the value is not below p.
inline FieldElement subtractPOnce(const FieldElement& value) {
    FieldElement reduced;
    const wi::Word borrow = wi::sub(reduced, value, p);
    return borrow == 0 ? reduced : value;
}

} // namespace

FieldElement feReduce(const U512& x) {
    // 2^255 = 19 (mod p): while bits from 255 up remain, fold them back in as
    // x = (x mod 2^255) + 19 * (x >> 255). The first fold (a no-op below 2^255) leaves at
    // most 263 bits, so five words carry the value from then on.
    constexpr wi::Word low_mask = ~0ull >> 1;
    const wi::Word* w = x.words.data();
    wi::Word carry = 0;
    wi::Word v0 = mulAdd19((w[3] >> 63) | (w[4] << 1), w[0], carry);
    wi::Word v1 = mulAdd19((w[4] >> 63) | (w[5] << 1), w[1], carry);
    wi::Word v2 = mulAdd19((w[5] >> 63) | (w[6] << 1), w[2], carry);
    wi::Word v3 = mulAdd19((w[6] >> 63) | (w[7] << 1), w[3] & low_mask, carry);
    wi::Word v4 = mulAdd19(w[7] >> 63, 0, carry);
    while (v4 != 0 || (v3 >> 63) != 0) {
        const wi::Word high = (v3 >> 63) | (v4 << 1);  // below 2^9 here
        carry = 0;
        v0 = mulAdd19(high, v0, carry);
        v1 = addCarry(v1, 0, carry);
        v2 = addCarry(v2, 0, carry);
        v3 = addCarry(v3 & low_mask, 0, carry);
        v4 = carry;
    }
    // Below 2^255 < 2p now: one conditional subtraction of p finishes.
    return subtractPOnce(FieldElement{{v0, v1, v2, v3}});
}

FieldElement feAdd(const FieldElement& a, const FieldElement& b) {
    FieldElement sum;
    wi::add(sum, a, b);  // both below p < 2^255: no carry out
    return subtractPOnce(sum);
}

FieldElement feSub(const FieldElement& a, const FieldElement& b) {
    // a - b when a >= b; otherwise the wrapped difference plus p, which is p - (b - a).
    FieldElement difference;
    if (wi::sub(difference, a, b) != 0) {
        wi::add(difference, difference, p);
    }
    return difference;
}

FieldElement feMul(const FieldElement& a, const FieldElement& b) { return feReduce(wi::multiply(a, b)); }

FieldElement fePow2(const FieldElement& x) { return feMul(x, x); }

FieldElement fePow(const FieldElement& base, const U256& exponent) {
    FieldElement result = feOne();
    FieldElement b = base;
    U256 e = exponent;
    while (!wi::isZero(e)) {
        if (wi::isOdd(e)) {
            result = feMul(result, b);
        }
        b = fePow2(b);
        e = wi::shiftRight(e, 1);
    }
    return result;
}

FieldElement feInverse(const FieldElement& x) {
    U256 exponent;
    wi::sub(exponent, p, U256::fromWord(2));
    return fePow(x, exponent);
}

FieldElement feNeg(const FieldElement& x) {
    if (wi::isZero(x)) {
        return x;
    }
    FieldElement result;
    wi::sub(result, p, x);
    return result;
}

FieldElement feOne() { return FieldElement::fromWord(1); }

U256 scReduce(const U512& x) { return wi::remainder(x, l); }

std::optional<FieldElement> xRecover(const FieldElement& y, std::uint8_t x_sign_bit) {
    const FieldElement y2 = fePow2(y);
    const FieldElement u = feSub(y2, feOne());
    const FieldElement v = feAdd(feMul(d, y2), feOne());
    const FieldElement u_div_v = feMul(u, feInverse(v));
    // (p + 3) / 8 = 2^252 - 2
    U256 exponent;
    wi::add(exponent, p, U256::fromWord(3));
    exponent = wi::shiftRight(exponent, 3);
    FieldElement x = fePow(u_div_v, exponent);
    if (fePow2(x) != u_div_v) {
        x = feMul(x, I);
        if (fePow2(x) != u_div_v) {
            return std::nullopt;
        }
    }
    if (wi::isZero(x) && x_sign_bit == 1) {
        return std::nullopt;
    }
    if ((x.words[0] & 1) != x_sign_bit) {
        x = feNeg(x);
    }
    return x;
}

std::optional<Point> pointDecompress(std::span<const std::uint8_t, 32> data) {
    const std::uint8_t x_sign = data[31] >> 7;
    std::array<std::uint8_t, 32> copy;
    std::copy(data.begin(), data.end(), copy.begin());
    copy[31] &= 0x7f;
    const FieldElement y = readU256LE(copy);
    if (y >= p) {
        return std::nullopt;  // a non-canonical y is refused, not reduced
    }
    const std::optional<FieldElement> x = xRecover(y, x_sign);
    if (!x) {
        return std::nullopt;
    }
    return Point{*x, y, feOne(), feMul(*x, y)};
}

std::array<std::uint8_t, 32> pointCompress(const Point& p_in) {
    const FieldElement zi = feInverse(p_in.z);
    const FieldElement x = feMul(p_in.x, zi);
    const FieldElement y = feMul(p_in.y, zi);
    std::array<std::uint8_t, 32> out;
    writeU256LE(out, y);
    out[31] = static_cast<std::uint8_t>(out[31] | ((x.words[0] & 1) << 7));
    return out;
}

Point pointAdd(const Point& q, const Point& r) {
    const FieldElement a = feMul(feSub(q.y, q.x), feSub(r.y, r.x));
    const FieldElement b = feMul(feAdd(q.y, q.x), feAdd(r.y, r.x));
    const FieldElement c = feMul(feMul(q.t, r.t), feAdd(d, d));
    const FieldElement dd = feMul(feAdd(q.z, q.z), r.z);
    const FieldElement e = feSub(b, a);
    const FieldElement f = feSub(dd, c);
    const FieldElement g = feAdd(dd, c);
    const FieldElement h = feAdd(b, a);
    return Point{feMul(e, f), feMul(g, h), feMul(f, g), feMul(e, h)};
}

// The doubling formula for a = -1 (dbl-2008-hwcd): four squarings and four products in
// place of the nine products of the addition formula.
Point pointDouble(const Point& q) {
    const FieldElement a = fePow2(q.x);
    const FieldElement b = fePow2(q.y);
    const FieldElement c = feAdd(fePow2(q.z), fePow2(q.z));
    const FieldElement h = feAdd(a, b);                       // -(D - B) with D = -A
    const FieldElement e = feSub(h, fePow2(feAdd(q.x, q.y)));  // -E
    const FieldElement g = feSub(a, b);                       // -G
    const FieldElement f = feAdd(c, g);                       // -F
    // Every factor pair carries two minus signs, which cancel.
    return Point{feMul(e, f), feMul(g, h), feMul(f, g), feMul(e, h)};
}

Point pointScalarMul(const Point& point, const U256& scalar) {
    Point result{FieldElement{}, feOne(), feOne(), FieldElement{}};
    Point p_cur = point;
    U256 s = scalar;
    while (!wi::isZero(s)) {
        if (wi::isOdd(s)) {
            result = pointAdd(result, p_cur);
        }
        p_cur = pointDouble(p_cur);
        s = wi::shiftRight(s, 1);
    }
    return result;
}

Point basePointMul(const U256& scalar) {
    const Point base{base_x, base_y, feOne(), feMul(base_x, base_y)};
    return pointScalarMul(base, scalar);
}

namespace {

// Signed digits of a scalar below 2^255, odd and within -15..15 where not zero, at least
// five zeros between two non-zero ones in the usual case: one addition per five doublings.
void slideDigits(std::int8_t (&digits)[256], const U256& scalar) {
    for (std::size_t i = 0; i < 256; ++i) {
        digits[i] = static_cast<std::int8_t>(wi::bit(scalar, i) ? 1 : 0);
    }
    for (std::size_t i = 0; i < 256; ++i) {
        if (digits[i] == 0) {
            continue;
        }
        for (std::size_t b = 1; b <= 6 && i + b < 256; ++b) {
            if (digits[i + b] == 0) {
                continue;
            }
            const int shifted = digits[i + b] << b;
            if (digits[i] + shifted <= 15) {
                digits[i] = static_cast<std::int8_t>(digits[i] + shifted);
                digits[i + b] = 0;
            } else if (digits[i] - shifted >= -15) {
                digits[i] = static_cast<std::int8_t>(digits[i] - shifted);
                for (std::size_t k = i + b; k < 256; ++k) {
                    if (digits[k] == 0) {
                        digits[k] = 1;
                        break;
                    }
                    digits[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// P, 3P, 5P, ..., 15P.
void oddMultiples(Point (&table)[8], const Point& point) {
    const Point twice = pointDouble(point);
    table[0] = point;
    for (std::size_t i = 1; i < 8; ++i) {
        table[i] = pointAdd(table[i - 1], twice);
    }
}

Point negate(const Point& point) { return Point{feNeg(point.x), point.y, point.z, feNeg(point.t)}; }

Point addDigit(const Point& sum, const Point (&table)[8], int digit) {
    if (digit > 0) {
        return pointAdd(sum, table[digit / 2]);
    }
    return pointAdd(sum, negate(table[-digit / 2]));
}

// [a]P + [b]Q with one run of doublings shared by both scalars (Straus/Shamir).
Point doubleScalarMul(const U256& a, const Point& p_point, const U256& b, const Point& q_point) {
    std::int8_t a_digits[256], b_digits[256];
    slideDigits(a_digits, a);
    slideDigits(b_digits, b);
    Point p_table[8], q_table[8];
    oddMultiples(p_table, p_point);
    oddMultiples(q_table, q_point);
    Point sum{FieldElement{}, feOne(), feOne(), FieldElement{}};
    std::size_t top = 256;
    while (top > 0 && a_digits[top - 1] == 0 && b_digits[top - 1] == 0) {
        --top;
    }
    for (std::size_t i = top; i-- > 0;) {
        sum = pointDouble(sum);
        if (a_digits[i] != 0) {
            sum = addDigit(sum, p_table, a_digits[i]);
        }
        if (b_digits[i] != 0) {
            sum = addDigit(sum, q_table, b_digits[i]);
        }
    }
    return sum;
}

} // namespace

bool verify(std::span<const std::uint8_t> message, std::array<std::uint8_t, 64> signature,
            std::array<std::uint8_t, 32> public_key) {
    if (message.size() > max_message_length) {
        return false;  // would not fit the hashing buffer
    }
    const std::span<const std::uint8_t> r_bytes = std::span(signature).first(32);
    const U256 s = readU256LE(std::span(signature).subspan(32));
    if (s >= l) {
        return false;
    }
    const std::optional<Point> a = pointDecompress(public_key);
    if (!a) {
        return false;
    }

    std::uint8_t hram_buf[hram_buffer_size];
    std::copy(r_bytes.begin(), r_bytes.end(), hram_buf);
    std::copy(public_key.begin(), public_key.end(), hram_buf + 32);
    std::copy(message.begin(), message.end(), hram_buf + 64);
    const sha512::Digest hram = sha512::hash(std::span<const std::uint8_t>(hram_buf, 64 + message.size()));
    const U256 h = scReduce(readU512LE(hram));

    const Point base{base_x, base_y, feOne(), feMul(base_x, base_y)};
    const std::array<std::uint8_t, 32> encoded = pointCompress(doubleScalarMul(s, base, h, negate(*a)));
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != r_bytes[i]) {
            return false;
        }
    }
    return true;
}

} // namespace lib::crypto::ed25519
