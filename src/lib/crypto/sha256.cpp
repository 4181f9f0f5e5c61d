// SHA-256: whole blocks are compressed straight from the caller's data; only a partial
// block at either end of an update is copied into the hasher. Where the CPU has the SHA
// extensions, runs of blocks go through them instead of the portable steps.
#include "lib/crypto/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "lib/bytes.hpp"
#include "lib/crypto/cpu_features.hpp"
#include "lib/crypto/sha2_steps.hpp"

namespace lib::crypto::sha256 {

const std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void initialize(Hasher& hasher) {
    hasher.state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    hasher.block.fill(0);
    hasher.block_length = 0;
    hasher.total_length_bytes = 0;
}

void compressBlock(std::span<std::uint32_t, 8> state, std::span<const std::uint8_t, block_size> block) {
    std::uint32_t w[64];
    for (std::size_t t = 0; t < 16; ++t) {
        w[t] = bytes::readBeU32(std::span(block).subspan(4 * t, 4));
    }
    for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    sha2_steps::run<std::uint32_t, 64>(
        state, w, K, [](std::uint32_t a) { return rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22); },
        [](std::uint32_t e) { return rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25); });
}

namespace {

// The SHA extensions keep the working variables as ABEF and CDGH; four steps per group of
// message words, two per sha256rnds2.
__attribute__((target("sha,ssse3,sse4.1"))) void compressBlocksSha(std::uint32_t* state,
                                                                   const std::uint8_t* data,
                                                                   std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
    for (std::size_t block = 0; block < count; ++block, data += block_size) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                    byte_swap);
        }
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            if (group >= 4) {
                // Words 4g..4g+3 from groups g-4, g-3 (sigma0 part), g-2/g-1 (the t-7 words)
                // and g-1 (sigma1 part).
                __m128i next = _mm_sha256msg1_epu32(w[group % 4], w[(group + 1) % 4]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
                w[group % 4] = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
            }
            __m128i message = _mm_add_epi32(
                w[group % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K.data() + 4 * group)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

void compressBlocks(std::span<std::uint32_t, 8> state, const std::uint8_t* data, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (cpu_features::current().sha256) {
        compressBlocksSha(state.data(), data, count);
        return;
    }
    for (std::size_t block = 0; block < count; ++block) {
        compressBlock(state, std::span<const std::uint8_t, block_size>(data + block * block_size, block_size));
    }
}

} // namespace

void update(Hasher& hasher, std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    hasher.total_length_bytes += data.size();
    if (hasher.block_length != 0) {
        const std::size_t take = std::min(block_size - hasher.block_length, data.size());
        std::memcpy(hasher.block.data() + hasher.block_length, data.data(), take);
        hasher.block_length += take;
        data = data.subspan(take);
        if (hasher.block_length < block_size) {
            return;
        }
        compressBlocks(hasher.state, hasher.block.data(), 1);
        hasher.block_length = 0;
    }
    const std::size_t whole_blocks = data.size() / block_size;
    compressBlocks(hasher.state, data.data(), whole_blocks);
    data = data.subspan(whole_blocks * block_size);
    std::memcpy(hasher.block.data(), data.data(), data.size());
    hasher.block_length = data.size();
}

void finalize(Hasher& hasher, std::span<std::uint8_t, digest_length> out) {
    const std::uint64_t length_bits = hasher.total_length_bytes * 8;
    hasher.block[hasher.block_length] = 0x80;
    hasher.block_length += 1;
    if (hasher.block_length > 56) {
        std::fill(hasher.block.begin() + static_cast<std::ptrdiff_t>(hasher.block_length), hasher.block.end(), 0);
        compressBlocks(hasher.state, hasher.block.data(), 1);
        hasher.block_length = 0;
    }
    std::fill(hasher.block.begin() + static_cast<std::ptrdiff_t>(hasher.block_length), hasher.block.begin() + 56, 0);
    bytes::writeBeU64(std::span(hasher.block).subspan(56, 8), length_bits);
    compressBlocks(hasher.state, hasher.block.data(), 1);
    for (std::size_t i = 0; i < 8; ++i) {
        bytes::writeBeU32(std::span(out).subspan(4 * i, 4), hasher.state[i]);
    }
}

Digest hash(std::span<const std::uint8_t> data) {
    Hasher hasher;
    initialize(hasher);
    update(hasher, data);
    Digest digest;
    finalize(hasher, digest);
    return digest;
}

} // namespace lib::crypto::sha256
