// Downloading one chunk file from the content server.
#include "client/chunk_loader.hpp"

#include "lib/debug.hpp"

namespace client::chunk_loader {

lib::Result<std::size_t> loadChunkBytes(const chunk_cache::FileTransport& file_transport,
                                        const HttpTransport& http_transport,
                                        std::span<const std::uint8_t> chunk_cache_directory,
                                        common::spatial::chunk::ChunkID chunk_id, Text cdn_host,
                                        std::uint16_t cdn_port, bool cdn_use_tls,
                                        bool read_cache_first, std::span<std::uint8_t> output) {
    if (read_cache_first) {
        const auto cached =
            chunk_cache::readCachedChunk(file_transport, chunk_cache_directory, chunk_id, output);
        if (cached) {
            return *cached;
        }
    }
    std::uint8_t path[64];
    const std::size_t path_length = common::spatial::chunk::formatChunkUrlPath(path, chunk_id);
    const std::optional<std::uint64_t> length =
        http_transport.get_url(http_transport.user_data, cdn_host, cdn_port, cdn_use_tls,
                               Text(path, path_length), {}, {}, output);
    if (!length || *length == 0) {
        return std::unexpected(lib::Error::HttpFailed);
    }
    if (*length > output.size()) {
        lib::debug::fail("");
    }
    return static_cast<std::size_t>(*length);
}

} // namespace client::chunk_loader
