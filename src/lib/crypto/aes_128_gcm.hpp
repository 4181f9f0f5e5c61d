// AES-128 in Galois/Counter Mode with 96-bit nonces and 128-bit tags: the record protection
// of the one TLS 1.3 cipher suite the client offers. Pure computation, nothing kept between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::crypto::aes_128_gcm {

inline constexpr std::size_t key_size = 16;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t block_size = 16;
inline constexpr std::size_t round_count = 10;

using Key = std::span<const std::uint8_t, key_size>;
using Nonce = std::span<const std::uint8_t, nonce_size>;
using Block = std::span<std::uint8_t, block_size>;
using ConstBlock = std::span<const std::uint8_t, block_size>;
// Block r holds the key of round r; block 0 is the key itself.
using RoundKeys = std::uint8_t[round_count + 1][block_size];
using U128 = unsigned __int128;

extern const std::uint8_t substitution_box[256];
extern const std::uint8_t round_constants[round_count];

// Encrypts `plaintext` into `ciphertext` (same length, or the process stops) and writes the
// tag over the additional data and the ciphertext. Both slices may be the same buffer.
void seal(std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tag_size> tag, Key key,
          Nonce nonce, std::span<const std::uint8_t> plaintext,
          std::span<const std::uint8_t> additional_data);

// True and `plaintext` filled when the tag is authentic; false, with `plaintext` untouched,
// when the lengths differ or the tag does not match. Both slices may be the same buffer.
[[nodiscard]] bool open(std::span<std::uint8_t> plaintext, Key key, Nonce nonce,
                        std::span<const std::uint8_t> ciphertext,
                        std::span<const std::uint8_t, tag_size> tag,
                        std::span<const std::uint8_t> additional_data);

// Building blocks of the two operations above.
void expandKey(RoundKeys& round_keys, Key key);
std::array<std::uint8_t, block_size> makeCounterBlock(Nonce nonce);
void incrementCounter(Block counter);
void applyKeystream(std::span<std::uint8_t> output, std::span<const std::uint8_t> input,
                    const RoundKeys& round_keys, ConstBlock counter_block);
void encryptBlock(Block output, const RoundKeys& round_keys, ConstBlock input);
void substituteBytes(Block state);
void shiftRows(Block state);
void mixColumns(Block state);
void addRoundKey(Block state, ConstBlock round_key);
std::uint8_t multiplyBy2(std::uint8_t value);
std::uint8_t multiplyBy3(std::uint8_t value);
void computeTag(std::span<std::uint8_t, tag_size> tag, const RoundKeys& round_keys,
                ConstBlock counter_block, std::span<const std::uint8_t> ciphertext,
                std::span<const std::uint8_t> additional_data);
void ghashUpdate(U128& accumulator, U128 hash_subkey, std::span<const std::uint8_t> data);
U128 gfMultiply(U128 x, U128 y);
U128 readBeU128(ConstBlock block);
void writeBeU128(Block block, U128 value);

} // namespace lib::crypto::aes_128_gcm
