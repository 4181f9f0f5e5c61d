// AES-128-GCM: the byte-wise FIPS 197 cipher under a counter mode and a bitwise GHASH, or,
// where the CPU has AES-NI and PCLMULQDQ, those instructions over eight blocks at a time
// (no table lookups there, so no key- or data-dependent memory access).
// Round keys, the hash subkey and the first counter block are derived afresh in every call.
#include "lib/crypto/aes_128_gcm.hpp"

#include <immintrin.h>

#include "lib/crypto/constant_time.hpp"
#include "lib/crypto/cpu_features.hpp"
#include "lib/bytes.hpp"
#include "lib/debug.hpp"

namespace lib::crypto::aes_128_gcm {

const std::uint8_t substitution_box[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

const std::uint8_t round_constants[round_count] = {
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36,
};

namespace {

using constant_time::valueBarrier;

// The reduction polynomial of GHASH in its reflected bit order: 0xE1 then 15 zero bytes.
constexpr U128 reduction = static_cast<U128>(0xe1) << 120;

#define GAME_AES_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

// Blocks per group: counter blocks encrypted together and GHASH blocks folded with one
// reduction, using H^8 .. H^1.
constexpr std::size_t group_blocks = 8;

struct Accelerated {
    __m128i round_keys[round_count + 1];
    __m128i powers[group_blocks];  // powers[i] = H^(i+1), in the byte-reversed GHASH form
    __m128i folded[group_blocks];  // high XOR low half of each power, for Karatsuba
    __m128i nonce_block;           // J0 without its counter word
};

GAME_AES_TARGET inline __m128i byteReverse(__m128i value) {
    return _mm_shuffle_epi8(value, _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL));
}

GAME_AES_TARGET inline __m128i load(const std::uint8_t* from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

GAME_AES_TARGET inline void store(std::uint8_t* to, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), value);
}

template <int RoundConstant>
GAME_AES_TARGET inline __m128i nextRoundKey(__m128i key) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, RoundConstant), 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

GAME_AES_TARGET inline __m128i encrypt(const __m128i* keys, __m128i block) {
    block = _mm_xor_si128(block, keys[0]);
    #pragma GCC unroll 16
    for (std::size_t round = 1; round < round_count; ++round) {
        block = _mm_aesenc_si128(block, keys[round]);
    }
    return _mm_aesenclast_si128(block, keys[round_count]);
}

// A carry-less product of two 128-bit values, kept unreduced as three parts so that several
// products can be summed before the one reduction.
struct Wide {
    __m128i low, middle, high;
};

GAME_AES_TARGET inline void multiplyAdd(Wide& sum, __m128i a, __m128i b) {
    sum.low = _mm_xor_si128(sum.low, _mm_clmulepi64_si128(a, b, 0x00));
    sum.high = _mm_xor_si128(sum.high, _mm_clmulepi64_si128(a, b, 0x11));
    sum.middle = _mm_xor_si128(sum.middle, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10),
                                                         _mm_clmulepi64_si128(a, b, 0x01)));
}

// Karatsuba: the middle part gathers (a1 + a0)(b1 + b0), and `reduceKaratsuba` takes the low
// and high parts back out of it; three multiplications a block in place of four.
GAME_AES_TARGET inline void multiplyAddKaratsuba(Wide& sum, __m128i a, __m128i b, __m128i b_folded) {
    sum.low = _mm_xor_si128(sum.low, _mm_clmulepi64_si128(a, b, 0x00));
    sum.high = _mm_xor_si128(sum.high, _mm_clmulepi64_si128(a, b, 0x11));
    const __m128i a_folded = _mm_xor_si128(a, _mm_srli_si128(a, 8));
    sum.middle = _mm_xor_si128(sum.middle, _mm_clmulepi64_si128(a_folded, b_folded, 0x00));
}

// GHASH's bit-reflected product: the 256-bit sum shifted left by one, then reduced modulo
// x^128 + x^7 + x^2 + x + 1.
GAME_AES_TARGET inline __m128i reduce(const Wide& sum) {
    __m128i low = _mm_xor_si128(sum.low, _mm_slli_si128(sum.middle, 8));
    __m128i high = _mm_xor_si128(sum.high, _mm_srli_si128(sum.middle, 8));

    const __m128i low_carries = _mm_srli_epi32(low, 31);
    const __m128i high_carries = _mm_srli_epi32(high, 31);
    low = _mm_or_si128(_mm_slli_epi32(low, 1), _mm_slli_si128(low_carries, 4));
    high = _mm_or_si128(_mm_slli_epi32(high, 1), _mm_slli_si128(high_carries, 4));
    high = _mm_or_si128(high, _mm_srli_si128(low_carries, 12));

    __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)),
                                 _mm_slli_epi32(low, 25));
    const __m128i fold_high = _mm_srli_si128(fold, 4);
    low = _mm_xor_si128(low, _mm_slli_si128(fold, 12));
    __m128i second = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)),
                                   _mm_srli_epi32(low, 7));
    second = _mm_xor_si128(second, fold_high);
    low = _mm_xor_si128(low, second);
    return _mm_xor_si128(high, low);
}

GAME_AES_TARGET inline __m128i reduceKaratsuba(Wide sum) {
    sum.middle = _mm_xor_si128(sum.middle, _mm_xor_si128(sum.low, sum.high));
    return reduce(sum);
}

GAME_AES_TARGET inline __m128i ghashMultiply(__m128i a, __m128i b) {
    Wide sum{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(sum, a, b);
    return reduce(sum);
}

GAME_AES_TARGET void setUpAccelerated(Accelerated& state, Key key, Nonce nonce) {
    __m128i* keys = state.round_keys;
    keys[0] = load(key.data());
    keys[1] = nextRoundKey<0x01>(keys[0]);
    keys[2] = nextRoundKey<0x02>(keys[1]);
    keys[3] = nextRoundKey<0x04>(keys[2]);
    keys[4] = nextRoundKey<0x08>(keys[3]);
    keys[5] = nextRoundKey<0x10>(keys[4]);
    keys[6] = nextRoundKey<0x20>(keys[5]);
    keys[7] = nextRoundKey<0x40>(keys[6]);
    keys[8] = nextRoundKey<0x80>(keys[7]);
    keys[9] = nextRoundKey<0x1b>(keys[8]);
    keys[10] = nextRoundKey<0x36>(keys[9]);
    const __m128i hash_subkey = byteReverse(encrypt(keys, _mm_setzero_si128()));
    state.powers[0] = hash_subkey;
    #pragma GCC unroll 16
    for (std::size_t i = 1; i < group_blocks; ++i) {
        state.powers[i] = ghashMultiply(state.powers[i - 1], hash_subkey);
    }
    for (std::size_t i = 0; i < group_blocks; ++i) {
        state.folded[i] = _mm_xor_si128(state.powers[i], _mm_srli_si128(state.powers[i], 8));
    }
    std::uint8_t nonce_bytes[block_size] = {};
    #pragma GCC unroll 16
    for (std::size_t i = 0; i < nonce_size; ++i) {
        nonce_bytes[i] = nonce[i];
    }
    state.nonce_block = load(nonce_bytes);
}

// The counter block with inc32 applied `counter` - 1 times to J0.
GAME_AES_TARGET inline __m128i counterBlock(const Accelerated& state, std::uint32_t counter) {
    return _mm_insert_epi32(state.nonce_block, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// Folds a group of eight byte-reversed blocks into the accumulator with one reduction.
GAME_AES_TARGET inline __m128i ghashGroup(const Accelerated& state, __m128i accumulator,
                                          const __m128i (&blocks)[group_blocks]) {
    Wide sum{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
#pragma GCC unroll 16
    for (std::size_t i = 0; i < group_blocks; ++i) {
        multiplyAddKaratsuba(sum, i == 0 ? _mm_xor_si128(accumulator, blocks[0]) : blocks[i],
                             state.powers[group_blocks - 1 - i], state.folded[group_blocks - 1 - i]);
    }
    return reduceKaratsuba(sum);
}

// GHASH over data that starts on a block boundary; a short last piece is zero-padded.
GAME_AES_TARGET __m128i ghashData(const Accelerated& state, __m128i accumulator,
                                  std::span<const std::uint8_t> data) {
    std::size_t offset = 0;
    for (; data.size() - offset >= group_blocks * block_size; offset += group_blocks * block_size) {
        __m128i blocks[group_blocks];
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < group_blocks; ++i) {
            blocks[i] = byteReverse(load(data.data() + offset + i * block_size));
        }
        accumulator = ghashGroup(state, accumulator, blocks);
    }
    for (; offset < data.size(); offset += block_size) {
        std::uint8_t block[block_size] = {};
        const std::size_t piece = data.size() - offset < block_size ? data.size() - offset : block_size;
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < piece; ++i) {
            block[i] = data[offset + i];
        }
        accumulator = ghashMultiply(_mm_xor_si128(accumulator, byteReverse(load(block))), state.powers[0]);
    }
    return accumulator;
}

// Counter mode from J0 + 1. When `hash_output` is set, the output is folded into the
// accumulator as it is made (sealing); every block is read once before its output is
// written, so the output may be the input buffer.
GAME_AES_TARGET __m128i counterMode(const Accelerated& state, std::span<std::uint8_t> output,
                                    std::span<const std::uint8_t> input, bool hash_output,
                                    __m128i accumulator) {
    std::uint32_t counter = 2;
    std::size_t offset = 0;
    // While one group goes through the AES rounds, the previous group's output is multiplied
    // into GHASH, so the two units work side by side; its one reduction follows.
    __m128i previous[group_blocks];
    bool previous_pending = false;
    for (; input.size() - offset >= group_blocks * block_size; offset += group_blocks * block_size) {
        __m128i blocks[group_blocks];
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < group_blocks; ++i) {
            blocks[i] = _mm_xor_si128(counterBlock(state, counter + static_cast<std::uint32_t>(i)),
                                      state.round_keys[0]);
        }
        counter += group_blocks;
        Wide sum{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        #pragma GCC unroll 16
        for (std::size_t round = 1; round < round_count; ++round) {
            #pragma GCC unroll 16
            for (std::size_t i = 0; i < group_blocks; ++i) {
                blocks[i] = _mm_aesenc_si128(blocks[i], state.round_keys[round]);
            }
            if (previous_pending && round <= group_blocks) {
                const std::size_t i = round - 1;
                multiplyAddKaratsuba(sum, i == 0 ? _mm_xor_si128(accumulator, previous[0]) : previous[i],
                                     state.powers[group_blocks - 1 - i], state.folded[group_blocks - 1 - i]);
            }
        }
        if (previous_pending) {
            accumulator = reduceKaratsuba(sum);
        }
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < group_blocks; ++i) {
            const std::uint8_t* in = input.data() + offset + i * block_size;
            blocks[i] = _mm_xor_si128(_mm_aesenclast_si128(blocks[i], state.round_keys[round_count]), load(in));
            store(output.data() + offset + i * block_size, blocks[i]);
            previous[i] = byteReverse(blocks[i]);
        }
        previous_pending = hash_output;
    }
    if (previous_pending) {
        accumulator = ghashGroup(state, accumulator, previous);
    }
    for (; offset < input.size(); offset += block_size, ++counter) {
        const std::size_t piece = input.size() - offset < block_size ? input.size() - offset : block_size;
        std::uint8_t block[block_size] = {};
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < piece; ++i) {
            block[i] = input[offset + i];
        }
        __m128i value = _mm_xor_si128(encrypt(state.round_keys, counterBlock(state, counter)), load(block));
        store(block, value);
        // The keystream beyond the piece must not enter GHASH: clear it again.
        #pragma GCC unroll 16
        for (std::size_t i = piece; i < block_size; ++i) {
            block[i] = 0;
        }
        #pragma GCC unroll 16
        for (std::size_t i = 0; i < piece; ++i) {
            output[offset + i] = block[i];
        }
        if (hash_output) {
            accumulator = ghashMultiply(_mm_xor_si128(accumulator, byteReverse(load(block))), state.powers[0]);
        }
    }
    return accumulator;
}

GAME_AES_TARGET void finishTag(std::span<std::uint8_t, tag_size> tag, const Accelerated& state,
                               __m128i accumulator, std::size_t additional_length,
                               std::size_t text_length) {
    const __m128i lengths = _mm_set_epi64x(static_cast<long long>(additional_length * 8),
                                           static_cast<long long>(text_length * 8));
    accumulator = ghashMultiply(_mm_xor_si128(accumulator, lengths), state.powers[0]);
    const __m128i mask = encrypt(state.round_keys, counterBlock(state, 1));
    store(tag.data(), _mm_xor_si128(byteReverse(accumulator), mask));
}

GAME_AES_TARGET void sealAccelerated(std::span<std::uint8_t> ciphertext,
                                     std::span<std::uint8_t, tag_size> tag, Key key, Nonce nonce,
                                     std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> additional_data) {
    Accelerated state;
    setUpAccelerated(state, key, nonce);
    __m128i accumulator = ghashData(state, _mm_setzero_si128(), additional_data);
    accumulator = counterMode(state, ciphertext, plaintext, true, accumulator);
    finishTag(tag, state, accumulator, additional_data.size(), plaintext.size());
}

GAME_AES_TARGET bool openAccelerated(std::span<std::uint8_t> plaintext, Key key, Nonce nonce,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<const std::uint8_t, tag_size> tag,
                                     std::span<const std::uint8_t> additional_data) {
    Accelerated state;
    setUpAccelerated(state, key, nonce);
    __m128i accumulator = ghashData(state, _mm_setzero_si128(), additional_data);
    accumulator = ghashData(state, accumulator, ciphertext);
    std::uint8_t expected_tag[tag_size];
    finishTag(expected_tag, state, accumulator, additional_data.size(), ciphertext.size());
    if (!constant_time::equal(expected_tag, tag)) {
        return false;
    }
    counterMode(state, plaintext, ciphertext, false, accumulator);
    return true;
}

} // namespace

void seal(std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tag_size> tag, Key key,
          Nonce nonce, std::span<const std::uint8_t> plaintext,
          std::span<const std::uint8_t> additional_data) {
    if (ciphertext.size() != plaintext.size()) {
        debug::fail("aes_128_gcm.seal: ciphertext and plaintext lengths differ");
    }
    if (cpu_features::current().aes_gcm) {
        sealAccelerated(ciphertext, tag, key, nonce, plaintext, additional_data);
        return;
    }
    RoundKeys round_keys;
    expandKey(round_keys, key);
    const auto counter_block = makeCounterBlock(nonce);
    applyKeystream(ciphertext, plaintext, round_keys, counter_block);
    computeTag(tag, round_keys, counter_block, ciphertext, additional_data);
}

bool open(std::span<std::uint8_t> plaintext, Key key, Nonce nonce,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, tag_size> tag,
          std::span<const std::uint8_t> additional_data) {
    if (plaintext.size() != ciphertext.size()) {
        return false;
    }
    if (cpu_features::current().aes_gcm) {
        return openAccelerated(plaintext, key, nonce, ciphertext, tag, additional_data);
    }
    RoundKeys round_keys;
    expandKey(round_keys, key);
    const auto counter_block = makeCounterBlock(nonce);
    std::uint8_t expected_tag[tag_size];
    computeTag(expected_tag, round_keys, counter_block, ciphertext, additional_data);
    if (!constant_time::equal(expected_tag, tag)) {
        return false;
    }
    // Decrypt only after the tag checks out, so a forgery never reaches the caller's buffer.
    applyKeystream(plaintext, ciphertext, round_keys, counter_block);
    return true;
}

void expandKey(RoundKeys& round_keys, Key key) {
    for (std::size_t i = 0; i < block_size; ++i) {
        round_keys[0][i] = key[i];
    }
    for (std::size_t round = 1; round <= round_count; ++round) {
        const std::uint8_t* previous = round_keys[round - 1];
        std::uint8_t* current = round_keys[round];
        // RotWord, SubWord and the round constant on the previous block's last word.
        current[0] = previous[0] ^ substitution_box[previous[13]] ^ round_constants[round - 1];
        current[1] = previous[1] ^ substitution_box[previous[14]];
        current[2] = previous[2] ^ substitution_box[previous[15]];
        current[3] = previous[3] ^ substitution_box[previous[12]];
        for (std::size_t i = 4; i < block_size; ++i) {
            current[i] = previous[i] ^ current[i - 4];
        }
    }
}

std::array<std::uint8_t, block_size> makeCounterBlock(Nonce nonce) {
    std::array<std::uint8_t, block_size> block{};
    for (std::size_t i = 0; i < nonce_size; ++i) {
        block[i] = nonce[i];
    }
    block[15] = 1;
    return block;
}

void incrementCounter(Block counter) {
    bytes::writeBeU32({counter.data() + 12, 4}, bytes::readBeU32({counter.data() + 12, 4}) + 1);
}

void applyKeystream(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                    const RoundKeys& round_keys, ConstBlock counter_block) {
    std::uint8_t counter[block_size];
    for (std::size_t i = 0; i < block_size; ++i) {
        counter[i] = counter_block[i];
    }
    std::uint8_t keystream[block_size];
    for (std::size_t offset = 0; offset < input.size(); offset += block_size) {
        incrementCounter(counter);
        encryptBlock(keystream, round_keys, counter);
        const std::size_t piece = input.size() - offset < block_size ? input.size() - offset
                                                                       : block_size;
        // Byte by byte at equal offsets, so the output may be the input buffer itself.
        for (std::size_t i = 0; i < piece; ++i) {
            output[offset + i] = input[offset + i] ^ keystream[i];
        }
    }
}

void encryptBlock(Block output, const RoundKeys& round_keys, ConstBlock input) {
    std::uint8_t state[block_size];
    for (std::size_t i = 0; i < block_size; ++i) {
        state[i] = input[i];
    }
    addRoundKey(state, round_keys[0]);
    for (std::size_t round = 1; round < round_count; ++round) {
        substituteBytes(state);
        shiftRows(state);
        mixColumns(state);
        addRoundKey(state, round_keys[round]);
    }
    substituteBytes(state);
    shiftRows(state);
    addRoundKey(state, round_keys[round_count]);
    for (std::size_t i = 0; i < block_size; ++i) {
        output[i] = state[i];
    }
}

void substituteBytes(Block state) {
    for (auto& byte : state) {
        byte = substitution_box[byte];
    }
}

void shiftRows(Block state) {
    // Byte index = row + 4 * column; row r moves r columns to the left.
    const std::uint8_t s[block_size] = {
        state[0],  state[5],  state[10], state[15], state[4],  state[9],  state[14], state[3],
        state[8],  state[13], state[2],  state[7],  state[12], state[1],  state[6],  state[11],
    };
    for (std::size_t i = 0; i < block_size; ++i) {
        state[i] = s[i];
    }
}

void mixColumns(Block state) {
    for (std::size_t column = 0; column < 4; ++column) {
        std::uint8_t* c = state.data() + 4 * column;
        const std::uint8_t s0 = c[0], s1 = c[1], s2 = c[2], s3 = c[3];
        c[0] = multiplyBy2(s0) ^ multiplyBy3(s1) ^ s2 ^ s3;
        c[1] = s0 ^ multiplyBy2(s1) ^ multiplyBy3(s2) ^ s3;
        c[2] = s0 ^ s1 ^ multiplyBy2(s2) ^ multiplyBy3(s3);
        c[3] = multiplyBy3(s0) ^ s1 ^ s2 ^ multiplyBy2(s3);
    }
}

void addRoundKey(Block state, ConstBlock round_key) {
    for (std::size_t i = 0; i < block_size; ++i) {
        state[i] ^= round_key[i];
    }
}

std::uint8_t multiplyBy2(std::uint8_t value) {
    const auto mask = static_cast<std::uint8_t>(0 - (value >> 7));
    return static_cast<std::uint8_t>((value << 1) ^ (mask & 0x1b));
}

std::uint8_t multiplyBy3(std::uint8_t value) {
    return multiplyBy2(value) ^ value;
}

void computeTag(std::span<std::uint8_t, tag_size> tag, const RoundKeys& round_keys,
                ConstBlock counter_block, std::span<const std::uint8_t> ciphertext,
                std::span<const std::uint8_t> additional_data) {
    const std::uint8_t zero_block[block_size] = {};
    std::uint8_t hash_block[block_size];
    encryptBlock(hash_block, round_keys, zero_block);
    const U128 hash_subkey = readBeU128(hash_block);

    U128 accumulator = 0;
    ghashUpdate(accumulator, hash_subkey, additional_data);
    ghashUpdate(accumulator, hash_subkey, ciphertext);

    std::uint8_t length_block[block_size];
    bytes::writeBeU64({length_block, 8}, static_cast<std::uint64_t>(additional_data.size()) * 8);
    bytes::writeBeU64({length_block + 8, 8}, static_cast<std::uint64_t>(ciphertext.size()) * 8);
    accumulator = gfMultiply(accumulator ^ readBeU128(length_block), hash_subkey);

    std::uint8_t tag_mask[block_size];
    encryptBlock(tag_mask, round_keys, counter_block);
    writeBeU128(hash_block, accumulator);
    for (std::size_t i = 0; i < tag_size; ++i) {
        tag[i] = hash_block[i] ^ tag_mask[i];
    }
}

void ghashUpdate(U128& accumulator, U128 hash_subkey, std::span<const std::uint8_t> data) {
    for (std::size_t offset = 0; offset < data.size(); offset += block_size) {
        // A short last piece is padded with zero bytes.
        std::uint8_t block[block_size] = {};
        const std::size_t piece = data.size() - offset < block_size ? data.size() - offset
                                                                      : block_size;
        for (std::size_t i = 0; i < piece; ++i) {
            block[i] = data[offset + i];
        }
        accumulator = gfMultiply(accumulator ^ readBeU128(block), hash_subkey);
    }
}

U128 gfMultiply(U128 x, U128 y) {
    U128 product = 0;
    U128 shifted = y;
    for (int i = 0; i < 128; ++i) {
        const U128 take = valueBarrier(0 - ((x >> (127 - i)) & 1));
        product ^= shifted & take;
        const U128 odd = valueBarrier(0 - (shifted & 1));
        shifted = (shifted >> 1) ^ (reduction & odd);
    }
    return product;
}

U128 readBeU128(ConstBlock block) {
    U128 value = 0;
    for (const auto byte : block) {
        value = (value << 8) | byte;
    }
    return value;
}

void writeBeU128(Block block, U128 value) {
    for (std::size_t i = 0; i < block_size; ++i) {
        block[i] = static_cast<std::uint8_t>(value >> (8 * (block_size - 1 - i)));
    }
}

} // namespace lib::crypto::aes_128_gcm
