// Alignment helpers shared by the arena and the carving of the memory pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.hpp"

namespace lib::memory::layout {

// Carved slices start on cache-line boundaries.
inline constexpr std::size_t slice_alignment = 64;

// value rounded up to a multiple of `alignment` (a power of two, not checked). An
// alignment of 0 or an overflowing sum stops the process.
std::size_t roundUpToAlignment(std::size_t value, std::size_t alignment);

// Cuts the next 64-byte-aligned slice of `size` bytes from `backing`. `offset` is
// rounded up and stored back first; on success it moves to the slice's end. A slice
// that does not fit is ArenaFull (nothing logged).
[[nodiscard]]
Result<std::span<std::uint8_t>> carveAlignedSlice(std::span<std::uint8_t> backing,
                                                  std::size_t& offset, std::size_t size);

} // namespace lib::memory::layout
