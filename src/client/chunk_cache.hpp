// The runtime's way to the disk, used only by the chunk disk cache: the file transport
// table. Paths are byte slices without a terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

} // namespace client::chunk_cache
