// The runtime's way to the disk, used only by the chunk disk cache: the file transport
// table, and the cache itself: one file per chunk under "cache/chunk" beside the
// executable, named by the chunk's slug. Paths are byte slices without a terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/spatial/chunk.hpp"
#include "lib/error.hpp"

namespace client::chunk_cache {

// Bytes of a path handed to the kernel, its terminating NUL included.
inline constexpr std::size_t max_path_length = 260;

struct FileTransport {
    void* user_data;
    // The bytes placed at the front of `output` (0 for an empty file), or nothing when the
    // file cannot be opened or read.
    std::optional<std::size_t> (*read_path)(void* user_data, std::span<const std::uint8_t> path,
                                            std::span<std::uint8_t> output);
    // Makes `data` the whole file (created or truncated); true on success.
    bool (*write_path)(void* user_data, std::span<const std::uint8_t> path,
                       std::span<const std::uint8_t> data);
    // The directory and any missing parents; an existing one or a failure is silent.
    void (*create_directory)(void* user_data, std::span<const std::uint8_t> path);
};

inline constexpr std::size_t max_slug_length = 32;
inline constexpr std::string_view cache_directory_relative_path = "cache/chunk";
inline constexpr std::string_view cache_file_extension = ".chunk";
// The slug and ".chunk".
inline constexpr std::size_t max_file_name_length = max_slug_length + cache_file_extension.size();

// The executable's directory joined with "cache/chunk", as a prefix of buffer; PathTooLong
// (logged) when it does not fit in 260 bytes. Nothing is created here.
[[nodiscard]]
lib::Result<std::span<std::uint8_t>> resolveCacheDirectoryPath(std::span<std::uint8_t> buffer);

// directory + "/" + slug + ".chunk" as a prefix of buffer; nothing (after "path too
// long") when it does not fit.
std::optional<std::span<std::uint8_t>> formatCachePath(std::span<std::uint8_t> buffer,
                                                       std::span<const std::uint8_t> directory,
                                                       common::spatial::chunk::ChunkID chunk_id);

// The cached file's bytes at the front of output: the length, PathTooLong, or
// FileReadFailed for a missing, unreadable or empty file.
[[nodiscard]]
lib::Result<std::size_t> readCachedChunk(const FileTransport& transport,
                                         std::span<const std::uint8_t> directory,
                                         common::spatial::chunk::ChunkID chunk_id,
                                         std::span<std::uint8_t> output);
[[nodiscard]]
lib::Result<std::size_t> readFileBytes(const FileTransport& transport,
                                       std::span<const std::uint8_t> path,
                                       std::span<std::uint8_t> output);

// Creates the directory (every time) and makes data the whole cached file.
[[nodiscard]]
lib::Result<void> writeCachedChunk(const FileTransport& transport,
                                   std::span<const std::uint8_t> directory,
                                   common::spatial::chunk::ChunkID chunk_id,
                                   std::span<const std::uint8_t> data);
[[nodiscard]]
lib::Result<void> writeFileBytes(const FileTransport& transport,
                                 std::span<const std::uint8_t> path,
                                 std::span<const std::uint8_t> data);

} // namespace client::chunk_cache
