// Files and paths beside the executable, over direct system calls with fixed 260-byte
// path buffers (at most 259 bytes and a NUL go to the kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"
#include "lib/memory/arena.hpp"

namespace lib::linux::file {

inline constexpr std::uint32_t default_directory_mode = 0755;
inline constexpr std::uint32_t default_file_mode = 0644;
inline constexpr std::uint64_t max_read_byte_count = 0xFFFFFFFF;
inline constexpr std::size_t path_buffer_size = 260;
inline constexpr std::size_t first_read_block_size = 4096;

// The running executable's directory, with its trailing separator, as a prefix of
// `output` (not NUL-terminated). Failures are logged and give PathTooLong.
[[nodiscard]]
Result<std::span<std::uint8_t>> copyExeDir(std::span<std::uint8_t> output);
// The index just past the last "/" or "\"; none if the path has neither.
std::optional<std::size_t> findDirectoryEnd(std::span<const std::uint8_t> path);
// directory + "/" (unless it is empty or already ends in a separator) + suffix, as a
// prefix of `buffer`. Needs room for a separator and a NUL even when neither is
// written; otherwise "path too long" is logged and the result is PathTooLong.
[[nodiscard]]
Result<std::span<std::uint8_t>> joinDirectoryPath(std::span<std::uint8_t> buffer,
                                                  std::span<const std::uint8_t> directory,
                                                  std::span<const std::uint8_t> suffix);
// The worker behind joinDirectoryPath: the joined length, or none (buffer untouched).
std::optional<std::size_t> appendDirectoryPath(std::span<std::uint8_t> buffer,
                                               std::span<const std::uint8_t> directory,
                                               std::span<const std::uint8_t> suffix);
// Every "\" becomes "/" in place.
void normalizePathSeparators(std::span<std::uint8_t> path);

// The whole file `name` (relative to the executable's directory; "\" in it is read as
// "/") in arena memory.
[[nodiscard]]
Result<std::span<std::uint8_t>> readFile(memory::arena::Arena& arena,
                                         std::span<const std::uint8_t> name);
// The whole file at a NUL-terminated path, read into doubling arena blocks.
[[nodiscard]]
Result<std::span<std::uint8_t>> readFileAtPath(memory::arena::Arena& arena, const char* path);

// The file at `path` (NUL-terminated) read with one read into `buffer`: the bytes read, or
// none when it cannot be opened or reads nothing. For /proc files and other small files
// that are read whole into fixed storage.
std::optional<std::span<std::uint8_t>> readOnce(const char* path, std::span<std::uint8_t> buffer);

// One read of at most output.size() bytes from the file at `path`: the byte count, or
// none. A larger file gives its first bytes without any sign of the cut.
std::optional<std::size_t> readPathBytes(void* user_data, std::span<const std::uint8_t> path,
                                         std::span<std::uint8_t> output);
// Creates or truncates the file at `path` and writes all of `data` in place; false on
// any failure, which may leave a partial file behind.
bool writePathBytes(void* user_data, std::span<const std::uint8_t> path,
                    std::span<const std::uint8_t> data);
// mkdir (0755) of every directory along `path`, the whole path included; failures
// (existing directories among them) pass silently.
void createDirectoryPath(void* user_data, std::span<const std::uint8_t> path);

} // namespace lib::linux::file
