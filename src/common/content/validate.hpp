// Checks shared by the content-file readers: the magic field, the version and the body
// that the header's counts size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"

namespace common::content::validate {

// A magic field: the format's name followed by zero bytes up to the field's size.
template <std::size_t Size, std::size_t N>
consteval std::array<std::uint8_t, Size> paddedMagic(const char (&text)[N]) {
    static_assert(N - 1 <= Size, "magic text longer than its field");
    std::array<std::uint8_t, Size> magic{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        magic[i] = static_cast<std::uint8_t>(text[i]);
    }
    return magic;
}

// True when data is at least as long as expected and starts with it. The zero padding of
// a magic is part of `expected`, so a right name with dirty padding does not match.
bool magicMatches(std::span<const std::uint8_t> data, std::span<const std::uint8_t> expected);

// The first steps of every content file, in their order: the header must be present
// (`TruncatedBody`), then its 12-byte magic must match (`InvalidMagic`), then its version
// (`UnsupportedFormatVersion`).
template <typename Header, std::size_t MagicSize>
[[nodiscard]]
lib::Result<Header> checkedHeader(const std::optional<Header>& header,
                                  const std::array<std::uint8_t, MagicSize>& expected_magic,
                                  std::uint16_t expected_version) {
    if (!header) {
        return std::unexpected(lib::Error::TruncatedBody);
    }
    if (!magicMatches(header->magic, expected_magic)) {
        return std::unexpected(lib::Error::InvalidMagic);
    }
    if (header->format_version != expected_version) {
        return std::unexpected(lib::Error::UnsupportedFormatVersion);
    }
    return *header;
}

// data[header_size, header_size + body_size): the body as the counts size it, or
// `TruncatedBody` when the data is shorter. Bytes after it are trailing and never read.
[[nodiscard]]
lib::Result<std::span<const std::uint8_t>> sizedBody(std::span<const std::uint8_t> data,
                                                     std::size_t header_size, std::size_t body_size);

// `HashMismatch` unless the body's content hash equals the header's.
[[nodiscard]]
lib::Result<void> checkBodyHash(std::span<const std::uint8_t> body, std::uint32_t expected_hash);

// Stops the process when a reader is handed more than its format's longest file: every
// caller's buffer has exactly that size, so a longer input is a caller's bug.
void requireAtMost(std::span<const std::uint8_t> data, std::size_t max_bytes);

} // namespace common::content::validate
