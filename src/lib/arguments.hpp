// Long command-line flags ("--name VALUE" or "--name=VALUE") looked up in a list of
// arguments, the last well-formed occurrence winning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"

namespace lib::arguments {

using Argument = std::span<const std::uint8_t>;

// The value of the last occurrence of "--name" (value in the next argument) or
// "--name=VALUE" among all the arguments, argument 0 included; none when the flag is
// absent. MissingFlagValue as soon as one occurrence has no value or an empty one.
[[nodiscard]]
Result<std::optional<Argument>> lastFlagValue(std::span<const Argument> arguments,
                                              std::span<const std::uint8_t> name);

// True when the argument is exactly two dashes followed by the name.
bool isExactLongFlag(Argument argument, std::span<const std::uint8_t> name);

// The length of "--" + name + "=" when the argument starts with it; none otherwise.
std::optional<std::size_t> longFlagEqualsPrefixLength(Argument argument,
                                                      std::span<const std::uint8_t> name);

} // namespace lib::arguments
