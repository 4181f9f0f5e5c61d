// The runtime's way to the content server, the HTTP transport table, and the download of
// one chunk file through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/chunk_cache.hpp"
#include "common/spatial/chunk.hpp"
#include "lib/error.hpp"

namespace client::chunk_loader {

// Size of every chunk buffer, and the longest chunk file accepted.
inline constexpr std::size_t max_chunk_bytes = 4096;

using Text = std::span<const std::uint8_t>;
using TextList = std::span<const Text>;

// How a GET that gave nothing failed, as far as asking the server again soon goes:
// `unreachable` when the server could not be reached or did not answer in time (connect
// failure, time-out), `refused` when it answered with something unusable (a status other
// than 200, broken framing) or the request never left.
enum class FetchFailure : std::uint8_t { refused, unreachable };

// One blocking HTTP/1.1 GET of `path` from host:port (port in host order), over TLS when
// `use_tls`; the header lists are parallel and every caller passes them empty. On success
// the body is at the front of `output` and its length (at most output's) is the result;
// nothing on any failure. `last_failure`, when present, tells how the latest get_url that
// gave nothing failed; without it every failure counts as refused.
struct HttpTransport {
    void* user_data;
    std::optional<std::uint64_t> (*get_url)(void* user_data, Text host, std::uint16_t port,
                                            bool use_tls, Text path, TextList header_names,
                                            TextList header_values,
                                            std::span<std::uint8_t> output);
    FetchFailure (*last_failure)(void* user_data);
};

// The chunk file, from the cache when read_cache_first and a cached copy is there
// (unverified), else from "/chunk/<slug>" on the content server: its length at the front of
// output, or HttpFailed for a failed download or an empty body.
[[nodiscard]]
lib::Result<std::size_t> loadChunkBytes(const chunk_cache::FileTransport& file_transport,
                                        const HttpTransport& http_transport,
                                        std::span<const std::uint8_t> chunk_cache_directory,
                                        common::spatial::chunk::ChunkID chunk_id, Text cdn_host,
                                        std::uint16_t cdn_port, bool cdn_use_tls,
                                        bool read_cache_first, std::span<std::uint8_t> output);

} // namespace client::chunk_loader
