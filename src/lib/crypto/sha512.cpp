// SHA-512: the padded message is laid out in one stack buffer and compressed block by block.
#include "lib/crypto/sha512.hpp"

#include <cstring>

#include <emmintrin.h>

#include "lib/bytes.hpp"
#include "lib/crypto/cpu_features.hpp"
#include "lib/debug.hpp"

namespace lib::crypto::sha512 {

const std::array<std::uint64_t, 80> K = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

namespace {

// One round with the schedule word already added to its constant, the working variables
// renamed by the caller rather than moved. Maj is written as ((a ^ b) & (b ^ c)) ^ b so that
// b ^ c is the previous round's a ^ b.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, word_plus_k)                                          \
    {                                                                                              \
        const std::uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (((f ^ g) & e) ^ g) + \
                                 (word_plus_k);                                                    \
        d += t1;                                                                                   \
        h = t1 + (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + (((a ^ b) & (b ^ c)) ^ b);            \
    }

// Two rounds from i (even): from 16 on, the schedule words i and i + 1 are made together in
// one SSE2 register (x[k] holds words 2k and 2k + 1 of the 16-word window), on the vector
// units, beside the rounds on the integer units.
#define SHA512_TWO_ROUNDS(a, b, c, d, e, f, g, h, i)                                               \
    {                                                                                              \
        if ((i) >= 16) {                                                                           \
            x[((i) / 2) & 7] = nextPair(x[((i) / 2) & 7], x[((i) / 2 + 1) & 7], x[((i) / 2 + 4) & 7], \
                                        x[((i) / 2 + 5) & 7], x[((i) / 2 + 7) & 7]);               \
        }                                                                                          \
        alignas(16) std::uint64_t pair[2];                                                         \
        _mm_store_si128(reinterpret_cast<__m128i*>(pair),                                          \
                        _mm_add_epi64(x[((i) / 2) & 7],                                            \
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[i])))); \
        SHA512_ROUND(a, b, c, d, e, f, g, h, pair[0])                                              \
        SHA512_ROUND(h, a, b, c, d, e, f, g, pair[1])                                              \
    }

#define SHA512_EIGHT_ROUNDS(t)                                                                     \
    SHA512_TWO_ROUNDS(a, b, c, d, e, f, g, h, (t) + 0)                                             \
    SHA512_TWO_ROUNDS(g, h, a, b, c, d, e, f, (t) + 2)                                             \
    SHA512_TWO_ROUNDS(e, f, g, h, a, b, c, d, (t) + 4)                                             \
    SHA512_TWO_ROUNDS(c, d, e, f, g, h, a, b, (t) + 6)

// Lane-wise 64-bit rotation right by n.
#define SHA512_ROTR_LANES(v, n) _mm_or_si128(_mm_srli_epi64(v, n), _mm_slli_epi64(v, 64 - (n)))

// Words t and t + 1 of the schedule from the window pairs holding words t-16..t-15 (`w16`),
// t-14..t-13 (`w14`), t-8..t-7 (`w8`), t-6..t-5 (`w6`) and t-2..t-1 (`w2`).
[[gnu::always_inline]] inline __m128i nextPair(__m128i w16, __m128i w14, __m128i w8, __m128i w6, __m128i w2) {
    // Words t-15..t-14 and t-7..t-6 straddle two pairs.
    const __m128i w15 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w16), _mm_castsi128_pd(w14), 1));
    const __m128i w7 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w8), _mm_castsi128_pd(w6), 1));
    const __m128i s0 = _mm_xor_si128(_mm_xor_si128(SHA512_ROTR_LANES(w15, 1), SHA512_ROTR_LANES(w15, 8)),
                                     _mm_srli_epi64(w15, 7));
    const __m128i s1 = _mm_xor_si128(_mm_xor_si128(SHA512_ROTR_LANES(w2, 19), SHA512_ROTR_LANES(w2, 61)),
                                     _mm_srli_epi64(w2, 6));
    return _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));
}

// The block step, written once and compiled twice: as it is, and with BMI2, where every
// rotation becomes a non-destructive rorx and the copies that ror needs go away.
[[gnu::always_inline]] inline void compressBody(std::array<std::uint64_t, 8>& state, const std::uint8_t* block) {
    __m128i x[8];
    for (std::size_t k = 0; k < 8; ++k) {
        x[k] = _mm_set_epi64x(static_cast<long long>(bytes::readBeU64({block + 16 * k + 8, 8})),
                              static_cast<long long>(bytes::readBeU64({block + 16 * k, 8})));
    }
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    SHA512_EIGHT_ROUNDS(0)
    SHA512_EIGHT_ROUNDS(8)
    SHA512_EIGHT_ROUNDS(16)
    SHA512_EIGHT_ROUNDS(24)
    SHA512_EIGHT_ROUNDS(32)
    SHA512_EIGHT_ROUNDS(40)
    SHA512_EIGHT_ROUNDS(48)
    SHA512_EIGHT_ROUNDS(56)
    SHA512_EIGHT_ROUNDS(64)
    SHA512_EIGHT_ROUNDS(72)
    const std::uint64_t working[8] = {a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i) {
        state[i] += working[i];
    }
}

#undef SHA512_ROTR_LANES
#undef SHA512_EIGHT_ROUNDS
#undef SHA512_TWO_ROUNDS
#undef SHA512_ROUND

void compressPortable(std::array<std::uint64_t, 8>& h, const std::uint8_t* block) { compressBody(h, block); }

[[gnu::target("bmi2")]] void compressBmi2(std::array<std::uint64_t, 8>& h, const std::uint8_t* block) {
    compressBody(h, block);
}

void compressBlock(std::array<std::uint64_t, 8>& h, const std::uint8_t* block) {
    if (cpu_features::current().bmi2) {
        compressBmi2(h, block);
    } else {
        compressPortable(h, block);
    }
}

} // namespace

Digest hash(std::span<const std::uint8_t> data) {
    std::array<std::uint64_t, 8> h = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                      0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                      0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    const std::uint64_t length = data.size();
    // The length field is 128 bits: the byte count times 8, split into two words.
    const std::uint64_t length_bits_high = length >> 61;
    const std::uint64_t length_bits_low = length << 3;

    // A message too long for the work buffer: its leading whole blocks are compressed
    // straight from the caller's slice, and only the tail is padded.
    std::span<const std::uint8_t> tail = data;
    if (tail.size() > max_buffered_message) {
        const std::size_t whole = tail.size() / block_size * block_size;
        for (std::size_t at = 0; at < whole; at += block_size) {
            compressBlock(h, tail.data() + at);
        }
        tail = tail.subspan(whole);
    }

    std::size_t padded_len = 0;
    if (__builtin_add_overflow(tail.size(), std::size_t{16 + 128}, &padded_len)) {
        lib::debug::fail("sha512.hash: padded length overflows");
    }
    padded_len = padded_len / block_size * block_size;
    if (padded_len > padded_capacity) {
        lib::debug::fail("sha512.hash: padded message exceeds the work buffer");
    }
    std::uint8_t padded[padded_capacity];
    std::memset(padded, 0, padded_len);
    if (!tail.empty()) {
        std::memcpy(padded, tail.data(), tail.size());
    }
    padded[tail.size()] = 0x80;
    bytes::writeBeU64({padded + padded_len - 16, 8}, length_bits_high);
    bytes::writeBeU64({padded + padded_len - 8, 8}, length_bits_low);
    for (std::size_t at = 0; at < padded_len; at += block_size) {
        compressBlock(h, padded + at);
    }

    Digest digest;
    for (std::size_t i = 0; i < 8; ++i) {
        bytes::writeBeU64({digest.data() + 8 * i, 8}, h[i]);
    }
    return digest;
}

} // namespace lib::crypto::sha512
