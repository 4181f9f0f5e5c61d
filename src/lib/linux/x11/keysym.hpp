// The keysyms of the keys the client reads, by their first (unshifted) keysym.
#pragma once

#include <cstdint>

namespace lib::linux::x11::keysym {

inline constexpr std::uint32_t xk_w = 119;
inline constexpr std::uint32_t xk_s = 115;
inline constexpr std::uint32_t xk_a = 97;
inline constexpr std::uint32_t xk_d = 100;
inline constexpr std::uint32_t xk_space = 32;
inline constexpr std::uint32_t xk_escape = 0xFF1B;

} // namespace lib::linux::x11::keysym
