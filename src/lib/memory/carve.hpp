// Carving one backing region into the named byte slices of a layout record.
//
// A layout is a struct of std::span<std::uint8_t> fields that lists them, in
// declaration order, in a static constexpr array `fields` of member pointers:
//
//     struct Layout {
//         std::span<std::uint8_t> persistent;
//         std::span<std::uint8_t> scratch;
//         static constexpr std::array fields{&Layout::persistent, &Layout::scratch};
//     };
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.hpp"
#include "lib/memory/layout.hpp"

namespace lib::memory::carve {

// A field size meaning "everything that is left".
inline constexpr std::size_t remaining = 0;

// The size a field gets: its fixed size, or for `remaining` what lies after the
// 64-byte-aligned start the field will have. (Measured from the unrounded end of the
// previous field, a remaining field after an odd-sized one could never fit.)
std::size_t fieldSize(std::size_t backing_size, std::size_t offset, std::size_t requested);

// Carves `backing` into the layout's fields in declaration order, each starting on a
// 64-byte boundary; the first field that does not fit gives ArenaFull.
template <typename Layout, std::size_t N>
[[nodiscard]]
Result<Layout> slices(std::span<std::uint8_t> backing, const std::array<std::size_t, N>& sizes) {
    static_assert(N == Layout::fields.size(), "one size per layout field");
    Layout result{};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Result<std::span<std::uint8_t>> slice = layout::carveAlignedSlice(
            backing, offset, fieldSize(backing.size(), offset, sizes[i]));
        if (!slice) {
            return std::unexpected(slice.error());
        }
        result.*(Layout::fields[i]) = *slice;
    }
    return result;
}

} // namespace lib::memory::carve
