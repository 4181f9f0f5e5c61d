// The process environment, read afresh from the kernel's copy in /proc on every lookup
// (the C library's view is not used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lib::linux::environ {

inline constexpr const char* environ_path = "/proc/self/environ";
// Only what one read of this many bytes returns is searched.
inline constexpr std::size_t block_capacity = 262144;
inline constexpr std::size_t getenv_buffer_size = 4096;

// Holds the value getenvC returns, NUL-terminated; every call overwrites it.
extern char getenv_buffer[getenv_buffer_size];

// The value of `name`, copied to the start of `buffer`; none when the variable is
// absent or empty, its value is longer than `buffer` (never cut), or the block cannot
// be read.
std::optional<std::span<std::uint8_t>> getVariable(std::span<const std::uint8_t> name,
                                                   std::span<std::uint8_t> buffer);

// getVariable's answer, and whether it is the whole truth: `whole` is false when the read
// filled the block and the variable either was not found (it may lie past the limit) or
// ends at the block's end (the limit may have cut it). For settings that must not be
// guessed, such as a credential. `empty` is true when no value was found but the variable
// is set to the empty text, which a setting that must be given may refuse.
struct VariableLookup {
    std::optional<std::span<std::uint8_t>> value;
    bool whole;
    bool empty;
};
VariableLookup lookupVariable(std::span<const std::uint8_t> name, std::span<std::uint8_t> buffer);
// lookupVariable for the settings read once at start-up, one after another, whose values
// must be seen whole however long (a long value is refused, never taken for an unset
// one): the block is read into one static buffer of block_capacity bytes that every
// such lookup shares, and the value is left at its start, the rest of the buffer zeroed.
// The value stays valid until the next lookupSetting; a caller holding a secret zeroes it
// once it has been copied.
VariableLookup lookupSetting(std::span<const std::uint8_t> name);
// The value in getenv_buffer with a NUL after it; none as above or when the value has
// getenv_buffer_size bytes or more. Valid until the next call.
std::optional<const char*> getenvC(const char* name);

// The length of the value of `name`, 0 for an empty one (which getVariable reports as
// absent); none when the variable is absent or the block cannot be read.
std::optional<std::size_t> valueLength(std::span<const std::uint8_t> name);

bool startsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix);
std::optional<std::size_t> findByte(std::span<const std::uint8_t> data, std::size_t start,
                                    std::uint8_t byte);

} // namespace lib::linux::environ
