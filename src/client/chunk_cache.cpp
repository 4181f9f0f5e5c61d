// Cache directory, cache file names and the reads and writes behind them.
#include "client/chunk_cache.hpp"

#include "lib/bytes.hpp"
#include "lib/debug.hpp"
#include "lib/linux/file.hpp"
#include "lib/string.hpp"

namespace client::chunk_cache {

lib::Result<std::span<std::uint8_t>> resolveCacheDirectoryPath(std::span<std::uint8_t> buffer) {
    std::uint8_t exe_directory[max_path_length];
    const auto directory = lib::linux::file::copyExeDir(exe_directory);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    return lib::linux::file::joinDirectoryPath(
        buffer.first(buffer.size() < max_path_length ? buffer.size() : max_path_length),
        *directory, lib::string::asBytes(cache_directory_relative_path));
}

std::optional<std::span<std::uint8_t>> formatCachePath(std::span<std::uint8_t> buffer,
                                                       std::span<const std::uint8_t> directory,
                                                       common::spatial::chunk::ChunkID chunk_id) {
    std::uint8_t slug[max_slug_length];
    const std::size_t slug_length = common::spatial::chunk::formatChunkSlug(slug, chunk_id);
    std::uint8_t file_name[max_file_name_length];
    std::size_t name_length = lib::bytes::writeBytes(file_name, 0, std::span(slug, slug_length));
    name_length += lib::bytes::writeBytes(file_name, name_length,
                                          lib::string::asBytes(cache_file_extension));
    const auto path = lib::linux::file::joinDirectoryPath(
        buffer.first(buffer.size() < max_path_length ? buffer.size() : max_path_length), directory,
        std::span<const std::uint8_t>(file_name, name_length));
    if (!path) {
        return std::nullopt;
    }
    return *path;
}

lib::Result<std::size_t> readCachedChunk(const FileTransport& transport,
                                         std::span<const std::uint8_t> directory,
                                         common::spatial::chunk::ChunkID chunk_id,
                                         std::span<std::uint8_t> output) {
    std::uint8_t path_buffer[max_path_length];
    const auto path = formatCachePath(path_buffer, directory, chunk_id);
    if (!path) {
        return std::unexpected(lib::Error::PathTooLong);
    }
    return readFileBytes(transport, *path, output);
}

lib::Result<std::size_t> readFileBytes(const FileTransport& transport,
                                       std::span<const std::uint8_t> path,
                                       std::span<std::uint8_t> output) {
    const std::optional<std::size_t> length = transport.read_path(transport.user_data, path, output);
    if (!length || *length == 0) {
        return std::unexpected(lib::Error::FileReadFailed);
    }
    if (*length > output.size()) {
        lib::debug::fail("");
    }
    return *length;
}

lib::Result<void> writeCachedChunk(const FileTransport& transport,
                                   std::span<const std::uint8_t> directory,
                                   common::spatial::chunk::ChunkID chunk_id,
                                   std::span<const std::uint8_t> data) {
    std::uint8_t path_buffer[max_path_length];
    const auto path = formatCachePath(path_buffer, directory, chunk_id);
    if (!path) {
        return std::unexpected(lib::Error::PathTooLong);
    }
    transport.create_directory(transport.user_data, directory);
    return writeFileBytes(transport, *path, data);
}

lib::Result<void> writeFileBytes(const FileTransport& transport,
                                 std::span<const std::uint8_t> path,
                                 std::span<const std::uint8_t> data) {
    if (!transport.write_path(transport.user_data, path, data)) {
        return std::unexpected(lib::Error::FileWriteFailed);
    }
    return {};
}

} // namespace client::chunk_cache
