// Ed25519 verification: plain fixed-width arithmetic modulo 2^255 - 19, [S]B - [h]A in one
// joint run of doublings over signed windows, and the check encode([S]B - [h]A) == R on bytes. Variable-time: every
// input is public.
#include "lib/crypto/ed25519.hpp"

#include <algorithm>

#include "lib/crypto/cpu_features.hpp"
#include "lib/crypto/field25519.hpp"
#include "lib/crypto/sha512.hpp"

namespace lib::crypto::ed25519 {

namespace wi = wide_integer;

// Reads the first 32 bytes little-endian into four 64-bit words without reducing them. Callers
// check the result against p or l themselves.
U256 readU256LE(std::span<const std::uint8_t> bytes) { return wi::fromLittleEndian<4>(bytes.first(32)); }

// Reads 64 bytes, such as a SHA-512 digest, into eight words for reduction modulo l by scReduce.
U512 readU512LE(std::span<const std::uint8_t> bytes) { return wi::fromLittleEndian<8>(bytes.first(64)); }

// Writes exactly 32 bytes. The encoding is unique only when the value is already below p, which
// feMul's results are.
void writeU256LE(std::span<std::uint8_t> bytes, const U256& value) { wi::toLittleEndian(value, bytes.first(32)); }

namespace {

// a + b + carry_in, leaving the carry in `carry`.
inline wi::Word addCarry(wi::Word a, wi::Word b, wi::Word& carry) {
    // With a carry-in of 0 or 1 the sum stays below 2^65, so the carry-out is again 0 or 1.
    const wi::DoubleWord sum = static_cast<wi::DoubleWord>(a) + b + carry;
    carry = static_cast<wi::Word>(sum >> 64);
    return static_cast<wi::Word>(sum);
}

// a * 19 + b + carry_in, leaving the carry in `carry`.
inline wi::Word mulAdd19(wi::Word a, wi::Word b, wi::Word& carry) {
    // Even with every input at its maximum, the total is below 20 * 2^64, so the carry-out stays
    // below 20.
    const wi::DoubleWord sum = static_cast<wi::DoubleWord>(a) * 19 + b + carry;
    carry = static_cast<wi::Word>(sum >> 64);
    return static_cast<wi::Word>(sum);
}

// For a value below 2p: takes off p once when the value is not below p.
inline FieldElement subtractPOnce(const FieldElement& value) {
    FieldElement reduced;
    // The borrow is zero exactly when value >= p, and then value - p is returned. For example, p +
    // 5 gives 5, while 7 borrows and comes back as 7.
    const wi::Word borrow = wi::sub(reduced, value, p);
    return borrow == 0 ? reduced : value;
}

} // namespace

// Example: x = 2^255 is w[3] = 1 << 63 with all other words zero. The first fold gives v0 = 19 and
// the rest zero, the loop is skipped, and the result is 19. This matches 2^255 mod p.
FieldElement feReduce(const U512& x) {
    // 2^255 = 19 (mod p): while bits from 255 up remain, fold them back in as
    // x = (x mod 2^255) + 19 * (x >> 255). The first fold (a no-op below 2^255) leaves at
    // most 263 bits, so five words carry the value from then on.
    constexpr wi::Word low_mask = ~0ull >> 1;
    const wi::Word* w = x.words.data();
    wi::Word carry = 0;
    // Each first argument is word i of x >> 255, spliced from two neighbouring words. Word 3 keeps
    // only its low 63 bits, which is x mod 2^255.
    wi::Word v0 = mulAdd19((w[3] >> 63) | (w[4] << 1), w[0], carry);
    wi::Word v1 = mulAdd19((w[4] >> 63) | (w[5] << 1), w[1], carry);
    wi::Word v2 = mulAdd19((w[5] >> 63) | (w[6] << 1), w[2], carry);
    wi::Word v3 = mulAdd19((w[6] >> 63) | (w[7] << 1), w[3] & low_mask, carry);
    wi::Word v4 = mulAdd19(w[7] >> 63, 0, carry);
    // Repeats until bits 255 and up are clear. Each pass adds only 19 * high, far below 2^255,
    // back onto a value already below 2^255, so the overflow shrinks each time.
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
    // The sum is below 2p, which is the precondition subtractPOnce needs.
    wi::add(sum, a, b);  // both below p < 2^255: no carry out
    return subtractPOnce(sum);
}

FieldElement feSub(const FieldElement& a, const FieldElement& b) {
    // a - b when a >= b; otherwise the wrapped difference plus p, which is p - (b - a).
    FieldElement difference;
    // Example: a = 3, b = 5. The subtraction wraps to 2^256 - 2, and adding p wraps once more
    // modulo 2^256 to p - 2, which is -2 mod p.
    if (wi::sub(difference, a, b) != 0) {
        wi::add(difference, difference, p);
    }
    return difference;
}

FieldElement feMul(const FieldElement& a, const FieldElement& b) {
    // The capability is checked on every product, so forcePortable switches paths immediately.
    // Results are compared with != in xRecover and with == in the encodings, so both paths must
    // return the canonical value below p.
    if (cpu_features::current().mulx_adx) {
        return field25519::words::toCanonical(field25519::words::multiply(a, b));
    }
    return feReduce(wi::multiply(a, b));
}

// Squaring through the same product dispatch as feMul.
FieldElement fePow2(const FieldElement& x) { return feMul(x, x); }

// Right-to-left square-and-multiply. Example: exponent 5 (binary 101) multiplies in b, skips b^2,
// then multiplies in b^4, giving b^5. An exponent of zero returns 1.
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

// The product and squaring functions are passed in so that inversion follows the same mulx/adx
// dispatch.
FieldElement feInverse(const FieldElement& x) { return field25519::invert(x, feMul, fePow2); }

FieldElement feNeg(const FieldElement& x) {
    // Zero stays zero, because p - 0 = p would not be canonical.
    if (wi::isZero(x)) {
        return x;
    }
    FieldElement result;
    wi::sub(result, p, x);
    return result;
}

FieldElement feOne() { return FieldElement::fromWord(1); }

// The remainder modulo the group order l, always below l.
U256 scReduce(const U512& x) { return wi::remainder(x, l); }

// Solves the curve equation -x^2 + y^2 = 1 + d x^2 y^2 for x^2 = (y^2 - 1) / (d y^2 + 1),
// returning the root whose parity matches x_sign_bit. It returns nothing when no root exists.
std::optional<FieldElement> xRecover(const FieldElement& y, std::uint8_t x_sign_bit) {
    const FieldElement y2 = fePow2(y);
    const FieldElement u = feSub(y2, feOne());
    const FieldElement v = feAdd(feMul(d, y2), feOne());
    const FieldElement u_div_v = feMul(u, feInverse(v));
    FieldElement x = field25519::powP3Over8(u_div_v, feMul, fePow2);
    if (fePow2(x) != u_div_v) {
        x = feMul(x, I);
        if (fePow2(x) != u_div_v) {
            return std::nullopt;
        }
    }
    // Zero has no odd counterpart, so a set sign bit with x = 0 is refused. This keeps a single
    // encoding for such points.
    if (wi::isZero(x) && x_sign_bit == 1) {
        return std::nullopt;
    }
    // Since p is odd, exactly one of a nonzero x and p - x is odd, so the parity bit picks one of
    // them.
    if ((x.words[0] & 1) != x_sign_bit) {
        x = feNeg(x);
    }
    return x;
}

std::optional<Point> pointDecompress(std::span<const std::uint8_t, 32> data) {
    // Bit 255 of the encoding is x's parity. Bits 0 to 254 are y, which the mask below isolates.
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
    // Extended coordinates (X, Y, Z, T) keep T * Z = X * Y. Here Z = 1, so T = xy. pointAdd and
    // pointDouble keep this rule because their results are (EF, GH, FG, EH).
    return Point{*x, y, feOne(), feMul(*x, y)};
}

std::array<std::uint8_t, 32> pointCompress(const Point& p_in) {
    // A single inversion turns (X, Y, Z) into affine x = X/Z and y = Y/Z. Both are canonical, so
    // the bytes of a point are unique.
    const FieldElement zi = feInverse(p_in.z);
    const FieldElement x = feMul(p_in.x, zi);
    const FieldElement y = feMul(p_in.y, zi);
    std::array<std::uint8_t, 32> out;
    writeU256LE(out, y);
    out[31] = static_cast<std::uint8_t>(out[31] | ((x.words[0] & 1) << 7));
    return out;
}

// Addition in extended coordinates: a and b pair the (Y - X) and (Y + X) factors, c is T1 T2 2d
// and dd is 2 Z1 Z2. doubleScalarMul feeds it the neutral point (0, 1, 1, 0) as a first operand.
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

// Right-to-left double-and-add starting from the neutral point (0, 1, 1, 0). Example: scalar 6
// (binary 110) adds 2P and 4P.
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
    // T = xy because Z = 1.
    const Point base{base_x, base_y, feOne(), feMul(base_x, base_y)};
    return pointScalarMul(base, scalar);
}

namespace {

// B, 3B, 5B, ..., 63B with Z = 1, worked out once offline: read-only data in place of
// 31 point additions per verification.
constexpr std::size_t base_table_size = 32;
// Entry k holds (2k + 1)B with Z = 1 and T = xy, so an odd digit d > 0 reads entry d / 2.
constexpr Point base_multiples[base_table_size] = {
    {{{0xc9562d608f25d51a, 0x692cc7609525a7b2, 0xc0a4e231fdd6dc5c, 0x216936d3cd6e53fe}}, {{0x6666666666666658, 0x6666666666666666, 0x6666666666666666, 0x6666666666666666}}, {{1, 0, 0, 0}}, {{0x6dde8ab3a5b7dda3, 0x20f09f80775152f5, 0x66ea4e8e64abe37d, 0x67875f0fd78b7665}}},
    {{{0xac62485fd3f8e25c, 0x6343981981624886, 0x1ff4ae743edac83a, 0x67ae9c4a22928f49}}, {{0x02c3684878f5b4d4, 0x9f16ec1767240304, 0xa126a18e60269ef7, 0x1267b1d177ee69ab}}, {{1, 0, 0, 0}}, {{0xcdf908fa78b3a41a, 0x5c27358bfb16fc4a, 0xebef3783adb91527, 0x2a4d025cb1dd9510}}},
    {{{0x91409cc0322ef233, 0x5c2819f93e1be1a5, 0xfcef7cf7d12da5de, 0x49fda73eade3587b}}, {{0x10d21f83d676c8ed, 0x31282eca89430b5d, 0xe02c6e1489924666, 0x5f4825b298feae6f}}, {{1, 0, 0, 0}}, {{0x641950bcf3e801d0, 0xafb94e85000926bf, 0x3160ea508736c7f9, 0x745c562c9c593d4c}}},
    {{{0x5855981af50e4107, 0x83e809f3bbf1ce95, 0xe9e3ee194b1d8107, 0x14568685fcf4bd4e}}, {{0x12c4c4b59f4062b8, 0xf0882b46f7abf23d, 0x87ce6468dd36ad41, 0x31c563e32b47d52f}}, {{1, 0, 0, 0}}, {{0x10bd45565587ed1b, 0x5294632a1e9aa4e4, 0x9be82dc589d5bab4, 0x119e77b11d165e1b}}},
    {{{0xd3e023065185715c, 0x86d80e5c2e4e0294, 0x1bf336e06f9422b8, 0x357cc970c8007165}}, {{0xc74e44845522f1c0, 0x1f789013236e4430, 0xb2befce956f2d2fd, 0x7f3d23c2c2dd0df4}}, {{1, 0, 0, 0}}, {{0x5c3b386f88b2f465, 0x17b3d4a0f770327e, 0xdb6676adf747cd74, 0x5c70fc48ea87cbf9}}},
    {{{0xff2fd2c1207cf3cb, 0xd381a5b2c593d552, 0xb6cf078dd6712438, 0x14e528b1154be417}}, {{0x308f2dc36a033713, 0x1258591c3c9c58d4, 0x5a6f7ce340ff0fce, 0x2d9082313f21ab97}}, {{1, 0, 0, 0}}, {{0xeb85cf2edb5beed4, 0x590001dde18fc837, 0x39caa6bef216adbf, 0x5ae6a565800f28a2}}},
    {{{0x3780e073b7c05fed, 0x8843e3e88d22b7b8, 0xdb33adf0282d304f, 0x107427e0d5f366cc}}, {{0x87efe1aeea401f80, 0x3740cfb2289a2723, 0x78466022d2da89b8, 0x12dbb00ded538b74}}, {{1, 0, 0, 0}}, {{0x522cdccde8de2f53, 0x5b14aa51eb2e8efc, 0xc5c0dd61cd562338, 0x412806b917be6460}}},
    {{{0x90617f3e66a18dc1, 0xd9631374770189cb, 0xdc5ac6f95d20419e, 0x4f162deaec2ec435}}, {{0x946d4cc4ad2e5cdf, 0xace5af18a19a9aa1, 0x5162f70164d29331, 0x12cbfb2d04ff22f5}}, {{1, 0, 0, 0}}, {{0x140d7f335c92bf29, 0xfa63b68fe40ae5f5, 0xab24fd2241760de2, 0x5e33f00e36b77491}}},
    {{{0xc5597853a876df6a, 0x8d94985b85a20b4d, 0xb850741ea2fd7291, 0x7dc52d5a7db816e9}}, {{0xcd6cfe9bec97be04, 0x17b188723b34f901, 0xf24ac245cc919fb7, 0x6f6d2bca60003ef9}}, {{1, 0, 0, 0}}, {{0xfdbbb596c3b3053f, 0xb73fdaa20ba9bf68, 0x45590caae076eb00, 0x25031aba502c04a7}}},
    {{{0x4f791a3a04a94472, 0xb0e281a5304696e7, 0x22e8c140d763b9c1, 0x1d81f74a5ba45c70}}, {{0x83fe6102691d55b9, 0x2e1830823f435f30, 0x227c5bb6ddd65cf4, 0x3f185a93d95a4347}}, {{1, 0, 0, 0}}, {{0x8bc40427c5001131, 0x41f309e51be53552, 0x7fa48ced0514fef9, 0x66fd9c161a7250de}}},
    {{{0xc45e3e7ef9365716, 0xf252cb1dde3d073c, 0x958588f9d47541ed, 0x6f0ac78e5eb90e87}}, {{0xffc66051336d289e, 0xae06d5c5c7d8a56e, 0xf323e5ddf4f8cc35, 0x6628d116b7975ae5}}, {{1, 0, 0, 0}}, {{0x49ebf0b078fc0a26, 0x43ff39d82173f0d5, 0x9ddd0716cdb9f95b, 0x471fb409877912e0}}},
    {{{0xab5798b2d2e14d95, 0xcaf91f05d9b7cc2c, 0x25915e05222a391b, 0x2188ac423c67db56}}, {{0x663d79782b33c0ee, 0x04277b1fa49369ab, 0x4df69a23fc46e505, 0x23240c559c57b79a}}, {{1, 0, 0, 0}}, {{0xb5e0fdc89f9d12db, 0x232606ba08e30b11, 0x014451b72b058375, 0x494b54f636077a6b}}},
    {{{0x6b19362c36353455, 0xca98552ecb822dc0, 0x09384b370cb8790f, 0x794241471ed9ceb0}}, {{0x2362bc68d311dcd0, 0x92d79a0a83f37891, 0x07772e8d18ee8f9d, 0x71e918c03cdfca72}}, {{1, 0, 0, 0}}, {{0x5e90f270b57a6218, 0x63ae76e58bdb4f5b, 0xc8f5c6f167b5ecca, 0x484e314e6003c9f8}}},
    {{{0x29611d8f5a7f8079, 0x3a88b4360aa1d4e7, 0xa23c5c052107bba9, 0x163bc180c22dfc5d}}, {{0xbae1498677501939, 0x38ca20daf800384d, 0x8194b9766a0a54f6, 0x631107a6ba83f745}}, {{1, 0, 0, 0}}, {{0x0abad774fa728050, 0xee4dd99b2d898e67, 0xbc85e83bbd9ab146, 0x337ed9cc25bea461}}},
    {{{0x9db663b5db0f7a5d, 0x3890b24b61a3a9e7, 0xeb7e3903b8ace3da, 0x39a32a30f3eb1da0}}, {{0x6dd203715d67c491, 0x803c16af34582313, 0xa1af9ca0010045dc, 0x4d4c54675dc1f1c9}}, {{1, 0, 0, 0}}, {{0x591d58acfa92d128, 0x10efc4c8390ae42a, 0x82261da266bcd8e7, 0x1dc74666facd25ad}}},
    {{{0x58e0e4658efac0e9, 0x784d359925f11ff9, 0x59c33fcce7591515, 0x38085391a0e2831f}}, {{0x55cc31944a19e62a, 0x30e24660669ed919, 0x5634e34ab7fac21b, 0x42918001a829f49b}}, {{1, 0, 0, 0}}, {{0x6c352629d89d6076, 0xd414d35c1b056a00, 0x12427b4510938215, 0x1d832bc1670dd8c2}}},
    {{{0xe91153eeb75a32a1, 0x4f2455b4a591f719, 0xfbbbbd9a48061743, 0x5e3573b049d6135f}}, {{0x6566e21a85892871, 0x33bcc2690cd9b37d, 0x1105d53983c1a0fc, 0x54bc665420c789da}}, {{1, 0, 0, 0}}, {{0x89b16889c88cea3b, 0x29c07c7b7ecd4f86, 0xabe4288daf7980ce, 0x64f20e09f4af147c}}},
    {{{0xd474e5b28270f6eb, 0xacd2f5c3b9330bc8, 0xdc0e46bd80a357f3, 0x7ed068b25b82c05f}}, {{0x3b97b1db6a21b7d3, 0x1d70df7f943a681c, 0xa704d46557a46255, 0x01da83a187da8ccc}}, {{1, 0, 0, 0}}, {{0x23ecc643ad2709ba, 0x2d0566a953409335, 0x5e2f86fec05624bd, 0x001c84c65d03b363}}},
    {{{0xe03951c6a14a0aa3, 0x5484407f14b515ad, 0x86111b72650aab4c, 0x05ca3370e7516f66}}, {{0x011a3611834c6903, 0x04bf7baee091cee6, 0x966e7f0f5e64b869, 0x6f407fc537b95277}}, {{1, 0, 0, 0}}, {{0xe6198fcee019d84a, 0xd27b8eef8658106a, 0x91bdfd3be9c25dc8, 0x32a375ad5f1aeee5}}},
    {{{0x7c18211f095ab9c3, 0xd8b3ab33c19306e8, 0xdbca79b8d2b53cb5, 0x624cb312b698bbd6}}, {{0x9395d0e5200bd8a3, 0x6229f6d0bbea6b61, 0x93731ac9b9a2243b, 0x5b3336b2751e97c7}}, {{1, 0, 0, 0}}, {{0xd16d5793aa0222e8, 0xe419611ac2297b05, 0xe01fb4881c527b8d, 0x3e32cc8618b44972}}},
    {{{0x21b11a31a051b5f9, 0x5e947e293c704d81, 0x1b34b7e4f47cfcb7, 0x1ddf6ece608fe290}}, {{0x44d52b52112ea94e, 0x96a147a8246d2e98, 0xce5296d229cfb34f, 0x5e2dc58e9a48a749}}, {{1, 0, 0, 0}}, {{0xe1b02594a910f33d, 0x4cfe0381c3447a4a, 0x6a395b633ef34916, 0x2cdadf05da1a64a1}}},
    {{{0xe08d625f48c0e101, 0x9418e2d9abd81316, 0x60308fbb1c941ebc, 0x396b384f3d61cfc0}}, {{0x7e0261107e7ad644, 0x18cc60cb8a64a883, 0x4962bac273a7aa66, 0x7223e5f7b66d1ca2}}, {{1, 0, 0, 0}}, {{0xd8a7f8a3afb74473, 0x547409ab3ca7cce8, 0x158d39e192cdd07e, 0x2e0677353c70d4d0}}},
    {{{0x696cffe7890fbd50, 0x77a99c817170dbc9, 0xb38d75e4ac0dde8e, 0x53cc3dca3410277f}}, {{0x40e37d23ececbbe1, 0x9845f5ca08f64a0a, 0x69f4de468d5d5aa1, 0x2592a3aafce64d7c}}, {{1, 0, 0, 0}}, {{0x0e11523837c2d716, 0x49a51d1d34f8de7e, 0x0ff2e0296bc1b427, 0x36517fc908a70c78}}},
    {{{0x50bb7fc889cc1368, 0xd886904156d43dc5, 0x7b29d3eacdffcd45, 0x34705fe600f5aed7}}, {{0xcf42e158dbe3b01e, 0x2fa39a476200dd4a, 0xfbcc8e9352993e64, 0x299153c141a8950f}}, {{1, 0, 0, 0}}, {{0x65ead276a889d46a, 0xabae5a2da846a7ff, 0xd9c89dacb8e6c8ab, 0x1822eb03d3b54d1c}}},
    {{{0x18c9c336b8504618, 0x30a14f8a0b061f81, 0x991fce96b1792ba3, 0x5969255bd089181b}}, {{0x6ca21575bbb4d7a4, 0xd355547e4ab18a9d, 0xa12b193517fb1147, 0x680a805fa0ae93c2}}, {{1, 0, 0, 0}}, {{0xdf43aef5c8008dbd, 0x1f90b7c21a34b86c, 0x4e37a7f20a3d5b44, 0x50db591778c21ef5}}},
    {{{0x9a92456c59918ecb, 0x7902752163b1fd49, 0x452df14bda4248b3, 0x27d1d57fa8808d3d}}, {{0xae009c7a1dff09c3, 0x88d31fedb8aad9d8, 0x9e82904f0b4ff639, 0x0a42f1c0f4c5d7de}}, {{1, 0, 0, 0}}, {{0x06d3b0f9dc4062c9, 0x2ae3002de3f3ec94, 0xafa48d42f86eb009, 0x203614db4c54769a}}},
    {{{0xa82987ad703d9b8a, 0xa9ba17aec3eac8aa, 0x44edd9cf55bce584, 0x0811d14bfdfdcf21}}, {{0x0c4746b68306376e, 0x56ada2e041592047, 0xf0ec77d24c5495ea, 0x42bea70d46f3ee0d}}, {{1, 0, 0, 0}}, {{0x5a80758e51e81332, 0xde143ad516f0dc9e, 0x46341fd950039427, 0x06ed6a79fb4c3282}}},
    {{{0x05303d905d527a4a, 0x6d00c5119c38e5dd, 0xf0650297f154a8e6, 0x4de090761b863cb0}}, {{0x8cf6057b9772baa8, 0xfbe3d70189e63ca6, 0x198a30e09e7e7edf, 0x5eef0efd105361ce}}, {{1, 0, 0, 0}}, {{0xec8879019d237bcf, 0xd7f321864ff08562, 0xd2e93bddb06ed74e, 0x7b42c369ac06a0bc}}},
    {{{0x0f3e76bfb4fc4817, 0xf3dc9ae3740aed57, 0x6aaee056ebab7e0e, 0x1d45517858ce4555}}, {{0xe83844f0d4c5c699, 0x6e1bc1138604eb05, 0x4c0a5ef77798a3ec, 0x0b5a9d8fe8b7ccb0}}, {{1, 0, 0, 0}}, {{0xe8040bc9f10663af, 0xd18b9f1dcf265057, 0x0507fee7d2156fc0, 0x7bbb9318495c369d}}},
    {{{0x701e39324b0eeafc, 0x72106c6b3d7f3ce3, 0xae1ef5ee419eb1d4, 0x4285edbe9117f30a}}, {{0xedc7173eae04bdbd, 0x0b0caa0fed8db87d, 0x2c0a60c84f4c22b5, 0x503aa6104a682bcf}}, {{1, 0, 0, 0}}, {{0x297fb451d87b7b35, 0xd877e476a66039e8, 0xfa43ff89752026e8, 0x1f4082e0455a58b0}}},
    {{{0xea1c80351f8687d6, 0xfa56d008d91b9703, 0x39b1b6bd9bb52bbc, 0x3ef830cbeff9b790}}, {{0x992c7553dc8ee4c8, 0x734bea9240eed623, 0xa874769eec152ef9, 0x62349ff5d8dbd216}}, {{1, 0, 0, 0}}, {{0x10a8ed129cf5e85d, 0x89c701d17a5d25d9, 0xdadc3b6c058f0bb7, 0x7223d44476a629a1}}},
    {{{0xeaa2fa9830822c1a, 0x34107e03e2fd4648, 0xccb526939ed89291, 0x649a996e6d4d3b60}}, {{0xc8964cd1acedee9c, 0xaea860d036d2475c, 0x492a1ace5e5235c1, 0x1648311b942fe95d}}, {{1, 0, 0, 0}}, {{0x2dbd182f16609f9e, 0x33dfe3294df475a4, 0x8761845f25ff09fa, 0x4b4959d9c3ac599e}}},
};

// Signed digits of a scalar below 2^255: odd and within -limit..limit where not zero. Nearby
// set bits up to `span` places apart are gathered into one digit, so one addition serves
// several doublings.
void slideDigits(std::int8_t (&digits)[256], const U256& scalar, int limit, std::size_t span) {
    // Digits start as the scalar's plain bits, 0 or 1, and always sum back to the scalar, each
    // weighted by 2^i.
    for (std::size_t i = 0; i < 256; ++i) {
        digits[i] = static_cast<std::int8_t>(wi::bit(scalar, i) ? 1 : 0);
    }
    // Example with limit 15 and span 6: scalar 7 (binary 111) becomes digit 7 at position 0. With
    // limit 3, the same scalar gives 3, then 3 - 4 = -1 at position 0 with a carry setting
    // position 3. That yields -1 + 8 = 7.
    for (std::size_t i = 0; i < 256; ++i) {
        if (digits[i] == 0) {
            continue;
        }
        for (std::size_t b = 1; b <= span && i + b < 256; ++b) {
            if (digits[i + b] == 0) {
                continue;
            }
            // Digits above i are still 0 or 1, since only digit i has grown, so shifted is exactly
            // 2^b. Adding or subtracting it keeps digit i odd.
            const int shifted = digits[i + b] << b;
            if (digits[i] + shifted <= limit) {
                digits[i] = static_cast<std::int8_t>(digits[i] + shifted);
                digits[i + b] = 0;
            } else if (digits[i] - shifted >= -limit) {
                digits[i] = static_cast<std::int8_t>(digits[i] - shifted);
                // Taking 2^b off digit i is made up by adding 1 at position i + b. This ripples
                // like a binary increment: ones become zero until a zero becomes one.
                for (std::size_t k = i + b; k < 256; ++k) {
                    if (digits[k] == 0) {
                        digits[k] = 1;
                        break;
                    }
                    digits[k] = 0;
                }
            } else {
                // Once neither the sum nor the difference fits in the limit, absorbing stops. The
                // remaining digits are handled when i reaches them.
                break;
            }
        }
    }
}

// Eight odd multiples cover digits up to +-15, the limit passed for Q's scalar.
constexpr std::size_t point_table_size = 8;

// P, 3P, 5P, ..., 15P.
void oddMultiples(Point (&table)[point_table_size], const Point& point) {
    // Each entry is the previous one plus 2P, so table[i] = (2i + 1)P.
    const Point twice = pointDouble(point);
    table[0] = point;
    for (std::size_t i = 1; i < point_table_size; ++i) {
        table[i] = pointAdd(table[i - 1], twice);
    }
}

// On this curve -(x, y) = (-x, y), so X and T change sign while Y and Z stay.
Point negate(const Point& point) { return Point{feNeg(point.x), point.y, point.z, feNeg(point.t)}; }

// The digit is odd, so digit / 2 picks the entry. Example: 7 uses table[3] = 7P, and -7 uses the
// negation of table[3].
template <std::size_t N> Point addDigit(const Point& sum, const Point (&table)[N], int digit) {
    if (digit > 0) {
        return pointAdd(sum, table[digit / 2]);
    }
    return pointAdd(sum, negate(table[-digit / 2]));
}

// [a]B + [b]Q with one run of doublings shared by both scalars (Straus/Shamir): B's digits
// reach +-63 from the read-only table, Q's +-15 from a table made here.
Point doubleScalarMul(const U256& a, const U256& b, const Point& q_point) {
    std::int8_t a_digits[256], b_digits[256];
    slideDigits(a_digits, a, 2 * base_table_size - 1, 8);
    slideDigits(b_digits, b, 2 * point_table_size - 1, 6);
    Point q_table[point_table_size];
    oddMultiples(q_table, q_point);
    // Starts from the neutral point (0, 1, 1, 0).
    Point sum{FieldElement{}, feOne(), feOne(), FieldElement{}};
    std::size_t top = 256;
    // Leading positions where both digit arrays are zero are skipped. Doubling the neutral point
    // there would change nothing.
    while (top > 0 && a_digits[top - 1] == 0 && b_digits[top - 1] == 0) {
        --top;
    }
    // Works from the top digit down: double, then add that position's digits. At the end, sum =
    // [sum of a_i 2^i]B + [sum of b_i 2^i]Q.
    for (std::size_t i = top; i-- > 0;) {
        sum = pointDouble(sum);
        if (a_digits[i] != 0) {
            sum = addDigit(sum, base_multiples, a_digits[i]);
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
    // Refusing S >= l leaves one accepted S per signature, rather than also S + l.
    if (s >= l) {
        return false;
    }
    const std::optional<Point> a = pointDecompress(public_key);
    if (!a) {
        return false;
    }

    // The hash input is R || A || M, which is 64 + message.size() bytes.
    std::uint8_t hram_buf[hram_buffer_size];
    std::copy(r_bytes.begin(), r_bytes.end(), hram_buf);
    std::copy(public_key.begin(), public_key.end(), hram_buf + 32);
    std::copy(message.begin(), message.end(), hram_buf + 64);
    const sha512::Digest hram = sha512::hash(std::span<const std::uint8_t>(hram_buf, 64 + message.size()));
    // h = SHA-512(R || A || M) read little-endian and reduced modulo l.
    const U256 h = scReduce(readU512LE(hram));

    // Passing -A makes this [S]B - [h]A. pointCompress emits only canonical bytes, so an R whose y
    // is not below p never matches.
    const std::array<std::uint8_t, 32> encoded = pointCompress(doubleScalarMul(s, h, negate(*a)));
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != r_bytes[i]) {
            return false;
        }
    }
    return true;
}

} // namespace lib::crypto::ed25519
