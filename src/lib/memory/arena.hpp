// Bump arenas over carved memory: typed allocation, mark and rewind. Nothing is freed
// one object at a time and nothing is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "lib/debug.hpp"
#include "lib/error.hpp"

namespace lib::memory::arena {

struct Arena {
    std::span<std::uint8_t> buffer; // not owned; its base is a multiple of 8
    std::size_t offset;             // bytes in use from the start of buffer
};

// An empty arena over `backing`. A non-empty backing not aligned to 8 stops the process.
Arena initialize(std::span<std::uint8_t> backing);
std::size_t mark(const Arena& arena);
// Back to a point `mark` returned on this arena; not checked.
void rewind(Arena& arena, std::size_t point);

// The byte offset of a new block of `byte_count` bytes aligned to `alignment` (at most
// 8), with the arena's offset moved past it; or ArenaFull, logged as "arena full",
// with the offset unchanged.
[[nodiscard]]
Result<std::size_t> reserve(Arena& arena, std::size_t byte_count, std::size_t alignment);

// `count` uninitialized elements of T; the bytes are whatever was there before.
template <typename T>
[[nodiscard]]
Result<std::span<T>> allocate(Arena& arena, std::size_t count) {
    static_assert(alignof(T) <= 8, "the arena's base is only 8-byte aligned");
    static_assert(std::is_trivially_destructible_v<T>, "arena memory is never destroyed");
    std::size_t byte_count = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &byte_count)) {
        debug::fail("");
    }
    const Result<std::size_t> start = reserve(arena, byte_count, alignof(T));
    if (!start) {
        return std::unexpected(start.error());
    }
    return std::span<T>(reinterpret_cast<T*>(arena.buffer.data() + *start), count);
}

// Views carved bytes as `count` elements of T. Too few bytes, or a base not aligned
// for T, stops the process.
template <typename T>
std::span<T> bytesAsTypedSlice(std::span<std::uint8_t> bytes, std::size_t count) {
    std::size_t byte_count = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &byte_count) || bytes.size() < byte_count ||
        reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0) {
        debug::fail("");
    }
    return std::span<T>(reinterpret_cast<T*>(bytes.data()), count);
}

} // namespace lib::memory::arena
