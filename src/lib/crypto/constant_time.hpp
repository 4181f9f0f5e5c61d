// Helpers for code whose timing must not depend on secret values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::crypto::constant_time {

// Gives the value back unchanged, hidden from the optimiser, so that a mask built from a
// secret bit stays a mask and is not turned back into a branch on that bit.
template <typename T> inline T valueBarrier(T value) {
    asm("" : "+r"(value));
    return value;
}

// True when both have the same length and the same bytes. Every byte pair is visited whatever
// the first difference, so the time tells nothing about where a tag or digest went wrong (the
// lengths are public).
inline bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The barrier keeps the compiler from leaving the loop at the first difference.
        difference = valueBarrier(static_cast<std::uint8_t>(difference | (a[i] ^ b[i])));
    }
    return difference == 0;
}

} // namespace lib::crypto::constant_time
